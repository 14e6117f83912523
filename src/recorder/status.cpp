// The task's side of its status and events: the status it builds and puts
// into its cell, and the events it queues for the publisher, which alone
// publishes them (publish_status, named for where the status goes, hands it
// over as an event). Also the device check and the recording in progress as
// the status shows them.
#include <chrono>

#include "devices/devices.hpp"
#include "logging/log.hpp"
#include "recorder/recorder.hpp"

namespace framlet {

bool device_present(Source source, const std::string& device) { return !uses_device(source) || path_exists(device); }

ActiveRecording active_recording_info(const Capture& capture) {
  const auto elapsed = std::chrono::steady_clock::now() - capture.started;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return ActiveRecording{
      .recording_id = capture.pending.recording_id,
      .session_id = capture.pending.session_id,
      .started_at_ms = capture.pending.started_at_ms,
      .elapsed_ms = ms < 0 ? 0 : static_cast<std::uint64_t>(ms),
      .max_duration_s = whole_seconds(capture.max_duration),
  };
}

namespace {

// Whether `queued` says nothing `event` does not say better: an older status
// of the same camera, or a request to sweep, which one wake-up answers.
bool superseded_by(const CameraEvent& event, const CameraEvent& queued) {
  if (const auto* status = std::get_if<CameraEvent::Status>(&event.value())) {
    const auto* old = std::get_if<CameraEvent::Status>(&queued.value());
    return old != nullptr && old->status.camera == status->status.camera;
  }
  if (std::holds_alternative<CameraEvent::SweepRequested>(event.value()))
    return std::holds_alternative<CameraEvent::SweepRequested>(queued.value());
  return false;
}

}  // namespace

bool emit_camera_event(const Recorder& recorder, CameraEvent event) {
  // The recorder never waits for the publisher, and the publisher may wait
  // for the broker: past the capacity, what it has not taken yet is kept, at
  // most one status per camera and one sweep request, the rest as the
  // recorders made it. Within it, every event is queued as it comes.
  auto sent = recorder.events.try_send(event);
  if (!sent && sent.error().kind() == ChannelError::Kind::Full) {
    const CameraEvent& probe = event;
    sent = recorder.events.push(event, kCameraEventLimit,
                                [&probe](const CameraEvent& queued) { return superseded_by(probe, queued); });
  }
  if (sent) return true;
  LOG_WARN(kRecorderTarget, "dropped a camera event: " + sent.error().message(),
           logging::display("camera", recorder.camera.id));
  return false;
}

namespace {

// The recorder's current status, as publish_status sets it (counts the
// camera's recordings under the store's lock).
Awaitable<CameraStatus> build_status(const Recorder& recorder) {
  CameraStatus status;
  status.camera = recorder.camera.id;
  if (!recorder.capture) {
    status.state = CameraState::Idle;
  } else {
    status.state = recorder.stopping ? CameraState::Stopping : CameraState::Recording;
  }
  status.source = recorder.camera.source;
  status.device = recorder.camera.device;
  status.device_present = device_present(status.source, status.device);
  if (recorder.capture) status.recording = active_recording_info(*recorder.capture);
  {
    auto store = co_await recorder.store.lock();
    status.recordings_stored = store->recording_count(recorder.camera.id);
  }
  status.last_error = recorder.last_error;
  co_return status;
}

}  // namespace

Awaitable<void> publish_status(Recorder& recorder) {
  CameraStatus status = co_await build_status(recorder);
  recorder.status.set(status);
  const std::uint64_t count = status.recordings_stored;
  if (emit_camera_event(recorder, CameraEvent::Status{std::move(status)})) recorder.published_count = count;
}

}  // namespace framlet
