// The recorder's interface: error codes and messages, the status snapshot and
// the published status, camera events under back-pressure, and the command
// senders when the recorder task is gone.
#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "recorder/rules.hpp"
#include "recorder_fixture.hpp"

namespace framlet {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::RecorderRig;

// The second InvalidRequest case shows that a quote, a backslash and a newline in the id appear
// escaped in the message. EmptyRecording's message ends in ": " with nothing after it.
TEST(RecorderError, CodesAndMessages) {
  struct Case {
    RecorderError error;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {RecorderError::InvalidRequest{"a/b"}, "invalid-request", R"(recording id "a/b" must be 1-128 of [A-Za-z0-9._-])"},
      {RecorderError::InvalidRequest{"a\"\\\n"}, "invalid-request",
       R"(recording id "a\"\\\n" must be 1-128 of [A-Za-z0-9._-])"},
      {RecorderError::Busy{"r1"}, "busy", R"(camera is already recording "r1")"},
      {RecorderError::DuplicateRecording{"r1"}, "duplicate-recording", R"(a recording "r1" already exists)"},
      {RecorderError::DeviceMissing{"/dev/video0"}, "device-missing", "camera device /dev/video0 is not present"},
      {RecorderError::StorageFull{1023, 1024}, "storage-full",
       "not enough free disk space to record (1023 MB free, 1024 MB required)"},
      {RecorderError::StartFailed{"could not run ffmpeg: x"}, "start-failed",
       "ffmpeg failed to start: could not run ffmpeg: x"},
      {RecorderError::NotRecording{}, "not-recording", "camera is not recording"},
      {RecorderError::WrongRecording{"a", "b"}, "wrong-recording", R"(camera is recording "a", not "b")"},
      {RecorderError::EmptyRecording{}, "empty-recording", "the recording has no video in it: "},
      {RecorderError::Io{"could not write sidecar: x"}, "io-error", "could not write sidecar: x"},
      {RecorderError::CameraOffline{}, "camera-offline", "the camera task is not running"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.message(), c.message);
  }
}

TEST(CameraState, WireNames) {
  EXPECT_EQ(wire_name(CameraState::Idle), "idle");
  EXPECT_EQ(wire_name(CameraState::Recording), "recording");
  EXPECT_EQ(wire_name(CameraState::Stopping), "stopping");
}

TEST(Durations, WholeMillisecondsAndThumbnailSeek) {
  struct Case {
    std::optional<VideoDuration> duration;
    std::uint64_t ms;
    VideoDuration seek;
  };
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {VideoDuration{1, 500'000'000}, 1500, {0, 750'000'000}},
      {VideoDuration{1, 500'900'000}, 1500, {0, 750'450'000}},
      {VideoDuration{5, 0}, 5000, {1, 0}},
      {VideoDuration{2, 0}, 2000, {1, 0}},
      {VideoDuration{2, 1}, 2000, {1, 0}},
      {VideoDuration{0, 300'000'000}, 300, {0, 150'000'000}},
      {VideoDuration{0, 999'999}, 0, {0, 499'999}},
      {VideoDuration{kMax / 1000, 999'999'999}, kMax, {1, 0}},
      {VideoDuration{kMax, 0}, kMax, {1, 0}},
      {std::nullopt, 0, {1, 0}},
  };
  for (const Case& c : cases) {
    if (c.duration) {
      EXPECT_EQ(duration_ms(*c.duration), c.ms) << c.duration->seconds;
    }
    EXPECT_EQ(thumbnail_seek(c.duration), c.seek) << (c.duration ? c.duration->seconds : 0);
  }
}

// The receiver `rx` is dropped when this returns, leaving a handle whose command side is closed.
// It shares the rig's status cell, which is all the snapshot reads.
RecorderHandle handle_of(RecorderRig& rig) {
  auto [tx, rx] = make_channel<RecorderCommand>(kCommandCapacity);
  return RecorderHandle{rig.camera(), tx, rig.rig.status};
}

// The stored elapsed_ms of 7 is replaced by the time since started_at_ms, about 5 000 ms here. The
// 65 000 bound leaves room for a slow run.
TEST(CameraStatusSnapshot, RefreshesElapsedFromTheWallClockAndTestsTheDevice) {
  RecorderRig rig;
  const RecorderHandle handle = handle_of(rig);
  CameraStatus status = rig.rig.status.get();
  status.state = CameraState::Recording;
  status.device_present = false;
  status.recording = ActiveRecording{.recording_id = "r", .started_at_ms = wall_clock_ms() - 5'000, .elapsed_ms = 7};
  rig.recorder().status.set(status);

  const CameraStatus first = camera_status_snapshot(handle);
  ASSERT_TRUE(first.recording);
  EXPECT_GE(first.recording->elapsed_ms, 5'000u);
  EXPECT_LT(first.recording->elapsed_ms, 65'000u);
  EXPECT_TRUE(first.device_present);  // a test-pattern camera, whatever its device path
  EXPECT_EQ(rig.rig.status.get().recording->elapsed_ms, 7u);  // the cell itself is untouched

  // A wall clock set back before the start shows 0.
  status.recording->started_at_ms = wall_clock_ms() + 600'000;
  rig.recorder().status.set(status);
  EXPECT_EQ(camera_status_snapshot(handle).recording->elapsed_ms, 0u);
}

// For a V4l2 camera, device_present follows whether the device path exists at each reading. The
// readings themselves emit no camera events.
TEST(CameraStatusSnapshot, V4l2DeviceIsTestedAtEveryReading) {
  test::TempDir devices;
  CameraConfig camera = test::test_camera();
  camera.source = Source::V4l2;
  camera.device = (devices / "video0").string();
  RecorderRig rig(camera);
  const RecorderHandle handle = handle_of(rig);
  EXPECT_FALSE(camera_status_snapshot(handle).device_present);
  test::write_file(devices / "video0", "");
  EXPECT_TRUE(camera_status_snapshot(handle).device_present);
  fs::remove(devices / "video0");
  EXPECT_FALSE(camera_status_snapshot(handle).device_present);
  EXPECT_TRUE(rig.take_events().empty());
}

// Runs publish_status to its end outside any task.
void publish_now(Recorder& r) {
  test::run_async([&]() -> Awaitable<int> {
    co_await publish_status(r);
    co_return 0;
  });
}

// Publishes the status with a capture (a sleeping child) held as asked.
CameraStatus publish_with(RecorderRig& rig, bool capture, bool stopping) {
  return test::run_async([&]() -> Awaitable<CameraStatus> {
    Recorder& r = rig.recorder();
    if (capture) {
      const auto ex = co_await asio::this_coro::executor;
      const std::vector<std::string> args{"30"};
      // The sleeping child lets the Capture own a running process for the status to report.
      auto child = Child::spawn(ex, "sleep", args, {});
      EXPECT_TRUE(child);
      // The start is set 2 s back on the steady clock, so the published elapsed_ms must be at
      // least 2 000.
      const auto started = std::chrono::steady_clock::now() - 2s;
      Pending pending{
          .recording_id = "r", .camera = r.camera.id, .session_id = "s", .metadata = std::nullopt, .started_at_ms = 42};
      // The 60s passed here is what the published status shows as max_duration_s 60.
      r.capture.emplace(Capture{std::move(*child), asio::writable_pipe(ex), pending, {}, started, 60s, started,
                                std::make_shared<StderrTail>(), 0});
    }
    r.stopping = stopping;
    co_await publish_status(r);
    // The capture and the stopping flag are cleared after publishing so the rig is left idle. The
    // status returned is the one the publish left in the cell.
    r.capture.reset();
    r.stopping = false;
    co_return rig.rig.status.get();
  });
}

// The stopping flag alone still reads as Idle; Stopping needs a capture as well. Each publish puts
// exactly one Status event on the channel, and it equals the cell.
TEST(PublishStatus, StateFollowsTheCaptureAndTheStoppingFlag) {
  struct Case {
    bool capture;
    bool stopping;
    CameraState state;
  };
  const Case cases[] = {
      {false, false, CameraState::Idle},
      {false, true, CameraState::Idle},
      {true, false, CameraState::Recording},
      {true, true, CameraState::Stopping},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(wire_name(c.state)));
    RecorderRig rig;
    rig.recorder().last_error = "earlier failure";
    const CameraStatus status = publish_with(rig, c.capture, c.stopping);
    EXPECT_EQ(status.state, c.state);
    EXPECT_EQ(status.camera, "cam");
    EXPECT_EQ(status.source, Source::Test);
    EXPECT_EQ(status.device, "/nonexistent/video9");
    EXPECT_TRUE(status.device_present);
    EXPECT_EQ(status.last_error, "earlier failure");
    EXPECT_EQ(status.recordings_stored, 0u);
    if (c.capture) {
      ASSERT_TRUE(status.recording);
      EXPECT_EQ(status.recording->recording_id, "r");
      EXPECT_EQ(status.recording->session_id, "s");
      EXPECT_EQ(status.recording->started_at_ms, 42u);
      EXPECT_GE(status.recording->elapsed_ms, 2'000u);  // monotonic, from `started`
      EXPECT_EQ(status.recording->max_duration_s, 60u);
    } else {
      EXPECT_EQ(status.recording, std::nullopt);
    }
    const auto events = rig.take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].get<CameraEvent::Status>()->status, status);
  }
}

TEST(PublishStatus, CountsTheCamerasStoredRecordings) {
  RecorderRig rig;
  for (const char* id : {"a", "b"}) {
    Recording r;
    r.recording_id = id;
    r.camera = "cam";
    r.file = std::string(id) + ".mp4";
    // Both recordings are saved for camera "cam" through the store lock, so the published count
    // must be 2.
    ASSERT_TRUE(rig.recorder().store.try_lock().value()->save_recording(r));
  }
  publish_now(rig.recorder());
  EXPECT_EQ(rig.rig.status.get().recordings_stored, 2u);
}

// The recorder never waits for the publisher and loses none of its events
// to a publisher held up by the broker: "started", "finalized" and "failed"
// go past the channel's capacity, a status replaces the queued status of its
// camera (behind the events before it) and a sweep request the queued one.
// Only the last limit, or a closed channel, drops an event with a WARN line;
// the cell still holds the newest status then.
TEST(EmitCameraEvent, KeepsEveryEventPastTheCapacityAndDropsOnlyAtTheLimitOrWhenClosed) {
  logging::testing::Capture log("framlet::recorder=warn");
  RecorderRig rig;
  const auto failed = [](std::size_t i) {
    return CameraEvent::Failed{"cam", "r" + std::to_string(i), std::nullopt, "start-failed", "x"};
  };
  // The first status and the first sweep request are queued ahead of the failures, and both are
  // later replaced.
  publish_now(rig.recorder());
  emit_camera_event(rig.recorder(), CameraEvent::SweepRequested{});
  // The failures fill the whole capacity, so the last one, at index 255, is "r255", and every send
  // still succeeds.
  for (std::size_t i = 0; i < kCameraEventCapacity; ++i) EXPECT_TRUE(emit_camera_event(rig.recorder(), failed(i)));
  emit_camera_event(rig.recorder(), CameraEvent::SweepRequested{});
  rig.recorder().last_error = "newest";
  publish_now(rig.recorder());
  EXPECT_TRUE(test::recorder_lines(log).empty());
  const auto events = rig.take_events();
  // The replacements take the later place in the queue: the sweep comes after the 256 failures and
  // the newest status comes last. That makes two more events than the capacity.
  ASSERT_EQ(events.size(), kCameraEventCapacity + 2);
  EXPECT_EQ(test::event_name(events.front()), "Failed(r0 start-failed)");
  EXPECT_EQ(test::event_name(events[kCameraEventCapacity - 1]), "Failed(r255 start-failed)");
  EXPECT_EQ(test::event_name(events[kCameraEventCapacity]), "SweepRequested");
  ASSERT_EQ(test::event_kind(events.back()), "Status(idle)");
  EXPECT_EQ(events.back().get<CameraEvent::Status>()->status.last_error, "newest");

  // Filling up to the limit leaves no room for the next status. That status is dropped with one
  // WARN line, while the cell still takes "newer".
  for (std::size_t i = 0; i < kCameraEventLimit; ++i) ASSERT_TRUE(emit_camera_event(rig.recorder(), failed(i)));
  rig.recorder().last_error = "newer";
  publish_now(rig.recorder());
  EXPECT_EQ(rig.rig.status.get().last_error, "newer");
  EXPECT_EQ(test::recorder_lines(log),
            std::vector<std::string>{"WARN dropped a camera event: no available capacity camera=cam"});
  EXPECT_EQ(rig.take_events().size(), kCameraEventLimit);

  // The assignment drops the recorder's old receiver, so its sender now finds the channel closed.
  rig.rig.events = make_channel<CameraEvent>(1).second;  // the publisher has ended
  emit_camera_event(rig.recorder(), CameraEvent::SweepRequested{});
  EXPECT_EQ(test::recorder_lines(log).back(), "WARN dropped a camera event: channel closed camera=cam");
}

// The receiver is held in an optional so a test can reset it and close the command channel.
struct Senders {
  RecorderHandle handle;
  std::optional<Receiver<RecorderCommand>> commands;
};

// The watch writer is dropped at once; the handle only needs a status reader, which stays at the
// default CameraStatus.
Senders make_senders() {
  auto [tx, rx] = make_channel<RecorderCommand>(kCommandCapacity);
  auto [writer, reader] = make_watch(CameraStatus{});
  return Senders{RecorderHandle{"cam", std::move(tx), reader}, std::move(rx)};
}

// On a closed channel, start and stop both give CameraOffline and shutdown completes without a
// result.
TEST(SendCommand, RecorderTaskGoneGivesCameraOffline) {
  const RecorderError offline = RecorderError::CameraOffline{};
  // The channel is closed: the recorder task has ended.
  {
    Senders s = make_senders();
    s.commands.reset();
    EXPECT_EQ(test::run_async([&] { return send_start(s.handle, StartRequest{.recording_id = "r"}); }),
              std::unexpected(offline));
    EXPECT_EQ(test::run_async([&] { return send_stop(s.handle, std::nullopt); }), std::unexpected(offline));
    EXPECT_TRUE(test::run_async([&]() -> Awaitable<bool> {
      co_await send_shutdown(s.handle);
      co_return true;
    }));
  }
  // The command was taken but its reply dropped unanswered.
  {
    Senders s = make_senders();
    const auto dropper = [&]() -> Awaitable<StopReply> {
      std::optional<std::string> id = "r";
      auto reply = co_await send_stop(s.handle, std::move(id));
      co_return reply;
    };
    // The thread polls because the stop may not be queued yet. Once a command is taken, it is
    // dropped together with its reply sender, and the awaiting send_stop turns that into
    // CameraOffline.
    std::thread taker([&] {
      while (true) {
        auto cmd = s.commands->try_receive();
        if (cmd) return;  // dropped here with its reply sender
        std::this_thread::sleep_for(1ms);
      }
    });
    EXPECT_EQ(test::run_async(dropper), std::unexpected(offline));
    taker.join();
  }
}

// Answers up to `count` commands in arrival order with fixed replies. A start echoes its id as
// already recording, a stop gets WrongRecording("x", id), and a shutdown gets an empty reply. It
// ends early when the channel closes. The stop branch dereferences recording_id, so every stop
// sent to it must carry an id.
Awaitable<void> answer(Receiver<RecorderCommand> commands, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    std::optional<RecorderCommand> cmd = co_await commands.receive();
    if (!cmd) co_return;
    if (auto* start = std::get_if<RecorderCommand::Start>(&cmd->value)) {
      StartOutcome outcome{.recording = {.recording_id = start->request.recording_id}, .already_recording = true};
      (void)start->reply.send(outcome);
    } else if (auto* stop = std::get_if<RecorderCommand::Stop>(&cmd->value)) {
      (void)stop->reply.send(std::unexpected(RecorderError(RecorderError::WrongRecording{"x", *stop->recording_id})));
    } else if (auto* shutdown = std::get_if<RecorderCommand::Shutdown>(&cmd->value)) {
      (void)shutdown->reply.send();
    }
  }
}

TEST(SendCommand, RepliesComeBackInOrder) {
  Senders s = make_senders();
  const auto body = [&]() -> Awaitable<std::string> {
    const auto ex = co_await asio::this_coro::executor;
    // The answering task gets its receiver by value. Resetting the test's copy right after leaves
    // that task as the only holder.
    asio::co_spawn(asio::make_strand(ex), answer(*s.commands, 3), asio::detached);
    s.commands.reset();
    StartRequest request{.recording_id = "r7"};
    const StartReply started = co_await send_start(s.handle, std::move(request));
    std::optional<std::string> id = "r8";
    const StopReply stopped = co_await send_stop(s.handle, std::move(id));
    co_await send_shutdown(s.handle);
    co_return (started ? started->recording.recording_id : "error") + " " +
        (stopped ? "stored" : stopped.error().message());
  };
  // "r7" is the echoed start id, and the rest is the WrongRecording message for the stop with id
  // "r8".
  EXPECT_EQ(test::run_async(body), R"(r7 camera is recording "x", not "r8")");
}

// The queue is filled to kCommandCapacity with try_send, so the spawned send_stop must wait for
// room. The oneshot receivers are kept so the queued replies keep their receiving ends.
TEST(SendCommand, SeventeenthCommandWaitsForRoom) {
  Senders s = make_senders();
  std::vector<OneshotReceiver<StopReply>> queued;
  for (std::size_t i = 0; i < kCommandCapacity; ++i) {
    auto [tx, rx] = make_oneshot<StopReply>();
    ASSERT_TRUE(s.handle.commands.try_send(RecorderCommand{RecorderCommand::Stop{std::nullopt, std::move(tx)}}));
    queued.push_back(std::move(rx));
  }
  std::atomic<bool> entered = false;
  const auto body = [&]() -> Awaitable<bool> {
    const auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [&]() -> Awaitable<void> {
          std::optional<std::string> id = "seventeenth";
          (void)co_await send_stop(s.handle, std::move(id));
          entered = true;
        },
        asio::detached);
    asio::steady_timer timer(ex, 200ms);
    co_await timer.async_wait(asio::use_awaitable);
    // After 200 ms the waiting sender has not finished and the queue is still exactly full.
    const bool waited = !entered && s.commands->size() == kCommandCapacity;
    // One taken: the waiting sender gets in; then the task ends and drops them all.
    (void)s.commands->try_receive();
    // The size is back at capacity right after the take, with no suspension in between, so the
    // freed slot goes straight to the waiting command.
    const bool admitted = s.commands->size() == kCommandCapacity;
    // Dropping the receiver discards every queued command and its reply sender, which lets the
    // seventeenth send_stop return and set `entered`.
    s.commands.reset();
    co_return waited && admitted;
  };
  EXPECT_TRUE(test::run_async(body));
  EXPECT_TRUE(entered);
}

}  // namespace
}  // namespace framlet
