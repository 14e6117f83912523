// The shared unit helpers at their edges: saturation instead of wrapping, and
// clamps that never turn a huge count negative.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "units/units.hpp"

namespace framlet {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kGiB = 1ull << 30;
constexpr auto kLongest = std::numeric_limits<std::chrono::seconds::rep>::max();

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

TEST(Units, SecondsClampNeverGoesNegative) {
  struct Case {
    std::uint64_t in;
    std::chrono::seconds::rep out;
  };
  const Case cases[] = {
      {0, 0}, {30, 30}, {static_cast<std::uint64_t>(kLongest), kLongest},
      {1ull << 63, kLongest}, {kMax, kLongest},
  };
  for (const auto& c : cases) EXPECT_EQ(seconds_clamped(c.in).count(), c.out) << c.in;
  EXPECT_EQ(whole_seconds(std::chrono::seconds(-5)), 0u);
  EXPECT_EQ(whole_seconds(std::chrono::seconds(kLongest)), static_cast<std::uint64_t>(kLongest));
}

TEST(Units, WallClockIsAfterTheEpochAndMoves) {
  const std::uint64_t a = wall_clock_ms();
  EXPECT_GT(a, 1'600'000'000'000u);  // later than 2020
  EXPECT_GE(wall_clock_ms(), a);
}

}  // namespace
}  // namespace framlet
