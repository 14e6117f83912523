/*
 * Stateless helpers for the recorder's steps: limits and checks for admission and supervision, the
 * next supervision tick, conversions of FFprobe durations, and the text of diagnostic messages.
 */
#include "recorder/rules.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "text/text.hpp"

namespace framlet {

namespace {

// A tick taken within this much of its due time counts as on time.
constexpr auto kTickSlack = std::chrono::milliseconds(5);

constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

}  // namespace

bool under_free_floor(std::optional<std::uint64_t> free_bytes, std::uint64_t floor_mb) {
  // An unknown free space (nullopt) never counts as under the floor.
  return free_bytes && *free_bytes < megabytes_to_bytes(floor_mb);
}

std::uint64_t effective_max_duration_s(std::uint64_t configured_s, std::optional<WholeSeconds> requested) {
  // A requested duration can only lower the configured maximum, and kFarLimitSeconds caps both;
  // e.g. configured 3600 with requested 7200 gives 3600, and requested 60 gives 60.
  const std::uint64_t limit = requested ? std::min(configured_s, requested->count()) : configured_s;
  return std::min(limit, kFarLimitSeconds);
}

std::string with_input_format_hint(std::string detail, const CameraConfig& camera) {
  // The hint is added only to an "Invalid argument" failure of a camera with a non-empty
  // input_format; any other detail passes unchanged.
  if (detail.find("Invalid argument") == std::string::npos) return detail;
  if (!camera.input_format || camera.input_format->empty()) return detail;
  detail += fmt::format(" (does the camera support input_format {} at {}x{}? `ffmpeg -f v4l2 -list_formats all -i {}` "
                        "lists what it offers)",
                        text::quoted(*camera.input_format), camera.width, camera.height, camera.device);
  return detail;
}

std::string argument_list_text(const ArgList& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ", ";
    out += text::quoted(text::lossy_utf8(args[i]));
  }
  out += "]";
  return out;
}

std::string wait_outcome_debug(const WaitResult& result) {
  if (result) return fmt::format("Ok(ExitStatus({}))", result->raw());
  return "Err(" + result.error().message() + ")";
}

std::chrono::steady_clock::time_point next_tick_deadline(std::chrono::steady_clock::time_point due,
                                                         std::chrono::steady_clock::time_point now,
                                                         std::chrono::steady_clock::duration period) {
  return next_tick_after(due, now, period, kTickSlack);
}

std::uint64_t duration_ms(VideoDuration d) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t millis = d.nanos / 1'000'000;
  // Saturates at the uint64 maximum rather than wrapping: the test divides instead of multiplying,
  // so it cannot overflow itself. Sub-millisecond nanoseconds are truncated.
  if (d.seconds > (kMax - millis) / 1000) return kMax;
  return d.seconds * 1000 + millis;
}

VideoDuration thumbnail_seek(std::optional<VideoDuration> duration) {
  constexpr VideoDuration kOneSecond{1, 0};
  // An unknown length or one over 2 s seeks to 1 s; a shorter video seeks to its midpoint, e.g.
  // 1.5 s gives {0, 750'000'000}, and exactly 2 s gives 1 s.
  if (!duration || *duration > VideoDuration{2, 0}) return kOneSecond;
  // At most 2 s here, so the nanoseconds fit comfortably.
  const std::uint64_t half = (duration->seconds * kNanosPerSecond + duration->nanos) / 2;
  return VideoDuration{half / kNanosPerSecond, static_cast<std::uint32_t>(half % kNanosPerSecond)};
}

}  // namespace framlet
