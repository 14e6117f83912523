// The configuration watcher, the reload task and the sweeper together, over a
// real store and a real configuration file, as the service runs them: what a
// file rewritten in place does to the recordings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/reload.hpp"
#include "app/sweeper.hpp"
#include "config/load.hpp"
#include "config/file_watch.hpp"
#include "logging/log.hpp"
#include "runtime/task.hpp"
#include "../service/service_fixture.hpp"

namespace framlet::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kDayMs = 86'400'000;

class LiveReloadTest : public ServiceFixture {
 protected:
  ~LiveReloadTest() override {
    for (auto* task : {&watcher, &reloader, &sweeper}) {
      if (!*task) continue;
      (*task)->cancel();
      rt->block_on((*task)->join_for(10s));
    }
  }

  // Loads `text` as the running configuration and opens the store under its
  // retention settings.
  void run_with(const std::string& text) {
    write_file(file, text);
    auto loaded = load_config(file);
    ASSERT_TRUE(loaded) << config_error_message(loaded.error());
    retention->replace(loaded->config.retention);
    baseline.emplace(std::move(*loaded));
    open({.configured = {}});
  }

  // Starts the sweeper, the reload task and the watcher, as the service does.
  void start(Clock::duration period) {
    const auto ex = rt->context().get_executor();
    sweeper.emplace(Task::spawn(ex, "sweeper", sweep_periodically(state, wake)));
    auto [tx, rx] = make_channel<std::monostate>(1);
    auto [stop_tx, stop_rx] = make_oneshot();
    reload_stop.emplace(std::move(stop_tx));
    reloader.emplace(Task::spawn(
        ex, "reload", reload_config_on_change(*baseline, std::move(rx), std::move(stop_rx), retention, wake)));
    watcher.emplace(spawn_config_watcher(ex, file, period, std::move(tx)));
  }

  // The ids of the "evicted" events, once one of them is `id` (or after 15 s).
  std::vector<std::string> evicted_once(const std::string& id) {
    std::vector<std::string> out;
    const auto deadline = Clock::now() + 15s;
    while (Clock::now() < deadline && std::find(out.begin(), out.end(), id) == out.end()) {
      if (auto event = events->try_receive()) {
        if (auto* e = event->get<RecordingEvent::Evicted>()) out.push_back(e->recording_id);
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    // A sweep evicts under the store's lock: once it is free, that sweep is done.
    (void)lock();
    for (const RecordingEvent& event : take_events())
      if (auto* e = event.get<RecordingEvent::Evicted>()) out.push_back(e->recording_id);
    return out;
  }

  std::filesystem::path file = dir / "config.yaml";
  std::optional<LoadedConfig> baseline;
  Notify wake;
  std::optional<Task> sweeper;
  std::optional<Task> reloader;
  std::optional<OneshotSender<>> reload_stop;
  std::optional<Task> watcher;
};

// A file rewritten in place in two parts, less than a period apart, with a
// poll between them. Cut before its last line, the file is valid and reads
// max_age_days as its default of 14; applied, it would evict every recording
// of the last months for good. Only the final form may be applied.
TEST_F(LiveReloadTest, AFileRewrittenInPlaceIsAppliedOnlyInItsFinalForm) {
  const std::string head = "retention:\n  sweep_interval_s: 600\n  min_free_mb: 0\n  stop_below_free_mb: 0\n";
  run_with("retention:\n  sweep_interval_s: 3600\n  min_free_mb: 0\n  stop_below_free_mb: 0\n  max_age_days: 36500\n");
  const std::vector<std::string> month_old = {"m1", "m2", "m3", "m4", "m5"};
  for (const auto& id : month_old) add("main", id, now_ms() - 30 * kDayMs);
  // Older than the final form's ten years: its sweep evicts it, and only it.
  add("main", "ancient", now_ms() - 10'000 * kDayMs);

  logging::testing::Capture log("framlet::app=info");
  constexpr auto period = 1200ms;
  const auto started = Clock::now();
  start(period);
  std::this_thread::sleep_until(started + 700ms);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << head << std::flush;  // the poll at one period sees this
    std::this_thread::sleep_until(started + 1500ms);
    out << "  max_age_days: 3650\n" << std::flush;
  }

  EXPECT_THAT(evicted_once("ancient"), ElementsAre("ancient"));
  EXPECT_THAT(log.matching("framlet::app"), ElementsAre(::testing::HasSubstr("retention policy reloaded")));
  const RetentionConfig applied = retention->get();
  EXPECT_EQ(applied.max_age_days, 3650u);
  EXPECT_EQ(applied.sweep_interval_s, 600u);
  auto store_now = lock();
  for (const auto& id : month_old) {
    EXPECT_TRUE(store_now->index_contains("main", id)) << id;
    EXPECT_TRUE(std::filesystem::exists(root() / "main" / (id + ".mp4"))) << id;
  }
  EXPECT_FALSE(std::filesystem::exists(root() / "main" / "ancient.mp4"));
}

}  // namespace
}  // namespace framlet::test
