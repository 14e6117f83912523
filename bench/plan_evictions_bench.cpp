// plan_evictions over 100,000 stored recordings: 50 cameras, about 16 days of
// ten-minute recordings each, so the oldest two days go by age, a few more by the
// size budget, and the rest stay.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "bench.hpp"
#include "retention/planner.hpp"

namespace {

constexpr std::uint64_t kMinute = 60'000;
constexpr std::uint64_t kNow = 1'700'000'000'000;
constexpr int kCameras = 50;
constexpr int kPerCamera = 2'000;

// Ordered as the store hands them over: cameras ascending, ids ascending
// within a camera (ids are not in time order: half carry a time stamp, half are random).
std::vector<framlet::RetentionCandidate> make_candidates() {
  std::mt19937_64 rng(20240611);
  std::uniform_int_distribution<std::uint64_t> jitter(0, 3 * kMinute);
  std::uniform_int_distribution<std::uint64_t> size(20u << 20, 40u << 20);
  std::vector<framlet::RetentionCandidate> all;
  all.reserve(kCameras * kPerCamera);
  for (int cam = 0; cam < kCameras; ++cam) {
    std::vector<framlet::RetentionCandidate> mine;
    std::uint64_t start = kNow - kPerCamera * (11 * kMinute + kMinute);
    for (int i = 0; i < kPerCamera; ++i) {
      start += 11 * kMinute + jitter(rng) / 3;
      char id[32];
      if (i % 2) {
        std::snprintf(id, sizeof id, "rec-%llu", static_cast<unsigned long long>(start));
      } else {
        std::snprintf(id, sizeof id, "r%llu", static_cast<unsigned long long>(rng() % 1'000'000'000'000));
      }
      char camera[16];
      std::snprintf(camera, sizeof camera, "cam%02d", cam);
      mine.push_back({camera, id, start, start + 10 * kMinute, size(rng)});
    }
    std::sort(mine.begin(), mine.end(), [](const auto& a, const auto& b) { return a.recording_id < b.recording_id; });
    for (auto& c : mine) all.push_back(std::move(c));
  }
  return all;
}

}  // namespace

int main() {
  const std::vector<framlet::RetentionCandidate> candidates = make_candidates();
  framlet::RetentionConfig config;
  config.max_total_mb = 2'400'000;  // a little under what the recordings take
  const framlet::DiskFacts disk{std::uint64_t{500} << 30, std::uint64_t{3} << 30};

  std::vector<framlet::Eviction> plan;
  const framlet::bench::Figures figures = framlet::bench::measure(15, [&] {
    plan = framlet::plan_evictions(candidates, disk, config, kNow);
    framlet::bench::keep(plan);
  });

  std::size_t by_reason[3] = {};
  for (const auto& e : plan) ++by_reason[static_cast<int>(e.reason)];
  std::printf("%zu candidates, %zu evicted (MaxAge %zu, MaxTotal %zu, MinFree %zu)\n", candidates.size(), plan.size(),
              by_reason[0], by_reason[1], by_reason[2]);
  framlet::bench::print("plan_evictions", figures, 50);
}
