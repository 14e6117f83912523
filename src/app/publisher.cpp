#include "app/publisher.hpp"

#include <utility>
#include <variant>

namespace framlet {

namespace {

void publish_recording_event(const MqttClient& client, const RecordingEvent& event) {
  publish(client, event_publication(event));
}

// Everything queued at the stop, camera events first; nothing new is waited for.
void drain(const MqttClient& client, const Notify& sweep_wake, const Receiver<CameraEvent>& camera_events,
           const Receiver<RecordingEvent>& recording_events) {
  while (auto event = camera_events.try_receive()) publish_camera_event(client, sweep_wake, std::move(*event));
  while (auto event = recording_events.try_receive()) publish_recording_event(client, *event);
}

}  // namespace

void publish_camera_event(const MqttClient& client, const Notify& sweep_wake, CameraEvent event) {
  auto& value = event.value();
  if (auto* e = std::get_if<CameraEvent::Status>(&value)) {
    publish(client, camera_status_publication(e->status));
  } else if (auto* e = std::get_if<CameraEvent::Started>(&value)) {
    publish(client, event_publication(started_event(std::move(e->camera), e->recording)));
  } else if (auto* e = std::get_if<CameraEvent::Finalized>(&value)) {
    publish(client, event_publication(finalized_event(std::move(e->camera), std::move(e->recording))));
  } else if (auto* e = std::get_if<CameraEvent::Failed>(&value)) {
    publish(client, event_publication(failed_event(std::move(e->camera), std::move(e->recording_id),
                                                   std::move(e->session_id), std::move(e->code),
                                                   std::move(e->message))));
  } else {
    sweep_wake.notify();
  }
}

Awaitable<void> publish_events(MqttClient client, OneshotReceiver<> stop, Receiver<CameraEvent> camera_events,
                               Receiver<RecordingEvent> recording_events, Notify sweep_wake) {
  // Every source signals this one notification, so an item that arrives after
  // a poll leaves a wake-up pending and the wait below ends at once.
  const Notify ready;
  camera_events.set_notify(ready);
  recording_events.set_notify(ready);
  stop.set_notify(ready);

  for (;;) {
    if (auto event = camera_events.try_receive()) {
      publish_camera_event(client, sweep_wake, std::move(*event));
      continue;
    }
    if (auto event = recording_events.try_receive()) {
      publish_recording_event(client, *event);
      continue;
    }
    // A sent stop and a dropped sender both end the loop; only "nothing yet" waits.
    if (auto signal = stop.try_receive(); signal || signal.error().kind() != ChannelError::Kind::Empty) break;
    co_await ready.wait();
  }
  drain(client, sweep_wake, camera_events, recording_events);
}

}  // namespace framlet
