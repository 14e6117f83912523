/*
 * Pins the exact ffmpeg and ffprobe argument vectors built by capture_args, remux_args,
 * thumbnail_args and probe_args, and the parsing of ffprobe's printed duration by parse_duration.
 * Each list is compared element by element, so order, spelling and count all matter. Paths pass as
 * single arguments, unquoted and byte for byte. The numeric cases trace how the recording limit,
 * frame rate and seek time become text.
 */
#include "ffmpeg/ffmpeg.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

#include "../support/config.hpp"

namespace framlet {

// Lets gtest print a VideoDuration in failure messages; defining it in framlet lets
// argument-dependent lookup find it.
void PrintTo(const VideoDuration& d, std::ostream* os) { *os << d.seconds << "s+" << d.nanos << "ns"; }

namespace {

TEST(CaptureArgs, DefaultCameraHasThirtySevenArguments) {
  // With the defaults, -t is the 900 limit plus 30 and -g is twice the 15 fps.
  const ArgList args = capture_args(CameraConfig{}, 900, "/data/main/.partial/r1.mkv");
  const ArgList expected = {
      "-hide_banner", "-nostats", "-loglevel", "warning",                                          // head
      "-f", "v4l2", "-thread_queue_size", "512", "-video_size", "640x480", "-framerate", "15",      // source
      "-i", "/dev/video0",                                                                         //
      "-t", "930", "-an", "-c:v", "libx264", "-preset", "veryfast", "-crf", "28", "-g", "30",      // tail
      "-pix_fmt", "yuv420p", "-threads", "2", "-cluster_time_limit", "1000", "-flush_packets", "1",  //
      "-f", "matroska", "-y", "/data/main/.partial/r1.mkv"};
  // Checking the size first makes a wrong count show before the element diff.
  EXPECT_EQ(args.size(), 37u);
  EXPECT_EQ(args, expected);
}

// The test pattern replaces the device options with -re and a lavfi input, so no v4l2-only flag or
// device path appears.
TEST(CaptureArgs, TestPatternSource) {
  const CameraConfig camera = test::test_camera();
  const ArgList args = capture_args(camera, 900, "out.mkv");
  const ArgList head = {"-hide_banner", "-nostats", "-loglevel", "warning", "-re", "-f", "lavfi", "-i",
                        "testsrc2=size=320x240:rate=15", "-t"};
  ASSERT_GE(args.size(), head.size());
  EXPECT_EQ(ArgList(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(head.size())), head);
  for (const char* absent : {"-thread_queue_size", "-video_size", "-framerate", camera.device.c_str(), "-input_format"})
    EXPECT_EQ(std::count(args.begin(), args.end(), absent), 0) << absent;
  // 4 head, 5 source (-re, -f, lavfi, -i, spec), 22 tail through -y, and the output path: 32,
  // against 37 for v4l2 with its 10 source arguments.
  EXPECT_EQ(args.size(), 4u + 5u + 22u + 1u);
}

// An empty input_format counts as unset. A set one adds two arguments, giving 39 instead of 37.
TEST(CaptureArgs, InputFormatOnlyWhenSetAndNotEmpty) {
  struct Case {
    std::optional<std::string> input_format;
    std::size_t size;
  };
  const Case cases[] = {{std::nullopt, 37}, {"", 37}, {"mjpeg", 39}};
  for (const auto& c : cases) {
    CameraConfig camera;
    camera.input_format = c.input_format;
    const ArgList args = capture_args(camera, 900, "x.mkv");
    EXPECT_EQ(args.size(), c.size);
    if (c.size == 39) {
      const ArgList source = {"-f", "v4l2", "-input_format", "mjpeg", "-thread_queue_size"};
      // Positions 4 to 8 begin the source: -f v4l2, then -input_format and its value, then
      // -thread_queue_size.
      EXPECT_EQ(ArgList(args.begin() + 4, args.begin() + 9), source);
    } else {
      EXPECT_EQ(std::count(args.begin(), args.end(), "-input_format"), 0);
    }
  }
}

// The value right after `flag` (the last occurrence, so "-f" finds the output format).
std::string value_after(const ArgList& args, std::string_view flag) {
  // A hit at rbegin is the final element, which has no value after it.
  auto it = std::find(args.rbegin(), args.rend(), flag);
  if (it == args.rend() || it == args.rbegin()) return "<missing>";
  // Stepping a reverse iterator back moves toward the end of the list, to the element just after
  // the flag.
  return *std::prev(it);
}

// -t is the limit plus 30, saturating at UINT64_MAX. -g is 2 × fps in 64 bits, so 4000000000 fps
// gives 8000000000.
TEST(CaptureArgs, NumbersFromTheCameraAndTheLimit) {
  struct Case {
    std::uint64_t limit;
    std::uint32_t fps;
    std::uint8_t crf, threads;
    std::string t, g, crf_text, threads_text;
  };
  const Case cases[] = {
      {1, 15, 28, 2, "31", "30", "28", "2"},
      {900, 120, 0, 16, "930", "240", "0", "16"},
      {0, 1, 51, 255, "30", "2", "51", "255"},
      // Twice the frame rate needs more than 32 bits.
      {60, 4'000'000'000u, 28, 2, "90", "8000000000", "28", "2"},
      // A limit within 30 seconds of the top saturates.
      {UINT64_MAX - 10, 15, 28, 2, "18446744073709551615", "30", "28", "2"},
  };
  for (const auto& c : cases) {
    CameraConfig camera;
    camera.fps = c.fps;
    camera.crf = c.crf;
    camera.threads = c.threads;
    const ArgList args = capture_args(camera, c.limit, "x.mkv");
    EXPECT_EQ(value_after(args, "-t"), c.t) << c.limit;
    EXPECT_EQ(value_after(args, "-g"), c.g) << c.fps;
    EXPECT_EQ(value_after(args, "-framerate"), std::to_string(c.fps));
    EXPECT_EQ(value_after(args, "-crf"), c.crf_text);
    EXPECT_EQ(value_after(args, "-threads"), c.threads_text);
  }
  // Width and height join with x. A device path containing a blank stays one argument.
  CameraConfig odd;
  odd.width = 1920;
  odd.height = 1080;
  odd.preset = "ultrafast";
  odd.device = "/dev/v4l/by-id/usb-cam video";
  const ArgList args = capture_args(odd, 900, "x.mkv");
  EXPECT_EQ(value_after(args, "-video_size"), "1920x1080");
  EXPECT_EQ(value_after(args, "-preset"), "ultrafast");
  EXPECT_EQ(value_after(args, "-i"), "/dev/v4l/by-id/usb-cam video");
}

TEST(ToolArgs, ExactLists) {
  EXPECT_EQ(remux_args("in.mkv", "out.mp4.tmp"),
            (ArgList{"-hide_banner", "-nostats", "-loglevel", "error", "-i", "in.mkv", "-map", "0", "-c", "copy",
                     "-movflags", "+faststart", "-f", "mp4", "-y", "out.mp4.tmp"}));
  EXPECT_EQ(thumbnail_args("v.mp4", VideoDuration{1, 0}, "v.jpg"),
            (ArgList{"-hide_banner", "-nostats", "-loglevel", "error", "-ss", "1.000", "-i", "v.mp4", "-frames:v",
                     "1", "-vf", "scale=320:-2", "-f", "image2", "-update", "1", "-y", "v.jpg"}));
  EXPECT_EQ(probe_args("v.mp4"), (ArgList{"-v", "error", "-show_entries", "format=duration", "-of",
                                          "default=noprint_wrappers=1:nokey=1", "v.mp4"}));
  // An empty text and one with a blank stay arguments of their own.
  EXPECT_EQ(remux_args("", "b c"), (ArgList{"-hide_banner", "-nostats", "-loglevel", "error", "-i", "", "-map", "0",
                                            "-c", "copy", "-movflags", "+faststart", "-f", "mp4", "-y", "b c"}));
}

// Invalid UTF-8 bytes and blanks are copied unchanged. Positions 5 and 7 are the input right after
// -i in the remux and thumbnail lists.
TEST(ToolArgs, PathsPassByteForByte) {
  const std::string odd = std::string("/data/cam one/r\xff\xfe") + ".mkv";
  const std::string out = "/data/out put/\x80.mp4";
  const ArgList capture = capture_args(CameraConfig{}, 900, odd);
  EXPECT_EQ(capture.back(), odd);
  const ArgList remux = remux_args(odd, out);
  EXPECT_EQ(remux[5], odd);
  EXPECT_EQ(remux.back(), out);
  const ArgList thumb = thumbnail_args(odd, VideoDuration{0, 500'000'000}, out);
  EXPECT_EQ(thumb[7], odd);
  EXPECT_EQ(thumb.back(), out);
  EXPECT_EQ(probe_args(odd).back(), odd);
}

// Nanoseconds round half up to milliseconds, and a carry moves into the seconds: 999500000 ns
// gives 1.000, while 499999 ns gives 0.000.
TEST(ThumbnailArgs, SeekHasThreeDecimals) {
  struct Case {
    VideoDuration seek;
    std::string_view text;
  };
  const Case cases[] = {
      {{1, 0}, "1.000"},
      {{0, 750'000'000}, "0.750"},
      {{0, 300'000'000}, "0.300"},
      {{0, 150'000'000}, "0.150"},
      {{0, 0}, "0.000"},
      {{0, 499'999}, "0.000"},
      {{2, 500'000}, "2.001"},         // half a thousandth rounds up
      {{0, 999'500'000}, "1.000"},     // and carries into the seconds
      {{12, 345'678'901}, "12.346"},
  };
  // Position 5 is the value after -ss.
  for (const auto& c : cases) EXPECT_EQ(thumbnail_args("in", c.seek, "out")[5], c.text) << c.text;
}

// Accepts one decimal or exponent number, with an optional sign and surrounding white space,
// rounded to the nearest nanosecond. It rejects negatives other than zero, non-finite values, hex,
// commas, units, extra lines, and anything that reaches 2^64 as a double.
TEST(ParseDuration, ReadsFfprobesAnswer) {
  using D = std::optional<VideoDuration>;
  struct Case {
    std::string_view printed;
    D expected;
  };
  const Case cases[] = {
      {"12.345\n", VideoDuration{12, 345'000'000}},
      {"0", VideoDuration{0, 0}},
      {"-0", VideoDuration{0, 0}},
      {"0.000000\n", VideoDuration{0, 0}},
      {"1e3", VideoDuration{1000, 0}},
      {"1.5E-1", VideoDuration{0, 150'000'000}},
      {"+2.5", VideoDuration{2, 500'000'000}},
      {".5", VideoDuration{0, 500'000'000}},
      {"5.", VideoDuration{5, 0}},
      {"1.5009", VideoDuration{1, 500'900'000}},
      {"\t 7 \r\n", VideoDuration{7, 0}},
      {"\u20033\u3000", VideoDuration{3, 0}},  // Unicode white space goes too
      {"0.0000000004", VideoDuration{0, 0}},   // below half a nanosecond
      {"0.0000000006", VideoDuration{0, 1}},
      {"1e-400", VideoDuration{0, 0}},         // underflows to zero
      {"18446744073709549568", VideoDuration{18446744073709549568ull, 0}},  // largest below 2^64
      {"-1", std::nullopt},
      {"-0.001", std::nullopt},
      {"N/A", std::nullopt},
      {"N/A\n", std::nullopt},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"inf", std::nullopt},
      {"-Infinity", std::nullopt},
      {"NaN", std::nullopt},
      {"1e400", std::nullopt},
      {"18446744073709551616", std::nullopt},   // 2^64
      {"18446744073709551615", std::nullopt},   // rounds to 2^64 as a double
      {"1e30", std::nullopt},
      {"12.3\n4.5\n", std::nullopt},            // two lines
      {"1,5", std::nullopt},
      {"0x10", std::nullopt},
      {".", std::nullopt},
      {"e5", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"12s", std::nullopt},
      {"nan(1)", std::nullopt},
  };
  // Quotes the input on failure so blanks and line breaks stay visible.
  for (const auto& c : cases) EXPECT_EQ(parse_duration(c.printed), c.expected) << '"' << c.printed << '"';
}

}  // namespace
}  // namespace framlet
