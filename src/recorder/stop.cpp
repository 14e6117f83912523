// A stop: the command's checks, then stop_capture, which every end of a
// capture goes through (a stop command, the supervision, a shutdown): the
// quit request on FFmpeg's standard input, the kill after the stop timeout,
// the finalisation, and the outcome reported in the log, as events and in the
// status. It takes the capture out of the recorder before it finalises: the
// status it publishes first says "stopping", and however the finalisation
// ends, the recorder holds no capture afterwards.
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "logging/log.hpp"
#include "recorder/recorder.hpp"
#include "text/text.hpp"

namespace framlet {

namespace asio = boost::asio;

namespace {

// FFmpeg outlived its SIGKILL, stuck in a driver: the capture is given up so
// that the recorder serves its commands again. Its work files stay exactly as
// they are for the recovery at the next start (finalising a file that a live
// process may still write would be wrong), and dropping the capture leaves
// the process to the background reaping, which never holds this worker.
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

}  // namespace

Awaitable<StopReply> stop_recording(Recorder& recorder, const std::optional<std::string>& id) {
  if (!recorder.capture) {
    if (!id) co_return std::unexpected(RecorderError::NotRecording{});
    std::optional<Recording> stored;
    {
      auto store = co_await recorder.store.lock();
      stored = store->index_get(recorder.camera.id, *id);
    }
    if (stored) co_return std::move(*stored);
    co_return std::unexpected(RecorderError::NotRecording{});
  }
  const std::string& current = recorder.capture->pending.recording_id;
  if (id && *id != current) co_return std::unexpected(RecorderError::WrongRecording{current, *id});
  co_return co_await stop_capture(recorder, EndReason::Stopped);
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
