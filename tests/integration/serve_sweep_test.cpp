// Retention sweeps in the running service over thousands of stored
// recordings: a SIGTERM in the middle of one, and a sweep request whose
// evictions would not fit in one reply.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "serve_fixture.hpp"
#include "storage/sidecar.hpp"

namespace framlet::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kDayMs = 86'400'000;

std::uint64_t wall_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// `count` finished recordings of "main", ids `id_of(i)`, each with a sidecar
// and a small video, the first started at `first_started_at_ms` and the
// others a millisecond apart after it.
template <class IdOf>
void store_recordings(const fs::path& root, int count, std::uint64_t first_started_at_ms, IdOf id_of) {
  const fs::path dir = root / "main";
  fs::create_directories(dir / ".partial");
  for (int i = 0; i < count; ++i) {
    Recording r;
    r.recording_id = id_of(i);
    r.camera = "main";
    r.started_at_ms = first_started_at_ms + static_cast<std::uint64_t>(i);
    r.ended_at_ms = r.started_at_ms + 500;
    r.duration_ms = 500;
    r.file = r.recording_id + ".mp4";
    r.bytes = 64;
    r.end_reason = EndReason::Stopped;
    write_file(dir / (r.recording_id + ".json"), sidecar_text(r));
    write_file(dir / r.file, std::string(64, 'v'));
  }
}

std::size_t sidecars_in(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().extension() == ".json") ++n;
  return n;
}

std::size_t events_named(const std::vector<Message>& messages, const std::string& name) {
  std::size_t n = 0;
  for (const auto& e : payloads_on(messages, "framlet/main/v1/event/recording"))
    if (e["event"] == name) ++n;
  return n;
}

class ServeSweep : public ServeTest {
 protected:
  // The configuration with `retention` lines under retention:.
  std::string config_with(const std::string& retention) const {
    ServeSettings settings;
    settings.retention_extra = retention;
    return config_text(settings);
  }
};

// A SIGTERM while a live edit's sweep evicts thousands: the sweep stops after
// the eviction in progress, and every recording gone has its line (before
// "stopped") and its event, and the retained count is the store's.
TEST_F(ServeSweep, SigtermDuringALargeSweepReportsEveryEvictionBeforeStopping) {
  constexpr int kStored = 3'000;
  store_recordings(storage_dir(), kStored, wall_ms() - 30 * kDayMs, [](int i) { return fmt::format("rec-{:06}", i); });
  write_file(config_path(), config_with("  max_age_days: 36500\n"));
  auto serve = start();
  ASSERT_TRUE(serve->wait_running(60s)) << serve->out();
  ASSERT_TRUE(wait_online()) << serve->out();
  auto watch = watcher();
  std::this_thread::sleep_for(50ms);  // the watcher's stamp differs from the edit's

  write_file(config_path(), config_with("  max_age_days: 1\n"));
  ASSERT_TRUE(serve->wait_for_output("retention policy reloaded", 20s)) << serve->out();
  std::this_thread::sleep_for(200ms);
  const auto sent = std::chrono::steady_clock::now();
  serve->signal(SIGTERM);
  ASSERT_EQ(serve->wait_exit(60s), 0) << serve->out();
  const auto took = std::chrono::steady_clock::now() - sent;

  const std::size_t gone = kStored - sidecars_in(storage_dir() / "main");
  const auto lines = serve->lines();
  const std::size_t stopped = find_line(lines, "framlet::app: stopped");
  ASSERT_NE(stopped, std::string::npos) << serve->out();
  std::size_t evicted_lines = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("recording evicted by retention") == std::string::npos) continue;
    ++evicted_lines;
    EXPECT_LT(i, stopped) << lines[i];
  }
  EXPECT_GT(gone, 0u);
  EXPECT_EQ(evicted_lines, gone);
  EXPECT_TRUE(watch->wait_for([&](const auto& ms) { return events_named(ms, "evicted") >= gone; }, 20s));
  EXPECT_EQ(events_named(watch->messages(), "evicted"), gone);

  // The retained status counts what is left.
  TestClient late(broker_.port(), "late");
  late.subscribe("framlet/main/status");
  const auto status = late.wait_on("framlet/main/status", 1, 10s);
  ASSERT_FALSE(status.empty());
  EXPECT_EQ(nlohmann::json::parse(status.front().payload)["recordings_stored"], kStored - gone);
  EXPECT_LT(took, 30s) << serve->out();
  std::printf("SIGTERM to exit %.2f s; %zu of %d evicted, %zu lines\n",
              std::chrono::duration<double>(took).count(), gone, kStored, evicted_lines);
}

// A sweep request that evicts a thousand recordings with 128-byte ids gets its
// reply: the evictions that fit, in order, and the total.
TEST_F(ServeSweep, ASweepRequestOverAThousandGetsAReplyWithTheTotal) {
  constexpr int kStored = 1'000;
  const auto id_of = [](int i) { return fmt::format("r{:0>127}", i); };
  // Past the age limit a little after the start: the start's sweep keeps them.
  constexpr std::uint64_t kMargin = 20'000;
  const std::uint64_t written = wall_ms();
  store_recordings(storage_dir(), kStored, written - kDayMs + kMargin, id_of);
  write_file(config_path(), config_with("  max_age_days: 1\n  min_keep_minutes: 0\n"));
  auto serve = start();
  ASSERT_TRUE(serve->wait_running(60s)) << serve->out();
  ASSERT_TRUE(wait_online()) << serve->out();
  if (sidecars_in(storage_dir() / "main") != kStored) GTEST_SKIP() << "the start took longer than the margin";
  const std::uint64_t due = written + kMargin + 1000;
  if (wall_ms() < due) std::this_thread::sleep_for(std::chrono::milliseconds(due - wall_ms()));

  TestClient client(broker_.port(), "tester");
  client.subscribe("framlet/+/v1/reply/+");
  const nlohmann::json reply = request(client, "main", "sw", R"({"command":"sweep"})", 60s);
  ASSERT_FALSE(reply.is_null()) << serve->out();
  ASSERT_EQ(reply["ok"], true) << reply;
  const auto& result = reply["result"];
  EXPECT_EQ(result["total"], kStored);
  const auto& listed = result["evicted"];
  ASSERT_GT(listed.size(), 0u);
  ASSERT_LT(listed.size(), static_cast<std::size_t>(kStored));
  for (std::size_t i = 0; i < listed.size(); ++i) ASSERT_EQ(listed[i]["recording_id"], id_of(static_cast<int>(i)));
  EXPECT_EQ(sidecars_in(storage_dir() / "main"), 0u);
  EXPECT_EQ(find_line(serve->lines(), "dropped publication"), std::string::npos) << serve->out();
  std::printf("sweep reply lists %zu of %d\n", listed.size(), kStored);

  serve->signal(SIGTERM);
  EXPECT_EQ(serve->wait_exit(60s), 0);
}

// A sweep whose disk stalls (one statvfs() held for 15 s, as on a slow SD
// card) while a controller deletes "door-1" and records a new "door-1": the
// sweep plans from the store as it is when it plans, so the new recording,
// seconds old, stays.
TEST_F(ServeSweep, ASweepOnAStalledDiskKeepsARecordingMadeAgainMeanwhile) {
  store_recordings(storage_dir(), 1, wall_ms() - 30 * kDayMs, [](int) { return std::string("door-1"); });
  write_file(config_path(), config_with("  max_age_days: 36500\n"));
  const fs::path arm = tmp_ / "arm";
  const fs::path held = tmp_ / "held";
  ::setenv("LD_PRELOAD", FRAMLET_SLOW_STATVFS, 1);
  ::setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);  // the shim comes before the sanitizer
  ::setenv("FRAMLET_HOLD_ARM", arm.c_str(), 1);
  ::setenv("FRAMLET_HOLD_MARK", held.c_str(), 1);
  ::setenv("FRAMLET_HOLD_MS", "15000", 1);
  auto serve = start();
  for (const char* name : {"LD_PRELOAD", "ASAN_OPTIONS", "FRAMLET_HOLD_ARM", "FRAMLET_HOLD_MARK", "FRAMLET_HOLD_MS"})
    ::unsetenv(name);
  ASSERT_TRUE(serve->wait_running(60s)) << serve->out();
  ASSERT_TRUE(wait_online()) << serve->out();
  TestClient client(broker_.port(), "tester");
  client.subscribe("framlet/+/v1/reply/+");
  std::this_thread::sleep_for(50ms);  // the watcher's stamp differs from the edit's

  // The old "door-1" is past the age limit now; the sweep this wakes stalls
  // on the disk before it plans.
  write_file(arm, "");
  write_file(config_path(), config_with("  max_age_days: 14\n"));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(held) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(held)) << serve->out();
  const auto stalled = std::chrono::steady_clock::now();

  ASSERT_EQ(request(client, "main", "d1", R"({"command":"delete","recording_id":"door-1"})")["ok"], true);
  ASSERT_EQ(request(client, "main", "s1", R"({"command":"start","recording_id":"door-1"})")["ok"], true);
  std::this_thread::sleep_for(1500ms);
  const nlohmann::json stopped = request(client, "main", "s2", R"({"command":"stop"})");
  ASSERT_EQ(stopped["ok"], true) << stopped;
  ASSERT_LT(std::chrono::steady_clock::now() - stalled, 14s) << "the new recording came after the stall";

  // The stall ends; the sweep goes on and ends.
  std::this_thread::sleep_until(stalled + 18s);
  const nlohmann::json got = request(client, "main", "g1", R"({"command":"get","recording_id":"door-1"})");
  ASSERT_EQ(got["ok"], true) << got << serve->out();
  EXPECT_EQ(got["result"]["started_at_ms"], stopped["result"]["started_at_ms"]);
  EXPECT_TRUE(fs::exists(storage_dir() / "main" / "door-1.mp4"));
  EXPECT_EQ(find_line(serve->lines(), "recording evicted by retention"), std::string::npos) << serve->out();

  serve->signal(SIGTERM);
  EXPECT_EQ(serve->wait_exit(60s), 0);
}

}  // namespace
}  // namespace framlet::test
