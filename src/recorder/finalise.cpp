// The finalisation: an ended capture with its Pending sidecar becomes a
// stored recording, and nothing else happens here (no status, no event, no
// line for the outcome: the stop and the recovery report it). The remux to MP4
// is kept only when FFprobe reads it; otherwise the Matroska capture itself
// is kept under a second name. Durability runs in one direction: the video
// and the thumbnail are flushed before the sidecar is written, and the work
// files go only once the sidecar and its directory are flushed, so a crash at
// any point leaves either the work files for the recovery or a whole
// recording. Every file is reached through its directory's descriptor and
// every tool is handed descriptors (recorder.hpp), so a link planted in the
// camera directory meanwhile is never written or read through. Flushes,
// copies and the sidecar write run on the blocking pool; on the worker only
// single metadata calls (opens, sizes, renames, removals).
#include <sys/stat.h>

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
#include "sys/dir.hpp"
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

// The size of the open file; 0 when fstat fails.
std::uint64_t descriptor_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

std::string name_of(const fs::path& path) { return path.filename().string(); }

// The tools name the files by the descriptor paths they were given; what
// they say is told with the files' names in the store.
struct NamedFile {
  int fd;
  const fs::path& path;
};
void restore_names(ToolOutcome& run, std::initializer_list<NamedFile> files) {
  if (run) return;
  std::string& text = run.error().text;
  for (const NamedFile& file : files) {
    const std::string given = sys::descriptor_path(file.fd).native();
    const std::string name = path_text(file.path);
    for (std::size_t at = text.find(given); at != std::string::npos; at = text.find(given, at)) {
      // "/proc/1/fd/5" is no mention of ".../fd/56".
      const std::size_t end = at + given.size();
      if (end < text.size() && text[end] >= '0' && text[end] <= '9') {
        at = end;
        continue;
      }
      text.replace(at, given.size(), name);
      at += name.size();
    }
  }
}

// FFprobe's duration of the open video (named `path`); logs nothing.
Awaitable<ProbeOutcome> read_duration(RecorderSettings settings, int video, const fs::path& path) {
  // Arguments are named before the co_await: g++ 12 mishandles temporaries in its operand.
  ArgList args = probe_args(sys::descriptor_path(video));
  ToolOutcome run = co_await run_tool(settings.ffprobe, std::move(args), settings.recording.finalize_timeout_s);
  restore_names(run, {{video, path}});
  if (!run) co_return ProbeFailed{.error = std::move(run.error().text), .started = run.error().started};
  const std::optional<VideoDuration> parsed = parse_duration(*run);
  if (!parsed || *parsed == VideoDuration{}) co_return NoDuration{};
  co_return *parsed;
}

// The video the finalisation keeps, and what became of the remux.
struct KeptVideo {
  sys::UniqueFd fd;
  bool remuxed = false;
};

RecorderError io_error(std::string text) { return RecorderError::Io{std::move(text)}; }

}  // namespace

Awaitable<ProbeOutcome> probe_duration(RecorderSettings settings, int video, fs::path path) {
  ProbeOutcome probe = co_await read_duration(settings, video, path);
  if (const auto* failed = std::get_if<ProbeFailed>(&probe)) log_probe_failure(path, *failed);
  co_return probe;
}

Awaitable<std::optional<sys::UniqueFd>> make_thumbnail(RecorderSettings settings, int video,
                                                       std::optional<VideoDuration> duration, const sys::Dir& dir,
                                                       std::string name) {
  const fs::path path = dir.path_of(name);
  auto created = dir.create_fresh(name);
  if (!created) {
    const std::string why = "could not create " + path_text(path) + ": " + created.error().message();
    LOG_DEBUG(kRecorderTarget, fmt::format("no thumbnail for {}: Some({})", path_text(path), text::quoted(why)));
    co_return std::nullopt;
  }
  sys::UniqueFd jpg = std::move(*created);
  ArgList args = thumbnail_args(sys::descriptor_path(video), thumbnail_seek(duration), sys::descriptor_path(jpg.get()));
  ToolOutcome run = co_await run_tool(settings.ffmpeg, std::move(args), settings.recording.finalize_timeout_s);
  restore_names(run, {{jpg.get(), path}});
  if (run && descriptor_size(jpg.get()) > 0) co_return std::move(jpg);
  LOG_DEBUG(kRecorderTarget, fmt::format("no thumbnail for {}: {}", path_text(path), failure_reason(run)));
  remove_logged(dir, name);
  co_return std::nullopt;
}

Awaitable<StopReply> finalise_recording(EndedCapture ended, RecorderSettings settings, SharedStore store) {
  const RecordingFiles& files = ended.files;
  const Pending& pending = ended.pending;
  const std::string& id = pending.recording_id;

  // Every file is reached through these two directories, opened without
  // following a link below the root, and every tool through a descriptor.
  auto opened = open_camera_dir(store.root(), files.camera);
  if (!opened) co_return std::unexpected(io_error("could not open the camera directory: " + opened.error().message()));
  const sys::Dir dir = std::move(*opened);
  auto work_opened = dir.open_dir(kPartialDirName);
  if (!work_opened) {
    co_return std::unexpected(io_error("could not open the work area: " +
                                       StoreError::at(path_text(dir.path_of(kPartialDirName)),
                                                      work_opened.error().os_error())
                                           .message()));
  }
  const sys::Dir work = std::move(*work_opened);
  const std::string capture_name = name_of(files.capture);
  const std::string pending_name = name_of(files.pending);

  // A capture this small holds a header at most; one that is no regular file
  // of this work area holds nothing of ours.
  auto capture_opened = work.open_regular(capture_name);
  if (!capture_opened || descriptor_size(capture_opened->get()) <= kEmptyCaptureBytes) {
    remove_logged(work, capture_name);
    remove_logged(work, pending_name);
    co_return std::unexpected(empty_recording());
  }
  const sys::UniqueFd capture = std::move(*capture_opened);

  const std::string mp4_temp = name_of(files.mp4_temp);
  KeptVideo kept;
  std::string remux_failure;
  if (auto out = dir.create_fresh(mp4_temp); !out) {
    remux_failure = "Some(" + text::quoted("could not create " + path_text(files.mp4_temp) + ": " +
                                           out.error().message()) + ")";
  } else {
    ArgList args = remux_args(sys::descriptor_path(capture.get()), sys::descriptor_path(out->get()));
    ToolOutcome remux = co_await run_tool(settings.ffmpeg, std::move(args), settings.recording.finalize_timeout_s);
    restore_names(remux, {{capture.get(), files.capture}, {out->get(), files.mp4_temp}});
    remux_failure = failure_reason(remux);
    if (remux && descriptor_size(out->get()) > 0 && dir.rename(mp4_temp, name_of(files.mp4))) {
      kept = KeptVideo{std::move(*out), true};
    }
  }
  ProbeOutcome probe = ProbeFailed{};
  if (kept.remuxed) {
    // FFmpeg can exit 0 on an MP4 it could not finish (its index unwritten on
    // a full disk): the capture is given up only for a video FFprobe reads.
    probe = co_await read_duration(settings, kept.fd.get(), files.mp4);
    if (std::optional<std::string> why = unreadable_mp4(probe)) {
      remove_logged(dir, name_of(files.mp4));
      kept = KeptVideo{};
      remux_failure = "Some(" + text::quoted("the MP4 could not be read: " + *why) + ")";
    } else if (const auto* failed = std::get_if<ProbeFailed>(&probe)) {
      log_probe_failure(files.mp4, *failed);
    }
  }
  const fs::path& video = kept.remuxed ? files.mp4 : files.mkv;
  if (!kept.remuxed) {
    LOG_WARN(kRecorderTarget, fmt::format("remux failed ({}); keeping the Matroska capture", remux_failure),
             logging::text("id", id));
    remove_logged(dir, mp4_temp);
    // A second name of the work file needs no free space, which a full disk
    // no longer has; through a temporary name, so "{id}.mkv" is always whole.
    auto keep = [from = capture.get(), &dir, temp = name_of(files.mkv_temp), to = name_of(files.mkv)] {
      return link_or_copy_atomically(from, dir, temp, to);
    };
    const std::expected<void, StoreError> linked = co_await run_blocking(std::move(keep));
    if (!linked) co_return std::unexpected(io_error("could not keep capture: " + linked.error().message()));
    auto mkv = dir.open_regular(name_of(files.mkv));
    if (!mkv) co_return std::unexpected(io_error("could not keep capture: " + mkv.error().message()));
    kept.fd = std::move(*mkv);
    probe = co_await probe_duration(settings, kept.fd.get(), video);
  }

  std::optional<VideoDuration> probed;
  if (std::holds_alternative<NoDuration>(probe)) {
    remove_logged(dir, name_of(video));
    remove_logged(work, capture_name);
    remove_logged(work, pending_name);
    co_return std::unexpected(empty_recording());
  }
  if (const auto* d = std::get_if<VideoDuration>(&probe)) probed = *d;

  std::optional<sys::UniqueFd> jpg;
  if (ended.want_thumbnail) jpg = co_await make_thumbnail(settings, kept.fd.get(), probed, dir, name_of(files.thumbnail));
  std::optional<std::string> thumbnail;
  if (jpg) thumbnail = name_of(files.thumbnail);

  // The sidecar must never be durable before what it points at.
  auto flush = [&video, video_fd = kept.fd.get(), &files, jpg_fd = jpg ? jpg->get() : -1]()
      -> std::expected<void, RecorderError> {
    auto failed = [](const fs::path& path, const StoreError& error) {
      return std::unexpected(io_error("could not flush " + path_text(path) + ": " + error.message()));
    };
    if (auto flushed = flush_descriptor(video_fd, video); !flushed) return failed(video, flushed.error());
    if (jpg_fd >= 0) {
      if (auto flushed = flush_descriptor(jpg_fd, files.thumbnail); !flushed)
        return failed(files.thumbnail, flushed.error());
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
      .file = name_of(video),
      .thumbnail = std::move(thumbnail),
      .bytes = descriptor_size(kept.fd.get()),
      .end_reason = ended.reason,
      .path = {},
  };

  // The sidecar write flushes the camera directory too, which makes the
  // renames of the video and the thumbnail durable before the capture goes.
  std::expected<Recording, SidecarWriteError> saved = co_await store.write_and_index(std::move(recording));
  if (!saved) co_return std::unexpected(io_error("could not write sidecar: " + saved.error().message()));
  remove_logged(work, capture_name);
  remove_logged(work, pending_name);
  co_return std::move(*saved);
}

}  // namespace framlet
