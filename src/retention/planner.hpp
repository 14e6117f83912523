#pragma once
// The retention planner: which stored recordings a sweep deletes, in which
// order and why. A pure decision: it reads no file and deletes nothing.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/model.hpp"
#include "records/records.hpp"  // EvictionReason

namespace framlet {

// One stored recording as the planner sees it.
struct RetentionCandidate {
  std::string camera;
  std::string recording_id;
  std::uint64_t started_at_ms = 0;
  std::uint64_t ended_at_ms = 0;
  // What deleting it frees: video, sidecar and thumbnail.
  std::uint64_t bytes = 0;
  bool operator==(const RetentionCandidate&) const = default;
};

// The disk as the sweep found it.
struct DiskFacts {
  std::optional<std::uint64_t> free_bytes;  // absent: could not be measured
  std::uint64_t partial_bytes = 0;          // files in the work areas
  bool operator==(const DiskFacts&) const = default;
};

// One planned deletion. Camera, id and start name the very recording the
// plan chose: one deleted and made again under its id meanwhile starts later.
struct Eviction {
  std::string camera;
  std::string recording_id;
  std::uint64_t bytes = 0;
  EvictionReason reason = EvictionReason::MaxAge;
  std::uint64_t started_at_ms = 0;
  bool operator==(const Eviction&) const = default;
};

// The recordings to delete, oldest first, each with the first limit it breaks
// (age, then total size, then free space). Recordings that ended less than
// `min_keep_minutes` before `now_ms` are never chosen, unless the clock reads
// earlier than the newest start, which switches off protection and the age limit.
std::vector<Eviction> plan_evictions(std::span<const RetentionCandidate> candidates, const DiskFacts& disk,
                                     const RetentionConfig& config, std::uint64_t now_ms);

}  // namespace framlet
