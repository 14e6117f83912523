// The reload task against a real configuration file: what each kind of edit
// changes in the running service, what it logs, and what later edits are
// compared with.
#include "app/reload.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "../logging/line.hpp"
#include "../support/run_async.hpp"
#include "../support/support.hpp"
#include "logging/log.hpp"
#include "runtime/task.hpp"

namespace framlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using logging::Level;

constexpr std::string_view kLevel = "zorvi_framlet=info,framlet=info";

// The process's logging runs with kLevel outside the captures, as the service's would.
class Logging : public ::testing::Environment {
 public:
  void SetUp() override {
    ::unsetenv("FRAMLET_LOG");
    logging::init_logging(kLevel);
  }
};
const auto* const kLogging = ::testing::AddGlobalTestEnvironment(new Logging);

// "LEVEL target: message" for each captured line.
std::vector<std::string> summary(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    const auto parts = logging::test_line::parse(line);
    if (!parts) {
      out.push_back("unexpected line: " + line);
      continue;
    }
    const auto level = parts->level.substr(parts->level.find_first_not_of(' '));
    out.push_back(std::string(level) + " " + std::string(parts->target) + ": " + std::string(parts->rest));
  }
  return out;
}

// The reload task on a runtime, fed by the test through its change channel,
// with every log line captured.
class Reload {
 public:
  explicit Reload(std::string_view initial) : file_(dir_ / "config.yaml") {
    test::write_file(file_, initial);
    auto loaded = load_config(file_);
    if (!loaded) throw std::runtime_error(config_error_message(loaded.error()));
    retention = make_retention_policy(loaded->config.retention);
    auto [tx, rx] = make_channel<std::monostate>(1);
    changes_.emplace(std::move(tx));
    auto [stop_tx, stop_rx] = make_oneshot();
    stop_.emplace(std::move(stop_tx));
    task_.emplace(Task::spawn(
        rt_->context().get_executor(), "config reload",
        reload_config_on_change(std::move(*loaded), std::move(rx), std::move(stop_rx), retention, sweep_wake)));
  }

  const fs::path& file() const { return file_; }

  // Replaces the file in one step and reports the change. A reload still
  // under way then reads either version whole, never a half-written one.
  void edit(std::string_view text) {
    const fs::path next = dir_ / "next.yaml";
    test::write_file(next, text);
    replace_with(next);
  }
  // Puts the entry at `next` (a FIFO, a link) in the file's place and reports the change.
  void replace_with(const fs::path& next) {
    fs::rename(next, file_);
    signal();
  }
  const fs::path& dir() const { return dir_.path(); }
  void signal() {
    const std::monostate change;
    ASSERT_TRUE(rt_->block_on(changes_->send(change)));
  }
  // Waits until `count` lines have been logged in all (the reload of an edit
  // is done once its lines are there).
  std::vector<std::string> lines_once(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (log_.lines().size() < count && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    return summary(log_.lines());
  }
  std::vector<std::string> lines() const { return summary(log_.lines()); }

  // Closes the change channel, as the watcher's end does, and waits for the task.
  std::optional<TaskEnd> finish() {
    changes_.reset();
    return rt_->block_on(task_->join_for(10s));
  }
  std::optional<TaskEnd> cancel() {
    task_->cancel();
    return rt_->block_on(task_->join_for(10s));
  }
  // Sends the stop, then changes the file and reports the change.
  // The change may find the task gone already, its channel closed.
  void stop_first_then_edit(std::string_view text) {
    ASSERT_TRUE(stop_->send());
    test::write_file(file_, text);
    const std::monostate change;
    (void)rt_->block_on(changes_->send(change));
  }
  std::optional<TaskEnd> join() { return rt_->block_on(task_->join_for(10s)); }
  // Sends the stop signal, as the shutdown does, and waits for the task.
  std::optional<TaskEnd> stop() {
    EXPECT_TRUE(stop_->send());
    return rt_->block_on(task_->join_for(10s));
  }
  // True when a wake-up is pending for the sweeper (and takes it).
  bool sweeper_woken() { return rt_->block_on(sweep_wake.wait_for(0ms)); }

  RetentionPolicy retention;
  Notify sweep_wake;

 private:
  logging::testing::Capture log_{"trace"};
  std::unique_ptr<Runtime> rt_ = test::make_runtime();
  test::TempDir dir_;
  fs::path file_;
  std::optional<Sender<std::monostate>> changes_;
  std::optional<OneshotSender<>> stop_;
  std::optional<Task> task_;
};

const std::string kRestartMqttCameras =
    R"(WARN framlet::app: config changed in ["mqtt", "cameras"]; restart the service to apply it)";

TEST(ReloadTask, ChangedLoggingLevelReplacesTheFilter) {
  ASSERT_FALSE(logging::enabled(Level::Debug, "framlet::app"));
  {
    Reload r("logging:\n  level: zorvi_framlet=info,framlet=info\n");
    r.edit("logging:\n  level: zorvi_framlet=info,framlet=debug\n");
    EXPECT_EQ(r.lines_once(1),
              std::vector<std::string>{R"(INFO framlet::logging: log level is now "zorvi_framlet=info,framlet=debug")"});
    EXPECT_EQ(r.finish(), TaskEnd::Completed);
    EXPECT_EQ(r.lines().size(), 1u);
    EXPECT_FALSE(r.sweeper_woken());
  }
  EXPECT_TRUE(logging::enabled(Level::Debug, "framlet::app"));
  EXPECT_FALSE(logging::enabled(Level::Trace, "framlet::app"));
  EXPECT_FALSE(logging::enabled(Level::Debug, "zorvi_framlet"));
  logging::testing::Capture quiet("");
  logging::apply_log_level(kLevel);
}

TEST(ReloadTask, ChangedRetentionReplacesThePolicyAndWakesTheSweeperOnce) {
  Reload r("retention:\n  sweep_interval_s: 300\n");
  const RetentionConfig before = r.retention->get();
  r.edit("retention:\n  sweep_interval_s: 60\n  max_age_days: 3\n  min_keep_minutes: 5\n");
  EXPECT_EQ(r.lines_once(1), std::vector<std::string>{"INFO framlet::app: retention policy reloaded"});
  EXPECT_EQ(r.finish(), TaskEnd::Completed);
  RetentionConfig expected = before;
  expected.sweep_interval_s = 60;
  expected.max_age_days = 3;
  expected.min_keep_minutes = 5;
  EXPECT_EQ(r.retention->get(), expected);
  EXPECT_TRUE(r.sweeper_woken());
  EXPECT_FALSE(r.sweeper_woken()) << "one wake-up";
  EXPECT_EQ(r.lines().size(), 1u);
}

TEST(ReloadTask, SectionsThatNeedARestartAreOnlyReported) {
  const std::string initial = "mqtt:\n  broker: 127.0.0.1:1883\ncameras:\n  - id: main\n";
  Reload r(initial);
  const RetentionConfig before = r.retention->get();
  r.edit("mqtt:\n  broker: 10.1.2.3:1883\ncameras:\n  - id: main\n  - id: door\nretention:\n  sweep_interval_s: 300\n");
  EXPECT_EQ(r.lines_once(1), std::vector<std::string>{kRestartMqttCameras});
  // The baseline now holds the new values, so going back is a change again.
  r.edit(initial);
  EXPECT_EQ(r.lines_once(2), (std::vector<std::string>{kRestartMqttCameras, kRestartMqttCameras}));
  EXPECT_EQ(r.finish(), TaskEnd::Completed);
  EXPECT_EQ(r.lines().size(), 2u);
  EXPECT_EQ(r.retention->get(), before);
  EXPECT_FALSE(r.sweeper_woken());
}

TEST(ReloadTask, LoggingLinesComeBeforeTheRestartWarning) {
  Reload r("logging:\n  level: zorvi_framlet=info,framlet=info\n");
  r.edit("logging:\n  level: nonsense=loud\nstorage:\n  dir: /srv/recordings\n");
  const auto lines = r.lines_once(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with(R"(WARN framlet::logging: logging.level "nonsense=loud" is not a valid filter)"))
      << lines[0];
  EXPECT_EQ(lines[1], R"(WARN framlet::app: config changed in ["storage"]; restart the service to apply it)");
  EXPECT_EQ(r.finish(), TaskEnd::Completed);
  EXPECT_FALSE(r.sweeper_woken());
}

TEST(ReloadTask, AFileThatCannotBeLoadedKeepsTheRunningConfiguration) {
  const std::string initial = "retention:\n  sweep_interval_s: 300\n";
  Reload r(initial);
  const RetentionConfig before = r.retention->get();
  const std::string keeping = "WARN framlet::app: config not reloaded, keeping the running one: ";
  const std::string path = r.file().string();

  // Each reload is waited for (by its line) before the file changes again.
  r.edit("retention:\n  sweep_interval_s: [\n");
  r.lines_once(1);
  r.edit("retention:\n  sweep_interval_s: 5\n");
  r.lines_once(2);
  fs::remove(r.file());
  r.signal();
  const auto lines = r.lines_once(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], keeping + "invalid configuration in " + path +
                          ": did not find expected node content at line 3 column 1");
  EXPECT_EQ(lines[1], keeping + "configuration in " + path +
                          " is not valid:\n  - retention.sweep_interval_s must be at least 10");
  EXPECT_EQ(lines[2], keeping + "could not read " + path + ": No such file or directory (os error 2)");
  EXPECT_EQ(r.retention->get(), before);

  // The next good file is compared with the last good one, not with what failed.
  r.edit(initial);
  r.edit("mqtt:\n  client_id: cab-7\n" + initial);
  EXPECT_EQ(r.lines_once(4).back(), R"(WARN framlet::app: config changed in ["mqtt"]; restart the service to apply it)");
  EXPECT_EQ(r.finish(), TaskEnd::Completed);
  EXPECT_EQ(r.lines().size(), 4u) << "the unchanged version logs nothing";
  EXPECT_FALSE(r.sweeper_woken());
}

// Nothing but a regular file of at most 1 MiB is read, and none of these
// waits: a FIFO without writer would hold the pool thread in open(), a device
// without end would fill the memory.
TEST(ReloadTask, AFileThatIsNoRegularFileOrTooLargeIsRefusedAtOnce) {
  const std::string initial = "retention:\n  sweep_interval_s: 300\n";
  Reload r(initial);
  const RetentionConfig before = r.retention->get();
  const std::string keeping = "WARN framlet::app: config not reloaded, keeping the running one: could not read " +
                              r.file().string() + ": ";
  const fs::path next = r.dir() / "next.yaml";
  struct Case {
    std::function<void()> make_next;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {[&] { ASSERT_EQ(::mkfifo(next.c_str(), 0600), 0); }, "not a regular file or directory"},
      {[&] { fs::create_symlink("/dev/zero", next); }, "not a regular file or directory"},
      {[&] { test::write_file(next, initial + std::string(kMaxConfigBytes + 1 - initial.size(), '\n')); },
       "the file is larger than 1 MiB"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    cases[i].make_next();
    r.replace_with(next);
    const auto lines = r.lines_once(i + 1);
    ASSERT_EQ(lines.size(), i + 1);
    EXPECT_EQ(lines[i], keeping + cases[i].reason);
  }
  EXPECT_EQ(r.retention->get(), before);

  // A file of exactly 1 MiB is read.
  const std::string changed = "retention:\n  sweep_interval_s: 60\n";
  test::write_file(next, changed + std::string(kMaxConfigBytes - changed.size(), '\n'));
  r.replace_with(next);
  EXPECT_EQ(r.lines_once(cases.size() + 1).back(), "INFO framlet::app: retention policy reloaded");
  EXPECT_EQ(r.stop(), TaskEnd::Completed);
  EXPECT_EQ(r.retention->get().sweep_interval_s, 60u);
}

TEST(ReloadTask, ASaveWithoutChangeLogsNothing) {
  Reload r("mqtt:\n  client_id: cab-7\n");
  r.edit("mqtt:\n  client_id: cab-7\n");
  r.edit("# the same, said otherwise\nmqtt: {client_id: \"cab-7\"}\n");
  EXPECT_EQ(r.finish(), TaskEnd::Completed);
  EXPECT_TRUE(r.lines().empty());
  EXPECT_FALSE(r.sweeper_woken());
}

TEST(ReloadTask, EndsWithTheChannelOrByCancellationWithoutReading) {
  {
    Reload r("");
    fs::remove(r.file());  // would give a WARN line if it were read at start
    EXPECT_EQ(r.finish(), TaskEnd::Completed);
    EXPECT_TRUE(r.lines().empty());
  }
  {
    Reload r("");
    EXPECT_EQ(r.cancel(), TaskEnd::Cancelled);
    EXPECT_TRUE(r.lines().empty());
  }
}

// The stop is heeded before the next change is read: what the file says then
// is neither read nor applied.
TEST(ReloadTask, AStopEndsItBeforeAPendingChange) {
  Reload r("retention:\n  sweep_interval_s: 300\n");
  const RetentionConfig before = r.retention->get();
  r.stop_first_then_edit("retention:\n  sweep_interval_s: 60\n");
  EXPECT_EQ(r.join(), TaskEnd::Completed);
  EXPECT_TRUE(r.lines().empty());
  EXPECT_EQ(r.retention->get(), before);
  EXPECT_FALSE(r.sweeper_woken());
}

}  // namespace
}  // namespace framlet
