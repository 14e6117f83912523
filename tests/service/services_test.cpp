// The delete, sweep and status-figures services over a real store with real
// recorders; what they log, reply and announce.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "logging/log.hpp"
#include "mqtt/payloads/payloads.hpp"
#include "runtime/task.hpp"
#include "service/services.hpp"
#include "storage/files.hpp"
#include "service_fixture.hpp"

namespace framlet::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr std::uint64_t kDayMs = 86'400'000;

// The part of each captured line after the level and target.
std::vector<std::string> messages(const logging::testing::Capture& capture, std::string_view prefix) {
  std::vector<std::string> out;
  for (const std::string& line : capture.lines()) {
    if (auto at = line.find(prefix); at != std::string::npos) out.push_back(line.substr(at + prefix.size()));
  }
  return out;
}

constexpr std::string_view kInfo = " INFO framlet::service: ";
constexpr std::string_view kWarn = " WARN framlet::service: ";

class ServicesTest : public ServiceFixture {
 protected:
  void set_max_age_days(std::uint32_t days) {
    RetentionConfig config = retention->get();
    config.max_age_days = days;
    retention->replace(config);
  }
};

// Deletes that find nothing: another camera's id, an id never stored.
TEST_F(ServicesTest, DeleteOfAnIdThisCameraDoesNotHoldIsNotFound) {
  open();
  add("side", "shared-1", now_ms());
  struct Case {
    std::string id;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"shared-1", "no recording \"shared-1\" on this camera"},  // held by "side" only
      {"never", "no recording \"never\" on this camera"},
      {"bad id\"", "no recording \"bad id\\\"\" on this camera"},  // unchecked, quoted with escapes
  };
  logging::testing::Capture capture("framlet::service=trace");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const Reply reply = run(handle_delete(*state, handle("main"), c.id));
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error()->code, "not-found");
    EXPECT_EQ(reply.error()->message, c.message);
  }
  EXPECT_THAT(capture.lines(), IsEmpty());
  EXPECT_THAT(take_events(), IsEmpty());
  auto guard = lock();
  EXPECT_TRUE(guard->index_contains("side", "shared-1"));
  EXPECT_TRUE(std::filesystem::exists(root() / "side" / "shared-1.mp4"));
}

TEST_F(ServicesTest, DeletingTwiceDeletesLogsAndAnnouncesOnce) {
  open();
  const Recording saved = add("main", "door-1", now_ms(), 1000, "night", true);
  logging::testing::Capture capture("framlet::service=trace");

  const Reply first = run(handle_delete(*state, handle("main"), "door-1"));
  ASSERT_TRUE(first.ok());
  ASSERT_NE(first.result(), nullptr);
  const nlohmann::json result = nlohmann::json::parse(first.result()->text);
  const nlohmann::json& deleted = result["deleted"];
  EXPECT_EQ(keys_of(result), std::vector<std::string>{"deleted"});
  EXPECT_THAT(keys_of(deleted), ElementsAre("bytes", "camera", "duration_ms", "end_reason", "ended_at_ms", "file",
                                            "metadata", "path", "recording_id", "session_id", "started_at_ms",
                                            "thumbnail"));
  EXPECT_EQ(deleted["path"], path_text(root() / "main" / "door-1.mp4"));
  EXPECT_EQ(deleted["session_id"], "night");
  for (const char* file : {"door-1.mp4", "door-1.json", "door-1.jpg"}) EXPECT_FALSE(std::filesystem::exists(root() / "main" / file));

  const Reply second = run(handle_delete(*state, handle("main"), "door-1"));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error()->code, "not-found");

  EXPECT_THAT(messages(capture, kInfo), ElementsAre("recording deleted on request camera=main id=\"door-1\""));
  const auto events = take_events();
  ASSERT_THAT(events, SizeIs(1));
  const auto* event = events[0].get<RecordingEvent::Deleted>();
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->camera, "main");
  EXPECT_EQ(event->recording_id, "door-1");
  EXPECT_EQ(event->session_id, saved.session_id);
}

// A delete or an eviction whose sidecar cannot go has not happened: the
// request is answered with the OS's error, the recording stays indexed, and
// nothing is announced; a sweep goes on with the next.
TEST_F(ServicesTest, ADeleteWhoseSidecarStaysFailsAndAnnouncesNothing) {
  RetentionConfig config = retention->get();
  config.max_age_days = 1;
  retention->replace(config);
  open();
  const std::uint64_t now = now_ms();
  add("main", "stuck", now - 5 * kDayMs);
  add("main", "old", now - 3 * kDayMs);
  // Where the sidecar is moved aside stands a directory that is not empty.
  std::filesystem::create_directories(root() / "main" / ".partial" / "stuck.deleted" / "inside");
  const std::string failure =
      "could not delete " + path_text(root() / "main" / "stuck.json") + ": Is a directory (os error 21)";

  logging::testing::Capture capture("framlet::service=trace");
  const Reply reply = run(handle_delete(*state, handle("main"), "stuck"));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error()->code, "io-error");
  EXPECT_EQ(reply.error()->message, failure);
  EXPECT_THAT(take_events(), IsEmpty());

  const auto swept = run(sweep(*state));
  ASSERT_THAT(swept, SizeIs(1));
  EXPECT_EQ(swept[0].recording.recording_id, "old");
  EXPECT_THAT(messages(capture, kWarn), ElementsAre(failure, failure));
  const auto events = take_events();
  ASSERT_THAT(events, SizeIs(1));
  EXPECT_EQ(events[0].get<RecordingEvent::Evicted>()->recording_id, "old");
  auto guard = lock();
  EXPECT_TRUE(guard->index_contains("main", "stuck"));
  EXPECT_TRUE(std::filesystem::exists(root() / "main" / "stuck.mp4"));
}

TEST_F(ServicesTest, SweepWithNothingToEvictGivesNothingAndSaysNothing) {
  open();
  add("main", "fresh", now_ms());
  logging::testing::Capture capture("framlet::service=trace");
  EXPECT_THAT(run(sweep(*state)), IsEmpty());
  EXPECT_THAT(capture.lines(), IsEmpty());
  EXPECT_THAT(take_events(), IsEmpty());
}

TEST_F(ServicesTest, SweepEvictsOldestFirstThenLogsAndAnnouncesInThatOrder) {
  set_max_age_days(1);
  open();
  const std::uint64_t now = now_ms();
  add("side", "older", now - 5 * kDayMs, 2000);
  add("main", "old", now - 3 * kDayMs, 1000, {}, true);
  add("main", "fresh", now - 1000);
  // What the planner counts: the video as recorded plus the sidecar and thumbnail present.
  const std::uint64_t older_bytes = 2000 + framlet::file_size(root() / "side" / "older.json");
  const std::uint64_t old_bytes =
      1000 + framlet::file_size(root() / "main" / "old.json") + framlet::file_size(root() / "main" / "old.jpg");

  logging::testing::Capture capture("framlet::service=trace");
  const auto swept = run(sweep(*state));
  ASSERT_THAT(swept, SizeIs(2));
  EXPECT_EQ(swept[0].recording.recording_id, "older");
  EXPECT_EQ(swept[0].eviction, (Eviction{"side", "older", older_bytes, EvictionReason::MaxAge, now - 5 * kDayMs}));
  EXPECT_EQ(swept[1].eviction, (Eviction{"main", "old", old_bytes, EvictionReason::MaxAge, now - 3 * kDayMs}));
  EXPECT_EQ(swept[1].recording.path, path_text(root() / "main" / "old.mp4"));
  EXPECT_FALSE(std::filesystem::exists(root() / "main" / "old.mp4"));
  EXPECT_TRUE(std::filesystem::exists(root() / "main" / "fresh.mp4"));

  EXPECT_THAT(messages(capture, kInfo),
              ElementsAre("recording evicted by retention camera=side id=older reason=MaxAge bytes=" +
                              std::to_string(older_bytes),
                          "recording evicted by retention camera=main id=old reason=MaxAge bytes=" +
                              std::to_string(old_bytes)));
  const auto events = take_events();
  ASSERT_THAT(events, SizeIs(2));
  const auto* first = events[0].get<RecordingEvent::Evicted>();
  const auto* second = events[1].get<RecordingEvent::Evicted>();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->recording_id, "older");
  EXPECT_EQ(first->bytes, older_bytes);
  EXPECT_EQ(second->recording_id, "old");
  EXPECT_EQ(second->reason, EvictionReason::MaxAge);
}

TEST_F(ServicesTest, AFullEventChannelMakesTheSweepWaitAndLosesNoEvent) {
  set_max_age_days(1);
  open({.event_capacity = 1});
  const std::uint64_t now = now_ms();
  add("main", "a", now - 4 * kDayMs);
  add("main", "b", now - 3 * kDayMs);
  add("main", "keep", now);
  Recording filler;
  filler.camera = "main";
  filler.recording_id = "filler";
  ASSERT_TRUE(state->recording_events.try_send(deleted_event(filler)));

  logging::testing::Capture capture("framlet::service=warn");
  std::optional<std::vector<SweptRecording>> swept;
  auto body = [&]() -> Awaitable<void> { swept.emplace(co_await sweep(*state)); };
  const Task sweeping = Task::spawn(rt->context().get_executor(), "sweep", body());
  // The sweep has done its work and waits for room for its events.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(lock()->index_contains("main", "a"));
  EXPECT_FALSE(swept.has_value());

  // Taken one at a time, every event arrives, in the order of the evictions.
  std::vector<std::string> ids;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ids.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    if (auto event = events->try_receive()) {
      if (const auto* deleted = event->get<RecordingEvent::Deleted>()) ids.push_back(deleted->recording_id);
      if (const auto* evicted = event->get<RecordingEvent::Evicted>()) ids.push_back(evicted->recording_id);
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  EXPECT_THAT(ids, ElementsAre("filler", "a", "b"));
  EXPECT_EQ(rt->block_on(sweeping.join_for(10s)), TaskEnd::Completed);
  ASSERT_TRUE(swept.has_value());
  EXPECT_THAT(*swept, SizeIs(2));
  EXPECT_THAT(messages(capture, kWarn), IsEmpty());
}

// A sweep held after its first eviction (its event waits for room) while the
// store changes behind it, then let go.
class HeldSweepTest : public ServicesTest {
 protected:
  // Opens with a one-place event channel that a filler takes, so the sweep's
  // first event waits for room.
  void open_held() {
    open({.event_capacity = 1});
    Recording filler;
    filler.camera = "main";
    filler.recording_id = "filler";
    ASSERT_TRUE(state->recording_events.try_send(deleted_event(filler)));
  }

  // A recording whose sidecar claims `claimed` video bytes, with a one-byte video.
  void add_claiming(std::string id, std::uint64_t started_at_ms, std::uint64_t claimed) {
    Recording r = test::make_recording(id, started_at_ms, "main");
    r.bytes = claimed;
    write_file(root() / "main" / r.file, "v");
    ASSERT_TRUE(lock()->save_recording(r).has_value());
  }

  // Starts the sweep and waits until `first` is gone: its event waits now.
  void start_until_gone(const std::string& first) {
    sweeping.emplace(Task::spawn(rt->context().get_executor(), "sweep",
                                 [this]() -> Awaitable<void> { swept.emplace(co_await sweep(*state)); }));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (lock()->index_contains("main", first) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(lock()->index_contains("main", first));
  }

  // Lets the sweep go on to its end; the ids of the events it sent.
  std::vector<std::string> finish() {
    std::vector<std::string> ids;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!sweeping->is_finished() && std::chrono::steady_clock::now() < deadline) {
      if (auto event = events->try_receive()) {
        if (const auto* evicted = event->get<RecordingEvent::Evicted>()) ids.push_back(evicted->recording_id);
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    EXPECT_EQ(rt->block_on(sweeping->join_for(10s)), TaskEnd::Completed);
    while (auto event = events->try_receive())
      if (const auto* evicted = event->get<RecordingEvent::Evicted>()) ids.push_back(evicted->recording_id);
    return ids;
  }

  std::vector<std::string> swept_ids() const {
    std::vector<std::string> out;
    for (const SweptRecording& entry : swept.value()) out.push_back(entry.recording.recording_id);
    return out;
  }

  std::optional<Task> sweeping;
  std::optional<std::vector<SweptRecording>> swept;
};

TEST_F(HeldSweepTest, ARecordingMadeAgainUnderAPlannedIdIsNotEvicted) {
  set_max_age_days(1);
  open_held();
  const std::uint64_t now = now_ms();
  add("main", "a", now - 4 * kDayMs);
  add("main", "door-1", now - 3 * kDayMs);
  start_until_gone("a");

  // A controller deletes "door-1" and records it again, seconds old.
  ASSERT_TRUE(lock()->delete_recording("main", "door-1").value_or(std::nullopt));
  add("main", "door-1", now - 2000);
  EXPECT_THAT(finish(), ElementsAre("a"));
  EXPECT_THAT(swept_ids(), ElementsAre("a"));
  EXPECT_TRUE(lock()->index_contains("main", "door-1"));
  EXPECT_TRUE(std::filesystem::exists(root() / "main" / "door-1.mp4"));
}

TEST_F(HeldSweepTest, SpaceFreedByADeleteMeanwhileEndsTheFreeSpaceWalk) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  const std::optional<std::uint64_t> free = free_bytes(dir.path());
  ASSERT_TRUE(free.has_value());
  // About 50 MB short of the minimum: three of the 20 MB recordings would go.
  RetentionConfig config = retention->get();
  config.max_age_days = 3650;
  config.min_free_mb = *free / kMiB + 50;
  retention->replace(config);
  open_held();
  const std::uint64_t now = now_ms();
  for (const char* id : {"a", "b", "c", "d"}) add_claiming(id, now - (10 + (id[0] - 'a')) * kDayMs, 20 * kMiB);
  add_claiming("large", now - kDayMs, 500 * kMiB);
  // Oldest first: "d" started 13 days ago.
  start_until_gone("d");

  // A controller deletes the large recording: the minimum is met now.
  ASSERT_TRUE(lock()->delete_recording("main", "large").value_or(std::nullopt));
  EXPECT_THAT(finish(), ElementsAre("d"));
  EXPECT_THAT(swept_ids(), ElementsAre("d"));
  for (const char* id : {"a", "b", "c"}) EXPECT_TRUE(lock()->index_contains("main", id)) << id;
}

TEST_F(HeldSweepTest, AStopEndsTheSweepAfterTheEvictionInProgressWithItsLineAndEvent) {
  set_max_age_days(1);
  open_held();
  const std::uint64_t now = now_ms();
  add("main", "a", now - 4 * kDayMs);
  add("main", "b", now - 3 * kDayMs);
  logging::testing::Capture capture("framlet::service=info");
  start_until_gone("a");

  sweeps_stop.request_stop();
  EXPECT_THAT(finish(), ElementsAre("a"));
  EXPECT_THAT(swept_ids(), ElementsAre("a"));
  EXPECT_TRUE(lock()->index_contains("main", "b"));
  const auto lines = messages(capture, kInfo);
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_THAT(lines[0], ::testing::StartsWith("recording evicted by retention camera=main id=a "));
}

// A recorder's last count, made on its way out, holds every change of its
// store: one made behind it before is counted, and none is made after.
TEST_F(ServicesTest, ARecordersLastCountHoldsEveryChangeOfItsStore) {
  set_max_age_days(1);
  open();
  const std::uint64_t now = now_ms();
  add("main", "behind", now);
  add("main", "kept", now);
  add("main", "old", now - 3 * kDayMs);
  // Its status counts all three.
  ask_recount(handle());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (handle().status.get().recordings_stored != 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(handle().status.get().recordings_stored, 3u);

  // Deleted behind the recorder, with no recount asked for.
  ASSERT_TRUE(lock()->delete_recording("main", "behind").value_or(std::nullopt));
  run(send_shutdown(handle()));
  ASSERT_TRUE(rt->block_on(cams.at(0).task.join_for(10s)).has_value());
  EXPECT_EQ(handle().status.get().recordings_stored, 2u);

  // After it, neither a delete nor a sweep changes what it counted.
  const Reply refused = run(handle_delete(*state, handle(), "kept"));
  ASSERT_NE(refused.error(), nullptr);
  EXPECT_EQ(refused.error()->code, "camera-offline");
  EXPECT_THAT(run(sweep(*state)), IsEmpty());
  EXPECT_TRUE(lock()->index_contains("main", "kept"));
  EXPECT_TRUE(lock()->index_contains("main", "old"));
  EXPECT_EQ(lock()->recording_count("main"), handle().status.get().recordings_stored);
}

TEST_F(ServicesTest, AClosedEventChannelIsNamedInTheWarning) {
  open();
  add("main", "a", now_ms());
  events.reset();  // the publisher has ended
  logging::testing::Capture capture("framlet::service=warn");
  EXPECT_TRUE(run(handle_delete(*state, handle("main"), "a")).ok());
  EXPECT_THAT(messages(capture, kWarn), ElementsAre("dropped a recording event: channel closed"));
}

TEST_F(ServicesTest, StorageFiguresRoundDownAndCountOnlyConfiguredCameras) {
  RetentionConfig config;
  config.max_total_mb = 77;
  config.min_free_mb = 5;
  config.stop_below_free_mb = 3;
  config.max_age_days = 9;
  retention->replace(config);
  open();
  add("main", "a", now_ms(), 1'048'576);
  add("main", "b", now_ms(), 524'288);  // 1,572,864 bytes in all: 1.5 MB
  add("side", "c", now_ms(), 10);       // "side" has no recorder
  write_file(root() / "main" / ".partial" / "x.mkv", std::string(2'200'000, 'p'));

  const StatusFigures figures = run(status_figures(*state, "main"));
  EXPECT_EQ(figures.camera_recordings, 2u);
  const StorageUsage& usage = figures.storage;
  EXPECT_EQ(usage.dir, path_text(root()));
  EXPECT_EQ(usage.recordings, 2u);
  EXPECT_EQ(usage.used_mb, 1u);
  EXPECT_EQ(usage.in_progress_mb, 2u);
  ASSERT_TRUE(usage.free_mb.has_value());
  EXPECT_EQ(usage.max_total_mb, 77u);
  EXPECT_EQ(usage.min_free_mb, 5u);
  EXPECT_EQ(usage.stop_below_free_mb, 3u);
  EXPECT_EQ(usage.max_age_days, 9u);
}

TEST_F(ServicesTest, UnreadableFreeSpaceGivesNoFigure) {
  open({.configured = {}, .root = dir / "gone"});
  const StorageUsage usage = run(status_figures(*state, "main")).storage;
  EXPECT_EQ(usage.free_mb, std::nullopt);
  EXPECT_EQ(usage.recordings, 0u);
}

}  // namespace
}  // namespace framlet::test
