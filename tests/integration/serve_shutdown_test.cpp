// The ordered shutdown when the broker has gone: the publisher and the offline
// status only queue, the session cannot send its disconnect, and the service
// still stops after its time limit with status 0.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "serve_fixture.hpp"

namespace framlet::test {
namespace {

namespace fs = std::filesystem;

class ServeShutdown : public ServeTest {
 protected:
  // Sends SIGTERM and checks that the service stopped in order, with status
  // 0, within `limit`.
  void expect_ordered_stop(ServeProcess& serve, std::chrono::seconds limit) {
    const auto sent = std::chrono::steady_clock::now();
    serve.signal(SIGTERM);
    EXPECT_EQ(serve.wait_exit(30s), 0) << serve.out();
    const auto took = std::chrono::steady_clock::now() - sent;
    const auto lines = serve.lines();
    const std::size_t shutting = find_line(lines, "framlet::app: shutting down");
    const std::size_t stopped = find_line(lines, "framlet::app: stopped");
    ASSERT_NE(stopped, std::string::npos) << serve.out();
    EXPECT_LT(shutting, stopped);
    EXPECT_LT(took, limit) << serve.out();
  }
};

TEST_F(ServeShutdown, BrokerDownDuringShutdownStillStops) {
  write_config();
  auto watch = watcher();
  auto serve = start();
  ASSERT_TRUE(serve->wait_running()) << serve->out();
  ASSERT_TRUE(wait_online()) << serve->out();
  TestClient client(broker_.port(), "tester");
  client.subscribe("framlet/+/v1/reply/+");
  ASSERT_EQ(request(client, "main", "q1", R"({"command":"start","recording_id":"r1"})")["ok"], true);
  std::this_thread::sleep_for(2000ms);

  broker_.stop();
  ASSERT_TRUE(serve->wait_for_output("MQTT connection error", 10s)) << serve->out();
  // The finalisation (about a second) plus the 3 s wait for the session, with room to spare.
  expect_ordered_stop(*serve, 15s);

  // The recording was finalised all the same.
  const std::string sidecar = read_file(storage_dir() / "main" / "r1.json");
  EXPECT_NE(sidecar.find(R"("end_reason": "shutdown")"), std::string::npos) << sidecar;
}

// SIGTERM while the dispatcher waits for reply room (status requests that
// each walk a work area of 100,000 files hold every room, and the request
// channel behind them is full): the shutdown goes in order and within its
// limits, whatever request tasks are still at work.
TEST_F(ServeShutdown, SigtermWhileTheDispatcherWaitsForReplyRoomStopsInOrder) {
  write_config();
  auto serve = start();
  ASSERT_TRUE(serve->wait_running()) << serve->out();
  ASSERT_TRUE(wait_online()) << serve->out();
  const fs::path partial = storage_dir() / "main" / ".partial";
  fs::create_directories(partial);
  for (int i = 0; i < 100'000; ++i) std::ofstream(partial / ("stray-" + std::to_string(i)));

  TestClient client(broker_.port(), "tester");
  for (int i = 0; i < 300; ++i) client.publish("framlet/main/v1/request/s" + std::to_string(i), R"({"command":"status"})");
  ASSERT_TRUE(serve->wait_for_output("dropping request on", 30s)) << serve->out();
  // The statuses still at work get at most 5 s for their replies, the broker 3 s.
  expect_ordered_stop(*serve, 15s);
}

TEST_F(ServeShutdown, SigintStopsLikeSigterm) {
  write_config();
  auto serve = start();
  ASSERT_TRUE(serve->wait_running()) << serve->out();
  serve->signal(SIGINT);
  EXPECT_EQ(serve->wait_exit(), 0);
  const auto lines = serve->lines();
  EXPECT_LT(find_line(lines, "zorvi_framlet: received SIGINT"), find_line(lines, "framlet::app: stopped"))
      << serve->out();
}

}  // namespace
}  // namespace framlet::test
