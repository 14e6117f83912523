// Requests over a real broker: the MQTT session, the dispatcher, the request
// handlers, a real recorder on the test source, a real store and the event
// publisher, wired as the service wires them (the session, the dispatcher and
// the request tasks on the runtime's session thread). A test client sends
// requests and reads the replies and recording events.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "app/dispatch.hpp"
#include "app/publisher.hpp"
#include "mqtt/client/client.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"
#include "../recorder/events.hpp"
#include "../service/service_fixture.hpp"
#include "../support/broker.hpp"

namespace framlet::test {
namespace {

using nlohmann::json;

class RequestsTest : public ServiceFixture {
 protected:
  // The service's side: session, publisher and dispatcher over the fixture's state.
  void start_service() {
    info = std::make_shared<const ServiceInfo>(ServiceInfo{"framlet-requests-test", {"main"}, now_ms()});
    auto [req_tx, req_rx] = make_channel<IncomingRequest>(kRequestQueueCapacity);
    const auto session = rt->session_context().get_executor();
    mqtt.emplace(start_mqtt(session, BrokerAddress{"127.0.0.1", broker.port()}, info->service_id, std::nullopt, info,
                            std::move(req_tx)));
    auto [stop_tx, stop_rx] = make_oneshot();
    publisher_stop.emplace(std::move(stop_tx));
    Receiver<CameraEvent> camera_rx = std::move(*camera_events);
    camera_events.reset();
    Receiver<RecordingEvent> recording_rx = std::move(*events);
    events.reset();
    const auto ex = rt->context().get_executor();
    publisher.emplace(Task::spawn(ex, "publisher",
                                  publish_events(mqtt->client, std::move(stop_rx), std::move(camera_rx),
                                                 std::move(recording_rx), Notify())));
    std::shared_ptr<const ServiceState> shared = state;
    dispatcher.emplace(
        Task::spawn(session, "dispatcher", dispatch_requests(std::move(req_rx), mqtt->client, info, shared)));

    // The online status comes after the subscription to the requests.
    watcher.emplace(broker.port());
    watcher->subscribe("framlet/service/status");
    ASSERT_TRUE(watcher->wait_for([](const std::vector<Message>& m) {
      for (const auto& message : m) {
        if (message.payload.find("\"connected\":true") != std::string::npos) return true;
      }
      return false;
    }));
    watcher->subscribe("framlet/+/v1/reply/+");
    watcher->subscribe("framlet/+/v1/event/recording");
  }

  ~RequestsTest() override {
    if (!mqtt) return;
    dispatcher->cancel();
    (void)publisher_stop->send();
    rt->block_on(publisher->join_for(5s));
    go_offline(mqtt->client, *info);
    rt->block_on(mqtt->pump.join_for(3s));
  }

  json reply_on(const std::string& topic) {
    const auto messages = watcher->wait_on(topic);
    if (messages.empty()) return json();
    return json::parse(messages.front().payload);
  }

  Broker broker;
  std::shared_ptr<const ServiceInfo> info;
  std::optional<StartedMqtt> mqtt;
  std::optional<OneshotSender<>> publisher_stop;
  std::optional<Task> publisher;
  std::optional<Task> dispatcher;
  std::optional<TestClient> watcher;
};

TEST_F(RequestsTest, EachRequestGetsOneReplyOnItsReplyTopic) {
  open();
  start_service();
  watcher->publish("framlet/ghost/v1/request/q1", "}{");
  watcher->publish("framlet/main/v1/request/q2", R"({"command":"status"})");
  watcher->publish("framlet/main/v1/request/q3", R"({"command":"get","recording_id":"none"})");

  EXPECT_EQ(reply_on("framlet/ghost/v1/reply/q1"),
            (json{{"ok", false}, {"error", {{"code", "unknown-camera"}, {"message", "no camera \"ghost\" here"}}}}));
  const json status = reply_on("framlet/main/v1/reply/q2");
  EXPECT_EQ(status["result"]["camera"], "main");
  EXPECT_EQ(status["result"]["state"], "idle");
  EXPECT_EQ(reply_on("framlet/main/v1/reply/q3")["error"]["code"], "not-found");
  // One reply each, nothing more.
  EXPECT_EQ(watcher->wait_on("framlet/main/v1/reply/q2", 2, std::chrono::milliseconds(300)).size(), 1u);
}

TEST_F(RequestsTest, DeletesAndEvictionsAreRepliedAndAnnounced) {
  RetentionConfig config = retention->get();
  config.max_age_days = 1;
  retention->replace(config);
  open();
  add("main", "keep-me", now_ms(), 100, "s1");
  add("main", "old", now_ms() - 3 * 86'400'000ull, 100);
  start_service();

  watcher->publish("framlet/main/v1/request/d1", R"({"command":"delete","recording_id":"keep-me"})");
  EXPECT_EQ(reply_on("framlet/main/v1/reply/d1")["result"]["deleted"]["recording_id"], "keep-me");
  watcher->publish("framlet/main/v1/request/w1", R"({"command":"sweep"})");
  const json swept = reply_on("framlet/main/v1/reply/w1");
  ASSERT_EQ(swept["result"]["evicted"].size(), 1u) << swept.dump();
  EXPECT_EQ(swept["result"]["evicted"][0]["recording_id"], "old");

  const auto events = watcher->wait_on("framlet/main/v1/event/recording", 2);
  ASSERT_EQ(events.size(), 2u);
  const json deleted = json::parse(events[0].payload);
  const json evicted = json::parse(events[1].payload);
  EXPECT_EQ(deleted["event"], "deleted");
  EXPECT_EQ(deleted["session_id"], "s1");
  EXPECT_EQ(evicted["event"], "evicted");
  EXPECT_EQ(evicted["reason"], "max-age");
  EXPECT_EQ(evicted["bytes"], swept["result"]["evicted"][0]["bytes"]);
  EXPECT_FALSE(events[0].retain);
}

// Everything of the request path shares one thread, yet a start that waits
// for its capture holds up only itself: a status request for the same camera,
// sent after it, is answered first.
TEST_F(RequestsTest, AStatusIsAnsweredWhileAStartOnTheSameCameraWaitsForItsCapture) {
  settings.ffmpeg = fake_tool("ffmpeg-capture-silent");  // never writes: the start waits out its grace
  settings.recording.startup_grace_ms = 3000;
  open();
  start_service();
  watcher->publish("framlet/main/v1/request/s1", R"({"command":"start"})");
  watcher->publish("framlet/main/v1/request/q1", R"({"command":"status"})");
  const json status = reply_on("framlet/main/v1/reply/q1");
  EXPECT_EQ(status["ok"], true) << status.dump();
  EXPECT_TRUE(watcher->wait_on("framlet/main/v1/reply/s1", 1, std::chrono::milliseconds(0)).empty())
      << "the start was answered before the status";
  const json started = reply_on("framlet/main/v1/reply/s1");
  EXPECT_EQ(started["result"]["recording_id"], "s1") << started.dump();
}

}  // namespace
}  // namespace framlet::test
