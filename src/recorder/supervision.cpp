// The supervision of a running capture: the one-second check (maximum
// duration, output that stopped growing, the hard floor of free disk space)
// and the capture's own end. Each ends the capture through stop_capture with
// its end reason; only the free-space check waits on the disk, and it runs on
// the blocking pool without the store's lock.
#include <utility>

#include "logging/log.hpp"
#include "recorder/recorder.hpp"
#include "recorder/rules.hpp"
#include "runtime/blocking.hpp"
#include "storage/files.hpp"
#include "text/text.hpp"

namespace framlet {

using Clock = std::chrono::steady_clock;

namespace {

// Whether the time since `since` (never negative) has reached `limit`.
bool reached(Clock::time_point since, Clock::duration limit) {
  const auto now = Clock::now();
  return (now > since ? now - since : Clock::duration::zero()) >= limit;
}

}  // namespace

Awaitable<void> supervise_capture(Recorder& recorder) {
  if (!recorder.capture) co_return;
  Capture& capture = *recorder.capture;
  const std::string& camera_id = recorder.camera.id;
  const RecordingConfig& config = recorder.settings.recording;

  if (reached(capture.started, capture.max_duration)) {
    LOG_INFO(kRecorderTarget, "max duration reached; stopping", logging::display("camera", camera_id),
             logging::display("id", capture.pending.recording_id));
    co_await stop_capture(recorder, EndReason::MaxDuration);
    co_return;
  }

  const std::uint64_t size = framlet::file_size(capture.files.capture);
  if (size > capture.last_size) {
    capture.last_size = size;
    capture.last_growth = Clock::now();
  } else if (const auto stall = limit_from_seconds(config.stall_timeout_s); reached(capture.last_growth, stall)) {
    // The limit as it was applied: the configured count, cut at the far limit.
    const std::string waited = text::whole_seconds_text(stall);
    LOG_WARN(kRecorderTarget, "no video data for " + waited + "; the capture is stalled",
             logging::display("camera", camera_id), logging::display("id", capture.pending.recording_id));
    recorder.last_error = "capture stalled: no video data for " + waited;
    co_await stop_capture(recorder, EndReason::CaptureFailed);
    co_return;
  }

  // As at the start: the statvfs holds neither the store's lock nor a worker.
  auto measure = [root = recorder.store.root()] { return free_bytes(root); };
  const std::optional<std::uint64_t> free = co_await run_blocking(std::move(measure));
  if (under_free_floor(free, recorder.retention->get().stop_below_free_mb)) {
    LOG_WARN(kRecorderTarget, "free space under the hard floor; stopping the recording",
             logging::display("camera", camera_id), logging::display("id", capture.pending.recording_id));
    recorder.last_error = "stopped: free disk space under retention.stop_below_free_mb";
    co_await stop_capture(recorder, EndReason::StorageLow);
  }
}

Awaitable<void> capture_ended(Recorder& recorder, const WaitResult& outcome) {
  Capture& capture = *recorder.capture;
  const EndReason reason = reached(capture.started, capture.max_duration)
                               ? EndReason::MaxDuration
                               : EndReason::CaptureFailed;
  // Its last lines, the ones that say why, may still be in the pipe.
  co_await capture.tail->wait_finished(kStderrDrainLimit);
  const std::string tail = stderr_tail(*capture.tail);
  LOG_WARN(kRecorderTarget, "ffmpeg exited on its own (" + wait_outcome_debug(outcome) + "): " + tail,
           logging::display("camera", recorder.camera.id));
  recorder.last_error = "capture ended unexpectedly: " + tail;
  co_await stop_capture(recorder, reason);
}

}  // namespace framlet
