// The camera task's failure roads: refused starts (device missing, storage
// full, Pending sidecar not written, spawn failure, early exit with and without
// the input-format hint, its error lines read however late they come), the
// stall check, captures that write nothing, and a capture that outlives its
// SIGKILL.
#include "camera_task_fixture.hpp"

#include "logging/log.hpp"
#include "recorder_fixture.hpp"
#include "runtime/child.hpp"

namespace framlet::test {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A refused start goes through refuse_start: a WARN line, last_error, then
// Failed and an idle Status carrying the message. Gives the reply.
class RefusedStartTest : public CameraTaskTest {
 protected:
  RecorderError refused(const RecorderHandle& cam, const std::string& id) {
    logging::testing::Capture log("framlet::recorder=warn");
    const StartReply reply = start(cam, start_request(id, "s9"));
    if (reply) {
      ADD_FAILURE() << "start of " << id << " was not refused";
      return RecorderError::NotRecording{};
    }
    const std::string message = reply.error().message();
    auto events = drain();
    EXPECT_THAT(event_kinds(events), ElementsAre("Failed(" + std::string(reply.error().code()) + ")", "Status(idle)"));
    if (events.size() == 2) {
      const auto* failed = events[0].get<CameraEvent::Failed>();
      EXPECT_EQ(failed->camera, "main");
      EXPECT_EQ(failed->recording_id, id);
      EXPECT_EQ(failed->session_id, "s9");
      EXPECT_EQ(failed->message, message);
      EXPECT_EQ(events[1].get<CameraEvent::Status>()->status.last_error, message);
    }
    EXPECT_THAT(log.matching("start refused: "),
                ElementsAre(HasSubstr("start refused: " + message + " camera=main id=" + id)));
    EXPECT_EQ(camera_status_snapshot(cam).last_error, message);
    return reply.error();
  }
};

TEST_F(RefusedStartTest, DeviceMissingTouchesNoFile) {
  camera.source = Source::V4l2;
  camera.device = (dir / "video9").string();
  auto& cam = spawn();
  expect_first_status();
  const RecorderError error = refused(cam, "r1");
  EXPECT_EQ(error, RecorderError(RecorderError::DeviceMissing{camera.device}));
  EXPECT_FALSE(camera_status_snapshot(cam).device_present);
  EXPECT_THAT(names_in(partial()), IsEmpty());
}

TEST_F(RefusedStartTest, StorageFullTouchesNoFile) {
  raise_hard_floor();
  auto& cam = spawn();
  expect_first_status();
  const RecorderError error = refused(cam, "r1");
  const auto* full = error.get<RecorderError::StorageFull>();
  ASSERT_NE(full, nullptr) << error.message();
  EXPECT_EQ(full->required_mb, std::numeric_limits<std::uint64_t>::max());
  // Other programs write meanwhile: the figure is the free space of the moment.
  const auto now_free_mb = static_cast<double>(*free_bytes(root()) >> 20);
  EXPECT_NEAR(static_cast<double>(full->free_mb), now_free_mb, 1024.0);
  EXPECT_THAT(names_in(partial()), IsEmpty());
}

TEST_F(RefusedStartTest, PendingSidecarThatCannotBeWritten) {
  auto& cam = spawn();
  expect_first_status();
  // A directory where the sidecar should go: the rename onto it fails.
  std::filesystem::create_directory(partial() / "r1.json");
  const RecorderError error = refused(cam, "r1");
  EXPECT_EQ(error.code(), "io-error");
  EXPECT_THAT(error.message(), StartsWith("could not write " + (partial() / "r1.json").string() + ": "));
  EXPECT_THAT(error.message(), EndsWith(" (os error 21)"));
}

TEST_F(RefusedStartTest, FfmpegThatCannotBeRunLeavesNoPendingSidecar) {
  settings.ffmpeg = (dir / "no-such-ffmpeg").string();
  auto& cam = spawn();
  expect_first_status();
  const RecorderError error = refused(cam, "r1");
  EXPECT_EQ(error, RecorderError(RecorderError::StartFailed{"could not run " + settings.ffmpeg +
                                                            ": No such file or directory (os error 2)"}));
  EXPECT_THAT(names_in(partial()), IsEmpty());
}

TEST_F(RefusedStartTest, EarlyExitNamesFfmpegsLinesAndTheInputFormatHint) {
  const std::string lines =
      "ffmpeg failed to start: ffmpeg exited (exit status: 1): "
      "[video4linux2,v4l2 @ 0x5581] ioctl(VIDIOC_S_FMT): Invalid argument | /dev/video0: Invalid argument";
  struct Case {
    std::optional<std::string> input_format;
    std::string message;
  };
  const Case cases[] = {
      {"mjpeg", lines + " (does the camera support input_format \"mjpeg\" at 320x240? "
                        "`ffmpeg -f v4l2 -list_formats all -i /dev/null` lists what it offers)"},
      {std::nullopt, lines},
      {"", lines},
  };
  camera.source = Source::V4l2;
  camera.device = "/dev/null";  // present, so the start gets as far as FFmpeg
  // The lines come before the exit, or after it from a process left behind:
  // the refusal waits (boundedly) for the reader to reach the pipe's end.
  int n = 0;
  for (const char* tool : {"ffmpeg-invalid-argument", "ffmpeg-invalid-argument-late"}) {
    settings.ffmpeg = fake_tool(tool);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(tool) + " with input_format " + testing::PrintToString(c.input_format));
      CameraConfig config = camera;
      config.id = "cam" + std::to_string(n++);
      config.input_format = c.input_format;
      cams.clear();
      store.reset();
      auto& cam = spawn({config.id}, config);
      expect_first_status();
      const auto asked = std::chrono::steady_clock::now();
      const StartReply reply = start(cam, "r1");
      EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().code(), "start-failed");
      EXPECT_EQ(reply.error().message(), c.message);
      EXPECT_THAT(event_kinds(drain()), ElementsAre("Failed(start-failed)", "Status(idle)"));
      EXPECT_THAT(names_in(partial(config.id)), IsEmpty());  // capture file and Pending sidecar removed
    }
  }
}

TEST_F(CameraTaskTest, StalledCaptureIsStoppedAsFailed) {
  logging::testing::Capture log("framlet::recorder=warn");
  settings.ffmpeg = fake_tool("ffmpeg-capture-stalls");
  settings.recording.stall_timeout_s = 1;  // the recorder takes what it is given
  auto& cam = spawn();
  expect_first_status();
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(start(cam, "stuck"));
  ASSERT_THAT(event_kinds(drain()), ElementsAre("Started", "Status(recording)"));

  auto events = take(3);
  ASSERT_THAT(event_kinds(events), ElementsAre("Status(stopping)", "Failed(empty-recording)", "Status(idle)"));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 1s);
  // The stall is recorded before the stop begins; the failed finalisation then replaces it.
  EXPECT_EQ(events[0].get<CameraEvent::Status>()->status.last_error, "capture stalled: no video data for 1s");
  EXPECT_EQ(events[2].get<CameraEvent::Status>()->status.last_error, "the recording has no video in it: no output");
  EXPECT_THAT(log.matching("the capture is stalled"),
              ElementsAre(HasSubstr("no video data for 1s; the capture is stalled camera=main id=stuck")));
  EXPECT_THAT(names_in(partial()), IsEmpty());
}

TEST_F(CameraTaskTest, CaptureThatWritesNothingCountsAsStartedAfterTheGraceTime) {
  settings.ffmpeg = fake_tool("ffmpeg-capture-silent");
  struct Case {
    std::uint64_t grace_ms;
    std::chrono::milliseconds at_least;
  };
  // Every start waits one slice of 100 ms at least.
  const Case cases[] = {{0, 100ms}, {700, 700ms}};
  for (const auto& c : cases) {
    settings.recording.startup_grace_ms = c.grace_ms;
    cams.clear();
    store.reset();
    auto& cam = spawn();
    expect_first_status();
    const auto asked = std::chrono::steady_clock::now();
    const StartReply started = start(cam, "quiet");
    const auto waited = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_GE(waited, c.at_least) << "grace " << c.grace_ms;
    EXPECT_LT(waited, c.at_least + 5s) << "grace " << c.grace_ms;
    EXPECT_THAT(event_kinds(drain()), ElementsAre("Started", "Status(recording)"));

    // Nothing was captured: the stop fails, naming the capture's (empty) error output.
    const StopReply stopped = stop(cam);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), RecorderError(RecorderError::EmptyRecording{"no output"}));
    EXPECT_THAT(event_kinds(drain()), ElementsAre("Status(stopping)", "Failed(empty-recording)", "Status(idle)"));
    shutdown(cam);
  }
}

// A capture that outlives its SIGKILL, as one stuck in a V4L2 driver does
// (played by one that ignores "q" while kills are withheld), is given up
// kKillWaitLimit after the kill, whether a stop or the shutdown asked: an
// io-error, its work files left as they are, the status idle, and the recorder
// free again; the next start's recovery finalises what it left.
TEST_F(CameraTaskTest, CaptureThatOutlivesItsKillIsLeftForTheRecovery) {
  settings.ffmpeg = fake_tool("ffmpeg-capture-ignores-q");
  settings.recording.stop_timeout_s = 1;
  const std::string message =
      "ffmpeg did not end within 5s of SIGKILL; leaving the capture for recovery at the next start";
  auto& cam = spawn();
  expect_first_status();

  // Starts `id`, then lets `ask` end it while kills are withheld; checks
  // everything the give-up reports and leaves.
  const auto given_up = [&](const std::string& id, auto ask) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(start(cam, id));
    drain();
    ASSERT_TRUE(wait_for_size(partial() / (id + ".mkv"), kSomeVideo));
    const std::string pending = read_file(partial() / (id + ".json"));
    logging::testing::Capture log("framlet::recorder=warn");
    const auto asked = std::chrono::steady_clock::now();
    {
      const WithheldKills withheld;
      ask();
    }
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_GE(took, 1s + kKillWaitLimit);
    EXPECT_LT(took, 1s + kKillWaitLimit + 10s);
    EXPECT_EQ(recorder_lines(log), (std::vector<std::string>{
                                       "WARN ffmpeg did not stop within 1s; killing it camera=\"main\"",
                                       "ERROR " + message + " camera=main id=" + id,
                                   }));
    const auto events = drain();
    ASSERT_THAT(event_kinds(events), ElementsAre("Status(stopping)", "Failed(io-error)", "Status(idle)"));
    EXPECT_EQ(*events[1].get<CameraEvent::Failed>(),
              (CameraEvent::Failed{"main", id, std::nullopt, "io-error", message}));
    EXPECT_EQ(events[2].get<CameraEvent::Status>()->status.last_error, message);
    EXPECT_EQ(camera_status_snapshot(cam).last_error, message);
    EXPECT_EQ(camera_status_snapshot(cam).state, CameraState::Idle);
    // Nothing finalised, nothing removed.
    EXPECT_THAT(names_in(root() / "main"), ElementsAre(".partial"));
    EXPECT_EQ(read_file(partial() / (id + ".json")), pending);
    EXPECT_GT(framlet::file_size(partial() / (id + ".mkv")), kSomeVideo);
  };

  given_up("stuck", [&] {
    const StopReply stopped = stop(cam);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), RecorderError(RecorderError::Io{message}));
  });
  // Served again at once; the kept capture's id is not taken again.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(stop(cam).error(), RecorderError(RecorderError::NotRecording{}));
  EXPECT_EQ(start(cam, "stuck").error(), RecorderError(RecorderError::DuplicateRecording{"stuck"}));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);

  given_up("stuck-at-shutdown", [&] { shutdown(cam); });
  EXPECT_EQ(run(cams.back().task.join_for(10s)), TaskEnd::Completed);

  // The next start recovers both.
  cams.clear();
  store.reset();
  spawn();
  const auto events = take(5, 60s);
  ASSERT_THAT(event_kinds(events),
              ElementsAre("Finalized", "SweepRequested", "Finalized", "SweepRequested", "Status(idle)"));
  EXPECT_THAT((std::vector<std::string>{events[0].get<CameraEvent::Finalized>()->recording.recording_id,
                                        events[2].get<CameraEvent::Finalized>()->recording.recording_id}),
              ::testing::UnorderedElementsAre("stuck", "stuck-at-shutdown"));  // in listing order
  EXPECT_EQ(events[4].get<CameraEvent::Status>()->status.recordings_stored, 2u);
  EXPECT_THAT(names_in(partial()), IsEmpty());
}

}  // namespace
}  // namespace framlet::test
