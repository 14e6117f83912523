// The camera task's main roads with the real ffmpeg and its test pattern:
// start, status, stop, a second start, busy, maximum duration, shutdown while
// recording, the hard floor of free space while recording.
#include "camera_task_fixture.hpp"

#include "logging/log.hpp"

namespace framlet::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;


// Drives one capture from start to stop with the fixture's defaults and checks the reply fields,
// the event sequence, the files left on disk, the logged FFmpeg command line and how the idle task
// treats the stored id afterwards.
TEST_F(CameraTaskTest, StartStatusAndStopMakeAStoredRecording) {
  logging::testing::Capture log("framlet::recorder=debug");
  auto& cam = spawn();
  expect_first_status();

  // The session id and metadata given here must come back unchanged in the stop reply.
  const StartRequest request = start_request("r1", "s1", std::nullopt, nlohmann::json{{"k", 1}});
  const StartReply started = start(cam, request);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_FALSE(started->already_recording);
  EXPECT_EQ(started->recording.recording_id, "r1");
  EXPECT_EQ(started->recording.session_id, "s1");
  // The request names no maximum and this test sets none, so the reply carries the configured
  // limit unchanged.
  EXPECT_EQ(started->recording.max_duration_s, 900u);

  auto events = drain();
  // drain() only takes what is already queued, so both events must be present as soon as start
  // returns.
  ASSERT_THAT(event_kinds(events), ElementsAre("Started", "Status(recording)"));
  EXPECT_EQ(events[0].get<CameraEvent::Started>()->recording, started->recording);
  const CameraStatus& recording = events[1].get<CameraEvent::Status>()->status;
  ASSERT_TRUE(recording.recording);
  EXPECT_EQ(recording.recording->recording_id, "r1");
  EXPECT_FALSE(recording.last_error);
  EXPECT_EQ(camera_status_snapshot(cam).state, CameraState::Recording);
  // The source is a test pattern, so the device counts as present even though no real device path
  // backs it.
  EXPECT_TRUE(camera_status_snapshot(cam).device_present);  // a test pattern, whatever its device path

  // The work area holds the Pending sidecar and the growing capture.
  EXPECT_TRUE(std::filesystem::exists(partial() / "r1.json"));
  ASSERT_TRUE(wait_for_size(partial() / "r1.mkv", kSomeVideo));

  // The stop waits for the capture to have some video, because a remux of an empty capture would
  // not be a usable recording.
  const StopReply stopped = stop(cam);
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(stopped->file, "r1.mp4");
  EXPECT_EQ(stopped->thumbnail, "r1.jpg");
  EXPECT_EQ(stopped->end_reason, EndReason::Stopped);
  EXPECT_EQ(stopped->session_id, "s1");
  EXPECT_EQ(stopped->metadata, (nlohmann::json{{"k", 1}}));
  EXPECT_EQ(stopped->started_at_ms, started->recording.started_at_ms);
  // A stop always yields these four events in this order; the same sequence appears after
  // shutdown, the duration limit, the free-space floor and a capture that exits.
  EXPECT_THAT(event_kinds(drain()), ElementsAre("Status(stopping)", "Finalized", "SweepRequested", "Status(idle)"));

  // names_in sorts, so ".partial" comes first; the stored mp4, thumbnail and sidecar sit beside
  // it, and the work area is left empty.
  EXPECT_THAT(names_in(root() / "main"), ElementsAre(".partial", "r1.jpg", "r1.json", "r1.mp4"));
  EXPECT_THAT(names_in(partial()), IsEmpty());
  const CameraStatus idle = camera_status_snapshot(cam);
  EXPECT_EQ(idle.state, CameraState::Idle);
  EXPECT_EQ(idle.recordings_stored, 1u);
  EXPECT_FALSE(idle.recording);

  EXPECT_THAT(log.matching("recording started"), ElementsAre(HasSubstr("camera=main id=r1 session=Some(\"s1\")")));
  const auto spawning = log.matching("spawning ");
  ASSERT_THAT(spawning, SizeIs(1));
  EXPECT_THAT(spawning[0], HasSubstr("spawning ffmpeg [\"-hide_banner\", \"-nostats\", \"-loglevel\", \"warning\", "
                                     "\"-re\", \"-f\", \"lavfi\""));
  // FFmpeg's "-t" is the maximum plus 30 seconds: 900 + 30 = 930, so the task's own limit stops
  // the capture before FFmpeg would.
  EXPECT_THAT(spawning[0], HasSubstr("\"-t\", \"930\""));
  // The capture file the start made, handed over by its descriptor.
  EXPECT_THAT(spawning[0], HasSubstr(R"("-f", "matroska", "-y", "/proc/)"));
  EXPECT_THAT(spawning[0], HasSubstr("\"] camera=main"));

  // Now idle: a repeated stop of the stored recording succeeds, its id cannot
  // be recorded again, and these replies emit nothing.
  const StopReply again = stop(cam, "r1");
  // Repeating the stop returns the same reply as the first stop.
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *stopped);
  const StartReply duplicate = start(cam, "r1");
  ASSERT_FALSE(duplicate);
  // A stored id is refused as a duplicate, not started again.
  EXPECT_EQ(duplicate.error(), RecorderError(RecorderError::DuplicateRecording{"r1"}));
  EXPECT_THAT(drain(), IsEmpty());
}

// Covers requests that arrive while a capture runs, followed by a shutdown that finalises it and
// ends the task.
TEST_F(CameraTaskTest, StartsWhileRecordingAndShutdownWhileRecording) {
  auto& cam = spawn();
  expect_first_status();
  const StartReply first = start(cam, start_request("r1", "s1"));
  ASSERT_TRUE(first) << first.error().message();
  drain();

  // The same id again: the recording in progress, already_recording, no event.
  const StartReply same = start(cam, start_request("r1", "other"));
  // Repeating the running id succeeds and reports the first start's session and start time,
  // ignoring the new session "other".
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->already_recording);
  EXPECT_EQ(same->recording.recording_id, "r1");
  EXPECT_EQ(same->recording.session_id, "s1");
  EXPECT_EQ(same->recording.started_at_ms, first->recording.started_at_ms);

  struct Refusal {
    std::string id;
    RecorderError error;
  };
  // Each refused start is checked without stopping r1; "a/b" and "" fail id validation, even while
  // busy.
  const Refusal refusals[] = {
      {"r2", RecorderError::Busy{"r1"}},
      {"a/b", RecorderError::InvalidRequest{"a/b"}},  // the id rule comes before busy
      {"", RecorderError::InvalidRequest{""}},
  };
  for (const auto& r : refusals) {
    const StartReply reply = start(cam, r.id);
    ASSERT_FALSE(reply) << r.id;
    EXPECT_EQ(reply.error(), r.error) << r.id;
  }
  // A stop naming another id is refused with both ids, and the capture keeps running.
  const StopReply wrong = stop(cam, "r2");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), RecorderError(RecorderError::WrongRecording{"r1", "r2"}));
  EXPECT_THAT(drain(), IsEmpty());
  EXPECT_EQ(camera_status_snapshot(cam).state, CameraState::Recording);  // the recording goes on

  ASSERT_TRUE(wait_for_size(partial() / "r1.mkv", kSomeVideo));
  // Shutdown waits for the capture to have video first, because a recording ended by shutdown is
  // still finalised and stored.
  shutdown(cam);
  auto events = drain();
  ASSERT_THAT(event_kinds(events), ElementsAre("Status(stopping)", "Finalized", "SweepRequested", "Status(idle)"));
  const Recording& stored = events[1].get<CameraEvent::Finalized>()->recording;
  EXPECT_EQ(stored.end_reason, EndReason::Shutdown);
  EXPECT_FALSE(stored.thumbnail);  // no thumbnail at shutdown
  EXPECT_TRUE(std::filesystem::exists(root() / "main" / "r1.mp4"));

  // The task has ended: later requests find the camera offline.
  const StartReply after = start(cam, "r3");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), RecorderError(RecorderError::CameraOffline{}));
  // join_for gives a value once the task has ended within ten seconds.
  EXPECT_TRUE(run(cams.back().task.join_for(10s)).has_value());
  EXPECT_THAT(drain(), IsEmpty());
}

// A request for 5 s shortens the configured 900 s; take(4) then waits, 20 s by default, for the
// stop the limit triggers.
TEST_F(CameraTaskTest, RequestLimitStopsTheCaptureAtMaxDuration) {
  logging::testing::Capture log("framlet::recorder=debug");
  settings.recording.max_duration_s = 900;
  auto& cam = spawn();
  expect_first_status();
  const auto asked = std::chrono::steady_clock::now();
  const StartReply started = start(cam, start_request("short", std::nullopt, 5s));
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->recording.max_duration_s, 5u);
  ASSERT_THAT(event_kinds(drain()), ElementsAre("Started", "Status(recording)"));

  auto events = take(4);
  ASSERT_THAT(event_kinds(events), ElementsAre("Status(stopping)", "Finalized", "SweepRequested", "Status(idle)"));
  // Shows the stop was not reached before the requested five seconds had passed.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 5s);
  const Recording& stored = events[1].get<CameraEvent::Finalized>()->recording;
  EXPECT_EQ(stored.end_reason, EndReason::MaxDuration);
  EXPECT_FALSE(events[3].get<CameraEvent::Status>()->status.last_error);  // the limit is no failure

  EXPECT_THAT(log.matching("max duration reached; stopping"), ElementsAre(HasSubstr("camera=main id=short")));
  // The shortened limit also sets "-t": 5 + 30 = 35.
  EXPECT_THAT(log.matching("spawning "), ElementsAre(HasSubstr("\"-t\", \"35\"")));
}

// Raises the free-space floor during a capture, then checks that it stops as storage-low and that
// later starts are refused.
TEST_F(CameraTaskTest, FreeSpaceFallingUnderTheFloorStopsTheRecording) {
  logging::testing::Capture log("framlet::recorder=warn");
  auto& cam = spawn();
  expect_first_status();
  ASSERT_TRUE(start(cam, "low"));
  drain();
  ASSERT_TRUE(wait_for_size(partial() / "low.mkv", kSomeVideo));

  // The floor becomes the largest uint64 value, which no free space can meet.
  raise_hard_floor();

  auto events = take(4);
  ASSERT_THAT(event_kinds(events), ElementsAre("Status(stopping)", "Finalized", "SweepRequested", "Status(idle)"));
  EXPECT_EQ(events[1].get<CameraEvent::Finalized>()->recording.end_reason, EndReason::StorageLow);
  const std::string floor_error = "stopped: free disk space under retention.stop_below_free_mb";
  // The floor error is shown both in the stopping status and in the idle status that follows.
  EXPECT_EQ(events[0].get<CameraEvent::Status>()->status.last_error, floor_error);
  EXPECT_EQ(events[3].get<CameraEvent::Status>()->status.last_error, floor_error);
  EXPECT_THAT(log.matching("free space under the hard floor; stopping the recording"),
              ElementsAre(HasSubstr("camera=main id=low")));

  // With the floor still raised, the next start is refused as storage-full.
  const StartReply refused = start(cam, "next");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "storage-full");
  // The required figure is the raised floor, 2^64 − 1 MB.
  EXPECT_THAT(refused.error().message(), HasSubstr(" MB free, 18446744073709551615 MB required)"));
}

// The tick measures the free space without the store's lock: while another
// holder keeps the store (a sweep or a delete on a slow disk), a capture under
// the floor is still found and its stop begun.
TEST_F(CameraTaskTest, FreeSpaceIsCheckedWhileTheStoreIsHeldElsewhere) {
  logging::testing::Capture log("framlet::recorder=warn");
  auto& cam = spawn();
  expect_first_status();
  ASSERT_TRUE(start(cam, "low"));
  drain();
  ASSERT_TRUE(wait_for_size(partial() / "low.mkv", kSomeVideo));
  const std::string_view warned = "free space under the hard floor; stopping the recording";
  {
    // Holds the store's lock while the floor is raised; the capture must still be found under the
    // floor and its stop begun.
    auto guard = store->try_lock().value();
    raise_hard_floor();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Polls the log for up to ten seconds instead of waiting on events, because the stop's events
    // are only awaited once the guard has been dropped.
    while (log.matching(warned).empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    EXPECT_THAT(log.matching(warned), SizeIs(1));
  }
  const auto events = take(4);
  ASSERT_THAT(event_kinds(events), ElementsAre("Status(stopping)", "Finalized", "SweepRequested", "Status(idle)"));
  EXPECT_EQ(events[1].get<CameraEvent::Finalized>()->recording.end_reason, EndReason::StorageLow);
  EXPECT_EQ(camera_status_snapshot(cam).state, CameraState::Idle);
}

TEST_F(CameraTaskTest, CaptureEndingOnItsOwnIsFinalised) {
  logging::testing::Capture log("framlet::recorder=warn");
  // This fake FFmpeg exits by itself during the capture, so no stop request is sent.
  settings.ffmpeg = fake_tool("ffmpeg-capture-exits");
  auto& cam = spawn();
  expect_first_status();
  ASSERT_TRUE(start(cam, "gone"));
  ASSERT_THAT(event_kinds(drain()), ElementsAre("Started", "Status(recording)"));

  auto events = take(4);
  ASSERT_THAT(event_kinds(events), ElementsAre("Status(stopping)", "Finalized", "SweepRequested", "Status(idle)"));
  // A capture that ends on its own is stored with CaptureFailed, and its stderr text becomes the
  // last error.
  EXPECT_EQ(events[1].get<CameraEvent::Finalized>()->recording.end_reason, EndReason::CaptureFailed);
  const std::string ended = "capture ended unexpectedly: camera unplugged";
  EXPECT_EQ(events[0].get<CameraEvent::Status>()->status.last_error, ended);
  EXPECT_EQ(events[3].get<CameraEvent::Status>()->status.last_error, ended);
  EXPECT_THAT(log.matching("ffmpeg exited on its own"),
              ElementsAre(HasSubstr("ffmpeg exited on its own (Ok(ExitStatus(256))): camera unplugged camera=main")));
}

TEST_F(CameraTaskTest, CaptureIgnoringTheQuitRequestIsKilledAndStillStored) {
  logging::testing::Capture log("framlet::recorder=warn");
  settings.ffmpeg = fake_tool("ffmpeg-capture-ignores-q");
  // After the quit request goes unanswered for one second, the process is killed.
  settings.recording.stop_timeout_s = 1;
  auto& cam = spawn();
  expect_first_status();
  ASSERT_TRUE(start(cam, "deaf"));
  drain();
  // A killed capture loses what FFmpeg had not yet written out.
  ASSERT_TRUE(wait_for_size(partial() / "deaf.mkv", 3 * kSomeVideo));
  const StopReply stopped = stop(cam);
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(stopped->file, "deaf.mp4");
  EXPECT_THAT(log.matching("ffmpeg did not stop within 1s; killing it"), SizeIs(1));
  // Even after a kill, the work area is emptied once the recording is stored.
  EXPECT_THAT(names_in(partial()), IsEmpty());
}

}  // namespace
}  // namespace framlet::test
