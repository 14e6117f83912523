// The shared unit helpers at their edges: saturation instead of wrapping, and
// duration limits that never turn a huge count into a deadline behind us.
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>

#include "../support/support.hpp"
#include "text/text.hpp"
#include "units/units.hpp"

namespace framlet {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kGiB = 1ull << 30;
using namespace std::chrono_literals;

TEST(Units, MegabytesSaturateInsteadOfWrapping) {
  EXPECT_EQ(megabytes_to_bytes(0), 0u);
  EXPECT_EQ(megabytes_to_bytes(1024), kGiB);
  EXPECT_EQ(megabytes_to_bytes(kMax >> 20), (kMax >> 20) << 20);
  EXPECT_EQ(megabytes_to_bytes((kMax >> 20) + 1), kMax);
  EXPECT_EQ(megabytes_to_bytes(kMax), kMax);
  EXPECT_EQ(bytes_to_megabytes(kGiB - 1), 1023u);
  EXPECT_EQ(bytes_to_megabytes(kMax), kMax >> 20);
}

TEST(Units, SaturatingArithmetic) {
  EXPECT_EQ(add_saturating(1, 2), 3u);
  EXPECT_EQ(add_saturating(kMax - 1, 1), kMax);
  EXPECT_EQ(add_saturating(kMax, kMax), kMax);
  EXPECT_EQ(mul_saturating(0, kMax), 0u);
  EXPECT_EQ(mul_saturating(1ull << 32, 1ull << 31), 1ull << 63);
  EXPECT_EQ(mul_saturating(1ull << 32, 1ull << 32), kMax);
}

// Every configured or requested count of milliseconds or seconds goes through
// these two conversions: whatever the count, the limit is at most 30 years, it
// reads as that in messages, and a deadline that adds it moves forward.
TEST(Units, DurationLimitsSaturateAtTheFarLimit) {
  using std::chrono::steady_clock;
  constexpr std::uint64_t kFarS = 946'708'560;  // 30 years of 365.2425 days
  EXPECT_EQ(kFarLimitSeconds, kFarS);
  EXPECT_EQ(limit_from_ms(0), steady_clock::duration::zero());
  EXPECT_EQ(limit_from_seconds(0), steady_clock::duration::zero());
  // The debug form of limit_from_ms and the whole seconds of
  // limit_from_seconds, for each of test::kDurationCounts.
  const char* const as_ms[] = {"499ms", "500ms", "1.5s", "946708560s", "946708560s", "946708560s", "946708560s"};
  const char* const as_s[] = {"499s", "500s", "1500s", "946708560s", "946708560s", "946708560s", "946708560s"};
  static_assert(std::size(as_ms) == std::size(test::kDurationCounts) && std::size(as_s) == std::size(as_ms));
  const auto now = steady_clock::now();
  for (std::size_t i = 0; i < std::size(test::kDurationCounts); ++i) {
    const std::uint64_t count = test::kDurationCounts[i];
    SCOPED_TRACE(count);
    const auto ms = limit_from_ms(count);
    const auto s = limit_from_seconds(count);
    EXPECT_EQ(ms, std::chrono::milliseconds(std::min(count, kFarS * 1000)));
    EXPECT_EQ(s, std::chrono::seconds(std::min(count, kFarS)));
    EXPECT_EQ(text::duration_text(ms), as_ms[i]);
    EXPECT_EQ(text::whole_seconds_text(s), as_s[i]);
    EXPECT_EQ(whole_seconds(s), std::min(count, kFarS));
    EXPECT_GT(deadline_after(now, ms), now);
    EXPECT_GT(deadline_after(now, s), now);
    // Decades from now, a far deadline still lies ahead.
    EXPECT_GT(deadline_after(now + kFarLimit, s), now + kFarLimit);
  }
}

TEST(Units, DeadlinesSaturateAtTheEndsOfTheClock) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point at{100s};
  EXPECT_EQ(deadline_after(at, 1s), Clock::time_point{101s});
  EXPECT_EQ(deadline_after(at, -1s), Clock::time_point{99s});
  EXPECT_EQ(deadline_after(Clock::time_point::max() - 1s, 2s), Clock::time_point::max());
  EXPECT_EQ(deadline_after(at, Clock::duration::max()), Clock::time_point::max());
  EXPECT_EQ(deadline_after(Clock::time_point::min() + 1s, -2s), Clock::time_point::min());
  EXPECT_EQ(whole_seconds(-5s), 0u);
}

// A late tick is never made up: within the slack the grid is kept, beyond it
// the next tick is a whole period after the late one.
TEST(Units, NextTickAfterALateOneIsNotMadeUp) {
  using Clock = std::chrono::steady_clock;
  constexpr Clock::time_point at{100s};
  constexpr Clock::time_point last = Clock::time_point::max() - 1s;
  constexpr auto kKeepGrid = Clock::duration::max();
  struct Case {
    Clock::time_point due;
    Clock::duration late;  // how long after `due` the tick is taken
    Clock::duration slack;
    Clock::time_point next;
  };
  const Case cases[] = {
      {at, 0ms, kKeepGrid, at + 1s},
      {at, 999ms, kKeepGrid, at + 1s},
      {at, 1s, kKeepGrid, at + 2s},  // on the next grid point: the one after it
      {at, 2500ms, kKeepGrid, at + 3s},
      {at, 10s, kKeepGrid, at + 11s},
      {at, -500ms, kKeepGrid, at + 1s},  // taken early: still one period on
      {at, 5ms, 5ms, at + 1s},
      {at, 6ms, 5ms, at + 1006ms},
      {at, 2500ms, 5ms, at + 3500ms},
      {last, 0ms, kKeepGrid, Clock::time_point::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_tick_after(c.due, c.due + c.late, 1s, c.slack), c.next)
        << std::chrono::duration_cast<std::chrono::milliseconds>(c.late).count() << " ms late, slack "
        << (c.slack == kKeepGrid ? "none" : std::to_string(c.slack.count()));
  }
}

TEST(Units, WallClockIsAfterTheEpochAndMoves) {
  const std::uint64_t a = wall_clock_ms();
  EXPECT_GT(a, 1'600'000'000'000u);  // later than 2020
  EXPECT_GE(wall_clock_ms(), a);
}

}  // namespace
}  // namespace framlet
