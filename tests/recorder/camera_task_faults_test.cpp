// Faults of the camera task that must stay mended: a capture's own log output
// never ends it, a huge requested maximum gives the configured one, configured
// durations of any size are limits that lie ahead, and a capture kept for the
// recovery is never overwritten by a new take.
#include "camera_task_fixture.hpp"

#include <algorithm>
#include <future>
#include <limits>

#include <fmt/format.h>

#include "logging/log.hpp"

namespace framlet::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST_F(CameraTaskTest, StderrThatIsNotUtf8NeverEndsTheCapture) {
  logging::testing::Capture log("framlet::recorder=debug");
  settings.ffmpeg = fake_tool("ffmpeg-capture-bad-utf8");
  auto& cam = spawn();
  expect_first_status();
  const StartReply started = start(cam, "r1");
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_TRUE(wait_for_size(partial() / "r1.mkv", kSomeVideo));
  // Past several of FFmpeg's progress lines, each written after the bad byte.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(camera_status_snapshot(cam).state, CameraState::Recording);

  const StopReply stopped = stop(cam);
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(stopped->end_reason, EndReason::Stopped);
  // The bad byte is shown as U+FFFD and the lines after it are read too.
  EXPECT_THAT(log.matching("ffmpeg: bad byte"), ElementsAre(HasSubstr("ffmpeg: bad byte \xEF\xBF\xBD here")));
  EXPECT_THAT(log.matching("ffmpeg: still logging"), testing::SizeIs(1));
}

TEST_F(CameraTaskTest, RequestedMaximumAboveTheConfiguredOneGivesTheConfiguredOne) {
  settings.recording.max_duration_s = 600;
  auto& cam = spawn();
  expect_first_status();
  for (const std::uint64_t asked : {std::uint64_t{1} << 63, std::numeric_limits<std::uint64_t>::max()}) {
    const std::string id = "r" + std::to_string(asked % 1000);
    const StartReply started = start(cam, start_request(id, std::nullopt, WholeSeconds(asked)));
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_EQ(started->recording.max_duration_s, 600u) << asked;
    // A limit taken as 0 would stop the capture at the first tick.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(camera_status_snapshot(cam).state, CameraState::Recording) << asked;
    // Frames in the capture before the stop, or a loaded machine's slow
    // FFmpeg leaves an empty recording.
    EXPECT_TRUE(test::wait_for_size(partial() / (id + ".mkv"), 8192, 30s)) << asked;
    const StopReply stopped = stop(cam);
    ASSERT_TRUE(stopped) << stopped.error().message();
    EXPECT_EQ(stopped->end_reason, EndReason::Stopped) << asked;
  }
}

// Every duration of the `recording` section at once, from a few minutes to
// counts that do not fit the clock: each is a limit that lies ahead (the start
// waits its grace time, no tick stops the capture, the stop and the tool runs
// end on their own), and the capture's maximum and FFmpeg's "-t" stop at 30 years.
TEST_F(CameraTaskTest, ConfiguredDurationsOfAnySizeAreLimitsAhead) {
  settings.ffmpeg = fake_tool("ffmpeg-capture-silent");  // writes nothing: the test writes for it
  int n = 0;
  for (const std::uint64_t count : kDurationCounts) {
    SCOPED_TRACE(count);
    const std::string id = "r" + std::to_string(n++);
    settings.recording = {.max_duration_s = count,
                          .stop_timeout_s = count,
                          .startup_grace_ms = count,
                          .finalize_timeout_s = count,
                          .stall_timeout_s = count};
    cams.clear();
    store.reset();
    auto& cam = spawn();
    expect_first_status();
    logging::testing::Capture log("framlet::recorder=debug");

    auto reply = std::async(std::launch::async, [&] { return start(cam, id); });
    EXPECT_EQ(reply.wait_for(300ms), std::future_status::timeout) << "the grace time lies ahead";
    write_file(partial() / (id + ".mkv"), std::string(2000, 'x'));
    ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
    const StartReply started = reply.get();
    ASSERT_TRUE(started) << started.error().message();
    const std::uint64_t limit = std::min(count, kFarLimitSeconds);
    EXPECT_EQ(started->recording.max_duration_s, limit);
    EXPECT_THAT(log.matching("spawning"), ElementsAre(HasSubstr(fmt::format(R"("-t", "{}", "-an")", limit + 30))));

    // Past a tick or two: neither the maximum nor the stall limit is reached.
    std::this_thread::sleep_for(1200ms);
    EXPECT_THAT(event_kinds(drain()), ElementsAre("Started", "Status(recording)"));

    const auto asked = std::chrono::steady_clock::now();
    const StopReply stopped = stop(cam);
    ASSERT_TRUE(stopped) << stopped.error().message();
    EXPECT_EQ(stopped->end_reason, EndReason::Stopped);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 15s);
    EXPECT_THAT(log.matching("did not stop within"), IsEmpty());
    EXPECT_THAT(log.matching("took longer than"), IsEmpty());
    drain();
  }
}

// FFmpeg refuses a "-t" beyond about 2^63 microseconds: a capture asked for
// the configured maximum of the largest count would never start.
TEST_F(CameraTaskTest, LargestConfiguredMaximumStillStartsACapture) {
  settings.recording.max_duration_s = std::numeric_limits<std::uint64_t>::max();
  auto& cam = spawn();
  expect_first_status();
  const StartReply started = start(cam, "long");
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->recording.max_duration_s, kFarLimitSeconds);
  ASSERT_TRUE(wait_for_size(partial() / "long.mkv", kSomeVideo));
  const StopReply stopped = stop(cam);
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(stopped->file, "long.mp4");
}

TEST_F(CameraTaskTest, CaptureKeptByAFailedSaveRefusesANewTakeOfItsId) {
  auto& cam = spawn();
  expect_first_status();
  ASSERT_TRUE(start(cam, "r1"));
  ASSERT_TRUE(wait_for_size(partial() / "r1.mkv", kSomeVideo));
  // The sidecar cannot be written: the work files stay for the next start's recovery.
  std::filesystem::create_directory(root() / "main" / "r1.json");
  const StopReply failed = stop(cam);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "io-error");
  ASSERT_THAT(names_in(partial()), ElementsAre("r1.json", "r1.mkv"));
  const std::string capture = read_file(partial() / "r1.mkv");
  const std::string pending = read_file(partial() / "r1.json");
  drain();

  const StartReply again = start(cam, "r1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), RecorderError(RecorderError::DuplicateRecording{"r1"}));
  EXPECT_THAT(event_kinds(drain()), IsEmpty());
  EXPECT_EQ(read_file(partial() / "r1.mkv"), capture);
  EXPECT_EQ(read_file(partial() / "r1.json"), pending);
  EXPECT_EQ(camera_status_snapshot(cam).state, CameraState::Idle);

  // Another id still starts.
  ASSERT_TRUE(start(cam, "r2"));
  ASSERT_TRUE(wait_for_size(partial() / "r2.mkv", kSomeVideo));
  const StopReply second = stop(cam);
  ASSERT_TRUE(second) << second.error().message();
}

}  // namespace
}  // namespace framlet::test
