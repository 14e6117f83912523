// The configuration watcher against real files: what a stamp holds, which
// edits are reported and only once they held still for a period, the
// fixed-rate schedule that makes up missed polls, the configured period at its
// bounds, and how the task ends.
#include "config/file_watch.hpp"
#include "config/file_watch_detail.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "../logging/line.hpp"
#include "../support/run_async.hpp"
#include "../support/support.hpp"
#include "logging/log.hpp"
#include "runtime/notify.hpp"

namespace framlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

enum class Got { Signal, Nothing, Closed };

// The receiving end of a change channel, read from the test's thread with a
// time limit.
class Changes {
 public:
  explicit Changes(Receiver<std::monostate> rx) : rx_(std::move(rx)) { rx_->set_notify(wake_); }

  Got next(Runtime& rt, Clock::duration limit) { return rt.block_on(wait(*rx_, wake_, Clock::now() + limit)); }
  // Takes a waiting signal without waiting.
  bool take() { return rx_->try_receive().has_value(); }
  void drop() { rx_.reset(); }

 private:
  static Awaitable<Got> wait(Receiver<std::monostate> rx, Notify wake, Clock::time_point deadline) {
    for (;;) {
      auto item = rx.try_receive();
      if (item) co_return Got::Signal;
      if (item.error().kind() == ChannelError::Kind::Closed) co_return Got::Closed;
      if (!co_await wake.wait_until(deadline)) co_return rx.try_receive() ? Got::Signal : Got::Nothing;
    }
  }

  Notify wake_;
  std::optional<Receiver<std::monostate>> rx_;
};

struct Watched {
  Task task;
  Changes changes;
};

Watched watch(Runtime& rt, const fs::path& path, Clock::duration period) {
  auto [tx, rx] = make_channel<std::monostate>(1);
  Task task = spawn_config_watcher(rt.context().get_executor(), path, period, std::move(tx));
  return Watched{std::move(task), Changes(std::move(rx))};
}

// Writes the file in one step (a new file renamed over it), so that no poll
// can see it truncated and half written.
void replace_file(const fs::path& path, std::string_view content) {
  fs::path next = path;
  next += ".new";
  test::write_file(next, content);
  fs::rename(next, path);
}

// A runtime and a configuration file, "a" at first, for one watcher test.
class ConfigWatcher : public ::testing::Test {
 protected:
  ConfigWatcher() { replace_file(file, "a"); }

  std::unique_ptr<Runtime> rt = test::make_runtime();
  test::TempDir dir;
  const fs::path file = dir / "config.yaml";
};

constexpr auto kPeriod = 50ms;
// Long enough for any poll to have come round several times.
constexpr auto kQuiet = 300ms;
constexpr auto kSoon = 5s;

TEST(FileStamp, ModificationTimeAndLengthOfTheFileBehindLinks) {
  test::TempDir dir;
  const fs::path file = dir / "config.yaml";
  replace_file(file, "mqtt: {}\n");
  const auto when = fs::file_time_type::clock::now() - 3h;
  fs::last_write_time(file, when);

  const FileStamp stamp = file_stamp(file);
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->length, 9u);
  const auto since_epoch = std::chrono::file_clock::to_sys(when).time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  EXPECT_EQ(stamp->modified.seconds, ns / 1'000'000'000);
  EXPECT_EQ(stamp->modified.nanoseconds, static_cast<std::uint32_t>(ns % 1'000'000'000));

  fs::create_symlink(file, dir / "link.yaml");
  EXPECT_EQ(file_stamp(dir / "link.yaml"), stamp);
  fs::create_symlink(dir / "gone.yaml", dir / "dangling.yaml");
  EXPECT_EQ(file_stamp(dir / "dangling.yaml"), std::nullopt);
  EXPECT_EQ(file_stamp(dir / "missing.yaml"), std::nullopt);
  EXPECT_EQ(file_stamp(dir / "no-dir" / "config.yaml"), std::nullopt);
  EXPECT_EQ(file_stamp(file / "below-a-file"), std::nullopt);

  fs::last_write_time(file, when + 1ns);
  EXPECT_NE(file_stamp(file), stamp) << "a nanosecond is a change";
}

TEST_F(ConfigWatcher, LogsThePathAndThePeriod) {
  struct Case {
    std::chrono::milliseconds period;
    const char* shown;
  };
  const Case cases[] = {{500ms, "500ms"}, {999ms, "999ms"}, {2000ms, "2s"}, {1500ms, "1.5s"}, {2250ms, "2.25s"}, {60001ms, "60.001s"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    logging::testing::Capture log("framlet::config=info");
    auto w = watch(*rt, file, c.period);
    w.task.cancel();
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    const auto parts = logging::test_line::parse(lines[0]);
    ASSERT_TRUE(parts) << lines[0];
    EXPECT_EQ(parts->level, " INFO");
    EXPECT_EQ(parts->target, "framlet::config");
    EXPECT_EQ(parts->rest, "watching " + file.string() + " every " + c.shown + " for changes");
  }
}

TEST_F(ConfigWatcher, ReportsEachChangeOfTimeOrLengthOnce) {
  auto w = watch(*rt, file, kPeriod);
  EXPECT_EQ(w.changes.next(*rt, kQuiet), Got::Nothing) << "an untouched file is not a change";

  replace_file(file, "bb");
  EXPECT_EQ(w.changes.next(*rt, kSoon), Got::Signal) << "new length";
  EXPECT_EQ(w.changes.next(*rt, kQuiet), Got::Nothing) << "one change, one signal";

  // A save that keeps the content: only the modification time moves.
  fs::last_write_time(file, fs::last_write_time(file) + 1s);
  EXPECT_EQ(w.changes.next(*rt, kSoon), Got::Signal) << "new modification time";
  EXPECT_EQ(w.changes.next(*rt, kQuiet), Got::Nothing);

  // A rewrite that keeps both is not noticed: the watcher never reads the file.
  const fs::path next = dir / "next.yaml";
  test::write_file(next, "cc");
  fs::last_write_time(next, fs::last_write_time(file));
  fs::rename(next, file);
  EXPECT_EQ(w.changes.next(*rt, kQuiet), Got::Nothing);

  fs::remove(file);
  EXPECT_EQ(w.changes.next(*rt, kSoon), Got::Signal) << "the file went away";
  EXPECT_EQ(w.changes.next(*rt, kQuiet), Got::Nothing) << "staying away is no further change";
  replace_file(file, "cc");
  EXPECT_EQ(w.changes.next(*rt, kSoon), Got::Signal) << "the file came back";
  EXPECT_EQ(w.changes.next(*rt, kQuiet), Got::Nothing);

  w.task.cancel();
  EXPECT_EQ(rt->block_on(w.task.join_for(kSoon)), TaskEnd::Cancelled);
}

TEST_F(ConfigWatcher, SeveralChangesBetweenTwoPollsAreOneSignal) {
  // Polls far apart, so the edits land between the immediate first poll and
  // the one a period later.
  auto w = watch(*rt, file, 1000ms);
  std::this_thread::sleep_for(200ms);
  replace_file(file, "bb");
  replace_file(file, "ccc");
  fs::remove(file);
  replace_file(file, "dddd");
  EXPECT_EQ(w.changes.next(*rt, kSoon), Got::Signal);
  EXPECT_EQ(w.changes.next(*rt, 1300ms), Got::Nothing) << "the next poll sees no further change";
  w.task.cancel();
}

TEST_F(ConfigWatcher, FirstPollIsImmediate) {
  constexpr auto period = 2s;
  auto [tx, rx] = make_channel<std::monostate>(1);
  Changes changes(std::move(rx));
  // A last-seen stamp that no longer holds: the first poll, at once, sees the
  // file differ, and the one a period later sees it unchanged and sends.
  const auto start = Clock::now();
  Task task = Task::spawn(rt->context().get_executor(), "config watcher",
                          watch_config(file, period, std::move(tx), std::nullopt));
  EXPECT_EQ(changes.next(*rt, period - 500ms), Got::Nothing) << "not sent before it held still for a period";
  EXPECT_EQ(changes.next(*rt, kSoon), Got::Signal);
  // Had the first poll waited a period, the send would come two periods in.
  EXPECT_LT(Clock::now() - start, 2 * period - 500ms);
  task.cancel();
  EXPECT_EQ(rt->block_on(task.join_for(kSoon)), TaskEnd::Cancelled);
}

// A file saved once and left alone is sent a period after the poll that saw it
// change: that poll and the next one must agree.
TEST_F(ConfigWatcher, AChangeIsSentOnceItHeldStillForAPeriod) {
  constexpr auto period = 1000ms;
  const auto start = Clock::now();
  auto w = watch(*rt, file, period);
  std::this_thread::sleep_until(start + 200ms);
  replace_file(file, "bb");  // seen by the poll at one period
  std::this_thread::sleep_until(start + period + 500ms);
  EXPECT_FALSE(w.changes.take()) << "seen once is not yet held still";
  EXPECT_EQ(w.changes.next(*rt, kSoon), Got::Signal) << "sent by the poll at two periods";
  EXPECT_EQ(w.changes.next(*rt, kQuiet), Got::Nothing);
  w.task.cancel();
}

// The fault this guards against: a poll that catches a file between its
// truncation and its last write must not send it, or the reload applies a
// file whose missing keys all read as defaults.
TEST_F(ConfigWatcher, AFileCaughtHalfWrittenIsSentOnlyInItsFinalForm) {
  constexpr auto period = 1000ms;
  replace_file(file, "retention:\n  sweep_interval_s: 600\n  max_age_days: 36500\n");
  const auto start = Clock::now();
  auto w = watch(*rt, file, period);
  // The poll at one period falls between the two writes, which are less than
  // a period apart.
  std::this_thread::sleep_until(start + 600ms);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << "retention:\n  sweep_interval_s: 600\n" << std::flush;
    std::this_thread::sleep_until(start + 1300ms);
    EXPECT_FALSE(w.changes.take()) << "sent while half written";
    out << "  max_age_days: 3650\n" << std::flush;
  }
  EXPECT_EQ(w.changes.next(*rt, kSoon), Got::Signal) << "the final form, once it held still";
  EXPECT_EQ(w.changes.next(*rt, period + 300ms), Got::Nothing) << "one signal for the whole rewrite";
  w.task.cancel();
}

// reload.watch_interval_ms as the service turns it into a period: at least
// 500 ms and at most 30 years, in the log line and in the schedule alike (a
// count that wrapped gave "0ns" and a watcher that polled without pause).
TEST_F(ConfigWatcher, ConfiguredIntervalIsCutToItsBounds) {
  // The period in the log line, for each of test::kDurationCounts.
  const char* const shown[] = {"500ms", "500ms", "1.5s", "946708560s", "946708560s", "946708560s", "946708560s"};
  static_assert(std::size(shown) == std::size(test::kDurationCounts));
  for (std::size_t i = 0; i < std::size(shown); ++i) {
    SCOPED_TRACE(test::kDurationCounts[i]);
    replace_file(file, "a");
    logging::testing::Capture log("framlet::config=info");
    auto w = watch(*rt, file, watch_period(test::kDurationCounts[i]));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    const auto parts = logging::test_line::parse(lines[0]);
    ASSERT_TRUE(parts) << lines[0];
    EXPECT_EQ(parts->rest, "watching " + file.string() + " every " + shown[i] + " for changes");
    // The next poll lies a period ahead: an edit now is not even seen yet,
    // where a watcher that spins would have sent it at once.
    replace_file(file, "bb");
    EXPECT_EQ(w.changes.next(*rt, kQuiet), Got::Nothing);
    w.task.cancel();
    EXPECT_EQ(rt->block_on(w.task.join_for(kSoon)), TaskEnd::Cancelled);
  }
}

TEST_F(ConfigWatcher, EndsWhenTheReceiverIsGone) {

  {
    auto w = watch(*rt, file, kPeriod);
    w.changes.drop();
    EXPECT_EQ(rt->block_on(w.task.join_for(kQuiet)), std::nullopt) << "nothing to report yet";
    replace_file(file, "bb");
    EXPECT_EQ(rt->block_on(w.task.join_for(kSoon)), TaskEnd::Completed) << "the next report ends it";
  }
  {
    // This time the watcher is stuck sending when the receiver goes.
    auto [tx, rx] = make_channel<std::monostate>(1);
    ASSERT_TRUE(tx.try_send(std::monostate()));
    Changes changes(std::move(rx));
    Task task = spawn_config_watcher(rt->context().get_executor(), file, kPeriod, std::move(tx));
    replace_file(file, "ccc");
    EXPECT_EQ(rt->block_on(task.join_for(kQuiet)), std::nullopt) << "waiting for room";
    changes.drop();
    EXPECT_EQ(rt->block_on(task.join_for(kSoon)), TaskEnd::Completed);
  }
}

TEST_F(ConfigWatcher, CancelledWhileWaitingForRoom) {
  auto [tx, rx] = make_channel<std::monostate>(1);
  ASSERT_TRUE(tx.try_send(std::monostate()));
  Changes changes(std::move(rx));
  Task task = spawn_config_watcher(rt->context().get_executor(), file, kPeriod, std::move(tx));
  replace_file(file, "bb");
  std::this_thread::sleep_for(kQuiet);
  task.cancel();
  EXPECT_EQ(rt->block_on(task.join_for(kSoon)), TaskEnd::Cancelled);
  EXPECT_TRUE(changes.take()) << "the item already in the channel stays";
  EXPECT_EQ(changes.next(*rt, 0ms), Got::Closed) << "a cancelled send puts nothing in";
}

// Ticks that fell due while the watcher waited for room are polled at once
// when room comes, not one period later; a change that poll sees is sent a
// whole period after it, not by the catch-up poll right behind it.
TEST_F(ConfigWatcher, MakesUpMissedPollsAfterAWaitForRoom) {
  constexpr auto period = 800ms;
  auto [tx, rx] = make_channel<std::monostate>(1);
  ASSERT_TRUE(tx.try_send(std::monostate())) << "the channel starts full";
  Changes changes(std::move(rx));
  const auto start = Clock::now();
  Task task = spawn_config_watcher(rt->context().get_executor(), file, period, std::move(tx));

  std::this_thread::sleep_until(start + 100ms);
  replace_file(file, "bb");  // seen at the tick of 800 ms, sent at 1600 ms, where the send waits
  std::this_thread::sleep_until(start + 2 * period + 300ms);
  replace_file(file, "ccc");  // to be seen by the first poll after the wait
  // Held full until two more ticks have fallen due during that send.
  std::this_thread::sleep_until(start + 4 * period + 100ms);

  ASSERT_TRUE(changes.take()) << "the item that filled the channel";
  const auto drained = Clock::now();
  ASSERT_EQ(changes.next(*rt, kSoon), Got::Signal) << "the send that waited";
  EXPECT_EQ(changes.next(*rt, period - 200ms), Got::Nothing) << "seen once by the catch-up poll, not yet held still";
  ASSERT_EQ(changes.next(*rt, kSoon), Got::Signal) << "the second edit";
  // A period after the catch-up poll rather than a period after the next
  // multiple of the period (700 ms away).
  EXPECT_LT(Clock::now() - drained, period + 350ms);
  task.cancel();
}

}  // namespace
}  // namespace framlet
