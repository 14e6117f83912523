#pragma once
// Clocks and units shared across the modules: the wall clock in milliseconds,
// megabyte conversions, saturating arithmetic on byte counts, the one
// conversion that turns a configured or requested count of milliseconds or
// seconds into a duration the clock can take, with its saturating deadline,
// and the next deadline of a periodic tick that never makes up a late one. A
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

// The farthest any configured or requested time limit reaches: 30 years.
// Longer counts mean "never" in practice; this one can still be added to any
// time point of the steady clock for centuries, where a bigger count wraps and
// turns a deadline into one long past (a timer that spins) or a garbage one.
inline constexpr std::chrono::steady_clock::duration kFarLimit =
    std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::years(30));
// kFarLimit in whole seconds, where a count handed on to another program (the
// capture's own time limit) is cut so that it agrees with the deadline.
inline constexpr std::uint64_t kFarLimitSeconds =
    static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(kFarLimit).count());

// A count of milliseconds or whole seconds from the configuration or a request
// as a steady-clock duration, at most kFarLimit.
constexpr std::chrono::steady_clock::duration limit_from_ms(std::uint64_t ms) {
  constexpr std::uint64_t most = kFarLimitSeconds * 1000;
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms < most ? ms : most));
}
constexpr std::chrono::steady_clock::duration limit_from_seconds(std::uint64_t seconds) {
  return std::chrono::seconds(
      static_cast<std::chrono::seconds::rep>(seconds < kFarLimitSeconds ? seconds : kFarLimitSeconds));
}

// `at + period`: the next deadline of a timer. It saturates at the clock's
// first or last time point instead of wrapping, so a deadline never moves the
// wrong way.
constexpr std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point at,
                                                               std::chrono::steady_clock::duration period) {
  using Clock = std::chrono::steady_clock;
  Clock::rep sum = 0;
  if (__builtin_add_overflow(at.time_since_epoch().count(), period.count(), &sum))
    return period.count() < 0 ? Clock::time_point::min() : Clock::time_point::max();
  return Clock::time_point(Clock::duration(sum));
}

// The deadline of a periodic tick after the one due at `due` was taken at
// `now` (a `period` above zero): missed ticks are never made up. A tick taken
// at most `slack` after its due time keeps the grid, so the next deadline is
// the first `due + k * period` (k >= 1) after `now`; a later one starts a new
// grid one period after `now`. Saturates as deadline_after does.
std::chrono::steady_clock::time_point next_tick_after(
    std::chrono::steady_clock::time_point due, std::chrono::steady_clock::time_point now,
    std::chrono::steady_clock::duration period,
    std::chrono::steady_clock::duration slack = std::chrono::steady_clock::duration::max());

// A duration in whole seconds as an unsigned count; a negative one gives 0.
constexpr std::uint64_t whole_seconds(std::chrono::steady_clock::duration duration) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace framlet
