// Stopping a held capture: the quit request, the kill after the stop timeout,
// the events and status of a stop, and how failures are reported.
#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "recorder_fixture.hpp"

namespace framlet {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::RecorderRig;

// Holds a capture run by `program args` in the recorder, as a start would, then
// stops it. With `tail_lines`, waits first until the error reader has taken in
// that many lines; with `video`, until that file holds encoded frames (a
// loaded machine may take seconds to start FFmpeg), then `run_for` more.
// Well past the container's header: the capture holds encoded frames.
constexpr std::uint64_t kVideoBytes = 8192;

// Spawns the child with stdin piped, since the quit request is written there, and stderr piped
// into read_ffmpeg_stderr. It then puts a Capture straight into the recorder, as a start would. It
// waits up to 10 s for tail_lines, up to 30 s for video growth and then run_for, before calling
// stop_capture.
Awaitable<StopReply> hold_and_stop(RecorderRig& rig, const Pending& pending, std::string program,
                                         std::vector<std::string> args, EndReason reason, std::size_t tail_lines = 0,
                                         std::optional<fs::path> video = std::nullopt,
                                         std::chrono::milliseconds run_for = 0ms) {
  const auto ex = co_await asio::this_coro::executor;
  Recorder& r = rig.recorder();
  auto spawned =
      Child::spawn(ex, program, args, {.in = Child::Stdio::Pipe, .out = Child::Stdio::Null, .err = Child::Stdio::Pipe});
  EXPECT_TRUE(spawned) << spawned.error().message();
  // If the spawn fails, a StartFailed error is returned, so the caller's check on the reply fails
  // with a message instead of the test hanging.
  if (!spawned) co_return std::unexpected(RecorderError(RecorderError::StartFailed{"spawn"}));
  // The tail is shared by the detached reader and the Capture, so it lives as long as either of
  // them.
  auto tail = std::make_shared<StderrTail>();
  asio::co_spawn(ex, read_ffmpeg_stderr(r.camera.id, spawned->take_stderr(), tail), asio::detached);
  asio::writable_pipe in = spawned->take_stdin();
  const auto now = std::chrono::steady_clock::now();
  RecordingFiles files = r.store.try_lock().value()->recording_files(r.camera.id, pending.recording_id);
  r.capture.emplace(Capture{std::move(*spawned), std::move(in), pending, std::move(files), now, 60s, now, tail, 0});

  asio::steady_timer timer(ex);
  const auto give_up = now + 10s;
  // Polls every 10 ms. The 10 s cap lets a child that prints fewer lines still be stopped, so the
  // expectations report the shortfall.
  while (tail->lines().size() < tail_lines && std::chrono::steady_clock::now() < give_up) {
    timer.expires_after(10ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  const auto frames_by = std::chrono::steady_clock::now() + 30s;
  // Waits only while a video path was given, until the file passes 8192 bytes, or 30 s have
  // passed.
  while (video && framlet::file_size(*video) <= kVideoBytes && std::chrono::steady_clock::now() < frames_by) {
    timer.expires_after(10ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  if (run_for > 0ms) {
    timer.expires_after(run_for);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return co_await stop_capture(r, reason);
}

// The script runs under sh -c as the capture child, with no video wait, so the bytes place_capture
// put in .partial are what gets finalised.
StopReply stop_script(RecorderRig& rig, const Pending& pending, std::string script,
                      EndReason reason = EndReason::Stopped, std::size_t tail_lines = 0) {
  return test::run_async([&] {
    return hold_and_stop(rig, pending, "sh", std::vector<std::string>{"-c", script}, reason, tail_lines);
  });
}

// A child that ends when its standard input does, like FFmpeg after "q".
constexpr const char* kObedient = "cat > /dev/null";

// With no capture held, the reply is NotRecording. No event is sent and no recorder line is
// logged, even at trace level.
TEST(StopCapture, WithoutCaptureIsNotRecordingAndDoesNothing) {
  logging::testing::Capture log("trace");
  RecorderRig rig;
  const StopReply reply = test::run_async([&] { return stop_capture(rig.recorder(), EndReason::Stopped); });
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), RecorderError(RecorderError::NotRecording{}));
  EXPECT_TRUE(rig.take_events().empty());
  EXPECT_TRUE(test::recorder_lines(log).empty());
}

// Real FFmpeg writes live.mkv from capture_args. The stop comes 1 s after the file passes 8192
// bytes, so the duration is above zero. Afterwards, stopping and capture are both cleared.
TEST(StopCapture, RealCaptureIsFinalisedWithEventsInOrder) {
  logging::testing::Capture log("framlet::recorder=info");
  RecorderRig rig;
  Pending pending{.recording_id = "live",
                  .camera = "cam",
                  .session_id = "s1",
                  .metadata = std::nullopt,
                  .started_at_ms = wall_clock_ms()};
  const fs::path mkv = rig.partial() / "live.mkv";
  ASSERT_TRUE(write_sidecar(rig.partial() / "live.json", pending));
  const StopReply reply = test::run_async([&] {
    return hold_and_stop(rig, pending, "ffmpeg", capture_args(rig.recorder().camera, 60, mkv), EndReason::Stopped, 0,
                         mkv, 1000ms);
  });
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->file, "live.mp4");
  EXPECT_EQ(reply->thumbnail, "live.jpg");
  EXPECT_GT(reply->duration_ms, 0u);
  EXPECT_TRUE(test::listing(rig.partial()).empty());

  const auto events = rig.take_events();
  EXPECT_EQ(test::event_names(events),
            (std::vector<std::string>{"Status(stopping)", "Finalized(live)", "SweepRequested", "Status(idle)"}));
  ASSERT_EQ(events.size(), 4u);
  const CameraStatus& stopping = events[0].get<CameraEvent::Status>()->status;
  ASSERT_TRUE(stopping.recording);
  EXPECT_EQ(stopping.recording->recording_id, "live");
  EXPECT_EQ(stopping.recording->session_id, "s1");
  EXPECT_EQ(events[1].get<CameraEvent::Finalized>()->recording, *reply);
  const CameraStatus& idle = events[3].get<CameraEvent::Status>()->status;
  EXPECT_EQ(idle.recording, std::nullopt);
  EXPECT_EQ(idle.recordings_stored, 1u);
  EXPECT_EQ(rig.rig.status.get(), idle);
  EXPECT_FALSE(rig.recorder().stopping);
  EXPECT_FALSE(rig.recorder().capture);

  EXPECT_EQ(test::recorder_lines(log),
            std::vector<std::string>{fmt::format("INFO recording finalised camera=cam id=live reason=Stopped "
                                                 "duration_ms={} bytes={}",
                                                 reply->duration_ms, reply->bytes)});
}

// With a 1 s stop timeout, a child ignoring the closed stdin is killed. exec makes sleep itself
// the child, and the elapsed time stays far under its 30 s.
TEST(StopCapture, ChildIgnoringTheQuitRequestIsKilledAfterTheStopTimeout) {
  logging::testing::Capture log("framlet::recorder=warn");
  RecorderSettings settings = test::test_settings();
  settings.recording.stop_timeout_s = 1;
  RecorderRig rig(test::test_camera(), settings);
  const Pending pending = rig.place_capture("r");
  const auto begin = std::chrono::steady_clock::now();
  const StopReply reply = stop_script(rig, pending, "exec sleep 30");
  const auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->file, "r.mp4");
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 20s);
  EXPECT_EQ(test::recorder_lines(log),
            std::vector<std::string>{"WARN ffmpeg did not stop within 1s; killing it camera=\"cam\""});
}

TEST(StopCapture, ChildThatAlreadyEndedIsStillFinalised) {
  RecorderRig rig;
  const Pending pending = rig.place_capture("r");
  // The child is gone before the quit request: writing it fails and is ignored.
  const StopReply reply = stop_script(rig, pending, "echo gone >&2; exit 3", EndReason::CaptureFailed, 1);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->end_reason, EndReason::CaptureFailed);
}

TEST(StopCapture, EmptyRecordingEndsInTheErrorTail) {
  struct Case {
    std::string script;
    std::size_t lines;
    std::string message;
  };
  // Of four stderr lines, the message keeps the last three joined by " | ". A child that prints
  // nothing gives "no output".
  const Case cases[] = {
      {"echo one >&2; echo two >&2; echo 'Device or resource busy' >&2; echo last >&2; cat > /dev/null", 4,
       "the recording has no video in it: two | Device or resource busy | last"},
      {kObedient, 0, "the recording has no video in it: no output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    logging::testing::Capture log("framlet::recorder=warn");
    RecorderRig rig;
    // 100 bytes of the sample hold no video, so finalising fails as empty-recording.
    const Pending pending = rig.place_capture("r", 100);
    const StopReply reply = stop_script(rig, pending, c.script, EndReason::Stopped, c.lines);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code(), "empty-recording");
    EXPECT_EQ(reply.error().message(), c.message);
    EXPECT_EQ(rig.recorder().last_error, c.message);
    EXPECT_EQ(test::event_names(rig.take_events()),
              (std::vector<std::string>{"Status(stopping)", "Failed(r empty-recording)", "Status(idle)"}));
    EXPECT_EQ(test::recorder_lines(log),
              std::vector<std::string>{"ERROR finalising failed: " + c.message + " camera=cam id=r"});
    EXPECT_TRUE(test::listing(rig.partial()).empty());
  }
}

// A directory at r.json makes the sidecar write fail as io-error. The Pending and mkv stay in
// .partial, and the error reaches last_error, the Failed event and the idle status.
TEST(StopCapture, SidecarFailureIsReportedAndAKeptLastErrorSurvivesTheNextGoodStop) {
  logging::testing::Capture log("framlet::recorder=error");
  RecorderRig rig;
  const Pending first = rig.place_capture("r");
  fs::create_directory(rig.camera_dir() / "r.json");
  const StopReply failed = stop_script(rig, first, kObedient);
  ASSERT_FALSE(failed);
  const std::string message = "could not write sidecar: Is a directory (os error 21)";
  EXPECT_EQ(failed.error().code(), "io-error");
  EXPECT_EQ(failed.error().message(), message);
  EXPECT_EQ(rig.recorder().last_error, message);
  EXPECT_EQ(test::listing(rig.partial()), (std::vector<std::string>{"r.json", "r.mkv"}));
  EXPECT_EQ(test::recorder_lines(log), std::vector<std::string>{"ERROR finalising failed: " + message + " camera=cam id=r"});

  const auto events = rig.take_events();
  ASSERT_EQ(test::event_names(events),
            (std::vector<std::string>{"Status(stopping)", "Failed(r io-error)", "Status(idle)"}));
  const CameraEvent::Failed expected{"cam", "r", first.session_id, "io-error", message};
  EXPECT_EQ(*events[1].get<CameraEvent::Failed>(), expected);
  EXPECT_EQ(events[2].get<CameraEvent::Status>()->status.last_error, message);

  // The next stop succeeds, but the status still shows the earlier error.
  const Pending second = rig.place_capture("r2");
  ASSERT_TRUE(stop_script(rig, second, kObedient));
  EXPECT_EQ(rig.rig.status.get().last_error, message);
}

// A thumbnail is cut only with thumbnails on and a reason other than Shutdown. The reply and the
// r.jpg file agree in each case.
TEST(StopCapture, ThumbnailOnlyWhenWantedAndNotAtShutdown) {
  struct Case {
    bool thumbnails;
    EndReason reason;
    bool expected;
  };
  const Case cases[] = {
      {true, EndReason::Stopped, true},
      {true, EndReason::Shutdown, false},
      {false, EndReason::Stopped, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(variant_name(c.reason)) + (c.thumbnails ? " with thumbnails" : " without"));
    RecorderSettings settings = test::test_settings();
    settings.thumbnails = c.thumbnails;
    RecorderRig rig(test::test_camera(), settings);
    const StopReply reply = stop_script(rig, rig.place_capture("r"), kObedient, c.reason);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->thumbnail.has_value(), c.expected);
    EXPECT_EQ(fs::exists(rig.camera_dir() / "r.jpg"), c.expected);
  }
}

}  // namespace
}  // namespace framlet
