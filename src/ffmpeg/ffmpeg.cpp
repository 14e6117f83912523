#include "ffmpeg/ffmpeg.hpp"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <limits>

#include <fmt/format.h>

#include "text/text.hpp"

namespace framlet {

namespace {

void append(ArgList& args, std::initializer_list<std::string_view> texts) {
  for (const auto text : texts) args.emplace_back(text);
}

std::string decimal(std::uint64_t n) { return std::to_string(n); }

// The seek position in seconds with exactly three decimals, rounded to the
// nearest thousandth.
std::string seconds_text(VideoDuration d) {
  std::uint64_t seconds = d.seconds;
  std::uint64_t millis = (std::uint64_t{d.nanos} + 500'000) / 1'000'000;
  if (millis == 1000) {
    millis = 0;
    if (seconds == std::numeric_limits<std::uint64_t>::max()) return "18446744073709551616.000";
    ++seconds;
  }
  return fmt::format("{}.{:03}", seconds, millis);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (c != b[i]) return false;
  }
  return true;
}

// A decimal floating-point number: optional sign, then digits with an optional
// fraction and exponent, or one of the words for infinity and not-a-number.
bool is_float_text(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::string_view rest = s.substr(i);
  if (equals_ignoring_case(rest, "inf") || equals_ignoring_case(rest, "infinity") || equals_ignoring_case(rest, "nan"))
    return true;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  std::size_t mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// strtod in the "C" locale, whatever locale the process runs in.
double parse_c_double(const std::string& s) {
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
  if (c_locale == locale_t{}) return std::strtod(s.c_str(), nullptr);
  return ::strtod_l(s.c_str(), nullptr, c_locale);
}

// The same texts in the same order.
ArgList collect_args(std::initializer_list<std::string_view> texts) {
  ArgList args;
  args.reserve(texts.size());
  append(args, texts);
  return args;
}

}  // namespace

ArgList capture_args(const CameraConfig& camera, std::uint64_t max_duration_s, const std::filesystem::path& output) {
  ArgList args = collect_args({"-hide_banner", "-nostats", "-loglevel", "warning"});
  const std::string size = fmt::format("{}x{}", camera.width, camera.height);
  switch (camera.source) {
    case Source::Test:
      append(args, {"-re", "-f", "lavfi", "-i"});
      args.push_back(fmt::format("testsrc2=size={}:rate={}", size, camera.fps));
      break;
    case Source::V4l2:
      append(args, {"-f", "v4l2"});
      if (camera.input_format && !camera.input_format->empty()) append(args, {"-input_format", *camera.input_format});
      append(args, {"-thread_queue_size", "512", "-video_size", size, "-framerate"});
      args.push_back(decimal(camera.fps));
      append(args, {"-i", camera.device});
      break;
  }
  // The limit saturates rather than wrapping for a maximum near 2^64.
  const std::uint64_t limit =
      max_duration_s > std::numeric_limits<std::uint64_t>::max() - 30 ? std::numeric_limits<std::uint64_t>::max()
                                                                        : max_duration_s + 30;
  append(args, {"-t"});
  args.push_back(decimal(limit));
  append(args, {"-an", "-c:v", "libx264", "-preset", camera.preset, "-crf"});
  args.push_back(decimal(camera.crf));
  append(args, {"-g"});
  args.push_back(decimal(std::uint64_t{camera.fps} * 2));
  append(args, {"-pix_fmt", "yuv420p", "-threads"});
  args.push_back(decimal(camera.threads));
  append(args, {"-cluster_time_limit", "1000", "-flush_packets", "1", "-f", "matroska", "-y", output.native()});
  return args;
}

ArgList remux_args(const std::filesystem::path& input, const std::filesystem::path& output) {
  return collect_args({"-hide_banner", "-nostats", "-loglevel", "error", "-i", input.native(), "-map", "0", "-c", "copy",
                       "-movflags", "+faststart", "-f", "mp4", "-y", output.native()});
}

ArgList thumbnail_args(const std::filesystem::path& input, VideoDuration seek, const std::filesystem::path& output) {
  const std::string position = seconds_text(seek);
  return collect_args({"-hide_banner", "-nostats", "-loglevel", "error", "-ss", position, "-i", input.native(),
                       "-frames:v", "1", "-vf", "scale=320:-2", "-f", "image2",
                       // One image to exactly this name: without it the muxer reads a
                       // `%` in the path (in storage.dir, say) as a frame-number pattern.
                       "-update", "1", "-y", output.native()});
}

ArgList probe_args(const std::filesystem::path& video) {
  return collect_args(
      {"-v", "error", "-show_entries", "format=duration", "-of", "default=noprint_wrappers=1:nokey=1", video.native()});
}

std::optional<VideoDuration> parse_duration(std::string_view printed) {
  const std::string_view trimmed = text::trim_unicode(printed);
  if (!is_float_text(trimmed)) return std::nullopt;
  const double value = parse_c_double(std::string(trimmed));
  if (std::isnan(value) || std::isinf(value) || value < 0) return std::nullopt;
  if (value >= 18446744073709551616.0) return std::nullopt;  // 2^64 seconds
  const double whole = std::floor(value);
  auto seconds = static_cast<std::uint64_t>(whole);
  // `value - whole` is exact; only the scaling to nanoseconds rounds.
  auto nanos = static_cast<std::uint64_t>(std::llround((value - whole) * 1e9));
  if (nanos >= 1'000'000'000) {
    // Below 2^53 only, where a fraction exists, so this cannot overflow.
    nanos -= 1'000'000'000;
    ++seconds;
  }
  return VideoDuration{seconds, static_cast<std::uint32_t>(nanos)};
}

}  // namespace framlet
