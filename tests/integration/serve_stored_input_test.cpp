// What lies in the storage directory when the service starts is input: a
// sidecar is believed only as far as its files bear it out, through the
// running service with a real broker and FFmpeg.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "serve_fixture.hpp"
#include "storage/files.hpp"
#include "storage/sidecar.hpp"

namespace framlet::test {
namespace {

namespace fs = std::filesystem;

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

Recording stored(std::string id, std::uint64_t started_at_ms) {
  Recording r;
  r.recording_id = id;
  r.camera = "main";
  r.started_at_ms = started_at_ms;
  r.ended_at_ms = started_at_ms + 1000;
  r.duration_ms = 1000;
  r.file = id + ".mp4";
  r.bytes = 100;
  r.end_reason = EndReason::Stopped;
  return r;
}

class ServeStoredInput : public ServeTest {};

// One sidecar that claims the largest size and a start ten years ahead, one
// that names another camera, one filed under another recording's name and one
// with more metadata than a start accepts: none of them costs another
// recording anything, nothing is published outside the camera's topics, and
// every video is still there, adopted where its sidecar was not believed.
TEST_F(ServeStoredInput, SidecarsThatLieEvictNothingAndLeakNothing) {
  constexpr int kHonest = 27;
  const fs::path cam = storage_dir() / "main";
  fs::create_directories(cam);
  const std::uint64_t t = now_ms() - 3'600'000;
  for (int i = 0; i < kHonest; ++i) {
    Recording r = stored("h" + std::to_string(10 + i), t + static_cast<std::uint64_t>(i) * 1000);
    write_file(cam / r.file, std::string(r.bytes, 'v'));
    write_file(cam / (r.recording_id + ".json"), sidecar_text(r));
  }
  Recording liar = stored("liar", now_ms() + 10ULL * 365 * 86'400'000);
  liar.bytes = std::numeric_limits<std::uint64_t>::max();
  write_file(cam / liar.file, std::string(100, 'v'));
  write_file(cam / "liar.json", sidecar_text(liar));

  // The videos of the sidecars that are not believed are real, so that the
  // recovery can adopt them.
  const fs::path clip = tmp_ / "clip.mp4";
  const std::string make_clip = "ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=5 -t 1 -c:v libx264 -f mp4 " +
                                clip.string() + " </dev/null";
  ASSERT_EQ(std::system(make_clip.c_str()), 0);
  Recording elsewhere = stored("k1", t);
  elsewhere.camera = "kitchen";
  Recording renamed = stored("h10", t);  // filed as r1.json
  renamed.file = "r1.mp4";
  Recording heavy = stored("big", t);
  heavy.metadata = nlohmann::json{{"note", std::string(70'000, 'x')}};
  for (const auto& [name, r] : {std::pair{"k1", elsewhere}, std::pair{"r1", renamed}, std::pair{"big", heavy}}) {
    fs::copy_file(clip, cam / (std::string(name) + ".mp4"));
    write_file(cam / (std::string(name) + ".json"), sidecar_text(r));
  }

  ServeSettings settings;
  settings.retention_extra = "  max_total_mb: 100\n  max_age_days: 30\n  min_keep_minutes: 0\n";
  write_config(settings);
  auto watch = watcher();
  std::unique_ptr<ServeProcess> serve;
  ASSERT_TRUE(start_online(serve));
  const auto replies = reply_client();
  TestClient& client = *replies;

  // The recovery adopts the three videos (each announced as finalized); the
  // sweeps after each evict nothing.
  ASSERT_TRUE(watch->wait_for(
      [](const std::vector<Message>& ms) {
        std::size_t finalized = 0;
        for (const auto& event : payloads_on(ms, "framlet/main/v1/event/recording"))
          finalized += event["event"] == "finalized" ? 1 : 0;
        return finalized == 3;
      },
      60s))
      << serve->out();
  std::this_thread::sleep_for(1s);
  const nlohmann::json page = request(client, "main", "l", R"({"command":"list","limit":500})");
  ASSERT_EQ(page["ok"], true) << page.dump();
  EXPECT_EQ(page["result"]["total"], kHonest + 4) << page.dump();
  const nlohmann::json big = request(client, "main", "g", R"({"command":"get","recording_id":"big"})");
  ASSERT_EQ(big["ok"], true) << big.dump();
  EXPECT_EQ(big["result"]["end_reason"], "recovered") << big.dump();
  EXPECT_TRUE(big["result"]["metadata"].is_null()) << big.dump();

  serve->signal(SIGTERM);
  EXPECT_EQ(serve->wait_exit(30s), 0) << serve->out();
  EXPECT_EQ(serve->out().find("evicted"), std::string::npos) << serve->out();
  for (const Message& m : watch->messages()) {
    EXPECT_TRUE(m.topic.starts_with("framlet/main/") || m.topic.starts_with("framlet/service/")) << m.topic;
    EXPECT_EQ(m.payload.find("\"evicted\""), std::string::npos) << m.payload;
  }
  for (int i = 0; i < kHonest; ++i) EXPECT_TRUE(fs::exists(cam / ("h" + std::to_string(10 + i) + ".mp4")));
  for (const char* name : {"liar", "k1", "r1", "big"}) EXPECT_TRUE(fs::exists(cam / (std::string(name) + ".mp4"))) << name;
}

// A storage path that FFmpeg could read as a pattern ("%d") holds the
// thumbnail where it was asked for, and nothing is written beside it.
TEST_F(ServeStoredInput, AStoragePathWithAPercentSignKeepsItsThumbnail) {
  ServeSettings settings;
  settings.storage_dir = (tmp_ / "st%d").string();
  write_config(settings);
  std::unique_ptr<ServeProcess> serve;
  ASSERT_TRUE(start_online(serve));
  const auto replies = reply_client();
  ASSERT_EQ(request(*replies, "main", "a", R"({"command":"start","recording_id":"r1"})")["ok"], true) << serve->out();
  ASSERT_TRUE(wait_for_size(tmp_ / "st%d" / "main" / ".partial" / "r1.mkv", 8192, 30s)) << serve->out();
  const nlohmann::json stopped = request(*replies, "main", "b", R"({"command":"stop"})");
  ASSERT_EQ(stopped["ok"], true) << stopped.dump();
  EXPECT_EQ(stopped["result"]["thumbnail"], "r1.jpg") << stopped.dump();
  EXPECT_GT(framlet::file_size(tmp_ / "st%d" / "main" / "r1.jpg"), 0u);
  EXPECT_FALSE(fs::exists(tmp_ / "st1"));
  serve->signal(SIGTERM);
  EXPECT_EQ(serve->wait_exit(30s), 0) << serve->out();
}

}  // namespace
}  // namespace framlet::test
