#include "app/mqtt_side.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include "app/publisher.hpp"

namespace framlet {
namespace {

namespace asio = boost::asio;

constexpr std::chrono::seconds kPublisherLimit{5};
// After the publisher's waits have ended, what is left of its drain only
// tries each publication once.
constexpr std::chrono::milliseconds kDrainGrace{500};
constexpr std::chrono::seconds kPumpLimit{3};

}  // namespace

MqttSide start_mqtt_side(Runtime& runtime, BrokerAddress broker, std::optional<Credentials> credentials,
                         std::shared_ptr<const ServiceInfo> info, std::shared_ptr<const ServiceState> state,
                         Receiver<CameraEvent> camera_events, Receiver<RecordingEvent> recording_events,
                         Notify sweep_wake) {
  // The MQTT pump, the dispatcher and every request task share the request
  // thread: a request and its reply pass between them without waking another
  // thread.
  const asio::any_io_executor workers = runtime.context().get_executor();
  const asio::any_io_executor request_thread = runtime.request_context().get_executor();

  auto [request_tx, request_rx] = make_channel<IncomingRequest>(kIncomingRequestCapacity);
  StartedMqtt mqtt = start_mqtt(request_thread, std::move(broker), info->service_id, std::move(credentials), info,
                                std::move(request_tx));

  auto [publisher_stop, publisher_stop_rx] = make_oneshot();
  Task publisher = Task::spawn(workers, "publisher",
                               publish_events(mqtt.client, std::move(publisher_stop_rx), std::move(camera_events),
                                              std::move(recording_events), std::move(sweep_wake)));
  std::shared_ptr<TakenRequests> taken = TakenRequests::create(Admission::for_cameras(state->recorders.size()));
  Task dispatcher =
      Task::spawn(request_thread, "dispatcher", dispatch_requests(std::move(request_rx), mqtt.client, state, taken));
  return MqttSide{std::move(mqtt), std::move(publisher_stop), std::move(publisher), std::move(taken),
                  std::move(dispatcher)};
}

Awaitable<void> close_mqtt_side(MqttSide& side, const ServiceInfo& info) {
  // Every request taken gets its reply before the offline status: those that
  // waited for a recorder are answered by now, the rest soon after. They and
  // the publisher share one limit.
  const auto publisher_deadline = std::chrono::steady_clock::now() + kPublisherLimit;
  // No publication waits for room past the deadline, so the publisher ends
  // by itself, at a boundary between two publications.
  side.mqtt.client.link->end_waits_by(publisher_deadline);
  co_await side.taken->wait_all_answered(kPublisherLimit);

  // Every camera event of the shutdown is queued by now; the publisher hands
  // them to the session before the offline status goes out.
  (void)side.publisher_stop.send();  // the publisher may have ended already
  const auto left = publisher_deadline + kDrainGrace - std::chrono::steady_clock::now();
  co_await side.publisher.join_for(std::max<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(0)));
  go_offline(side.mqtt.client, info);
  co_await side.mqtt.pump.join_for(kPumpLimit);
}

}  // namespace framlet
