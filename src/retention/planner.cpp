#include "retention/planner.hpp"

#include <algorithm>

#include "units/units.hpp"

namespace framlet {
namespace {

constexpr std::uint64_t kMinuteMs = 60'000;
constexpr std::uint64_t kDayMs = 86'400'000;

// How long ago `at_ms` was; 0 when it lies ahead of the clock.
std::uint64_t elapsed(std::uint64_t now_ms, std::uint64_t at_ms) { return now_ms > at_ms ? now_ms - at_ms : 0; }

bool older_first(const RetentionCandidate* a, const RetentionCandidate* b) {
  if (a->started_at_ms != b->started_at_ms) return a->started_at_ms < b->started_at_ms;
  // std::string compares through char_traits<char>, i.e. as unsigned bytes.
  return a->recording_id < b->recording_id;
}

}  // namespace

std::vector<Eviction> plan_evictions(std::span<const RetentionCandidate> candidates, const DiskFacts& disk,
                                     const RetentionConfig& config, std::uint64_t now_ms) {
  std::vector<const RetentionCandidate*> sorted;
  sorted.reserve(candidates.size());
  for (const RetentionCandidate& c : candidates) sorted.push_back(&c);
  // Stable: equal keys keep the caller's order (camera ids ascending).
  std::stable_sort(sorted.begin(), sorted.end(), older_first);

  const std::uint64_t keep_ms = mul_saturating(config.min_keep_minutes, kMinuteMs);
  const std::uint64_t max_age_ms = std::uint64_t{config.max_age_days} * kDayMs;
  const std::uint64_t max_total_bytes = megabytes_to_bytes(config.max_total_mb);
  const std::uint64_t min_free_bytes = megabytes_to_bytes(config.min_free_mb);

  // Saturating, so absurd sizes cannot wrap round to a total within budget.
  std::uint64_t total = disk.partial_bytes;
  for (const RetentionCandidate* c : sorted) total = add_saturating(total, c->bytes);
  std::optional<std::uint64_t> free_space = disk.free_bytes;

  // A clock set back behind the newest recording makes every age meaningless.
  const bool age_checks = sorted.empty() || now_ms >= sorted.back()->started_at_ms;

  std::vector<Eviction> plan;
  for (const RetentionCandidate* c : sorted) {
    if (age_checks && elapsed(now_ms, c->ended_at_ms) < keep_ms) continue;  // protected

    EvictionReason reason;
    if (age_checks && elapsed(now_ms, c->started_at_ms) > max_age_ms) {
      reason = EvictionReason::MaxAge;
    } else if (total > max_total_bytes) {
      reason = EvictionReason::MaxTotal;
    } else if (free_space && *free_space < min_free_bytes) {
      reason = EvictionReason::MinFree;
    } else {
      // Every later candidate is younger and the totals do not depend on it.
      break;
    }

    plan.push_back(Eviction{c->camera, c->recording_id, c->bytes, reason, c->started_at_ms});
    total = total > c->bytes ? total - c->bytes : 0;
    if (free_space) free_space = add_saturating(*free_space, c->bytes);
  }
  return plan;
}

}  // namespace framlet
