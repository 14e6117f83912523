// The service's events and statuses when the broker is not there to take
// them: a broker stalled while hundreds of orphans are adopted at start-up, a
// broker that comes up after the first sweep, and a broker stalled and
// replaced during the shutdown. Nothing is lost while the broker is
// connected, the start-up's events wait for the first connection, and the
// retained service status a shutdown leaves is the offline one.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../support/thin_broker.hpp"
#include "serve_fixture.hpp"

namespace framlet::test {
namespace {

namespace fs = std::filesystem;

// How many times `needle` occurs in `text`.
std::size_t occurrences(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

using ServeEvents = ServeTest;

// A broker that takes no publication (it withholds every PUBACK, so the
// session's in-flight limit and queue fill up) while four cameras adopt 400
// finished videos left without sidecars, each a "finalized" and a request to
// sweep: once it acknowledges again, every "finalized" has reached it, none
// dropped on the way.
TEST_F(ServeEvents, EveryFinalizedOfAStartUpAdoptionReachesABrokerThatStalledMeanwhile) {
  constexpr int kPerCamera = 100;
  const std::vector<std::string> cameras{"c1", "c2", "c3", "c4"};
  const fs::path video = tmp_ / "one-second.mp4";
  const RunResult made = run({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                              "testsrc=size=160x120:rate=5", "-t", "1", "-c:v", "libx264", "-y", video.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  for (const std::string& camera : cameras) {
    fs::create_directories(storage_dir() / camera);
    for (int i = 0; i < kPerCamera; ++i) fs::copy_file(video, storage_dir() / camera / ("v" + std::to_string(i) + ".mp4"));
  }

  ThinBroker broker;
  ServeSettings settings;
  settings.cameras.clear();
  for (const std::string& camera : cameras) settings.cameras.push_back(CameraSpec{camera});
  settings.broker = "127.0.0.1:" + std::to_string(broker.port());
  std::string config = config_text(settings);
  const auto dir_line = config.find("\n", config.find("  dir: "));
  config.insert(dir_line + 1, "  thumbnails: false\n");
  write_file(config_path(), config);

  auto serve = start();
  ASSERT_TRUE(serve->wait_running()) << serve->out();
  // Stalled for as long as the adoption takes and until the broker holds a
  // full window of publications, 40 s at most (within the minute a
  // publication may wait while the broker is connected, which only begins
  // once the window and the queue are full).
  const auto stall_end = std::chrono::steady_clock::now() + 40s;
  while ((occurrences(serve->out(), "adopting a finished video") < cameras.size() * kPerCamera ||
          broker.publish_count() < static_cast<std::size_t>(kMaxInflight)) &&
         std::chrono::steady_clock::now() < stall_end)
    std::this_thread::sleep_for(100ms);
  // A machine that adopts too slowly to fill the broker's window within the
  // stall (a loaded one under the sanitizers) cannot show what this is about.
  if (broker.publish_count() < static_cast<std::size_t>(kMaxInflight))
    GTEST_SKIP() << "the broker was never stalled: " << broker.publish_count() << " publications in the stall";

  const auto finalized = [&] {
    std::set<std::string> ids;
    for (const auto& p : broker.publishes()) {
      if (p.payload.find(R"("event":"finalized")") == std::string::npos) continue;
      const auto id = nlohmann::json::parse(p.payload)["recording"]["recording_id"].get<std::string>();
      ids.insert(p.topic + " " + id);
    }
    return ids.size();
  };
  // Generous: a loaded machine under the sanitizers adopts a few a second.
  const auto deadline = std::chrono::steady_clock::now() + 180s;
  while (finalized() < cameras.size() * kPerCamera && std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 10; ++i) {
      broker.acknowledge(500);
      std::this_thread::sleep_for(50ms);
    }
  }
  EXPECT_EQ(finalized(), cameras.size() * kPerCamera) << serve->out();
  EXPECT_EQ(serve->out().find("dropped a camera event"), std::string::npos) << serve->out();
  serve->signal(SIGTERM);
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!serve->wait_exit(100ms) && std::chrono::steady_clock::now() < until) broker.acknowledge(500);
}

// A restart after a long outage: 5,000 recordings past their age and the
// broker not up yet. The first sweep evicts them all at once; its events wait
// for the first connection, and every one of them reaches the broker.
TEST_F(ServeEvents, TheFirstSweepsEventsWaitForABrokerThatComesUpLate) {
  constexpr int kOld = 5000;
  write_old_recordings(storage_dir() / "main", kOld);
  ServeSettings settings;
  settings.retention_extra = "  max_age_days: 1\n  min_keep_minutes: 0\n";
  write_config(settings);
  broker_.stop();

  auto serve = start();
  ASSERT_TRUE(serve->wait_running()) << serve->out();
  ASSERT_TRUE(serve->wait_for_output("MQTT connection error", 10s)) << serve->out();
  std::this_thread::sleep_for(3s);
  broker_.start();

  // Counted in the broker's log of what it received: nothing has to be
  // subscribed before the service's first connection.
  const std::string received = "Received PUBLISH from framlet-test (d0, q1, r0, m";
  const std::string topic = "'framlet/main/v1/event/recording'";
  const auto evicted_events = [&] {
    std::size_t n = 0;
    const std::string log = broker_.log();
    for (auto at = log.find(received); at != std::string::npos; at = log.find(received, at + 1))
      if (log.compare(log.find('\'', at), topic.size(), topic) == 0) ++n;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return evicted_events() >= std::size_t{kOld}; }, 60s))
      << evicted_events() << " of " << kOld << "\n"
      << serve->out().substr(0, 4000);
  EXPECT_EQ(evicted_events(), std::size_t{kOld});
  EXPECT_EQ(serve->out().find("dropped publication"), std::string::npos);
  serve->signal(SIGTERM);
  EXPECT_EQ(serve->wait_exit(30s), 0);
}

// The shutdown bounce: the broker stalls (stopped, its socket open) with
// more publications than the in-flight limit waiting for their PUBACKs,
// SIGTERM comes, and the broker is replaced while the session still waits to
// disconnect. The new connection's announcement must not put the online
// status back: the new broker keeps the offline one.
class ServeShutdownBounce : public ServeTest {
 protected:
  ServeShutdownBounce() : ServeTest(deep_queues()) {}
  static BrokerOptions deep_queues() {
    BrokerOptions options;
    options.deep_queues = true;  // max_inflight_messages 0, persistence false
    return options;
  }
};

TEST_F(ServeShutdownBounce, ABrokerReplacedDuringTheShutdownKeepsTheOfflineStatus) {
  // More events than the in-flight limit, fewer than it and the publisher's
  // share of the queue: the drain ends at once, the session waits.
  constexpr int kOld = 110;
  write_old_recordings(storage_dir() / "main", kOld);
  ServeSettings settings;
  settings.retention_extra = "  max_age_days: 14\n  min_keep_minutes: 0\n";
  write_config(settings);
  auto serve = start();
  ASSERT_TRUE(serve->wait_running()) << serve->out();
  ASSERT_TRUE(wait_online()) << serve->out();

  ASSERT_EQ(::kill(broker_.pid(), SIGSTOP), 0);
  // A live edit evicts them all: more events than the broker can hold in flight.
  settings.retention_extra = "  max_age_days: 1\n  min_keep_minutes: 0\n";
  write_config(settings);
  ASSERT_TRUE(eventually([&] { return occurrences(serve->out(), "recording evicted by retention") >= kOld; }, 20s))
      << serve->out();
  serve->signal(SIGTERM);
  ASSERT_TRUE(serve->wait_for_output("framlet::app: shutting down", 10s)) << serve->out();
  // The offline status is queued, and the session waits (3 s at most) to
  // hand everything to the broker.
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(::kill(broker_.pid(), SIGKILL), 0);
  broker_.stop();
  broker_.start();

  EXPECT_EQ(serve->wait_exit(30s), 0) << serve->out();
  ASSERT_GE(occurrences(serve->out(), "connected to MQTT broker"), 2u) << "never met the new broker\n" << serve->out();
  TestClient later(broker_.port());
  later.subscribe("framlet/service/status");
  const auto kept = later.wait_on("framlet/service/status", 1, 5s);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(kept[0].payload)["connected"], false) << kept[0].payload;
}

}  // namespace
}  // namespace framlet::test
