// The real FFmpeg and FFprobe with the argument lists: a short capture of the
// test pattern, stopped with "q", then remux, probe and thumbnail of it.
#include <csignal>
#include <filesystem>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "../support/run_async.hpp"
#include "../support/support.hpp"
#include "ffmpeg/ffmpeg.hpp"
#include "recorder/ffmpeg_stderr.hpp"
#include "recorder/tool_runner.hpp"
#include "runtime/child.hpp"

namespace framlet {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::uintmax_t size_of(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

struct CaptureRun {
  std::string spawn_error;
  bool started = false;  // the file became non-empty
  std::string exit;
  std::string tail;
};

// Runs a capture of `camera` into `file`; `after_start` after the file became
// non-empty (or once FFmpeg has ended) sends "q" and waits for the exit.
Awaitable<CaptureRun> capture(CameraConfig camera, fs::path file, std::chrono::milliseconds after_start) {
  std::signal(SIGPIPE, SIG_IGN);  // as the service does: "q" may find FFmpeg gone
  CaptureRun result;
  const auto ex = co_await asio::this_coro::executor;
  const ArgList args = capture_args(camera, 1, file);
  auto child = Child::spawn(ex, "ffmpeg", args,
                            {.in = Child::Stdio::Pipe, .out = Child::Stdio::Null, .err = Child::Stdio::Pipe});
  if (!child) {
    result.spawn_error = child.error().message();
    co_return result;
  }
  auto tail = std::make_shared<StderrTail>();
  asio::co_spawn(ex, read_ffmpeg_stderr(camera.id, child->take_stderr(), tail), asio::detached);
  auto in = child->take_stdin();

  asio::steady_timer timer(ex);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!result.started && std::chrono::steady_clock::now() < deadline) {
    if (auto ended = child->try_wait(); !ended || *ended) break;
    result.started = size_of(file) > 0;
    timer.expires_after(50ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  if (result.started) {
    timer.expires_after(after_start);
    co_await timer.async_wait(asio::use_awaitable);
  }
  const std::string quit = "q\n";
  boost::system::error_code ignored;
  co_await asio::async_write(in, asio::buffer(quit), asio::redirect_error(asio::use_awaitable, ignored));
  in.close();
  auto end = co_await child->wait_for(10s);
  result.exit = end ? describe_exit(*end) : "still running";
  // Let the reader take in the last lines.
  timer.expires_after(100ms);
  co_await timer.async_wait(asio::use_awaitable);
  result.tail = stderr_tail(*tail);
  co_return result;
}

TEST(FfmpegTools, CaptureRemuxProbeThumbnail) {
  test::TempDir dir;
  CameraConfig camera;
  camera.id = "cam1";
  camera.source = Source::Test;
  camera.device = "/dev/framlet-not-used";  // a test pattern needs no device
  // A storage path with what FFmpeg's image muxer would take for a pattern:
  // read as one, the thumbnail would land in st1/.
  const fs::path work = dir / "st%d";
  fs::create_directory(work);
  fs::create_directory(dir / "st1");
  const fs::path mkv = work / "r1.mkv";
  const fs::path mp4 = work / "r1.mp4.tmp";  // the name the finalisation remuxes to
  const fs::path jpg = work / "r1.jpg";

  const CaptureRun cap = test::run_async([&] { return capture(camera, mkv, 600ms); });
  ASSERT_EQ(cap.spawn_error, "");
  EXPECT_TRUE(cap.started);
  EXPECT_EQ(cap.exit, "exit status: 0") << cap.tail;
  EXPECT_GT(size_of(mkv), 1024u);

  const ToolOutcome remux = test::run_async([&] { return run_tool("ffmpeg", remux_args(mkv, mp4), 60); });
  ASSERT_TRUE(remux) << remux.error().message();
  EXPECT_GT(size_of(mp4), 0u);

  const ToolOutcome probe = test::run_async([&] { return run_tool("ffprobe", probe_args(mp4), 60); });
  ASSERT_TRUE(probe) << probe.error().message();
  const auto duration = parse_duration(*probe);
  ASSERT_TRUE(duration) << *probe;
  EXPECT_GT(*duration, (VideoDuration{0, 0}));
  EXPECT_LT(*duration, (VideoDuration{10, 0}));

  // Half the video, as the finalisation seeks in a short one: a seek past the
  // end would exit 0 without a frame.
  const std::uint64_t half_ns = (duration->seconds * 1'000'000'000 + duration->nanos) / 2;
  const VideoDuration seek{half_ns / 1'000'000'000, static_cast<std::uint32_t>(half_ns % 1'000'000'000)};
  const ToolOutcome thumb = test::run_async([&] { return run_tool("ffmpeg", thumbnail_args(mp4, seek, jpg), 60); });
  ASSERT_TRUE(thumb) << thumb.error().message();
  const std::string jpeg = test::read_file(jpg);
  ASSERT_GT(jpeg.size(), 2u);
  EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
  EXPECT_TRUE(fs::is_empty(dir / "st1"));
}

TEST(FfmpegTools, MissingDeviceEndsTheCaptureWithItsErrorInTheTail) {
  test::TempDir dir;
  CameraConfig camera;
  camera.device = (dir / "no-such-video").string();
  const CaptureRun cap = test::run_async([&] { return capture(camera, dir / "r.mkv", 0ms); });
  ASSERT_EQ(cap.spawn_error, "");
  EXPECT_FALSE(cap.started);
  EXPECT_EQ(cap.exit, "exit status: 1");
  EXPECT_NE(cap.tail.find("No such file or directory"), std::string::npos) << cap.tail;
}

}  // namespace
}  // namespace framlet
