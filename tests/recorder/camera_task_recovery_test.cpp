// A service killed mid-recording leaves a Matroska capture without index and
// its Pending sidecar; the camera task of the next start finalises both.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "camera_task_fixture.hpp"
#include "ffmpeg/ffmpeg.hpp"

extern char** environ;

namespace framlet::test {
namespace {

// Runs the real capture command line in the background, as a camera task would.
pid_t start_capture(const CameraConfig& camera, const std::filesystem::path& mkv) {
  std::vector<std::string> args = capture_args(camera, 60, mkv);
  args.insert(args.begin(), "ffmpeg");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

TEST_F(CameraTaskTest, CaptureOfAKilledServiceIsRecoveredAtTheNextStart) {
  const auto work = partial();
  std::filesystem::create_directories(work);
  Pending pending;
  pending.recording_id = "k1";
  pending.camera = "main";
  pending.session_id = "night";
  pending.metadata = nlohmann::json{{"door", 3}};
  pending.started_at_ms = 1'700'000'000'000;
  ASSERT_TRUE(write_sidecar(work / "k1.json", pending));

  const pid_t pid = start_capture(camera, work / "k1.mkv");
  ASSERT_GT(pid, 0);
  // A few clusters in the file, then the kind of end a power cut or a SIGKILL gives.
  const bool grew = wait_for_size(work / "k1.mkv", 30'000);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(grew);

  auto& cam = spawn();
  const auto events = take(3, 60s);
  ASSERT_THAT(event_kinds(events), ::testing::ElementsAre("Finalized", "SweepRequested", "Status(idle)"));

  const Recording& stored = events[0].get<CameraEvent::Finalized>()->recording;
  EXPECT_EQ(stored.recording_id, "k1");
  EXPECT_EQ(stored.end_reason, EndReason::Recovered);
  EXPECT_EQ(stored.file, "k1.mp4");
  EXPECT_EQ(stored.session_id, pending.session_id);
  EXPECT_EQ(stored.metadata, pending.metadata);
  EXPECT_EQ(stored.started_at_ms, pending.started_at_ms);
  EXPECT_GT(stored.duration_ms, 0u);
  EXPECT_GT(stored.bytes, 0u);
  EXPECT_TRUE(names_in(work).empty());
  EXPECT_EQ(events[2].get<CameraEvent::Status>()->status.recordings_stored, 1u);
  {
    auto guard = store->try_lock().value();
    EXPECT_TRUE(guard->index_contains("main", "k1"));
  }
  // The camera serves commands afterwards, and the recovered id is taken.
  EXPECT_EQ(start(cam, "k1").error().code(), std::string_view("duplicate-recording"));
}

}  // namespace
}  // namespace framlet::test
