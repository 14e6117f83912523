/*
 * Out-of-line clock helpers: the wall clock in milliseconds, clamped to zero, and the next
 * deadline of a periodic tick.
 */
#include "units/units.hpp"

namespace framlet {

std::uint64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::chrono::steady_clock::time_point next_tick_after(std::chrono::steady_clock::time_point due,
                                                      std::chrono::steady_clock::time_point now,
                                                      std::chrono::steady_clock::duration period,
                                                      std::chrono::steady_clock::duration slack) {
  const auto late = now - due;
  if (late > slack) return deadline_after(now, period);
  // Due 100, period 10, now 125: late is 25 and missed is 2, so the next deadline is 130. A tick
  // taken before its due time misses none.
  const auto missed = late < late.zero() ? 0 : late / period;
  return deadline_after(due, (missed + 1) * period);
}

}  // namespace framlet
