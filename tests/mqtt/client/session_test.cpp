// The MQTT session and its event loop against a real mosquitto on
// 127.0.0.1 (and, where a broker must misbehave or withhold its PUBACKs, a
// thin one played by hand), inside a real Runtime on its request executor, as
// the service runs it: last will, going offline (with a backlog too),
// re-announcement after a broker restart, the bounded queue while the broker
// is away, refused logins, unreachable and misbehaving brokers, incoming
// requests (retained ones and those whose reply could not fit included), and
// publications handed over at once from the request thread (the in-flight
// limit, replies larger than the socket buffer).
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "mqtt/client/client.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "../../support/broker.hpp"
#include "../../support/loopback.hpp"
#include "../../support/mqtt_session.hpp"
#include "../../support/run_async.hpp"
#include "../../support/support.hpp"
#include "../../support/thin_broker.hpp"

namespace framlet {
namespace {

using namespace std::chrono_literals;
using test::Broker;
using test::eventually;
using test::kConnected;
using test::kConnectionError;
using test::Message;
using test::TestClient;
using test::ThinBroker;
using test::unique_id;

constexpr std::size_t kInflight = kMaxInflight;

// The session, and what its tests do on the request thread and wait for.
class Session : public test::MqttSessionTest {
 protected:
  // Calls publish `count` times from a task on the request thread, where the
  // pump runs, as the request tasks do; waits until it has.
  void publish_on_request_thread(int count, const std::function<Publication(int)>& make) {
    const MqttClient copy = client();
    auto body = [copy, count, make]() -> Awaitable<void> {
      for (int i = 0; i < count; ++i) publish(copy, make(i));
      co_return;
    };
    const Task task = Task::spawn(runtime->request_context().get_executor(), "publisher", std::move(body));
    ASSERT_EQ(runtime->block_on(task.join_for(10s)), TaskEnd::Completed);
  }

  // The session is connected and subscribed: the broker passed on the online
  // status it sent after the subscription.
  void wait_announced(TestClient& watcher) {
    ASSERT_FALSE(watcher.wait_on(std::string(kServiceStatusTopic)).empty());
  }

  std::optional<IncomingRequest> receive_within(std::chrono::milliseconds limit) {
    std::optional<IncomingRequest> got;
    eventually(
        [&] {
          if (auto r = incoming.try_receive()) got = std::move(*r);
          return got.has_value();
        },
        limit);
    return got;
  }
};

test::BrokerOptions on_port(std::uint16_t port) {
  test::BrokerOptions options;
  options.port = port;
  return options;
}

test::BrokerOptions with_login(std::string user, std::string password) {
  test::BrokerOptions options;
  options.login.emplace(std::move(user), std::move(password));
  return options;
}

std::string will_payload(const std::string& id) {
  return fmt::format(R"({{"service_id":"{}","connected":false,"cameras":["main"],"timestamp":0}})", id);
}

TEST_F(Session, BrokerPublishesTheLastWillWhenTheServiceIsKilled) {
  Broker broker;
  TestClient watcher(broker.port());
  watcher.subscribe(std::string(kServiceStatusTopic));
  const std::string id = unique_id("killed");
  const std::string port = std::to_string(broker.port());
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const char* argv[] = {FRAMLET_MQTT_SESSION_PROBE, port.c_str(), id.c_str(), nullptr};
    ::execv(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  const bool online = watcher.wait_for([&](const std::vector<Message>& all) {
    for (const auto& m : all)
      if (m.payload.find("\"connected\":true") != std::string::npos && m.payload.find(id) != std::string::npos)
        return true;
    return false;
  });
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(online);

  const bool will = watcher.wait_for([&](const std::vector<Message>& all) {
    return !all.empty() && all.back().payload == will_payload(id);
  });
  EXPECT_TRUE(will) << watcher.messages().back().payload;
  // Kept by the broker for whoever asks later.
  TestClient later(broker.port());
  later.subscribe(std::string(kServiceStatusTopic));
  const auto retained = later.wait_on(std::string(kServiceStatusTopic));
  ASSERT_EQ(retained.size(), 1u);
  EXPECT_EQ(retained[0], (Message{std::string(kServiceStatusTopic), will_payload(id), true}));
}

TEST_F(Session, GoingOfflineLeavesTheOfflineStatusAndEndsThePump) {
  Broker broker;
  TestClient watcher(broker.port());
  watcher.subscribe(std::string(kServiceStatusTopic));
  start(broker.port());
  wait_announced(watcher);
  const auto online = watcher.messages().back().payload;
  EXPECT_NE(online.find(R"("connected":true,"version":"0.1.0","uptime_s":)"), std::string::npos) << online;

  go_offline(client(), *info);
  const auto end = runtime->block_on(session->pump.join_for(5s));
  ASSERT_TRUE(end.has_value()) << "the pump still runs";
  EXPECT_EQ(*end, TaskEnd::Completed);
  EXPECT_EQ(count("MQTT pump stopped"), 1u);
  EXPECT_EQ(capture.matching(" WARN ").size(), 0u);
  // Ending dropped the only sender of the requests channel.
  EXPECT_EQ(incoming.try_receive().error(), ChannelError(ChannelError::Kind::Closed));

  // A clean disconnect: the broker keeps the offline status, not the will.
  TestClient later(broker.port());
  later.subscribe(std::string(kServiceStatusTopic));
  const auto retained = later.wait_on(std::string(kServiceStatusTopic));
  ASSERT_EQ(retained.size(), 1u);
  EXPECT_TRUE(retained[0].payload.starts_with(
      fmt::format(R"({{"service_id":"{}","connected":false,"version":"0.1.0","uptime_s":)", client_id)))
      << retained[0].payload;
  EXPECT_TRUE(retained[0].payload.find(R"("cameras":["main","aux"])") != std::string::npos);

  // Publishing after the end is refused at once.
  publish(client(), Publication{"framlet/main/v1/reply/late", "{}", false, 1});
  EXPECT_EQ(count("dropped publication on framlet/main/v1/reply/late (MQTT queue full or closed): Failed to send "
                  "mqtt requests to eventloop"),
            1u);
}

// Where each of the session's SUBSCRIBE and PUBLISH packets appears in the
// broker's log after its last CONNECT.
struct PacketOrder {
  std::size_t subscribe = std::string::npos;
  std::vector<std::pair<std::size_t, std::string>> publishes;  // position, topic
};

PacketOrder packets_after_last_connect(const std::string& log, const std::string& id) {
  PacketOrder out;
  const auto connect = log.rfind(" as " + id + " (p");
  if (connect == std::string::npos) return out;
  out.subscribe = log.find("Received SUBSCRIBE from " + id, connect);
  const std::string publish = "Received PUBLISH from " + id + " (";
  for (auto at = log.find(publish, connect); at != std::string::npos; at = log.find(publish, at + 1)) {
    const auto open = log.find('\'', at);
    const auto close = log.find('\'', open + 1);
    out.publishes.emplace_back(at, log.substr(open + 1, close - open - 1));
  }
  return out;
}

std::uint64_t timestamp_of(const std::string& payload) {
  const auto at = payload.rfind("\"timestamp\":");
  return std::stoull(payload.substr(at + 12));
}

TEST_F(Session, AfterABrokerRestartSubscribesThenAnnouncesTheTableInTopicOrder) {
  Broker broker;
  start(broker.port());
  {
    TestClient watcher(broker.port());
    watcher.subscribe("framlet/+/status");
    wait_announced(watcher);
  }
  const Publication camera_z{"framlet/z/status", R"({"camera":"z","timestamp":5})", true, 1};
  const Publication camera_a{"framlet/a/status", R"({"camera":"a","timestamp":7})", true, 1};
  publish(client(), camera_z);
  publish(client(), camera_a);
  std::uint64_t first_timestamp = 0;
  {
    TestClient watcher(broker.port());
    watcher.subscribe("framlet/+/status");
    ASSERT_TRUE(watcher.wait_for([](const std::vector<Message>& all) { return all.size() >= 3; }));
    first_timestamp = timestamp_of(watcher.wait_on(std::string(kServiceStatusTopic)).at(0).payload);
  }

  broker.stop();
  ASSERT_TRUE(eventually([&] { return count(kConnectionError) >= 1; }));
  broker.start();  // no persistence: it has forgotten every retained message
  ASSERT_TRUE(eventually([&] { return count(kConnected) >= 2; }));

  PacketOrder order;
  ASSERT_TRUE(eventually([&] {
    order = packets_after_last_connect(broker.log(), client_id);
    return order.publishes.size() >= 3;
  })) << broker.log();
  ASSERT_NE(order.subscribe, std::string::npos);
  ASSERT_EQ(order.publishes.size(), 3u);
  EXPECT_LT(order.subscribe, order.publishes[0].first);
  EXPECT_EQ(order.publishes[0].second, "framlet/a/status");
  EXPECT_EQ(order.publishes[1].second, std::string(kServiceStatusTopic));
  EXPECT_EQ(order.publishes[2].second, "framlet/z/status");

  TestClient watcher(broker.port());
  watcher.subscribe("framlet/+/status");
  ASSERT_TRUE(watcher.wait_for([](const std::vector<Message>& all) { return all.size() >= 3; }));
  for (const auto& m : watcher.messages()) {
    // The camera statuses as stored, old timestamps included.
    if (m.topic == camera_a.topic) {
      EXPECT_EQ(m.payload, camera_a.payload);
    }
    if (m.topic == camera_z.topic) {
      EXPECT_EQ(m.payload, camera_z.payload);
    }
    if (m.topic == kServiceStatusTopic) {
      EXPECT_NE(m.payload.find("\"connected\":true"), std::string::npos);
      EXPECT_GT(timestamp_of(m.payload), first_timestamp);
    }
  }
}

TEST_F(Session, WhileTheBrokerIsAwayTheSixtyFifthPublicationIsDroppedAtOnce) {
  const std::uint16_t port = test::free_port();
  start(port);
  ASSERT_TRUE(eventually([&] { return count(kConnectionError) >= 1; }));
  const auto before = std::chrono::steady_clock::now();
  for (int i = 0; i < 65; ++i) publish(client(), Publication{fmt::format("framlet/main/v1/reply/r{}", i), "{}", false, 1});
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_LT(took, 1s);
  const auto dropped = capture.matching("dropped publication on ");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_TRUE(dropped[0].ends_with(" WARN framlet::mqtt::client: dropped publication on framlet/main/v1/reply/r64 "
                                   "(MQTT queue full or closed): Failed to send mqtt requests to eventloop"))
      << dropped[0];

  // What was queued goes out once the broker is there.
  Broker broker(on_port(port));
  ASSERT_TRUE(eventually([&] {
    const auto order = packets_after_last_connect(broker.log(), client_id);
    return order.publishes.size() >= 64 + 1;  // the 64 replies, then the online status
  })) << broker.log();
  const auto order = packets_after_last_connect(broker.log(), client_id);
  EXPECT_EQ(order.publishes.front().second, "framlet/main/v1/reply/r0");
  EXPECT_EQ(order.publishes[63].second, "framlet/main/v1/reply/r63");
}

TEST_F(Session, RefusedLoginIsOneWarnLinePerAttempt) {
  Broker broker(with_login("cam-user", "s3cret"));
  start(broker.port(), Credentials{"cam-user", "wrong"});
  std::this_thread::sleep_for(3500ms);
  const auto warnings = capture.matching(" WARN ");
  ASSERT_GE(warnings.size(), 2u);
  EXPECT_LE(warnings.size(), 5u);
  for (const auto& line : warnings) {
    EXPECT_TRUE(line.ends_with(" WARN framlet::mqtt::client: MQTT connection error: Connection refused, return code: "
                               "`NotAuthorized`"))
        << line;
  }
  // One refusing CONNACK per line (the next attempt may be under way).
  const auto log = broker.log();
  std::size_t refusals = 0;
  for (auto at = log.find("Sending CONNACK to 127.0.0.1 (0, 5)"); at != std::string::npos;
       at = log.find("Sending CONNACK to 127.0.0.1 (0, 5)", at + 1))
    ++refusals;
  EXPECT_GE(refusals, warnings.size()) << log;
  EXPECT_LE(refusals, warnings.size() + 1) << log;
  EXPECT_EQ(count(kConnected), 0u);
}

TEST_F(Session, RightLoginIsAccepted) {
  Broker broker(with_login("cam-user", "s3cret"));
  start(broker.port(), Credentials{"cam-user", "s3cret"});
  ASSERT_TRUE(eventually([&] { return count(kConnected) == 1; }));
  EXPECT_EQ(capture.matching(" WARN ").size(), 0u);
}

TEST_F(Session, MissingPasswordIsSentEmpty) {
  Broker broker(with_login("cam-user", "s3cret"));
  start(broker.port(), Credentials{"cam-user", std::nullopt});
  ASSERT_TRUE(eventually([&] { return count(kConnectionError) >= 1; }));
  EXPECT_EQ(count("Connection refused, return code: `NotAuthorized`"), count(kConnectionError));
}

TEST_F(Session, UnreachableBrokerIsRetriedAboutOnceASecond) {
  start(test::free_port());
  std::this_thread::sleep_for(3500ms);
  const auto errors = capture.matching(kConnectionError);
  EXPECT_GE(errors.size(), 2u);
  EXPECT_LE(errors.size(), 5u);
  for (const auto& line : errors)
    EXPECT_TRUE(line.ends_with("MQTT connection error: I/O: Connection refused (os error 111)")) << line;
}

TEST_F(Session, BrokerThatComesLateIsConnectedTo) {
  const std::uint16_t port = test::free_port();
  start(port);
  ASSERT_TRUE(eventually([&] { return count(kConnectionError) >= 1; }));
  Broker broker(on_port(port));
  TestClient watcher(broker.port());
  watcher.subscribe(std::string(kServiceStatusTopic));
  wait_announced(watcher);
  EXPECT_EQ(count(kConnected), 1u);
}

TEST_F(Session, RequestsAreHandedOnAndOtherTopicsIgnored) {
  Broker broker;
  TestClient watcher(broker.port());
  watcher.subscribe(std::string(kServiceStatusTopic));
  start(broker.port());
  wait_announced(watcher);

  TestClient controller(broker.port());
  controller.publish("framlet/service/v1/request/r0", "{}");
  controller.publish("framlet//v1/request/r0", "{}");
  controller.publish("framlet/main/v1/request/r1", R"({"command":"status"})");
  const auto got = receive_within(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (IncomingRequest{"main", "r1", R"({"command":"status"})"}));
  EXPECT_EQ(count("DEBUG framlet::mqtt::client: ignoring message on framlet/service/v1/request/r0"), 1u);
  EXPECT_EQ(count("DEBUG framlet::mqtt::client: ignoring message on framlet//v1/request/r0"), 1u);

  // The payload travels as bytes, and QoS 0 requests count too, as does one
  // published retained while the session is subscribed: the broker passes it
  // on without the flag.
  const std::string binary("\x00\xff{", 3);
  controller.publish("framlet/unknown-cam/v1/request/r2", binary, /*retain=*/true, /*qos=*/0);
  const auto second = receive_within(5s);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (IncomingRequest{"unknown-cam", "r2", binary}));
}

// A retained request comes again, flagged retained, with every subscription:
// it is dropped each time, so a retained stop or start is never carried out.
TEST_F(Session, RetainedRequestIsDroppedAtEverySubscription) {
  test::BrokerOptions options;
  options.persistence = true;  // the request outlives the restart below
  Broker broker(options);
  const std::string kept = "framlet/main/v1/request/kept";
  {
    TestClient controller(broker.port());
    controller.publish(kept, R"({"command":"start","recording_id":"r","max_duration_s":600})", /*retain=*/true);
  }
  const std::string dropped = " WARN framlet::mqtt::client: dropping retained request on " + kept;
  TestClient watcher(broker.port());
  watcher.subscribe(std::string(kServiceStatusTopic));
  start(broker.port());
  wait_announced(watcher);
  ASSERT_TRUE(eventually([&] { return count(dropped) == 1; })) << ::testing::PrintToString(capture.matching(""));

  broker.stop();
  ASSERT_TRUE(eventually([&] { return count(kConnectionError) >= 1; }));
  broker.start();
  ASSERT_TRUE(eventually([&] { return count(kConnected) >= 2; }));
  ASSERT_TRUE(eventually([&] { return count(dropped) == 2; })) << broker.log();

  // The broker still holds it; the session takes requests as before.
  TestClient controller(broker.port());
  controller.subscribe(kept);
  ASSERT_EQ(controller.wait_on(kept).size(), 1u);
  EXPECT_TRUE(controller.messages()[0].retain);
  controller.publish("framlet/main/v1/request/live", R"({"command":"status"})");
  const auto got = receive_within(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->request_id, "live");
  EXPECT_FALSE(incoming.try_receive());
  EXPECT_EQ(count(dropped), 2u);
}

TEST_F(Session, OversizedIncomingMessageIsDroppedAndTheSessionGoesOn) {
  // A broker without the limit that a broker of the service should have.
  test::BrokerOptions unlimited;
  unlimited.max_packet_bytes = 0;
  Broker broker(unlimited);
  TestClient watcher(broker.port());
  watcher.subscribe(std::string(kServiceStatusTopic));
  start(broker.port());
  wait_announced(watcher);

  TestClient controller(broker.port());
  const std::string topic = "framlet/main/v1/request/big";
  controller.publish(topic, std::string(70'000, 'x'));
  controller.publish("framlet/main/v1/request/small", "{}");
  const auto got = receive_within(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->request_id, "small");
  const auto size = publish_packet_bytes(topic.size(), 70'000, 1);
  EXPECT_EQ(count(fmt::format(" WARN framlet::mqtt::client: dropping message on {}: its packet of {} bytes is larger "
                              "than the limit of 66560 bytes",
                              topic, size)),
            1u);
  EXPECT_EQ(count(kConnectionError), 0u);
  EXPECT_FALSE(incoming.try_receive());
}

TEST_F(Session, FullRequestsChannelDropsTheRequestWithItsReason) {
  Broker broker;
  TestClient watcher(broker.port());
  watcher.subscribe(std::string(kServiceStatusTopic));
  start(broker.port(), std::nullopt, /*requests_capacity=*/1);
  wait_announced(watcher);

  TestClient controller(broker.port());
  controller.publish("framlet/main/v1/request/a", "1");
  controller.publish("framlet/main/v1/request/b", "2");
  ASSERT_TRUE(eventually([&] { return count("dropping request on ") == 1; }));
  EXPECT_EQ(count(" WARN framlet::mqtt::client: dropping request on framlet/main/v1/request/b: no available capacity"),
            1u);
  EXPECT_EQ(incoming.try_receive()->request_id, "a");
}

// A request whose reply topic leaves less than kReplyReserveBytes in a packet
// is refused before it reaches the dispatcher, with one WARN line that shows
// only the start of its topic; a byte shorter, it is handed on.
TEST_F(Session, RequestWhoseReplyTopicLeavesNoRoomForAReplyIsDroppedAtTheDoor) {
  Broker broker;
  TestClient watcher(broker.port());
  watcher.subscribe(std::string(kServiceStatusTopic));
  start(broker.port());
  wait_announced(watcher);

  // The longest request id whose reply still has its room.
  std::size_t longest = 0;
  while (publish_packet_bytes(reply_topic("main", std::string(longest + 1, 'i')).size(), kReplyReserveBytes, 1) <=
         kMaxPacketBytes)
    ++longest;
  struct Case {
    std::size_t id_bytes;
    bool handed_on;
  };
  const Case cases[] = {{longest, true}, {longest + 1, false}, {60'000, false}};
  TestClient controller(broker.port());
  for (const Case& c : cases) {
    const std::string id(c.id_bytes, 'i');
    const std::string topic = "framlet/main/v1/request/" + id;
    controller.publish(topic, R"({"command":"status"})");
    controller.publish("framlet/main/v1/request/after", "{}");  // passes the door at any rate
    std::vector<std::string> got;
    ASSERT_TRUE(eventually([&] {
      if (auto r = incoming.try_receive()) got.push_back(r->request_id);
      return !got.empty() && got.back() == "after";
    })) << c.id_bytes;
    EXPECT_EQ(got.size(), c.handed_on ? 2u : 1u) << c.id_bytes;
    if (c.handed_on) {
      EXPECT_EQ(got.front(), id) << c.id_bytes;
    }
    const std::string line = fmt::format(
        " WARN framlet::mqtt::client: dropping request on {}…: its reply topic of {} bytes leaves no room for a reply",
        topic.substr(0, 200), reply_topic("main", id).size());
    EXPECT_EQ(count(line), c.handed_on ? 0u : 1u) << c.id_bytes;
  }
  EXPECT_EQ(count("dropping request on "), 2u);
  for (const auto& line : capture.matching("dropping request on ")) EXPECT_LT(line.size(), 400u) << line.size();
}

TEST_F(Session, LibraryLogLinesReachTheLoggerOnlyWhenEnabled) {
  Broker broker;
  {
    start(broker.port());
    ASSERT_TRUE(eventually([&] { return count(kConnected) == 1; }));
    EXPECT_EQ(count(" mosquitto: "), 0u);  // the fixture's filter leaves the library out
  }
  session.reset();
  runtime = test::make_runtime();
  client_id = unique_id("logged");
  logging::testing::Capture library("mosquitto=debug");
  start(broker.port());
  ASSERT_TRUE(eventually([&] { return !library.matching("sending CONNECT").empty(); })) << broker.log();
  const auto lines = library.matching("sending CONNECT");
  EXPECT_TRUE(lines[0].ends_with(" DEBUG mosquitto: Client " + client_id + " sending CONNECT")) << lines[0];
}

// Publications handed over at once on the request thread still stop at 100
// awaiting their PUBACK; the next ones wait in the queue (64), the rest are
// dropped with a WARN line each, and acknowledgements let queued ones go.
TEST_F(Session, NoMoreThanAHundredPublicationsAwaitTheirAcknowledgement) {
  ThinBroker broker;
  start(broker.port());
  // The announcement's online status is the first one in flight.
  ASSERT_TRUE(eventually([&] { return broker.publish_count() == 1; }));
  publish_on_request_thread(200, [](int i) { return Publication{fmt::format("framlet/main/v1/reply/r{}", i), "{}", false, 1}; });
  ASSERT_TRUE(eventually([&] { return broker.publish_count() >= kMaxInflight; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(broker.publish_count(), static_cast<std::size_t>(kMaxInflight));
  EXPECT_EQ(count("dropped publication on "), 200u - (kMaxInflight - 1) - kSessionQueueCapacity);

  broker.acknowledge(10);
  ASSERT_TRUE(eventually([&] { return broker.publish_count() >= kMaxInflight + 10; }));
  std::this_thread::sleep_for(300ms);
  const auto received = broker.publishes();
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kMaxInflight) + 10);
  // In the order they were published: handed over, then queued.
  for (int i = 0; i < kMaxInflight - 1 + 10; ++i)
    EXPECT_EQ(received[i + 1].topic, fmt::format("framlet/main/v1/reply/r{}", i));
}

// A camera status that found the queue full (the broker withholding its
// PUBACKs) reaches the broker once acknowledgements make room, in the form it
// last had, so the broker never keeps a state the camera has left.
TEST_F(Session, ARetainedStatusThatFoundTheQueueFullGoesOutInItsLatestFormOnceThereIsRoom) {
  ThinBroker broker;
  start(broker.port());
  ASSERT_TRUE(eventually([&] { return broker.publish_count() == 1; }));
  // More than the in-flight limit and the queue together: the queue is full.
  publish_on_request_thread(200, [](int i) { return Publication{fmt::format("framlet/main/v1/reply/r{}", i), "{}", false, 1}; });
  // The pump holds one item of the queue back while the limit stands, so the
  // first status still finds a place; the next two do not.
  publish_on_request_thread(3, [](int i) {
    static constexpr const char* kStates[] = {"recording", "stopping", "idle"};
    return Publication{"framlet/main/status", fmt::format(R"({{"state":"{}"}})", kStates[i]), true, 1};
  });
  EXPECT_EQ(count("dropped publication on framlet/main/status"), 2u);

  const auto statuses = [&] {
    std::vector<std::string> out;
    for (const auto& p : broker.publishes())
      if (p.topic == "framlet/main/status") out.push_back(p.payload);
    return out;
  };
  ASSERT_TRUE(eventually([&] {
    broker.acknowledge(1000);
    return !statuses().empty();
  }));
  std::this_thread::sleep_for(300ms);
  broker.acknowledge(1000);
  std::this_thread::sleep_for(300ms);
  // The stale "stopping" never goes out; the latest form does, last.
  EXPECT_EQ(statuses(), (std::vector<std::string>{R"({"state":"recording"})", R"({"state":"idle"})"}));
}

// A publication handed over at once that the socket cannot take whole is
// written to its end once the broker reads again.
TEST_F(Session, RepliesLargerThanTheSocketBufferAreWrittenToTheirEnd) {
  ThinBroker broker;
  start(broker.port());
  ASSERT_TRUE(eventually([&] { return broker.publish_count() == 1; }));
  broker.hold_reading(true);
  const auto payload = [](int i) { return std::string(60'000, static_cast<char>('a' + i)); };
  publish_on_request_thread(3, [&](int i) { return Publication{fmt::format("framlet/main/v1/reply/big{}", i), payload(i), false, 1}; });
  std::this_thread::sleep_for(300ms);
  broker.hold_reading(false);
  ASSERT_TRUE(eventually([&] { return broker.publish_count() == 4; })) << broker.publish_count();
  const auto received = broker.publishes();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(received[i + 1].topic, fmt::format("framlet/main/v1/reply/big{}", i));
    EXPECT_TRUE(received[i + 1].payload == payload(i)) << i << ": " << received[i + 1].payload.size() << " bytes";
  }
  EXPECT_EQ(count(kConnectionError), 0u);
}

// A connection the broker drops is noticed by the waiting pump, reported and
// made again; the new connection is announced as the first was.
TEST_F(Session, ADroppedConnectionIsNoticedAndMadeAgain) {
  Broker broker;
  TestClient watcher(broker.port());
  watcher.subscribe(std::string(kServiceStatusTopic));
  start(broker.port());
  wait_announced(watcher);
  ::kill(broker.pid(), SIGKILL);  // no goodbye: the socket just ends
  ASSERT_TRUE(eventually([&] { return count(kConnectionError) >= 1; }));
  broker.stop();
  broker.start();
  ASSERT_TRUE(eventually([&] { return count(kConnected) >= 2; }, 15s));
  TestClient again(broker.port());
  again.subscribe(std::string(kServiceStatusTopic));
  wait_announced(again);
  const auto errors = capture.matching(kConnectionError);
  EXPECT_TRUE(errors[0].ends_with("MQTT connection error: I/O: connection closed by peer") ||
              errors[0].ends_with("MQTT connection error: I/O: Connection reset by peer (os error 104)"))
      << errors[0];
}

TEST_F(Session, BrokerThatNeverAnswersTimesOutAndIsTriedAgain) {
  test::LoopbackServer silent([](int, const std::stop_token&) {});  // accepts, reads nothing, says nothing
  start(silent.port());
  ASSERT_TRUE(eventually([&] { return count(kConnectionError) >= 1; }, 15s));
  const auto errors = capture.matching(kConnectionError);
  EXPECT_TRUE(errors[0].ends_with("MQTT connection error: Network timeout")) << errors[0];
  EXPECT_TRUE(eventually([&] { return silent.accepted() >= 2; }, 5s));
}

TEST_F(Session, BrokerThatClosesMidPacketIsReportedAndTriedAgain) {
  test::LoopbackServer broken([](int fd, const std::stop_token&) {
    char buf[256];
    (void)::read(fd, buf, sizeof buf);  // the CONNECT
    const char half_connack = 0x20;
    (void)::write(fd, &half_connack, 1);
    ::shutdown(fd, SHUT_RDWR);
  });
  start(broken.port());
  ASSERT_TRUE(eventually([&] { return count(kConnectionError) >= 2; }));
  for (const auto& line : capture.matching(kConnectionError))
    EXPECT_TRUE(line.ends_with("MQTT connection error: I/O: connection closed by peer")) << line;
  EXPECT_GE(broken.accepted(), 2);
}

Publication status_of(std::string topic, std::string_view state) {
  return Publication{std::move(topic), fmt::format(R"({{"state":"{}"}})", state), true, 1};
}

// Going offline with a backlog the broker has not taken yet (it is stopped):
// once it runs again, what was queued, every status marked because it found
// the queue full, and the offline status all reach it before the DISCONNECT.
// The broker keeps the latest status of each camera and the offline service
// status, not the last will.
TEST_F(Session, GoingOfflineWithABacklogLeavesTheLatestStatusesAndTheOfflineStatus) {
  Broker broker;
  TestClient watcher(broker.port());
  watcher.subscribe(std::string(kServiceStatusTopic));
  start(broker.port());
  wait_announced(watcher);
  ASSERT_EQ(::kill(broker.pid(), SIGSTOP), 0);
  struct Resumed {
    pid_t pid;
    ~Resumed() { ::kill(pid, SIGCONT); }
  } resumed{broker.pid()};
  // Stopped once the kernel says so ("T" after the command's parenthesis).
  ASSERT_TRUE(eventually([&] {
    const std::string stat = test::read_file(fmt::format("/proc/{}/stat", broker.pid()));
    const auto close = stat.rfind(')');
    return close != std::string::npos && stat.compare(close, 3, ") T") == 0;
  }));
  // Replies in rounds, until a whole round finds the queue full after a
  // pause: the pump has reached the in-flight limit then, and nothing moves.
  for (int round = 0;; ++round) {
    ASSERT_LT(round, 20) << "the queue never stayed full";
    const std::size_t before = count("dropped publication on ");
    for (int i = 0; i < 100; ++i) publish(client(), Publication{fmt::format("framlet/main/v1/reply/r{}", i), "{}", false, 1});
    if (count("dropped publication on ") - before == 100) break;
    std::this_thread::sleep_for(100ms);
  }
  for (const char* state : {"recording", "stopping", "idle"}) publish(client(), status_of("framlet/main/status", state));
  publish(client(), status_of("framlet/aux/status", "idle"));
  go_offline(client(), *info);
  ASSERT_EQ(count("dropped publication on framlet/main/status"), 3u) << "the queue was not full";
  ASSERT_EQ(count("dropped publication on framlet/service/status"), 1u) << "the queue was not full";
  ASSERT_EQ(::kill(broker.pid(), SIGCONT), 0);

  const auto end = runtime->block_on(session->pump.join_for(10s));
  ASSERT_TRUE(end.has_value()) << "the pump still runs";
  EXPECT_EQ(*end, TaskEnd::Completed);
  TestClient later(broker.port());
  later.subscribe("framlet/+/status");
  ASSERT_TRUE(later.wait_for([](const std::vector<Message>& all) { return all.size() >= 3; }));
  std::map<std::string, std::string> kept;
  for (const auto& m : later.messages()) kept[m.topic] = m.payload;
  EXPECT_EQ(kept["framlet/main/status"], R"({"state":"idle"})");
  EXPECT_EQ(kept["framlet/aux/status"], R"({"state":"idle"})");
  EXPECT_TRUE(kept[std::string(kServiceStatusTopic)].starts_with(
      fmt::format(R"({{"service_id":"{}","connected":false,"version":"0.1.0","uptime_s":)", client_id)))
      << kept[std::string(kServiceStatusTopic)];
}

// However many statuses are marked at the end, more than the in-flight limit
// admits at once, they go out as PUBACKs make room, never more awaiting one
// than the limit, and the DISCONNECT comes only after the last of them.
TEST_F(Session, TheDisconnectWaitsForEveryMarkedStatusWithinTheInFlightLimit) {
  constexpr int kCameras = 150;
  ThinBroker broker;
  start(broker.port());
  ASSERT_TRUE(eventually([&] { return broker.publish_count() == 1; }));
  const auto topic_of = [](int i) { return fmt::format("framlet/c{:03}/status", i); };
  publish_on_request_thread(200, [](int i) { return Publication{fmt::format("framlet/main/v1/reply/r{}", i), "{}", false, 1}; });
  publish_on_request_thread(kCameras, [&](int i) { return status_of(topic_of(i), "recording"); });
  publish_on_request_thread(kCameras, [&](int i) { return status_of(topic_of(i), "idle"); });
  go_offline(client(), *info);
  EXPECT_GE(count("dropped publication on framlet/c"), 2u * kCameras - 1) << "the queue was not full";

  ASSERT_TRUE(eventually(
      [&] {
        broker.acknowledge(10);
        return broker.disconnect_after().has_value();
      },
      30s))
      << broker.publish_count();
  const auto end = runtime->block_on(session->pump.join_for(5s));
  ASSERT_TRUE(end.has_value()) << "the pump still runs";
  EXPECT_EQ(*broker.disconnect_after(), broker.publish_count()) << "published after the DISCONNECT";
  EXPECT_LE(broker.most_unacknowledged(), kInflight);
  const auto kept = broker.retained();
  for (int i = 0; i < kCameras; ++i) EXPECT_EQ(kept.at(topic_of(i)), R"({"state":"idle"})") << topic_of(i);
  EXPECT_TRUE(kept.at(std::string(kServiceStatusTopic)).find(R"("connected":false,"version")") != std::string::npos);
}

// A re-announcement still going out when a newer status of one of its topics
// is published never lets the older form overtake the newer: the broker
// keeps the newer, both for a topic the announcement had sent already and for
// one it had not reached yet.
TEST_F(Session, AReAnnouncementNeverLetsAnOlderFormOvertakeANewerStatus) {
  constexpr int kCameras = 3000;  // an announcement long enough to publish into
  test::BrokerOptions options;
  options.deep_queues = true;
  options.log_packets = false;
  Broker broker(options);
  start(broker.port());
  const auto topic_of = [](int i) { return fmt::format("framlet/c{:04}/status", i); };
  {
    const MqttClient copy = client();
    auto fill = [copy, topic_of]() -> Awaitable<void> {
      for (int i = 0; i < kCameras; ++i) co_await publish_waiting(copy, status_of(topic_of(i), "recording"));
    };
    ASSERT_TRUE(eventually([&] { return count(kConnected) == 1; }));
    runtime->block_on(fill());
  }
  EXPECT_EQ(count("dropped publication on "), 0u);

  broker.stop();
  ASSERT_TRUE(eventually([&] { return count(kConnectionError) >= 1; }));
  broker.start();  // without persistence: only the announcement fills it again
  TestClient watcher(broker.port());
  watcher.subscribe("framlet/+/status");
  const auto announced = [&](const std::string& topic) {
    return [topic](const std::vector<Message>& all) {
      return std::any_of(all.begin(), all.end(), [&](const Message& m) { return m.topic == topic; });
    };
  };
  ASSERT_TRUE(watcher.wait_for(announced(topic_of(100)), 15s));
  const std::string newer = R"({"state":"idle"})";
  publish(client(), Publication{topic_of(0), newer, true, 1});
  publish(client(), Publication{topic_of(kCameras - 1), newer, true, 1});
  // The service status is the last topic of the announcement.
  ASSERT_TRUE(watcher.wait_for(announced(std::string(kServiceStatusTopic)), 15s));
  std::this_thread::sleep_for(300ms);

  TestClient later(broker.port());
  later.subscribe("framlet/+/status");
  ASSERT_TRUE(later.wait_for([](const std::vector<Message>& all) { return all.size() >= kCameras + 1; }, 15s));
  std::map<std::string, std::string> kept;
  for (const auto& m : later.messages()) kept[m.topic] = m.payload;
  EXPECT_EQ(kept[topic_of(0)], newer);
  EXPECT_EQ(kept[topic_of(kCameras - 1)], newer);
  EXPECT_EQ(kept[topic_of(1)], R"({"state":"recording"})");
  EXPECT_EQ(count("dropped publication on "), 0u);
}

// Going offline is final: a broker that stalls with publications in flight
// and is replaced while the pump waits to disconnect gets a new connection,
// whose announcement must leave the offline status, not the online one.
TEST_F(Session, AConnectionMadeWhileGoingOfflineAnnouncesTheOfflineStatus) {
  ThinBroker broker;
  start(broker.port());
  ASSERT_TRUE(eventually([&] { return broker.publish_count() == 1; }));
  publish_on_request_thread(kInflight + 10, [](int i) {
    return Publication{fmt::format("framlet/main/v1/reply/r{}", i), "{}", false, 1};
  });
  go_offline(client(), *info);
  broker.drop_connection();
  ASSERT_TRUE(eventually([&] { return count(kConnected) >= 2; })) << "never connected again";

  ASSERT_TRUE(eventually(
      [&] {
        broker.acknowledge(20);
        return broker.disconnect_after().has_value();
      },
      30s));
  ASSERT_TRUE(runtime->block_on(session->pump.join_for(5s)).has_value()) << "the pump still runs";
  const std::string kept = broker.retained().at(std::string(kServiceStatusTopic));
  EXPECT_NE(kept.find(R"("connected":false)"), std::string::npos) << kept;
}

// A publication of the publisher's kind (publish_waiting) as a task on the
// workers, as the publisher makes it.
Task publish_waiting_task(Runtime& runtime, const MqttClient& client, Publication publication) {
  auto body = [](MqttClient copy, Publication p) -> Awaitable<void> { co_await publish_waiting(copy, std::move(p)); };
  return Task::spawn(runtime.context().get_executor(), "publisher", body(client, std::move(publication)));
}

// A flood of the publisher's publications with the broker taking nothing
// holds only the publisher's part of the queue: every reply room is still
// there. The shutdown's end of the waits then drops what still waits, with
// the WARN line, by the time given.
TEST_F(Session, ThePublisherHoldsItsShareOfTheQueueAndItsWaitsEndWhenTold) {
  ThinBroker broker;
  start(broker.port());
  ASSERT_TRUE(eventually([&] { return broker.publish_count() == 1; }));
  std::vector<Task> flood;
  for (std::size_t i = 0; i < 3 * kSessionQueueCapacity + kInflight; ++i)
    flood.push_back(publish_waiting_task(*runtime, client(), Publication{fmt::format("framlet/main/v1/event/e{}", i), "{}", false, 1}));
  ASSERT_TRUE(eventually([&] { return broker.publish_count() == kInflight; }));
  std::this_thread::sleep_for(200ms);  // what the flood could take, it has taken
  EXPECT_EQ(count("dropped publication on "), 0u);

  auto rooms = std::make_shared<std::vector<ReplyRoom>>();
  auto reserve = [](MqttClient copy, std::shared_ptr<std::vector<ReplyRoom>> into) -> Awaitable<void> {
    for (std::size_t i = 0; i < kSessionQueueCapacity - kPublisherRoom; ++i) {
      auto room = co_await reserve_reply_room(copy);
      if (!room) co_return;
      into->push_back(std::move(*room));
    }
  };
  const Task replies = Task::spawn(runtime->request_context().get_executor(), "dispatcher", reserve(client(), rooms));
  EXPECT_TRUE(runtime->block_on(replies.join_for(5s)).has_value())
      << rooms->size() << " reply rooms; the publisher holds the rest";
  EXPECT_EQ(client().publisher_places.held(), kPublisherRoom);

  client().link->end_waits_by(std::chrono::steady_clock::now() + 300ms);
  for (const Task& task : flood) ASSERT_TRUE(runtime->block_on(task.join_for(5s)).has_value()) << "still waits";
  // The online status and kInflight - 1 of the flood are in flight, one more
  // waits in the pump for room there, and the publisher's share of the queue
  // is full.
  EXPECT_EQ(count("dropped publication on framlet/main/v1/event/e"),
            flood.size() - (kInflight - 1) - 1 - kPublisherRoom);
}

// Before the first connection the publisher's publications wait for it, so
// what the start-up makes reaches a broker that comes up a little later.
TEST_F(Session, BeforeTheFirstConnectionThePublisherWaitsForIt) {
  constexpr int kEvents = 300;
  const std::uint16_t port = test::free_port();
  start(port);
  ASSERT_TRUE(eventually([&] { return count(kConnectionError) >= 1; }));
  auto body = [](MqttClient copy) -> Awaitable<void> {
    for (int i = 0; i < kEvents; ++i) {
      Publication event{fmt::format("framlet/main/v1/event/e{}", i), "{}", false, 1};
      co_await publish_waiting(copy, std::move(event));
    }
  };
  const Task events = Task::spawn(runtime->context().get_executor(), "publisher", body(client()));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(count("dropped publication on "), 0u);

  Broker late(on_port(port));
  ASSERT_TRUE(runtime->block_on(events.join_for(20s)).has_value());
  ASSERT_TRUE(eventually([&] { return packets_after_last_connect(late.log(), client_id).publishes.size() >= kEvents; }))
      << packets_after_last_connect(late.log(), client_id).publishes.size();
  EXPECT_EQ(count("dropped publication on "), 0u);
}

}  // namespace
}  // namespace framlet
