#include <chrono>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "logging/log.hpp"
#include "recorder/recorder.hpp"
#include "recorder/tool_runner.hpp"
#include "runtime/blocking.hpp"
#include "storage/files.hpp"
#include "storage/layout.hpp"
#include "text/text.hpp"

namespace framlet {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

// The tool runner's outcome in the debug form of an optional error text.
std::string failure_reason(const ToolOutcome& run) {
  return run ? std::string("None") : "Some(" + text::quoted(run.error().text) + ")";
}

RecorderError empty_recording(std::string detail = {}) { return RecorderError::EmptyRecording{std::move(detail)}; }

void log_probe_failure(const fs::path& video, const ProbeFailed& failed) {
  LOG_WARN(kRecorderTarget, fmt::format("could not probe {}: {}", path_text(video), failed.error));
}

// FFmpeg outlived its SIGKILL, stuck in a driver: the capture is given up so
// that the recorder serves its commands again. Its work files stay exactly as
// they are for the recovery at the next start (finalising a file that a live
// process may still write would be wrong), and dropping the capture leaves
// the process to a later reaping.
Awaitable<StopReply> give_up_capture(Recorder& recorder, const Capture& capture) {
  const std::string& camera = recorder.camera.id;
  const std::string message = "ffmpeg did not end within " + text::whole_seconds_text(kKillWaitLimit) +
                              " of SIGKILL; leaving the capture for recovery at the next start";
  LOG_ERROR(kRecorderTarget, message, logging::display("camera", camera),
            logging::display("id", capture.pending.recording_id));
  recorder.stopping = false;
  recorder.last_error = message;
  emit_camera_event(recorder, CameraEvent::Failed{camera, capture.pending.recording_id, capture.pending.session_id,
                                                   "io-error", message});
  co_await publish_status(recorder);
  co_return std::unexpected(RecorderError(RecorderError::Io{message}));
}

// Why the remuxed MP4 cannot stand in for the capture: FFprobe ran and
// rejected it, or found no duration in it. Nothing when it reads the MP4, or
// when FFprobe could not be started at all and so says nothing of the file.
std::optional<std::string> unreadable_mp4(const ProbeOutcome& probe) {
  if (std::holds_alternative<NoDuration>(probe)) return "no duration";
  if (const auto* failed = std::get_if<ProbeFailed>(&probe); failed && failed->started) return failed->error;
  return std::nullopt;
}

}  // namespace

std::uint64_t duration_ms(VideoDuration d) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t millis = d.nanos / 1'000'000;
  if (d.seconds > (kMax - millis) / 1000) return kMax;
  return d.seconds * 1000 + millis;
}

VideoDuration thumbnail_seek(std::optional<VideoDuration> duration) {
  constexpr VideoDuration kOneSecond{1, 0};
  if (!duration || *duration > VideoDuration{2, 0}) return kOneSecond;
  // At most 2 s here, so the nanoseconds fit comfortably.
  const std::uint64_t half = (duration->seconds * kNanosPerSecond + duration->nanos) / 2;
  return VideoDuration{half / kNanosPerSecond, static_cast<std::uint32_t>(half % kNanosPerSecond)};
}

Awaitable<ProbeOutcome> read_duration(RecorderSettings settings, fs::path video) {
  // Arguments are named before the co_await: g++ 12 mishandles temporaries in its operand.
  ArgList args = probe_args(video);
  ToolOutcome run = co_await run_tool(settings.ffprobe, std::move(args), settings.recording.finalize_timeout_s);
  if (!run) co_return ProbeFailed{.error = std::move(run.error().text), .started = run.error().started};
  const std::optional<VideoDuration> parsed = parse_duration(*run);
  if (!parsed || *parsed == VideoDuration{}) co_return NoDuration{};
  co_return *parsed;
}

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
    thumbnail = recording_file_name(id, kJpgExtension);

  // The sidecar must never be durable before what it points at.
  auto flush = [video, jpg = thumbnail ? std::optional<fs::path>(files.thumbnail) : std::nullopt]() -> std::string {
    if (auto flushed = flush_path(video); !flushed)
      return "could not flush " + path_text(video) + ": " + flushed.error().message();
    if (jpg) {
      if (auto flushed = flush_path(*jpg); !flushed)
        return "could not flush " + path_text(*jpg) + ": " + flushed.error().message();
    }
    return {};
  };
  if (std::string failed = co_await run_blocking(std::move(flush)); !failed.empty()) {
    RecorderError error = RecorderError::Io{std::move(failed)};
    co_return std::unexpected(std::move(error));
  }

  Recording recording{
      .recording_id = id,
      .camera = pending.camera,
      .session_id = pending.session_id,
      .metadata = pending.metadata,
      .started_at_ms = pending.started_at_ms,
      .ended_at_ms = ended.ended_at_ms,
      .duration_ms = probed ? duration_ms(*probed)
                            : (ended.ended_at_ms > pending.started_at_ms ? ended.ended_at_ms - pending.started_at_ms : 0),
      .file = recording_file_name(id, remuxed ? kMp4Extension : kMkvExtension),
      .thumbnail = std::move(thumbnail),
      .bytes = framlet::file_size(video),
      .end_reason = ended.reason,
      .path = {},
  };

  // The sidecar write flushes the camera directory too, which makes the
  // renames of the video and the thumbnail durable before the capture goes.
  std::expected<Recording, SidecarWriteError> saved = co_await store.save_recording(std::move(recording));
  if (!saved) {
    RecorderError error = RecorderError::Io{"could not write sidecar: " + saved.error().message()};
    co_return std::unexpected(std::move(error));
  }
  remove_logged(files.capture);
  remove_logged(files.pending);
  co_return std::move(*saved);
}

Awaitable<StopReply> stop_capture(Recorder& recorder, EndReason reason) {
  if (!recorder.capture) co_return std::unexpected(RecorderError(RecorderError::NotRecording{}));

  recorder.stopping = true;
  co_await publish_status(recorder);
  Capture capture = std::move(*recorder.capture);
  recorder.capture.reset();
  const std::string& camera = recorder.camera.id;

  if (capture.stdin_pipe.is_open()) {
    // The child may have ended already: a failed write changes nothing.
    static constexpr char kQuit[] = {'q', '\n'};
    co_await asio::async_write(capture.stdin_pipe, asio::buffer(kQuit), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    capture.stdin_pipe.close(ignored);
  }

  const auto limit = limit_from_seconds(recorder.settings.recording.stop_timeout_s);
  const std::optional<WaitResult> exited = co_await capture.child.wait_for(limit);
  if (!exited) {
    LOG_WARN(kRecorderTarget, "ffmpeg did not stop within " + text::whole_seconds_text(limit) + "; killing it",
             logging::text("camera", camera));
    (void)capture.child.kill();
    const std::optional<WaitResult> killed = co_await capture.child.wait_for(kKillWaitLimit);
    if (!killed) co_return co_await give_up_capture(recorder, capture);
  }

  const bool want_thumbnail = recorder.settings.thumbnails && reason != EndReason::Shutdown;
  const std::string tail = capture.tail ? stderr_tail(*capture.tail) : std::string("no output");
  const std::uint64_t ended_at_ms = wall_clock_ms();

  EndedCapture ended{.files = capture.files,
                     .pending = capture.pending,
                     .ended_at_ms = ended_at_ms,
                     .reason = reason,
                     .want_thumbnail = want_thumbnail};
  StopReply result = co_await finalise_recording(std::move(ended), recorder.settings, recorder.store);
  recorder.stopping = false;

  if (result) {
    LOG_INFO(kRecorderTarget, "recording finalised", logging::display("camera", camera),
             logging::display("id", result->recording_id), logging::debug("reason", std::string(variant_name(reason))),
             logging::number("duration_ms", result->duration_ms), logging::number("bytes", result->bytes));
    emit_camera_event(recorder, CameraEvent::Finalized{camera, *result});
    emit_camera_event(recorder, CameraEvent::SweepRequested{});
  } else {
    RecorderError& error = result.error();
    if (auto* empty = error.get<RecorderError::EmptyRecording>()) empty->detail = tail;
    std::string message = error.message();
    LOG_ERROR(kRecorderTarget, "finalising failed: " + message, logging::display("camera", camera),
              logging::display("id", capture.pending.recording_id));
    recorder.last_error = message;
    emit_camera_event(recorder, CameraEvent::Failed{camera, capture.pending.recording_id, capture.pending.session_id,
                                                     std::string(error.code()), std::move(message)});
  }

  co_await publish_status(recorder);
  co_return result;
}

}  // namespace framlet
