// The camera task's command handling: replies while idle, commands queued while
// the task is busy (served in order, 16 places), shutdown and the end of the
// command channel.
#include "camera_task_fixture.hpp"

#include "storage/sidecar.hpp"

namespace framlet::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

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

}  // namespace
}  // namespace framlet::test
