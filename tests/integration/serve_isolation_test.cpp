// One camera's trouble stays its own, through `serve` with a real broker and
// FFmpeg wrapped so that only its remux is slow: a slow camera holds up no
// request for another, stops queued behind slow finalisations leave a status
// of the same camera its room, a shutdown behind a slow finalisation starts nothing
// and answers every request it took, and a large sweep and a delete publish
// every event and a retained count that follows the store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "serve_fixture.hpp"
#include "storage/sidecar.hpp"

namespace framlet::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class ServeIsolation : public ServeTest {
 protected:
  ServeIsolation() : ServeTest(deep_queues()) {}

  static BrokerOptions deep_queues() {
    BrokerOptions options;
    options.deep_queues = true;
    return options;
  }

  // FFmpeg as it is, but every remux (its output ends in .mp4.tmp; the service
  // hands it over as /proc/{pid}/fd/{n}, whose link tells the name) first
  // sleeps `seconds`.
  std::string slow_remux_ffmpeg(int seconds) {
    const fs::path script = tmp_ / "slow-remux-ffmpeg";
    write_file(script, "#!/bin/bash\nout=\"${@: -1}\"\nname=$(readlink -- \"$out\" 2>/dev/null || printf %s \"$out\")\ncase \"$name\" in *.mp4.tmp) sleep " + std::to_string(seconds) +
                           " ;; esac\nexec ffmpeg \"$@\"\n");
    fs::permissions(script, fs::perms::owner_all);
    return script.string();
  }

  // The replies on framlet/{camera}/v1/reply/{id} among everything `client` got.
  static std::size_t replies_to(const TestClient& client, const std::string& camera, const std::string& id) {
    return payloads_on(client.messages(), "framlet/" + camera + "/v1/reply/" + id).size();
  }

  // The door's WARN line for the request `id` of `camera`.
  static std::string door_line(const std::string& camera, const std::string& id) {
    return "dropping request on framlet/" + camera + "/v1/request/" + id + ":";
  }

  // The retained status of `camera` as a new subscriber gets it.
  nlohmann::json retained_status(const std::string& camera) {
    TestClient probe(broker_.port());
    probe.subscribe("framlet/" + camera + "/status");
    const auto got = probe.wait_on("framlet/" + camera + "/status", 1, 5s);
    return got.empty() ? nlohmann::json() : nlohmann::json::parse(got.back().payload);
  }

  // Starts the service on `settings` and a client of its replies; check
  // HasFatalFailure() after it.
  void serve_with(const ServeSettings& settings) {
    write_config(settings);
    serve = start();
    ASSERT_TRUE(serve->wait_running()) << serve->out();
    ASSERT_TRUE(wait_online()) << serve->out();
    client = std::make_unique<TestClient>(broker_.port(), "tester");
    client->subscribe("framlet/+/v1/reply/+");
  }

  // Records 3 s on `camera` (video enough that the stop remuxes) and sends the
  // stop `stop_id` without waiting for its reply: the camera is finalising
  // once this returns.
  void finalising(const std::string& camera, const std::string& stop_id) {
    ASSERT_EQ(request(*client, camera, "go", R"({"command":"start","recording_id":"r0"})")["ok"], true);
    std::this_thread::sleep_for(3s);
    client->publish("framlet/" + camera + "/v1/request/" + stop_id, R"({"command":"stop"})");
    std::this_thread::sleep_for(500ms);
  }

  // Waits until the retained status of `camera` says `stored` recordings.
  bool wait_retained_count(const std::string& camera, std::uint64_t stored, std::chrono::seconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      const nlohmann::json status = retained_status(camera);
      if (status.is_object() && status["recordings_stored"] == stored) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // A capture that writes a little, then on "q" takes `seconds` to end: a
  // stop that keeps its recorder busy without an encoder running (its remux
  // then fails at once). Anything else goes to the real ffmpeg.
  std::string slow_stop_ffmpeg(int seconds) {
    const fs::path script = tmp_ / "slow-stop-ffmpeg";
    write_file(script, "#!/bin/bash\nout=\"${@: -1}\"\nname=$(readlink -- \"$out\" 2>/dev/null || printf %s \"$out\")\ncase \"$name\" in *.mkv)\n  head -c 500 /dev/zero > \"$out\"\n"
                       "  while read -r line; do [ \"$line\" = q ] && break; done\n  sleep " +
                           std::to_string(seconds) + "\n  exit 0 ;;\nesac\nexec ffmpeg \"$@\"\n");
    fs::permissions(script, fs::perms::owner_all);
    return script.string();
  }

  std::unique_ptr<ServeProcess> serve;
  std::unique_ptr<TestClient> client;
};

TEST_F(ServeIsolation, ASlowCameraHoldsUpNoRequestForAnother) {
  ServeSettings settings;
  settings.cameras = {CameraSpec{"fast"}, CameraSpec{"slow"}};
  settings.ffmpeg = slow_remux_ffmpeg(8);
  serve_with(settings);
  if (HasFatalFailure()) return;
  finalising("slow", "stop");
  if (HasFatalFailure()) return;
  // More requests for the slow camera than every reply room together.
  constexpr int kRetries = 60;
  for (int i = 0; i < kRetries; ++i) client->publish("framlet/slow/v1/request/x" + std::to_string(i), R"({"command":"stop"})");

  // Another camera is answered at once, long before the slow one has finalised.
  const auto asked = Clock::now();
  const nlohmann::json status = request(*client, "fast", "st", R"({"command":"status"})", 5s);
  const auto took = Clock::now() - asked;
  ASSERT_TRUE(status.is_object()) << serve->out();
  EXPECT_EQ(status["ok"], true);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(replies_to(*client, "slow", "stop"), 0u);  // still finalising

  // Once it has finalised, every retry has exactly one reply or was refused at the door.
  ASSERT_EQ(client->wait_on("framlet/slow/v1/reply/stop", 1, 30s).size(), 1u) << serve->out();
  std::this_thread::sleep_for(1s);
  const std::string out = serve->out();
  int refused = 0;
  for (int i = 0; i < kRetries; ++i) {
    const std::string id = "x" + std::to_string(i);
    const std::size_t replies = replies_to(*client, "slow", id);
    const bool dropped = out.find(door_line("slow", id)) != std::string::npos;
    EXPECT_EQ(replies + (dropped ? 1 : 0), 1u) << id;
    refused += dropped ? 1 : 0;
  }
  EXPECT_GT(refused, 0);
  serve->signal(SIGTERM);
  EXPECT_EQ(serve->wait_exit(30s), 0) << serve->out();
}

// Stops queued behind slow finalisations, more than there are reply rooms,
// whether one camera has them all, four cameras are slow, or there are more
// cameras than rooms: a status for a slow camera still finds a room and is
// answered long before its recorder is free, and every stop is answered once
// or refused at the door.
TEST_F(ServeIsolation, StopsQueuedBehindSlowFinalisationsLeaveRoomForAStatusOfTheSameCamera) {
  struct Case {
    std::string prefix;  // of the cameras' names
    int cameras;
    int retries;       // stops sent to each camera behind its first
    bool slow_remux;   // else a slow stop
  };
  const Case cases[] = {{"one", 1, 48, true}, {"four", 4, 12, true}, {"many", 64, 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cameras);
    std::vector<std::string> cameras;
    ServeSettings settings;
    settings.cameras.clear();
    for (int i = 0; i < c.cameras; ++i) {
      cameras.push_back(c.prefix + "-" + std::to_string(i));
      settings.cameras.push_back(CameraSpec{cameras.back()});
    }
    settings.ffmpeg = c.slow_remux ? slow_remux_ffmpeg(12) : slow_stop_ffmpeg(8);
    serve_with(settings);
    if (HasFatalFailure()) return;
    // Started in waves small enough to be taken whole.
    for (std::size_t first = 0; first < cameras.size(); first += 16) {
      const std::size_t last = std::min(cameras.size(), first + 16);
      for (std::size_t i = first; i < last; ++i)
        client->publish("framlet/" + cameras[i] + "/v1/request/go", R"({"command":"start","recording_id":"r0"})");
      for (std::size_t i = first; i < last; ++i) {
        const auto got = client->wait_on("framlet/" + cameras[i] + "/v1/reply/go", 1, 30s);
        ASSERT_EQ(got.size(), 1u) << cameras[i] << "\n" << serve->out();
        ASSERT_EQ(nlohmann::json::parse(got.front().payload)["ok"], true) << got.front().payload;
      }
    }
    std::this_thread::sleep_for(3s);
    for (const std::string& cam : cameras) {
      client->publish("framlet/" + cam + "/v1/request/stop", R"({"command":"stop"})");
    }
    std::this_thread::sleep_for(500ms);  // every camera whose stop was taken is busy now
    for (int i = 0; i < c.retries; ++i) {
      for (const std::string& cam : cameras)
        client->publish("framlet/" + cam + "/v1/request/x" + std::to_string(i), R"({"command":"stop"})");
    }

    for (const std::string& cam : cameras) {
      const auto asked = Clock::now();
      const nlohmann::json status = request(*client, cam, "st", R"({"command":"status"})", 5s);
      ASSERT_TRUE(status.is_object()) << cam << "\n" << serve->out();
      EXPECT_EQ(status["ok"], true);
      EXPECT_LT(Clock::now() - asked, 3s) << cam;
    }
    // Answered while the recorders were still busy.
    const std::string early = serve->out();
    for (const std::string& cam : cameras) {
      if (early.find(door_line(cam, "stop")) == std::string::npos) {
        EXPECT_EQ(replies_to(*client, cam, "stop"), 0u) << cam;
      }
    }

    std::this_thread::sleep_for(std::chrono::seconds(c.slow_remux ? 12 : 8));
    const auto deadline = Clock::now() + 60s;
    auto settled = [&] {
      const std::string out = serve->out();
      for (const std::string& cam : cameras) {
        for (int i = -1; i < c.retries; ++i) {
          const std::string id = i < 0 ? "stop" : "x" + std::to_string(i);
          const bool dropped = out.find(door_line(cam, id)) != std::string::npos;
          if (replies_to(*client, cam, id) + (dropped ? 1 : 0) != 1) return false;
        }
      }
      return true;
    };
    while (!settled() && Clock::now() < deadline) std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(settled()) << serve->out();
    std::this_thread::sleep_for(500ms);  // no second reply comes late
    EXPECT_TRUE(settled()) << serve->out();
    serve->signal(SIGTERM);
    EXPECT_EQ(serve->wait_exit(60s), 0) << serve->out();
  }
}

TEST_F(ServeIsolation, SigtermBehindASlowFinalisationStartsNothingAndAnswersEveryTakenRequest) {
  constexpr int kRemuxSeconds = 6;
  ServeSettings settings;
  settings.ffmpeg = slow_remux_ffmpeg(kRemuxSeconds);
  auto watch = watcher();
  serve_with(settings);
  if (HasFatalFailure()) return;
  finalising("main", "stop0");
  if (HasFatalFailure()) return;
  std::vector<std::string> ids;
  for (int i = 1; i <= 10; ++i) {
    const std::string n = std::to_string(i);
    client->publish("framlet/main/v1/request/start" + n, R"({"command":"start","recording_id":"r)" + n + R"("})");
    client->publish("framlet/main/v1/request/stop" + n, R"({"command":"stop"})");
    ids.push_back("start" + n);
    ids.push_back("stop" + n);
  }
  std::this_thread::sleep_for(500ms);  // taken, and queued for the recorder

  const auto sent = Clock::now();
  serve->signal(SIGTERM);
  ASSERT_EQ(serve->wait_exit(60s), 0) << serve->out();
  // The rest of one finalisation, then the 5 s and 3 s limits at most, with
  // room for a loaded machine; carrying out the ten pairs would take a minute.
  EXPECT_LT(Clock::now() - sent, std::chrono::seconds(kRemuxSeconds + 5 + 3 + 6)) << serve->out();

  const auto lines = serve->lines();
  const std::size_t shutting = find_line(lines, "framlet::app: shutting down");
  ASSERT_NE(shutting, std::string::npos);
  EXPECT_EQ(find_line(lines, "recording started", shutting), std::string::npos) << serve->out();
  EXPECT_NE(find_line(lines, "recording finalised camera=main id=r0"), std::string::npos) << serve->out();

  // Every request taken was answered, and before the offline status.
  const auto messages = watch->messages();
  std::size_t offline = messages.size();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].topic == "framlet/service/status" && nlohmann::json::parse(messages[i].payload)["connected"] == false) {
      offline = i;
      break;
    }
  }
  ASSERT_LT(offline, messages.size()) << serve->out();
  auto reply_at = [&](const std::string& id) {
    for (std::size_t i = 0; i < messages.size(); ++i)
      if (messages[i].topic == "framlet/main/v1/reply/" + id) return i;
    return messages.size();
  };
  EXPECT_EQ(nlohmann::json::parse(messages.at(reply_at("stop0")).payload)["ok"], true);
  for (const std::string& id : ids) {
    const std::size_t at = reply_at(id);
    ASSERT_LT(at, offline) << id << "\n" << serve->out();
    const nlohmann::json reply = nlohmann::json::parse(messages[at].payload);
    EXPECT_EQ(reply["ok"], false) << id;
    EXPECT_EQ(reply["error"]["code"], id.starts_with("start") ? "camera-offline" : "not-recording") << id;
  }
  EXPECT_FALSE(fs::exists(storage_dir() / "main" / "r1.json"));
}

TEST_F(ServeIsolation, ALargeSweepAndADeletePublishEveryEventAndTheRetainedCountFollows) {
  constexpr int kOld = 300;
  const std::vector<std::string> oldest_first = write_old_recordings(storage_dir() / "main", kOld);
  ServeSettings settings;
  settings.retention_extra = "  max_age_days: 14\n  min_keep_minutes: 0\n";
  auto watch = watcher();
  serve_with(settings);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_retained_count("main", kOld)) << serve->out();

  // A live edit that evicts every one of them at once, with the broker up.
  settings.retention_extra = "  max_age_days: 1\n  min_keep_minutes: 0\n";
  write_config(settings);
  const std::string events_topic = "framlet/main/v1/event/recording";
  watch->wait_for(
      [&](const std::vector<Message>& ms) { return payloads_on(ms, events_topic).size() >= std::size_t{kOld}; }, 30s);
  std::vector<std::string> evicted;
  for (const auto& event : payloads_on(watch->messages(), events_topic))
    if (event["event"] == "evicted") evicted.push_back(event["recording_id"]);
  EXPECT_EQ(evicted, oldest_first) << serve->out();
  EXPECT_EQ(serve->out().find("dropped"), std::string::npos) << serve->out();
  EXPECT_TRUE(wait_retained_count("main", 0)) << retained_status("main");

  // A delete, too, makes the retained count follow.
  ASSERT_EQ(request(*client, "main", "a", R"({"command":"start","recording_id":"new"})")["ok"], true);
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(request(*client, "main", "b", R"({"command":"stop"})")["ok"], true) << serve->out();
  EXPECT_TRUE(wait_retained_count("main", 1)) << retained_status("main");
  ASSERT_EQ(request(*client, "main", "c", R"({"command":"delete","recording_id":"new"})")["ok"], true);
  EXPECT_TRUE(wait_retained_count("main", 0)) << retained_status("main");

  serve->signal(SIGTERM);
  EXPECT_EQ(serve->wait_exit(30s), 0) << serve->out();
}

}  // namespace
}  // namespace framlet::test
