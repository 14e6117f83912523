/*
 * Checks plan_evictions, which takes recording candidates, disk figures, a retention config and
 * the current time in milliseconds, and returns the evictions in order, each with its reason and
 * bytes. The cases fix the walk: candidates go oldest first by start time, then by id bytes, with
 * ties kept as given. Recordings that ended less than min_keep_minutes ago are skipped, save when
 * the clock was set back. Age is tested before the total and the total before free space, and each
 * eviction moves the running figures. Plans are compared as "camera/id Reason" strings.
 */
#include "retention/planner.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace framlet {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::int64_t kDay = 24 * kHour;
// A fixed clock, far above 30 days of milliseconds, so kNow minus any age used here stays
// positive.
constexpr std::uint64_t kNow = 1'700'000'000'000;

// The built-in settings: 14 days, 10240 MB, 4096 MB, 60 minutes.
constexpr std::int64_t kMaxAge = 1'209'600'000;
// This is 10240 MiB in bytes; the config's megabyte figures count 2^20 bytes each, like kMiB here.
constexpr std::uint64_t kMaxTotal = 10'737'418'240;
constexpr std::uint64_t kMinFree = 4'294'967'296;
constexpr std::int64_t kKeep = 3'600'000;

// A candidate whose times are given as milliseconds before kNow (negative: after it).
RetentionCandidate cand(std::string id, std::int64_t started_ago, std::int64_t ended_ago, std::uint64_t bytes,
                        std::string camera = "main") {
  // Field order is camera, id, start, end, bytes. A negative ago puts the time after kNow.
  return {std::move(camera), std::move(id), kNow - started_ago, kNow - ended_ago, bytes};
}

// Applies one change to a default config; the captureless lambdas in the table convert to this
// function pointer.
RetentionConfig with(void (*change)(RetentionConfig&)) {
  RetentionConfig c;
  change(c);
  return c;
}

// Turns a plan into "camera/id Reason" strings, so a whole plan and its order are compared in one
// EXPECT_EQ.
std::vector<std::string> described(const std::vector<Eviction>& plan) {
  std::vector<std::string> out;
  for (const Eviction& e : plan) out.push_back(e.camera + "/" + e.recording_id + " " + std::string(variant_name(e.reason)));
  return out;
}

struct Case {
  const char* name;
  std::vector<RetentionCandidate> candidates;
  // The free bytes, which may be unknown, then the bytes counted in the total besides the
  // candidates. For example, {kMinFree, 5} beside a candidate of kMaxTotal - 5 bytes puts the
  // total exactly at its limit.
  DiskFacts disk;
  std::vector<std::string> expected;
  // Default-constructed, this holds the built-in settings that the constants above mirror.
  RetentionConfig config = {};
  std::uint64_t now = kNow;
};

TEST(PlanEvictions, Cases) {
  // 100 GiB free is well over the 4 GiB minimum, so free space never causes an eviction here.
  const std::uint64_t plenty = 100 * kGiB;
  // Running figures, traced: 3 GiB free against 4096 MiB with 600 MiB each leaves 424 MiB short
  // after a, and b brings free to 4272 MiB, so c and d stay. min_free_mb 2^44 is 2^64 bytes, taken
  // as 2^64 - 1, which free at 2^64 - 5 reaches by saturating after one 10-byte eviction. Two
  // 2^63-byte recordings would wrap to a 1 MiB total and evict nothing. "zz" precedes "\xc3\xa9t"
  // because 0xC3 is above 'z'.
  const std::vector<Case> cases = {
      {"no candidates, even with the disk full", {}, {0, 1024 * kGiB}, {}},
      {"exactly the maximum age is not too old",
       {cand("a", kMaxAge, 13 * kDay, kMiB)}, {plenty, 0}, {}},
      {"one millisecond past the maximum age",
       {cand("a", kMaxAge + 1, 13 * kDay, kMiB)}, {plenty, 0}, {"main/a MaxAge"}},
      {"total and free exactly at their limits",
       {cand("a", 3 * kHour, 2 * kHour, kMaxTotal - 5)}, {kMinFree, 5}, {}},
      {"one byte over the total",
       {cand("a", 3 * kHour, 2 * kHour, kMaxTotal - 5)}, {kMinFree, 6}, {"main/a MaxTotal"}},
      {"one byte short of free space",
       {cand("a", 3 * kHour, 2 * kHour, kMaxTotal - 5)}, {kMinFree - 1, 5}, {"main/a MinFree"}},
      {"three of 3 GiB against a 4 GiB budget, free unknown",
       {cand("a", 5 * kHour, 4 * kHour, 3 * kGiB), cand("b", 4 * kHour, 3 * kHour, 3 * kGiB),
        cand("c", 3 * kHour, 2 * kHour, 3 * kGiB)},
       {std::nullopt, 0}, {"main/a MaxTotal", "main/b MaxTotal"},
       with([](RetentionConfig& c) { c.max_total_mb = 4096; })},
      {"free space 1 GiB short, 600 MiB each",
       {cand("a", 6 * kHour, 5 * kHour, 600 * kMiB), cand("b", 5 * kHour, 4 * kHour, 600 * kMiB),
        cand("c", 4 * kHour, 3 * kHour, 600 * kMiB), cand("d", 3 * kHour, 2 * kHour, 600 * kMiB)},
       {kMinFree - kGiB, 0}, {"main/a MinFree", "main/b MinFree"}},
      {"a protected oldest recording is skipped, the walk goes on",
       {cand("a", 3 * kHour, 10 * kMinute, 6 * kGiB), cand("b", 150 * kMinute, 2 * kHour, 6 * kGiB),
        cand("c", 90 * kMinute, 61 * kMinute, kGiB)},
       {plenty, 0}, {"main/b MaxTotal"}},
      {"ended exactly keep_ms ago is no longer protected, one ms later it is",
       {cand("a", 2 * kHour, kKeep, kMiB), cand("b", 110 * kMinute, kKeep - 1, kMiB)},
       {plenty, 20 * kGiB}, {"main/a MaxTotal"}},
      {"an end after the clock counts as just ended",
       {cand("a", 2 * kHour, -kMinute, kMiB)}, {plenty, 20 * kGiB}, {}},
      {"the work area alone over the budget",
       {cand("a", 5 * kHour, 4 * kHour, kMiB), cand("b", 4 * kHour, 3 * kHour, kMiB),
        cand("c", 3 * kHour, 2 * kHour, kMiB), cand("d", 30 * kMinute, 20 * kMinute, kMiB)},
       {plenty, 11 * kGiB}, {"main/a MaxTotal", "main/b MaxTotal", "main/c MaxTotal"}},
      {"clock set back: no protection and no age limit",
       {cand("a", 30 * kDay, 2 * kHour + kMinute, 10 * kGiB), cand("b", kHour, 30 * kMinute, kMiB)},
       {plenty, 0}, {"main/a MaxTotal"}, {}, kNow - 2 * kHour},
      {"clock set back, within limits: an old recording stays",
       {cand("a", 30 * kDay, 29 * kDay, kMiB), cand("b", kHour, 30 * kMinute, kMiB)},
       {plenty, 0}, {}, {}, kNow - 2 * kHour},
      {"age before total before free, with running figures",
       {cand("a", 20 * kDay, 19 * kDay, kMiB), cand("b", 5 * kHour, 4 * kHour, kMiB),
        cand("c", 4 * kHour, 3 * kHour, kMiB), cand("d", 3 * kHour, 2 * kHour, kMiB),
        cand("e", 2 * kHour, 90 * kMinute, kMiB)},
       {kGiB, kMaxTotal - 2 * kMiB},
       {"main/a MaxAge", "main/b MaxTotal", "main/c MaxTotal", "main/d MinFree", "main/e MinFree"}},
      {"oldest first: start time, then id bytes, equal keys in given order",
       {cand("b", 20 * kDay, 19 * kDay, 1), cand("ab", 20 * kDay, 19 * kDay, 1),
        cand("a", 20 * kDay, 19 * kDay, 1), cand("0", 20 * kDay - 1, 19 * kDay, 1),
        cand("z", 20 * kDay + 1, 19 * kDay, 1), cand("same", 20 * kDay - 2, 19 * kDay, 1, "front"),
        cand("same", 20 * kDay - 2, 19 * kDay, 1, "back"), cand("\xc3\xa9t", 20 * kDay - 3, 19 * kDay, 1),
        cand("zz", 20 * kDay - 3, 19 * kDay, 1)},
       {plenty, 0},
       {"main/z MaxAge", "main/a MaxAge", "main/ab MaxAge", "main/b MaxAge", "main/0 MaxAge",
        "front/same MaxAge", "back/same MaxAge", "main/zz MaxAge", "main/\xc3\xa9t MaxAge"}},
      {"max_total_mb 2^44 cannot be exceeded",
       {cand("a", 3 * kHour, 2 * kHour, kMiB)}, {plenty, kMax - kMiB}, {},
       with([](RetentionConfig& c) { c.max_total_mb = std::uint64_t{1} << 44; })},
      {"max_total_mb at its largest cannot be exceeded",
       {cand("a", 3 * kHour, 2 * kHour, kMiB)}, {plenty, kMax - kMiB}, {},
       with([](RetentionConfig& c) { c.max_total_mb = kMax; })},
      {"min_free_mb 2^44 evicts every unprotected recording",
       {cand("a", 5 * kHour, 4 * kHour, kMiB), cand("b", 4 * kHour, 3 * kHour, kMiB),
        cand("c", 3 * kHour, 2 * kHour, kMiB), cand("d", 30 * kMinute, 20 * kMinute, kMiB)},
       {10 * kGiB, 0}, {"main/a MinFree", "main/b MinFree", "main/c MinFree"},
       with([](RetentionConfig& c) { c.min_free_mb = std::uint64_t{1} << 44; })},
      {"free at 2^64 - 1 satisfies any minimum",
       {cand("a", 3 * kHour, 2 * kHour, kMiB)}, {kMax, 0}, {},
       with([](RetentionConfig& c) { c.min_free_mb = kMax; })},
      {"free space grows saturating",
       {cand("a", 3 * kHour, 2 * kHour, 10), cand("b", 150 * kMinute, 2 * kHour, 10)},
       {kMax - 5, 0}, {"main/a MinFree"},
       with([](RetentionConfig& c) { c.min_free_mb = std::uint64_t{1} << 44; })},
      {"the total saturates instead of wrapping",
       {cand("a", 3 * kHour, 2 * kHour, std::uint64_t{1} << 63),
        cand("b", 150 * kMinute, 2 * kHour, std::uint64_t{1} << 63), cand("c", 140 * kMinute, 2 * kHour, kMiB)},
       {plenty, 0}, {"main/a MaxTotal", "main/b MaxTotal"}},
      {"a huge min_keep_minutes protects everything",
       {cand("a", 30 * kDay, 29 * kDay, kMiB)}, {0, 20 * kGiB}, {},
       with([](RetentionConfig& c) { c.min_keep_minutes = std::uint64_t{1} << 60; })},
      {"unknown free space switches the free test off",
       {cand("a", 3 * kHour, 2 * kHour, kMiB)}, {std::nullopt, 0}, {},
       with([](RetentionConfig& c) { c.min_free_mb = std::uint64_t{1} << 44; })},
  };

  // SCOPED_TRACE adds the case name to every failure inside the loop body.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Eviction> plan = plan_evictions(c.candidates, c.disk, c.config, c.now);
    EXPECT_EQ(described(plan), c.expected);
    // Each eviction carries the bytes of the candidate it names.
    for (const Eviction& e : plan) {
      // The candidate is found by camera and id together, since ids repeat across cameras. If none
      // is found, bytes stays 0, which fails the check for any nonzero eviction.
      std::uint64_t bytes = 0;
      for (const RetentionCandidate& rc : c.candidates)
        if (rc.camera == e.camera && rc.recording_id == e.recording_id) bytes = rc.bytes;
      EXPECT_EQ(e.bytes, bytes) << e.camera << "/" << e.recording_id;
    }
  }
}

// Enough equal keys that an unstable sort would reorder them.
TEST(PlanEvictions, EqualKeysKeepTheGivenOrder) {
  // The 64 candidates share the id "same" and so tie on it. Their cameras, cam100 to cam163, come
  // shuffled: 37 and 64 share no factor, so i * 37 % 64 hits each value once. Camera is not a sort
  // key, so only a stable sort keeps this order.
  std::vector<RetentionCandidate> candidates;
  std::vector<std::string> expected;
  for (int i = 0; i < 64; ++i) {
    const std::string camera = "cam" + std::to_string(100 + (i * 37) % 64);
    // Every third one starts earlier, so the sort has work to do around the ties.
    const std::int64_t ago = i % 3 == 0 ? 21 * kDay : 20 * kDay;
    candidates.push_back(cand("same", ago, 19 * kDay, kMiB, camera));
  }
  // The expected plan lists the 21-day candidates first, then the 20-day ones, each group in the
  // given order. Every one is past the 14-day limit, so each goes for MaxAge.
  for (int pass : {0, 1})
    for (const RetentionCandidate& c : candidates)
      if ((c.started_at_ms == kNow - 21 * kDay) == (pass == 0)) expected.push_back(c.camera + "/same MaxAge");

  // A default config and 100 GiB free, so age alone decides.
  EXPECT_EQ(described(plan_evictions(candidates, {100 * kGiB, 0}, {}, kNow)), expected);
}

// Each reason has a fixed underlying value, a kebab-case wire name and the variant name that
// described() prints.
TEST(EvictionReason, Names) {
  struct Row {
    EvictionReason reason;
    std::uint8_t value;
    const char* wire;
    const char* variant;
  };
  for (const Row& r : {Row{EvictionReason::MaxAge, 0, "max-age", "MaxAge"},
                       Row{EvictionReason::MaxTotal, 1, "max-total", "MaxTotal"},
                       Row{EvictionReason::MinFree, 2, "min-free", "MinFree"}}) {
    EXPECT_EQ(static_cast<std::uint8_t>(r.reason), r.value);
    EXPECT_EQ(wire_name(r.reason), r.wire);
    EXPECT_EQ(variant_name(r.reason), r.variant);
  }
}

}  // namespace
}  // namespace framlet
