// Requests over a real broker: the service's MQTT side as the service starts
// and ends it (start_mqtt_side, close_mqtt_side: the session, the dispatcher
// and the request tasks on the runtime's request thread, the event
// publisher), the request handlers, a real recorder on the test source and a
// real store. A test client sends requests and reads the replies and
// recording events.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/mqtt_side.hpp"
#include "logging/log.hpp"
#include "mqtt/client/client.hpp"
#include "runtime/notify.hpp"
#include "storage/layout.hpp"
#include "../recorder/events.hpp"
#include "../service/service_fixture.hpp"
#include "../support/broker.hpp"

namespace framlet::test {
namespace {

using nlohmann::json;

test::BrokerOptions deep_queues() {
  test::BrokerOptions options;
  options.deep_queues = true;
  options.log_packets = false;
  return options;
}

class RequestsTest : public ServiceFixture {
 protected:
  // The service's MQTT side, as the service wires it, over the fixture's state.
  void start_service() {
    info = std::make_shared<const ServiceInfo>(ServiceInfo{"framlet-requests-test", {"main"}, now_ms()});
    Receiver<CameraEvent> camera_rx = std::move(*camera_events);
    camera_events.reset();
    Receiver<RecordingEvent> recording_rx = std::move(*events);
    events.reset();
    side.emplace(start_mqtt_side(*rt, BrokerAddress{"127.0.0.1", broker.port()}, std::nullopt, info, state,
                                 std::move(camera_rx), std::move(recording_rx), Notify()));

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
    if (!side) return;
    side->dispatcher.cancel();
    rt->block_on(close_mqtt_side(*side, *info));
  }

  json reply_on(const std::string& topic) {
    const auto messages = watcher->wait_on(topic);
    if (messages.empty()) return json();
    return json::parse(messages.front().payload);
  }

  std::size_t count(std::string_view needle) const { return capture.matching(needle).size(); }

  logging::testing::Capture capture{"framlet=info"};
  Broker broker{deep_queues()};
  std::shared_ptr<const ServiceInfo> info;
  std::optional<MqttSide> side;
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

// A request id so long that no reply could fit beside its topic is refused
// before anything is carried out: no reply, one WARN line; the next request
// is answered as usual.
TEST_F(RequestsTest, ARequestWhoseReplyCouldNotFitGetsNoReplyAndTheNextIsAnswered) {
  open();
  start_service();
  const std::string long_id(60'000, 'r');
  watcher->publish("framlet/main/v1/request/" + long_id, R"({"command":"status"})");
  watcher->publish("framlet/main/v1/request/q1", R"({"command":"status"})");
  EXPECT_EQ(reply_on("framlet/main/v1/reply/q1")["result"]["state"], "idle");
  EXPECT_TRUE(watcher->wait_on("framlet/main/v1/reply/" + long_id, 1, std::chrono::milliseconds(300)).empty());
  EXPECT_EQ(count(" WARN framlet::mqtt::client: dropping request on framlet/main/v1/request/rrrr"), 1u);
  EXPECT_EQ(count(fmt::format("…: its reply topic of {} bytes leaves no room for a reply",
                              reply_topic("main", long_id).size())),
            1u);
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

// A burst larger than every queue, with a start and a stop inside, while the
// store is held so that nothing finishes: each request is answered exactly
// once or dropped at the door, and one dropped at the door was never carried
// out; no reply, event or status is dropped, and the broker's retained status
// ends as the camera's own.
TEST_F(RequestsTest, ABurstLargerThanEveryQueueIsAnsweredOrRefusedAtTheDoorNeverLeftUnanswered) {
  constexpr int kBurst = 300;
  open();
  start_service();
  watcher->subscribe("framlet/main/status");
  const auto request_name = [](int i) { return "b" + std::to_string(i); };
  const auto payload_of = [](int i) -> std::string {
    if (i == 0) return R"({"command":"start","recording_id":"b0"})";
    if (i == 40) return R"({"command":"stop"})";
    return i % 2 == 0 ? R"({"command":"status"})" : R"({"command":"list"})";
  };
  {
    auto held = lock();
    for (int i = 0; i < kBurst; ++i) watcher->publish("framlet/main/v1/request/" + request_name(i), payload_of(i));
    // Until every request has either a task or a place in the channel, or
    // was refused: nothing moves while the store is held.
    ASSERT_TRUE(watcher->wait_for([&](const std::vector<Message>&) {
      return count("dropping request on ") > 0 && count("dropping request on ") + 64 + 64 >= kBurst;
    }, std::chrono::seconds(20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  const auto replies_in = [](const std::vector<Message>& messages) {
    std::map<std::string, int> out;
    for (const auto& m : messages) {
      if (m.topic.starts_with("framlet/main/v1/reply/")) ++out[m.topic.substr(22)];
    }
    return out;
  };
  const auto refused = [&](int i) {
    return count("dropping request on framlet/main/v1/request/" + request_name(i) + ": no available capacity");
  };
  int refused_total = 0;
  for (int i = 0; i < kBurst; ++i) refused_total += refused(i) > 0 ? 1 : 0;
  EXPECT_GT(refused_total, 0) << "the burst was not larger than the queues";
  ASSERT_TRUE(watcher->wait_for([&](const std::vector<Message>& messages) {
    return replies_in(messages).size() + static_cast<std::size_t>(refused_total) >= static_cast<std::size_t>(kBurst);
  }, std::chrono::seconds(60)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const auto answered = replies_in(watcher->messages());
  for (int i = 0; i < kBurst; ++i) {
    const auto found = answered.find(request_name(i));
    const int got = found == answered.end() ? 0 : found->second;
    EXPECT_EQ(got + static_cast<int>(refused(i)), 1) << request_name(i) << ": " << got << " replies";
  }
  EXPECT_EQ(count("dropped publication on "), 0u);

  // A refused start or stop never reached the recorder.
  const bool started = answered.contains("b0");
  const bool stopped = answered.contains("b40");
  const std::size_t expected_events = started ? (stopped ? 2 : 1) : 0;
  const auto events = watcher->wait_on("framlet/main/v1/event/recording", expected_events + 1, std::chrono::seconds(3));
  std::size_t started_events = 0;
  std::size_t ended_events = 0;
  for (const auto& m : events) {
    if (m.payload.find(R"("event":"started")") != std::string::npos) ++started_events;
    // A stop right behind its start may find the capture still empty: then
    // the recording ends as "failed" (empty-recording) instead.
    if (m.payload.find(R"("event":"finalized")") != std::string::npos) ++ended_events;
    if (m.payload.find(R"("event":"failed")") != std::string::npos) ++ended_events;
  }
  EXPECT_EQ(started_events, started ? 1u : 0u);
  EXPECT_EQ(ended_events, started && stopped ? 1u : 0u);

  // The retained status the broker keeps is the camera's live state.
  const std::string live = stopped || !started ? R"("state":"idle")" : R"("state":"recording")";
  TestClient later(broker.port());
  later.subscribe("framlet/main/status");
  const auto retained = later.wait_on("framlet/main/status");
  ASSERT_EQ(retained.size(), 1u);
  EXPECT_NE(retained[0].payload.find(live), std::string::npos) << retained[0].payload;
}

// The storage figures of a status walk the work areas: however long that
// takes, the request thread goes on answering everyone else meanwhile.
TEST_F(RequestsTest, AStatusThatWalksAFullWorkAreaHoldsUpNoOtherRequest) {
  open();
  const std::filesystem::path partial = partial_dir(root() / "main");
  std::filesystem::create_directories(partial);
  for (int i = 0; i < 100'000; ++i) {
    const std::string name = (partial / ("stray-" + std::to_string(i))).string();
    const int fd = ::open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  start_service();
  for (int i = 0; i < 5; ++i) watcher->publish("framlet/main/v1/request/s" + std::to_string(i), R"({"command":"status"})");
  const auto sent = std::chrono::steady_clock::now();
  watcher->publish("framlet/ghost/v1/request/g1", R"({"command":"status"})");
  EXPECT_EQ(reply_on("framlet/ghost/v1/reply/g1")["error"]["code"], "unknown-camera");
  const auto waited = std::chrono::steady_clock::now() - sent;
  const auto statuses = watcher->wait_on("framlet/main/v1/reply/s4", 1, std::chrono::seconds(60));
  ASSERT_EQ(statuses.size(), 1u);
  const auto all_statuses = std::chrono::steady_clock::now() - sent;
  // Measured against the walks themselves, whatever this machine's speed:
  // on the request thread the unknown camera would wait for all of them.
  EXPECT_LT(waited * 2, all_statuses)
      << "the unknown camera waited " << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
      << " ms; the five walks took " << std::chrono::duration_cast<std::chrono::milliseconds>(all_statuses).count()
      << " ms";
}

}  // namespace
}  // namespace framlet::test
