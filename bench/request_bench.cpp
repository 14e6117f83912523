// Request parsing and reply building, each beside the bare JSON work it cannot
// avoid, in interleaved rounds so both sides see the same machine state:
// - a typical start request: parse_request plus the written start result and
//   its reply publication, against parse_json of the same payload plus
//   write_json_compact of the same result;
// - a list reply of a page of 500 recordings (cut to what fits in one
//   packet): the list result written as the list handler writes it
//   (write_recording_page) and its reply publication,
//   beside write_json_compact of the same result built as a value, the bare
//   work of writing that many bytes of JSON.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bench.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "mqtt/payloads/payloads.hpp"
#include "request/request.hpp"
#include "service/results.hpp"

namespace {

using nlohmann::json;

// One piece of work, timed in interleaved rounds beside the others.
struct Side {
  std::string name;
  std::function<void()> work;
  std::vector<double> us{};  // one entry per round: microseconds per call
};

// Runs every side once to warm up, then `rounds` rounds in which each side is
// timed over `per_round` calls; the order of the sides rotates from round to
// round so that none always runs first on a cold cache. Prints the fastest and
// the median round of each side.
void interleave(int rounds, int per_round, std::vector<Side>& sides) {
  for (Side& side : sides) side.work();
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t k = 0; k < sides.size(); ++k) {
      Side& side = sides[(k + static_cast<std::size_t>(r)) % sides.size()];
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < per_round; ++i) side.work();
      const auto end = std::chrono::steady_clock::now();
      side.us.push_back(std::chrono::duration<double, std::micro>(end - start).count() / per_round);
    }
  }
  for (Side& side : sides) {
    std::sort(side.us.begin(), side.us.end());
    const std::size_t n = side.us.size();
    const double median = n % 2 ? side.us[n / 2] : (side.us[n / 2 - 1] + side.us[n / 2]) / 2;
    std::printf("  %-56s fastest %9.3f us, median %9.3f us\n", side.name.c_str(), side.us.front(), median);
  }
}

framlet::Recording recording(int i) {
  framlet::Recording r;
  r.recording_id = fmt::format("rec-{:06}", i);
  r.camera = "main";
  r.session_id = fmt::format("session-{}", i % 7);
  if (i % 2 == 0) r.metadata = json{{"operator", "bench"}, {"sequence", i}, {"tags", {"a", "b"}}};
  r.started_at_ms = 1'700'000'000'000 + static_cast<std::uint64_t>(i) * 660'000;
  r.ended_at_ms = r.started_at_ms + 600'000;
  r.duration_ms = 599'960;
  r.file = r.recording_id + ".mp4";
  r.thumbnail = r.recording_id + ".jpg";
  r.bytes = 30u << 20;
  r.end_reason = framlet::EndReason::MaxDuration;
  r.path = "/var/lib/framlet/main/" + r.file;
  return r;
}

}  // namespace

int main() {
  constexpr int kRounds = 31;

  const std::string start_payload =
      R"({"command":"start","recording_id":"door-1","session_id":"night-2024-03-01","max_duration_s":600,)"
      R"("metadata":{"operator":"night shift","reason":"motion","zone":{"x":10,"y":20,"w":320,"h":240}}})";
  const json start_result = {{"already_recording", false},       {"elapsed_ms", 0},
                             {"max_duration_s", 600},            {"recording_id", "door-1"},
                             {"session_id", "night-2024-03-01"}, {"started_at_ms", 1'700'000'000'000}};
  std::vector<Side> start_sides = {
      {"parse_request + reply_publication",
       [&] {
         auto command = framlet::parse_request(start_payload);
         framlet::bench::keep(command);
         const auto p = framlet::reply_publication(
             "main", "req-1", framlet::Reply::success(framlet::JsonText{framlet::write_json_compact(start_result)}));
         framlet::bench::keep(p);
       }},
      {"bare: parse_json + write_json_compact of the result",
       [&] {
         auto value = framlet::parse_json(start_payload);
         framlet::bench::keep(value);
         const std::string text = framlet::write_json_compact(start_result);
         framlet::bench::keep(text);
       }},
  };
  std::printf("start request (%zu bytes), per request:\n", start_payload.size());
  interleave(kRounds, 2000, start_sides);

  framlet::RecordingPage page;
  for (int i = 0; i < 500; ++i) page.recordings.push_back(recording(i));
  page.total = 12'345;
  const auto written = [&page] { return framlet::write_recording_page(page, "main", "req-2"); };
  const json value = json::parse(written().text);
  const std::size_t bytes = framlet::reply_publication("main", "req-2", framlet::Reply::success(written())).payload.size();
  std::vector<Side> list_sides = {
      {"write_recording_page + reply_publication",
       [&] {
         const auto p = framlet::reply_publication("main", "req-2", framlet::Reply::success(written()));
         framlet::bench::keep(p);
       }},
      {"bare: write_json_compact of the result as a value",
       [&] {
         const std::string text = framlet::write_json_compact(value);
         framlet::bench::keep(text);
       }},
  };
  std::printf("list reply of a page of 500 recordings, cut to %zu bytes, per reply:\n", bytes);
  interleave(kRounds, 20, list_sides);
  return 0;
}
