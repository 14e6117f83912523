// The camera task's command handling: replies while idle, commands queued while
// the task is busy (served in order, 16 places), shutdown and the end of the
// command channel, and the requests that need no reply: refusing new starts
// (the service's shutdown) and recounting the stored recordings.
#include "camera_task_fixture.hpp"

#include "logging/log.hpp"
#include "recorder_fixture.hpp"
#include "storage/sidecar.hpp"

namespace framlet::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A command put straight into the channel, with the receiving end of its reply.
template <class Reply>
struct Queued {
  OneshotReceiver<Reply> reply;
};

Queued<StartReply> queue_start(const RecorderHandle& h, std::string id) {
  auto [tx, rx] = make_oneshot<StartReply>();
  RecorderCommand command{RecorderCommand::Start{start_request(std::move(id)), std::move(tx)}};
  EXPECT_TRUE(h.commands.try_send(command));
  return {std::move(rx)};
}

Queued<StopReply> queue_stop(const RecorderHandle& h, std::optional<std::string> id) {
  auto [tx, rx] = make_oneshot<StopReply>();
  RecorderCommand command{RecorderCommand::Stop{std::move(id), std::move(tx)}};
  EXPECT_TRUE(h.commands.try_send(command));
  return {std::move(rx)};
}

Queued<std::monostate> queue_shutdown(const RecorderHandle& h) {
  auto [tx, rx] = make_oneshot();
  RecorderCommand command{RecorderCommand::Shutdown{std::move(tx)}};
  EXPECT_TRUE(h.commands.try_send(command));
  return {std::move(rx)};
}

// A reply as the tests compare it: "ok", its error code, or "unanswered".
template <class Reply>
std::string reply_text(const std::optional<Reply>& reply) {
  if (!reply) return "unanswered";
  return *reply ? "ok" : std::string(reply->error().code());
}

// A finished recording `id` of camera "main" in `root`, video and sidecar, as
// an earlier run left it.
void write_stored_recording(const std::filesystem::path& root, const std::string& id) {
  Recording r;
  r.recording_id = id;
  r.camera = "main";
  r.started_at_ms = 1000;
  r.ended_at_ms = 3000;
  r.duration_ms = 2000;
  r.file = id + ".mp4";
  r.bytes = 5;
  write_file(root / "main" / r.file, "video");
  ASSERT_TRUE(write_sidecar(root / "main" / (id + ".json"), r));
}

// A capture that writes nothing keeps the task in its start-up wait for the
// whole grace time: long enough to queue commands behind it.
class BusyCameraTest : public CameraTaskTest {
 protected:
  BusyCameraTest() {
    settings.ffmpeg = fake_tool("ffmpeg-capture-silent");
    settings.recording.startup_grace_ms = 1000;
  }

  // Puts a start of `id` in and waits until the task works on it.
  Queued<StartReply> begin_start(const RecorderHandle& h, const std::string& id) {
    auto queued = queue_start(h, id);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!std::filesystem::exists(partial() / (id + ".json")) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(2ms);
    return queued;
  }

  template <class Reply>
  std::optional<Reply> reply_of(Queued<Reply>& queued) {
    return run(queued.reply.receive());
  }
};

TEST_F(CameraTaskTest, RepliesWhileIdle) {
  // A recording stored earlier by this camera.
  Recording old;
  old.recording_id = "old";
  old.camera = "main";
  old.started_at_ms = 1000;
  old.ended_at_ms = 3000;
  old.duration_ms = 2000;
  old.file = "old.mp4";
  old.bytes = 5;
  write_file(root() / "main" / "old.mp4", "video");
  ASSERT_TRUE(write_sidecar(root() / "main" / "old.json", old));
  settings.ffmpeg = (dir / "no-such-ffmpeg").string();
  auto& cam = spawn({"main", "side"});
  CameraConfig side_config = camera;
  side_config.id = "side";
  auto& side = spawn({"main", "side"}, side_config);
  auto first = take(2);
  ASSERT_THAT(event_kinds(first), ElementsAre("Status(idle)", "Status(idle)"));

  const StopReply stored = stop(cam, "old");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->recording_id, "old");
  EXPECT_EQ(stored->path, (root() / "main" / "old.mp4").string());
  struct StopCase {
    std::optional<std::string> id;
  };
  for (const auto& c : {StopCase{std::nullopt}, StopCase{"missing"}}) {
    const StopReply reply = stop(cam, c.id);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), RecorderError(RecorderError::NotRecording{}));
  }
  const StartReply duplicate = start(cam, "old");
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error(), RecorderError(RecorderError::DuplicateRecording{"old"}));
  EXPECT_THAT(drain(), IsEmpty());  // direct replies emit nothing
  EXPECT_THAT(names_in(partial()), IsEmpty());
  EXPECT_EQ(camera_status_snapshot(cam).recordings_stored, 1u);
  EXPECT_FALSE(camera_status_snapshot(cam).last_error);

  // The same id on another camera gets past the duplicate check (and fails
  // later, as this ffmpeg does not exist).
  const StartReply elsewhere = start(side, "old");
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().code(), "start-failed");
}

TEST_F(BusyCameraTest, CommandsQueuedWhileBusyAreServedInOrder) {
  auto& cam = spawn();
  expect_first_status();
  auto r1 = begin_start(cam, "r1");
  auto wrong = queue_stop(cam, "x");
  auto stop_r1 = queue_stop(cam, std::nullopt);
  auto not_recording = queue_stop(cam, std::nullopt);
  auto r2 = queue_start(cam, "r2");
  std::vector<Queued<StopReply>> rest;
  for (int i = 0; i < 12; ++i) rest.push_back(queue_stop(cam, "y"));
  // Sixteen commands wait; the seventeenth finds no room.
  auto [tx, rx] = make_oneshot<StopReply>();
  RecorderCommand extra{RecorderCommand::Stop{std::nullopt, std::move(tx)}};
  const auto full = cam.commands.try_send(extra);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), ChannelError(ChannelError::Kind::Full));

  ASSERT_TRUE(reply_of(r1).value());
  EXPECT_EQ(reply_of(wrong).value().error(), RecorderError(RecorderError::WrongRecording{"r1", "x"}));
  EXPECT_EQ(reply_of(stop_r1).value().error(), RecorderError(RecorderError::EmptyRecording{"no output"}));
  EXPECT_EQ(reply_of(not_recording).value().error(), RecorderError(RecorderError::NotRecording{}));
  ASSERT_TRUE(reply_of(r2).value());
  for (auto& q : rest) EXPECT_EQ(reply_of(q).value().error(), RecorderError(RecorderError::WrongRecording{"r2", "y"}));
  EXPECT_THAT(event_kinds(drain()),
              ElementsAre("Started", "Status(recording)", "Status(stopping)", "Failed(empty-recording)",
                          "Status(idle)", "Started", "Status(recording)"));
}

TEST_F(BusyCameraTest, ShutdownEndsTheTaskAndDropsWhatWasQueuedBehindIt) {
  auto& cam = spawn();
  expect_first_status();
  auto r1 = begin_start(cam, "r1");
  auto down = queue_shutdown(cam);
  auto r2 = queue_start(cam, "r2");
  auto late_stop = queue_stop(cam, std::nullopt);

  ASSERT_TRUE(reply_of(r1).value());
  EXPECT_TRUE(reply_of(down).has_value());  // the empty reply
  EXPECT_FALSE(reply_of(r2).has_value());   // dropped unanswered: the sender sees camera-offline
  EXPECT_FALSE(reply_of(late_stop).has_value());
  EXPECT_EQ(run(cams.back().task.join_for(10s)), TaskEnd::Completed);
  EXPECT_THAT(event_kinds(drain()), ElementsAre("Started", "Status(recording)", "Status(stopping)",
                                                "Failed(empty-recording)", "Status(idle)"));
  const StopReply offline = stop(cam);
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error(), RecorderError(RecorderError::CameraOffline{}));
  EXPECT_EQ(start(cam, "r3").error(), RecorderError(RecorderError::CameraOffline{}));
  EXPECT_THAT(drain(), IsEmpty());
  EXPECT_THAT(names_in(partial()), IsEmpty());
}

TEST_F(CameraTaskTest, ShutdownWhileIdleIsAnsweredAtOnce) {
  auto& cam = spawn();
  expect_first_status();
  shutdown(cam);
  EXPECT_EQ(run(cams.back().task.join_for(10s)), TaskEnd::Completed);
  EXPECT_EQ(start(cam, "r1").error(), RecorderError(RecorderError::CameraOffline{}));
  EXPECT_THAT(drain(), IsEmpty());
}

TEST_F(BusyCameraTest, LastHandleGoneStopsTheCaptureAndEndsTheTask) {
  auto& cam = spawn();
  expect_first_status();
  auto r1 = begin_start(cam, "r1");
  ASSERT_TRUE(reply_of(r1).value());
  { RecorderHandle gone = std::move(cams.back().handle); }
  EXPECT_EQ(run(cams.back().task.join_for(10s)), TaskEnd::Completed);
  EXPECT_THAT(event_kinds(drain()), ElementsAre("Started", "Status(recording)", "Status(stopping)",
                                                "Failed(empty-recording)", "Status(idle)"));
  EXPECT_THAT(names_in(partial()), IsEmpty());
}

// The service's shutdown starts nothing new: after refuse_new_starts (on any
// copy of the handle) every start that reaches the recorder, queued earlier or
// sent later, is answered camera-offline with no log line, event or status
// change, while the stop under way and the stops and the shutdown after it are
// served as before.
TEST_F(CameraTaskTest, RefuseNewStartsAnswersStartsOfflineAndServesStops) {
  settings.ffmpeg = fake_tool("ffmpeg-slow-remux");
  auto& cam = spawn();
  expect_first_status();
  ASSERT_TRUE(start(cam, "r1"));
  ASSERT_THAT(event_kinds(drain()), ElementsAre("Started", "Status(recording)"));
  ASSERT_TRUE(wait_for_size(partial() / "r1.mkv", kSomeVideo));

  logging::testing::Capture log("framlet::recorder=info");
  auto stop_r1 = queue_stop(cam, std::nullopt);
  auto r2 = queue_start(cam, "r2");
  auto r1_again = queue_start(cam, "r1");
  auto late_stop = queue_stop(cam, std::nullopt);
  // The stop is under way, its remux 2 s longer than usual, when the refusal comes.
  ASSERT_THAT(event_kinds(take(1)), ElementsAre("Status(stopping)"));
  const RecorderHandle copy = cam;
  refuse_new_starts(copy);

  const std::optional<StopReply> stored = run(stop_r1.reply.receive());
  ASSERT_EQ(reply_text(stored), "ok");
  EXPECT_EQ((*stored)->recording_id, "r1");
  EXPECT_EQ(reply_text(run(r2.reply.receive())), "camera-offline");
  EXPECT_EQ(reply_text(run(r1_again.reply.receive())), "camera-offline");
  EXPECT_EQ(reply_text(run(late_stop.reply.receive())), "not-recording");
  EXPECT_THAT(event_kinds(drain()), ElementsAre("Finalized", "SweepRequested", "Status(idle)"));
  EXPECT_THAT(recorder_lines(log), ElementsAre(StartsWith("INFO recording finalised camera=main id=r1 ")));
  EXPECT_THAT(names_in(partial()), IsEmpty());

  // A start sent now is refused the same way; the status stays as it was.
  const auto version = cam.status.version();
  EXPECT_EQ(reply_text(std::optional(start(cam, "r3"))), "camera-offline");
  EXPECT_EQ(cam.status.version(), version);
  EXPECT_FALSE(camera_status_snapshot(cam).last_error);
  EXPECT_THAT(drain(), IsEmpty());
  EXPECT_THAT(recorder_lines(log), ::testing::SizeIs(1));
  shutdown(cam);
  EXPECT_EQ(run(cams.back().task.join_for(10s)), TaskEnd::Completed);
}

// A start still in its start-up wait when the service begins to shut down (a
// camera slow to open, its capture file still empty) ends there: FFmpeg is
// killed, its work files go, and the start is answered camera-offline like any
// start refused at shutdown, with nothing logged or published; the shutdown
// after it has nothing to stop.
TEST_F(BusyCameraTest, RefusalEndsAStartStillInItsStartupWait) {
  settings.ffmpeg = fake_tool("ffmpeg-capture-slow-start");
  settings.recording.startup_grace_ms = 20'000;
  const std::filesystem::path pid_file = dir / "ffmpeg.pid";
  ::setenv("FAKE_TOOL_PID_FILE", pid_file.c_str(), 1);
  auto& cam = spawn();
  expect_first_status();
  logging::testing::Capture log("framlet::recorder=info");
  auto r1 = begin_start(cam, "r1");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (read_file(pid_file).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  ::unsetenv("FAKE_TOOL_PID_FILE");
  const pid_t pid = std::atoi(read_file(pid_file).c_str());
  ASSERT_GT(pid, 0) << "ffmpeg was not spawned";

  const auto refused = std::chrono::steady_clock::now();
  refuse_new_starts(cam);
  auto down = queue_shutdown(cam);
  EXPECT_EQ(reply_text(reply_of(r1)), "camera-offline");
  EXPECT_LT(std::chrono::steady_clock::now() - refused, 3s) << "the start waited for the camera";
  EXPECT_TRUE(process_dead(pid));
  EXPECT_TRUE(reply_of(down));
  EXPECT_EQ(run(cams.back().task.join_for(10s)), TaskEnd::Completed);
  EXPECT_THAT(drain(), IsEmpty());
  EXPECT_THAT(recorder_lines(log), IsEmpty());
  EXPECT_THAT(names_in(partial()), IsEmpty());
}

// The store's count changes behind the recorder (a delete, a sweep):
// ask_recount publishes the status again with the new count, and only
// when the count has changed.
TEST_F(CameraTaskTest, RecountPublishesTheStatusWhenTheStoredCountChanged) {
  for (const char* id : {"a", "b"}) write_stored_recording(root(), id);
  auto& cam = spawn();
  const auto first = take(1);
  ASSERT_THAT(event_kinds(first), ElementsAre("Status(idle)"));
  EXPECT_EQ(first[0].get<CameraEvent::Status>()->status.recordings_stored, 2u);

  ASSERT_TRUE(store->try_lock().value()->delete_recording("main", "a").value_or(std::nullopt));
  ask_recount(cam);
  const auto events = take(1);
  ASSERT_THAT(event_kinds(events), ElementsAre("Status(idle)"));
  EXPECT_EQ(events[0].get<CameraEvent::Status>()->status.recordings_stored, 1u);
  EXPECT_EQ(camera_status_snapshot(cam).recordings_stored, 1u);

  // The count is unchanged: nothing is published. A recount asked for goes
  // first at the recorder's next turn, so before the stop sent after it.
  const auto version = cam.status.version();
  ask_recount(cam);
  EXPECT_EQ(reply_text(std::optional(stop(cam))), "not-recording");
  EXPECT_THAT(drain(), IsEmpty());
  EXPECT_EQ(cam.status.version(), version);
}

// A status whose event could not be queued (the channel at its last limit)
// is not taken as published: the next recount publishes it, although the
// cell already shows the store's count.
TEST_F(CameraTaskTest, ARecountPublishesAStatusWhoseEventWasDropped) {
  logging::testing::Capture log("framlet::recorder=warn");
  for (const char* id : {"a", "b"}) write_stored_recording(root(), id);
  auto& cam = spawn();
  expect_first_status();
  for (std::size_t i = 0; i < kCameraEventLimit; ++i) {
    CameraEvent filler = CameraEvent::Failed{"other", "r", std::nullopt, "start-failed", "x"};
    ASSERT_TRUE(events_tx->push(filler, kCameraEventLimit, [](const CameraEvent&) { return false; }));
  }
  ASSERT_TRUE(store->try_lock().value()->delete_recording("main", "a").value_or(std::nullopt));
  ask_recount(cam);
  ASSERT_TRUE(test::eventually([&] { return !log.matching("dropped a camera event: no available capacity").empty(); }));
  EXPECT_EQ(camera_status_snapshot(cam).recordings_stored, 1u);
  EXPECT_EQ(drain().size(), kCameraEventLimit) << "the status went past the limit";

  ask_recount(cam);
  const auto events = take(1);
  ASSERT_THAT(event_kinds(events), ElementsAre("Status(idle)"));
  EXPECT_EQ(events[0].get<CameraEvent::Status>()->status.recordings_stored, 1u);
}

// Recounts asked for while the recorder is busy (here held up on the store's
// lock, which the test keeps while it deletes) are done after that step, as
// one: a single Status with the final count. They take no room of the command
// channel.
TEST_F(CameraTaskTest, RecountsAskedWhileTheRecorderIsBusyCountAsOne) {
  for (const char* id : {"a", "b"}) write_stored_recording(root(), id);
  auto& cam = spawn();
  expect_first_status();
  std::vector<Queued<StopReply>> stops;
  {
    auto guard = store->try_lock().value();
    stops.push_back(queue_stop(cam, "a"));  // served under the lock: the recorder waits for it
    for (const char* id : {"a", "b"}) {
      ASSERT_TRUE(guard->delete_recording("main", id).value_or(std::nullopt));
      for (std::size_t i = 0; i < 2 * kCommandCapacity; ++i) ask_recount(cam);
    }
    while (stops.size() < kCommandCapacity) stops.push_back(queue_stop(cam, "b"));
  }
  for (auto& q : stops) EXPECT_EQ(reply_text(run(q.reply.receive())), "not-recording");
  const auto events = drain();
  ASSERT_THAT(event_kinds(events), ElementsAre("Status(idle)"));
  EXPECT_EQ(events[0].get<CameraEvent::Status>()->status.recordings_stored, 0u);
  EXPECT_EQ(camera_status_snapshot(cam).recordings_stored, 0u);
}

}  // namespace
}  // namespace framlet::test
