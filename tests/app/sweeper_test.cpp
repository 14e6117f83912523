// The periodic sweeper over a real store: when it sweeps, and that a wake-up
// or a new interval takes effect as it should.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "app/sweeper.hpp"
#include "runtime/task.hpp"
#include "../service/service_fixture.hpp"

namespace framlet::test {
namespace {

constexpr std::uint64_t kMsPerDay = 86'400'000;

class SweeperTest : public ServiceFixture {
 protected:
  ~SweeperTest() override {
    if (sweeper) {
      sweeper->cancel();
      rt->block_on(sweeper->join_for(10s));
    }
  }

  void set_policy(std::uint32_t max_age_days, std::uint64_t interval_s) {
    RetentionConfig config = retention->get();
    config.max_age_days = max_age_days;
    config.sweep_interval_s = interval_s;
    retention->replace(config);
  }

  void start() {
    sweeper.emplace(Task::spawn(rt->context().get_executor(), "sweeper", sweep_periodically(state, wake)));
  }

  // The id of the next "evicted" event, waiting at most `limit`.
  std::optional<std::string> next_eviction(std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto event = events->try_receive()) {
        if (auto* e = event->get<RecordingEvent::Evicted>()) return e->recording_id;
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    return std::nullopt;
  }

  Notify wake;
  std::optional<Task> sweeper;
};

TEST_F(SweeperTest, SweepsAtOnceAndIsCancelledWhileItWaits) {
  set_policy(1, 3600);
  open({.configured = {}});
  add("main", "old", now_ms() - 3 * kMsPerDay);
  start();
  EXPECT_EQ(next_eviction(), "old");
  sweeper->cancel();
  EXPECT_EQ(rt->block_on(sweeper->join_for(10s)), TaskEnd::Cancelled);
  sweeper.reset();
}

TEST_F(SweeperTest, AStopWithItsWakeUpEndsItBetweenSweepsWithoutCancelling) {
  set_policy(1, 3600);
  open({.configured = {}});
  add("main", "old", now_ms() - 3 * kMsPerDay);
  start();
  EXPECT_EQ(next_eviction(), "old");
  // Made evictable after the first sweep: a stop must not sweep again.
  add("main", "older", now_ms() - 4 * kMsPerDay);
  sweeps_stop.request_stop();
  wake.notify();
  EXPECT_EQ(rt->block_on(sweeper->join_for(10s)), TaskEnd::Completed);
  sweeper.reset();
  EXPECT_TRUE(lock()->index_contains("main", "older"));
}

TEST_F(SweeperTest, AWakeUpDuringASweepGivesOneMoreSweepRightAfter) {
  set_policy(36500, 3600);
  open({.configured = {}});
  add("main", "old", now_ms() - 3 * kMsPerDay);
  {
    // The first sweep copies the policy, which keeps everything, and then
    // waits here for the store.
    auto held = lock();
    start();
    std::this_thread::sleep_for(300ms);
    wake.notify();
    wake.notify();
    set_policy(1, 3600);
  }
  // Only a second sweep sees the policy that evicts, long before the interval.
  EXPECT_EQ(next_eviction(), "old");
}

TEST_F(SweeperTest, TheIntervalIsReadAnewBeforeEveryWait) {
  set_policy(36500, 3600);
  open({.configured = {}});
  add("main", "a", now_ms() - 3 * kMsPerDay);
  start();
  // Waiting an hour now; the shorter interval counts from the next wait on.
  set_policy(1, 1);
  wake.notify();
  EXPECT_EQ(next_eviction(), "a");
  add("main", "b", now_ms() - 3 * kMsPerDay);
  EXPECT_EQ(next_eviction(), "b");
}

// sweep_interval_s of any count, up to ones the clock cannot add: the sweeper
// then waits (it never runs sweep after sweep), and a wake-up still ends the wait.
TEST_F(SweeperTest, AnIntervalOfAnyCountIsAWaitThatAWakeUpEnds) {
  set_policy(36500, 3600);
  open({.configured = {}});
  start();
  int n = 0;
  for (const std::uint64_t interval : kDurationCounts) {
    SCOPED_TRACE(interval);
    const std::string mark = "mark" + std::to_string(n);
    const std::string held = "held" + std::to_string(n++);
    // The sweep that evicts the mark reads this interval for its wait.
    set_policy(1, interval);
    add("main", mark, now_ms() - 3 * kMsPerDay);
    wake.notify();
    ASSERT_EQ(next_eviction(), mark);
    // That sweep is over once its last step has found nothing left to do: a
    // step takes microseconds, so it is long over after 300 ms. A recording
    // added before it would be seen by its plan, made again for the change.
    std::this_thread::sleep_for(300ms);
    (void)lock();
    add("main", held, now_ms() - 3 * kMsPerDay);
    EXPECT_EQ(next_eviction(300ms), std::nullopt) << "swept without a wake-up";
    wake.notify();
    ASSERT_EQ(next_eviction(), held);
  }
}

}  // namespace
}  // namespace framlet::test
