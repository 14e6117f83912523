#pragma once
// Clocks and units shared by every module: the wall clock in milliseconds,
// megabyte conversions, saturating arithmetic on byte counts and the clamps
// that turn a configured or requested number of seconds into a duration. A
// leaf: it includes only the standard library, so payloads, services, the
// store and the recorder all use the same helper instead of a copy of it.
#include <chrono>
#include <cstdint>
#include <limits>

namespace framlet {

// A megabyte as configuration and replies count it: 2^20 bytes.
inline constexpr std::uint64_t kBytesPerMegabyte = std::uint64_t{1} << 20;

// A count of whole seconds that cannot be negative: what requests and the
// configuration give as unsigned 64-bit numbers.
using WholeSeconds = std::chrono::duration<std::uint64_t>;

// The wall clock in ms since the Unix epoch; 0 before the epoch.
std::uint64_t wall_clock_ms();

// a + b, saturating at 2^64 - 1.
constexpr std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// a * b, saturating at 2^64 - 1.
constexpr std::uint64_t mul_saturating(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max() : product;
}

// `mb` megabytes in bytes; 2^64 - 1 when it does not fit.
constexpr std::uint64_t megabytes_to_bytes(std::uint64_t mb) { return mul_saturating(mb, kBytesPerMegabyte); }

// Whole megabytes in `bytes`, rounded down.
constexpr std::uint64_t bytes_to_megabytes(std::uint64_t bytes) { return bytes / kBytesPerMegabyte; }

// An unsigned count of seconds as std::chrono::seconds; counts beyond what
// its signed representation holds give its largest value, never a negative one.
constexpr std::chrono::seconds seconds_clamped(std::uint64_t seconds) {
  constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::seconds::rep>::max());
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds < most ? seconds : most));
}

// A duration in seconds as an unsigned count; a negative one gives 0.
constexpr std::uint64_t whole_seconds(std::chrono::seconds duration) {
  return duration.count() < 0 ? 0 : static_cast<std::uint64_t>(duration.count());
}

}  // namespace framlet
