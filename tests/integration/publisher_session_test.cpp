// The event publisher over a real MQTT session, on the runtime's workers as
// the service runs it, against a thin broker that withholds its PUBACKs or
// drops the link: while connected it waits for room and loses no event; once
// the link drops it drops with the WARN line, and a camera's status goes out
// in its latest form after the reconnection.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/publisher.hpp"
#include "mqtt/client/client.hpp"
#include "recorder/interface.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"
#include "../support/mqtt_session.hpp"
#include "../support/support.hpp"
#include "../support/thin_broker.hpp"

namespace framlet {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::kConnected;
using test::ThinBroker;

// The session, and the event publisher over it with channels of its own: the
// test sends the camera events and the stop.
class PublisherOverSession : public test::MqttSessionTest {
 protected:
  struct RunningPublisher {
    Sender<CameraEvent> camera_events;
    OneshotSender<> stop;
    Task task;
  };
  RunningPublisher start_publisher(std::size_t camera_capacity) {
    auto [camera_tx, camera_rx] = make_channel<CameraEvent>(camera_capacity);
    auto [recording_tx, recording_rx] = make_channel<RecordingEvent>(1);  // closed at once: no recording events
    auto [stop_tx, stop_rx] = make_oneshot();
    Task task = Task::spawn(runtime->context().get_executor(), "publisher",
                            publish_events(client(), std::move(stop_rx), std::move(camera_rx), std::move(recording_rx),
                                           Notify()));
    return RunningPublisher{std::move(camera_tx), std::move(stop_tx), std::move(task)};
  }
};

constexpr std::size_t kInflight = kMaxInflight;

CameraEvent failed_attempt(int i) {
  return CameraEvent::Failed{"main", fmt::format("r{:04}", i), std::nullopt, "start-failed", "no capture"};
}

CameraEvent camera_in(CameraState state) {
  CameraStatus status;
  status.camera = "main";
  status.state = state;
  status.source = Source::Test;
  status.device = "/dev/video0";
  return CameraEvent::Status{status};
}

// While the broker is connected and acknowledging, the publisher waits for
// room instead of dropping: a thousand events through the 64-place queue, the
// broker holding back its PUBACKs a while and then giving them, all arrive,
// in the order they were sent.
TEST_F(PublisherOverSession, ThePublisherLosesNoEventWhileTheBrokerIsConnected) {
  constexpr int kEvents = 1000;
  ThinBroker broker;
  start(broker.port());
  ASSERT_TRUE(eventually([&] { return broker.publish_count() == 1; }));  // the online status
  broker.acknowledge(1);
  auto publisher = start_publisher(kEvents);
  for (int i = 0; i < kEvents; ++i) ASSERT_TRUE(publisher.camera_events.try_send(failed_attempt(i)));
  ASSERT_TRUE(eventually([&] { return broker.publish_count() >= 1 + kInflight; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(broker.publish_count(), 1 + kInflight) << "past the in-flight limit";
  EXPECT_FALSE(publisher.task.is_finished());
  ASSERT_TRUE(publisher.stop.send());

  ASSERT_TRUE(eventually(
      [&] {
        broker.acknowledge(50);
        return broker.publish_count() >= 1 + kEvents;
      },
      30s))
      << broker.publish_count();
  EXPECT_EQ(runtime->block_on(publisher.task.join_for(10s)), TaskEnd::Completed);
  EXPECT_EQ(count("dropped publication on "), 0u);
  const auto received = broker.publishes();
  ASSERT_EQ(received.size(), 1u + kEvents);
  for (int i = 0; i < kEvents; ++i) {
    const auto& p = received[1 + i];
    EXPECT_EQ(p.topic, "framlet/main/v1/event/recording");
    EXPECT_NE(p.payload.find(fmt::format(R"("recording_id":"r{:04}")", i)), std::string::npos) << i << ": " << p.payload;
  }
}

// A link that drops while the publisher waits for room ends the wait: with
// the session disconnected, what finds the queue full is dropped at once with
// the WARN line, and a status is marked, so that it reaches the broker in its
// latest form once the session is connected again.
TEST_F(PublisherOverSession, ThePublisherDropsWithTheWarningOnceTheLinkDropsAndTheStatusGoesOutLater) {
  constexpr int kEvents = 300;
  ThinBroker broker;
  start(broker.port());
  ASSERT_TRUE(eventually([&] { return broker.publish_count() == 1; }));
  broker.acknowledge(1);
  auto publisher = start_publisher(kEvents + 1);
  for (int i = 0; i < kEvents; ++i) ASSERT_TRUE(publisher.camera_events.try_send(failed_attempt(i)));
  ASSERT_TRUE(publisher.camera_events.try_send(camera_in(CameraState::Recording)));
  ASSERT_TRUE(eventually([&] { return broker.publish_count() == 1 + kInflight; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(count("dropped publication on "), 0u) << "it waits while connected";

  broker.drop_connection();
  ASSERT_TRUE(eventually([&] { return count("dropped publication on framlet/main/status ") == 1; }));
  EXPECT_EQ(count(kConnected), 1u) << "dropped before the next connection";
  // In flight, queued in the publisher's share, and perhaps one the pump
  // holds back: the rest dropped.
  const std::size_t dropped = count(
      "WARN framlet::mqtt::client: dropped publication on framlet/main/v1/event/recording (MQTT queue full or closed): "
      "Failed to send mqtt requests to eventloop");
  EXPECT_GE(dropped, kEvents - kInflight - kPublisherRoom - 1);
  EXPECT_LE(dropped, kEvents - kInflight - kPublisherRoom);
  ASSERT_TRUE(publisher.stop.send());
  EXPECT_EQ(runtime->block_on(publisher.task.join_for(5s)), TaskEnd::Completed);

  ASSERT_TRUE(eventually([&] { return count(kConnected) == 2; }));
  ASSERT_TRUE(eventually([&] {
    broker.acknowledge(1000);
    const auto kept = broker.retained();
    const auto found = kept.find("framlet/main/status");
    return found != kept.end() && found->second.find(R"("state":"recording")") != std::string::npos;
  }));
}

// At shutdown the publisher is never cancelled: with the broker taking
// nothing, its drain goes through what was queued at the stop one
// publication at a time, and ends by itself once the shutdown's end of the
// session's waits has come, what found no room dropped with the WARN line.
TEST_F(PublisherOverSession, TheDrainEndsByItselfOnceTheSessionsWaitsHaveEnded) {
  constexpr int kEvents = 300;
  ThinBroker broker;
  start(broker.port());
  ASSERT_TRUE(eventually([&] { return broker.publish_count() == 1; }));
  auto publisher = start_publisher(kEvents);
  for (int i = 0; i < kEvents; ++i) ASSERT_TRUE(publisher.camera_events.try_send(failed_attempt(i)));
  ASSERT_TRUE(eventually([&] { return broker.publish_count() == kInflight; }));

  const auto stopped = std::chrono::steady_clock::now();
  client().link->end_waits_by(stopped + 1s);
  ASSERT_TRUE(publisher.stop.send());
  EXPECT_EQ(runtime->block_on(publisher.task.join_for(10s)), TaskEnd::Completed);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s);
  // In flight, in the publisher's share, and one the pump holds back: the
  // rest dropped, each with its line.
  EXPECT_EQ(count("dropped publication on framlet/main/v1/event/recording"),
            kEvents - (kInflight - 1) - kPublisherRoom - 1);
}

}  // namespace
}  // namespace framlet
