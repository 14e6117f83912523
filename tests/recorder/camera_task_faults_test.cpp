// Faults of the camera task that must stay mended: a capture's own log output
// never ends it, a huge requested maximum gives the configured one, and a
// capture kept for the recovery is never overwritten by a new take.
#include "camera_task_fixture.hpp"

#include <limits>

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
    const StopReply stopped = stop(cam);
    ASSERT_TRUE(stopped) << stopped.error().message();
    EXPECT_EQ(stopped->end_reason, EndReason::Stopped) << asked;
  }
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
