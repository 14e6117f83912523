// The finalisation: an ended capture with its Pending sidecar becomes a
// stored recording, and nothing else happens here (no status, no event, no
// line for the outcome: the stop and the recovery report it). The remux to MP4
// is kept only when FFprobe reads it; otherwise the Matroska capture itself
// is kept under a second name. Durability runs in one direction: the video
// and the thumbnail are flushed before the sidecar is written, and the work
// files go only once the sidecar and its directory are flushed, so a crash at
// any point leaves either the work files for the recovery or a whole
// recording. Flushes, copies and the sidecar write run on the blocking pool;
// on the worker only single metadata calls (sizes, renames, removals).
#include <expected>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "recorder/recorder.hpp"
#include "recorder/rules.hpp"
#include "recorder/tool_runner.hpp"
#include "runtime/blocking.hpp"
#include "storage/files.hpp"
#include "storage/layout.hpp"
#include "text/text.hpp"

namespace framlet {

namespace fs = std::filesystem;

namespace {

// A capture file of at most this many bytes holds no video.
constexpr std::uint64_t kEmptyCaptureBytes = 1024;

// The tool runner's outcome in the debug form of an optional error text.
std::string failure_reason(const ToolOutcome& run) {
  return run ? std::string("None") : "Some(" + text::quoted(run.error().text) + ")";
}

RecorderError empty_recording(std::string detail = {}) { return RecorderError::EmptyRecording{std::move(detail)}; }

void log_probe_failure(const fs::path& video, const ProbeFailed& failed) {
  LOG_WARN(kRecorderTarget, fmt::format("could not probe {}: {}", path_text(video), failed.error));
}

// Why the remuxed MP4 cannot stand in for the capture: FFprobe ran and
// rejected it, or found no duration in it. Nothing when it reads the MP4, or
// when FFprobe could not be started at all and so says nothing of the file.
std::optional<std::string> unreadable_mp4(const ProbeOutcome& probe) {
  if (std::holds_alternative<NoDuration>(probe)) return "no duration";
  if (const auto* failed = std::get_if<ProbeFailed>(&probe); failed && failed->started) return failed->error;
  return std::nullopt;
}

// FFprobe's duration of the video; logs nothing.
Awaitable<ProbeOutcome> read_duration(RecorderSettings settings, fs::path video) {
  // Arguments are named before the co_await: g++ 12 mishandles temporaries in its operand.
  ArgList args = probe_args(video);
  ToolOutcome run = co_await run_tool(settings.ffprobe, std::move(args), settings.recording.finalize_timeout_s);
  if (!run) co_return ProbeFailed{.error = std::move(run.error().text), .started = run.error().started};
  const std::optional<VideoDuration> parsed = parse_duration(*run);
  if (!parsed || *parsed == VideoDuration{}) co_return NoDuration{};
  co_return *parsed;
}

}  // namespace

Awaitable<ProbeOutcome> probe_duration(RecorderSettings settings, fs::path video) {
  ProbeOutcome probe = co_await read_duration(settings, video);
  if (const auto* failed = std::get_if<ProbeFailed>(&probe)) log_probe_failure(video, *failed);
  co_return probe;
}

Awaitable<bool> make_thumbnail(RecorderSettings settings, fs::path video, std::optional<VideoDuration> duration,
                               fs::path thumbnail) {
  ArgList args = thumbnail_args(video, thumbnail_seek(duration), thumbnail);
  ToolOutcome run = co_await run_tool(settings.ffmpeg, std::move(args), settings.recording.finalize_timeout_s);
  if (run && framlet::file_size(thumbnail) > 0) co_return true;
  LOG_DEBUG(kRecorderTarget, fmt::format("no thumbnail for {}: {}", path_text(thumbnail), failure_reason(run)));
  remove_logged(thumbnail);
  co_return false;
}

Awaitable<StopReply> finalise_recording(EndedCapture ended, RecorderSettings settings, SharedStore store) {
  const RecordingFiles& files = ended.files;
  const Pending& pending = ended.pending;
  const std::string& id = pending.recording_id;

  // A capture this small holds a header at most.
  if (framlet::file_size(files.capture) <= kEmptyCaptureBytes) {
    remove_logged(files.capture);
    remove_logged(files.pending);
    co_return std::unexpected(empty_recording());
  }

  ArgList args = remux_args(files.capture, files.mp4_temp);
  ToolOutcome remux = co_await run_tool(settings.ffmpeg, std::move(args), settings.recording.finalize_timeout_s);
  std::string remux_failure = failure_reason(remux);
  bool remuxed = false;
  if (remux && framlet::file_size(files.mp4_temp) > 0) {
    std::error_code ec;
    fs::rename(files.mp4_temp, files.mp4, ec);
    remuxed = !ec;
  }
  ProbeOutcome probe = ProbeFailed{};
  if (remuxed) {
    // FFmpeg can exit 0 on an MP4 it could not finish (its index unwritten on
    // a full disk): the capture is given up only for a video FFprobe reads.
    probe = co_await read_duration(settings, files.mp4);
    if (std::optional<std::string> why = unreadable_mp4(probe)) {
      remove_logged(files.mp4);
      remuxed = false;
      remux_failure = "Some(" + text::quoted("the MP4 could not be read: " + *why) + ")";
    } else if (const auto* failed = std::get_if<ProbeFailed>(&probe)) {
      log_probe_failure(files.mp4, *failed);
    }
  }
  const fs::path& video = remuxed ? files.mp4 : files.mkv;
  if (!remuxed) {
    LOG_WARN(kRecorderTarget, fmt::format("remux failed ({}); keeping the Matroska capture", remux_failure),
             logging::text("id", id));
    remove_logged(files.mp4_temp);
    // A second name of the work file needs no free space, which a full disk
    // no longer has; through a temporary name, so "{id}.mkv" is always whole.
    auto keep = [from = files.capture, temp = files.mkv_temp, to = files.mkv] {
      return link_or_copy_atomically(from, temp, to);
    };
    const std::expected<void, StoreError> kept = co_await run_blocking(std::move(keep));
    if (!kept) {
      RecorderError error = RecorderError::Io{"could not keep capture: " + kept.error().message()};
      co_return std::unexpected(std::move(error));
    }
    probe = co_await probe_duration(settings, video);
  }

  std::optional<VideoDuration> probed;
  if (std::holds_alternative<NoDuration>(probe)) {
    remove_logged(video);
    remove_logged(files.capture);
    remove_logged(files.pending);
    co_return std::unexpected(empty_recording());
  }
  if (const auto* d = std::get_if<VideoDuration>(&probe)) probed = *d;

  std::optional<std::string> thumbnail;
  if (ended.want_thumbnail && co_await make_thumbnail(settings, video, probed, files.thumbnail))
    thumbnail = files.thumbnail.filename().string();

  // The sidecar must never be durable before what it points at.
  auto flush = [video, jpg = thumbnail ? std::optional<fs::path>(files.thumbnail) : std::nullopt]()
      -> std::expected<void, RecorderError> {
    auto failed = [](const fs::path& path, const StoreError& error) {
      RecorderError io = RecorderError::Io{"could not flush " + path_text(path) + ": " + error.message()};
      return std::unexpected(std::move(io));
    };
    if (auto flushed = flush_path(video); !flushed) return failed(video, flushed.error());
    if (jpg) {
      if (auto flushed = flush_path(*jpg); !flushed) return failed(*jpg, flushed.error());
    }
    return {};
  };
  if (std::expected<void, RecorderError> flushed = co_await run_blocking(std::move(flush)); !flushed)
    co_return std::unexpected(std::move(flushed.error()));

  Recording recording{
      .recording_id = id,
      .camera = pending.camera,
      .session_id = pending.session_id,
      .metadata = pending.metadata,
      .started_at_ms = pending.started_at_ms,
      .ended_at_ms = ended.ended_at_ms,
      .duration_ms = probed ? duration_ms(*probed)
                            : (ended.ended_at_ms > pending.started_at_ms ? ended.ended_at_ms - pending.started_at_ms : 0),
      .file = video.filename().string(),
      .thumbnail = std::move(thumbnail),
      .bytes = framlet::file_size(video),
      .end_reason = ended.reason,
      .path = {},
  };

  // The sidecar write flushes the camera directory too, which makes the
  // renames of the video and the thumbnail durable before the capture goes.
  std::expected<Recording, SidecarWriteError> saved = co_await store.write_and_index(std::move(recording));
  if (!saved) {
    RecorderError error = RecorderError::Io{"could not write sidecar: " + saved.error().message()};
    co_return std::unexpected(std::move(error));
  }
  remove_logged(files.capture);
  remove_logged(files.pending);
  co_return std::move(*saved);
}

}  // namespace framlet
