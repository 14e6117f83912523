// The camera task's small rules, checked alone: the free-space floor, the
// effective maximum duration, the input-format hint, the log forms and the tick.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "recorder/rules.hpp"

namespace framlet {
namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kGiB = 1ull << 30;

TEST(CameraTaskPieces, FreeSpaceFloor) {
  struct Case {
    std::optional<std::uint64_t> free;
    std::uint64_t floor_mb;
    bool under;
  };
  const Case cases[] = {
      {kGiB, 1024, false},          // exactly at the floor passes
      {kGiB - 1, 1024, true},       // one byte less does not
      {std::nullopt, 1024, false},  // unknown free space is never under it
      {0, 0, false},
      {kMax - 1, kMax, true},  // the product saturates instead of wrapping
      {kMax, kMax, false},
      {kGiB, (kMax >> 20) + 1, true},  // the first floor that no longer fits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(under_free_floor(c.free, c.floor_mb), c.under)
        << "free " << (c.free ? std::to_string(*c.free) : "unknown") << ", floor " << c.floor_mb;
  }
}

TEST(CameraTaskPieces, RequestCanShortenButNeverLengthenTheLimit) {
  struct Case {
    std::uint64_t configured;
    std::optional<WholeSeconds> requested;
    std::uint64_t effective;
  };
  const Case cases[] = {
      {900, 60s, 60}, {900, 2000s, 900}, {900, std::nullopt, 900}, {900, 900s, 900}, {kMax, 5s, 5},
      // Counts a signed duration cannot hold still give the configured limit.
      {900, WholeSeconds(1ull << 63), 900}, {900, WholeSeconds(kMax), 900},
      // Neither limit goes past 30 years, which the clock and FFmpeg's "-t" both take.
      {kMax, WholeSeconds(kMax), kFarLimitSeconds}, {kMax, std::nullopt, kFarLimitSeconds},
      {1ull << 53, WholeSeconds(kFarLimitSeconds + 1), kFarLimitSeconds},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(effective_max_duration_s(c.configured, c.requested), c.effective)
        << c.configured << " / " << (c.requested ? std::to_string(c.requested->count()) : "none");
  }
}

TEST(CameraTaskPieces, InputFormatHint) {
  CameraConfig mjpeg;
  mjpeg.input_format = "mjpeg";
  CameraConfig none;
  CameraConfig empty;
  empty.input_format = "";
  CameraConfig test_source = mjpeg;  // the hint does not look at the source kind
  test_source.source = Source::Test;
  test_source.device = "/dev/video3";
  test_source.width = 1280;
  test_source.height = 720;

  const std::string failed = "ffmpeg exited (exit status: 1): /dev/video0: Invalid argument";
  struct Case {
    const CameraConfig* camera;
    std::string detail;
    std::string expected;
  };
  const Case cases[] = {
      {&mjpeg, failed,
       failed + " (does the camera support input_format \"mjpeg\" at 640x480? "
                "`ffmpeg -f v4l2 -list_formats all -i /dev/video0` lists what it offers)"},
      {&none, failed, failed},
      {&empty, failed, failed},
      {&mjpeg, "ffmpeg exited (exit status: 1): Device or resource busy", "ffmpeg exited (exit status: 1): Device or resource busy"},
      {&test_source, "Invalid argument",
       "Invalid argument (does the camera support input_format \"mjpeg\" at 1280x720? "
       "`ffmpeg -f v4l2 -list_formats all -i /dev/video3` lists what it offers)"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_input_format_hint(c.detail, *c.camera), c.expected);
}

TEST(CameraTaskPieces, LogForms) {
  EXPECT_EQ(argument_list_text({}), "[]");
  EXPECT_EQ(argument_list_text({"-i", "a b", "say \"hi\"\\"}), R"(["-i", "a b", "say \"hi\"\\"])");
  EXPECT_EQ(wait_outcome_debug(WaitResult(ExitStatus(256))), "Ok(ExitStatus(256))");
  EXPECT_EQ(wait_outcome_debug(WaitResult(ExitStatus(9))), "Ok(ExitStatus(9))");
  EXPECT_EQ(wait_outcome_debug(WaitResult(std::unexpected(ChildError{ECHILD}))),
            "Err(No child processes (os error 10))");
}

TEST(CameraTaskPieces, LateTicksAreNotMadeUp) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point due{100s};
  struct Case {
    Clock::duration taken_after;  // how long after its due time the tick was taken
    Clock::time_point next;
  };
  const Case cases[] = {
      {0ms, due + 1s},
      {1ms, due + 1s},                      // a wake-up a little after the deadline keeps the grid
      {2500ms, due + 2500ms + 1s},          // a late tick: the next one a full second after it
      {10s, due + 11s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_tick_deadline(due, due + c.taken_after, 1s), c.next)
        << std::chrono::duration_cast<std::chrono::milliseconds>(c.taken_after).count() << " ms late";
  }
}

}  // namespace
}  // namespace framlet
