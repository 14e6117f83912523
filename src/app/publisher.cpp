#include "app/publisher.hpp"

#include <cstddef>
#include <optional>
#include <utility>
#include <variant>

namespace framlet {

namespace {

// Publishes what one camera event says through publish_waiting (so it waits
// for room while the session is connected), or gives `sweep_wake` one
// wake-up for a request to sweep, which publishes nothing.
Awaitable<void> publish_camera_event(const MqttClient& client, const Notify& sweep_wake, CameraEvent event) {
  auto& value = event.value();
  std::optional<Publication> publication;
  if (auto* e = std::get_if<CameraEvent::Status>(&value)) {
    publication = camera_status_publication(e->status);
  } else if (auto* e = std::get_if<CameraEvent::Started>(&value)) {
    publication = event_publication(started_event(std::move(e->camera), e->recording));
  } else if (auto* e = std::get_if<CameraEvent::Finalized>(&value)) {
    publication = event_publication(finalized_event(std::move(e->camera), std::move(e->recording)));
  } else if (auto* e = std::get_if<CameraEvent::Failed>(&value)) {
    publication = event_publication(failed_event(std::move(e->camera), std::move(e->recording_id),
                                                 std::move(e->session_id), std::move(e->code), std::move(e->message)));
  } else {
    sweep_wake.notify();
    co_return;
  }
  co_await publish_waiting(client, std::move(*publication));
}

Awaitable<void> publish_recording_event(const MqttClient& client, const RecordingEvent& event) {
  Publication publication = event_publication(event);
  co_await publish_waiting(client, std::move(publication));
}

// What is queued at the stop, camera events first; nothing that comes later
// is taken, so a source that keeps sending cannot hold the stop up while
// these wait for room.
Awaitable<void> drain(const MqttClient& client, const Notify& sweep_wake, const Receiver<CameraEvent>& camera_events,
                      const Receiver<RecordingEvent>& recording_events) {
  std::size_t camera_left = camera_events.size();
  std::size_t recording_left = recording_events.size();
  for (; camera_left > 0; --camera_left) {
    auto event = camera_events.try_receive();
    if (!event) break;
    co_await publish_camera_event(client, sweep_wake, std::move(*event));
  }
  for (; recording_left > 0; --recording_left) {
    auto event = recording_events.try_receive();
    if (!event) break;
    co_await publish_recording_event(client, *event);
  }
}

}  // namespace

Awaitable<void> publish_events(MqttClient client, OneshotReceiver<> stop, Receiver<CameraEvent> camera_events,
                               Receiver<RecordingEvent> recording_events, Notify sweep_wake) {
  // Every source signals this one notification, so an item that arrives after
  // a poll leaves a wake-up pending and the wait below ends at once.
  const Notify ready;
  camera_events.set_notify(ready);
  recording_events.set_notify(ready);
  stop.set_notify(ready);

  for (;;) {
    // One publication at a time, each queued before the next is taken: a
    // camera's events keep their order even when one waits for room.
    if (auto event = camera_events.try_receive()) {
      co_await publish_camera_event(client, sweep_wake, std::move(*event));
      continue;
    }
    if (auto event = recording_events.try_receive()) {
      co_await publish_recording_event(client, *event);
      continue;
    }
    // A sent stop and a dropped sender both end the loop; only "nothing yet" waits.
    if (auto signal = stop.try_receive(); signal || signal.error().kind() != ChannelError::Kind::Empty) break;
    co_await ready.wait();
  }
  co_await drain(client, sweep_wake, camera_events, recording_events);
}

}  // namespace framlet
