#pragma once
// Timing helpers for the benchmarks: run a piece of work several times and
// print the median, fastest and slowest run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <vector>

namespace framlet::bench {

struct Figures {
  double median_ms = 0;
  double min_ms = 0;
  double max_ms = 0;
  int runs = 0;
};

// Keeps the compiler from dropping a result nobody reads.
template <class T>
void keep(const T& value) {
  asm volatile("" : : "r"(&value) : "memory");
}

// Times `work` `runs` times (after one untimed warm-up run).
template <class F>
Figures measure(int runs, F&& work) {
  work();
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(runs));
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    const auto end = std::chrono::steady_clock::now();
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(ms.begin(), ms.end());
  const std::size_t n = ms.size();
  const double median = n % 2 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2;
  return {median, ms.front(), ms.back(), runs};
}

// One line: "name: median 1.234 ms (min 1.200, max 1.300, 15 runs)", then `goal_ms`
// when one is given, so a reader sees at once whether it holds.
inline void print(std::string_view name, const Figures& f, double goal_ms = 0) {
  std::printf("%.*s: median %.3f ms (min %.3f, max %.3f, %d runs)", static_cast<int>(name.size()), name.data(),
              f.median_ms, f.min_ms, f.max_ms, f.runs);
  if (goal_ms > 0) std::printf(", goal < %.0f ms: %s", goal_ms, f.median_ms < goal_ms ? "met" : "MISSED");
  std::printf("\n");
}

}  // namespace framlet::bench
