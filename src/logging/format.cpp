/*
 * Builds one console log line: the UTC time, the level word right-aligned in five columns, the
 * target with its colon, the message, then each field as name=value. When `styled` is set, each
 * part is wrapped in its ANSI sequence followed by a reset; unstyled lines carry no escape bytes.
 * The time is split into whole seconds for gmtime_r and a microsecond fraction printed in six
 * digits.
 */
#include "logging/format.hpp"

#include <fmt/format.h>

#include <ctime>

namespace framlet::logging {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

struct LevelLook {
  std::string_view padded;  // five characters
  std::string_view colour;
};

LevelLook look(Level level) {
  switch (level) {
    case Level::Error: return {"ERROR", "\x1b[31m"};
    case Level::Warn: return {" WARN", "\x1b[33m"};
    case Level::Info: return {" INFO", "\x1b[32m"};
    case Level::Debug: return {"DEBUG", "\x1b[34m"};
    case Level::Trace: return {"TRACE", "\x1b[35m"};
  }
  return {"?????", ""};
}

// "2026-12-14T16:42:07.123456Z"
std::string format_time(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto us = floor<microseconds>(at).time_since_epoch().count();
  // This is floor division, so times before the epoch stay correct. For us = -1, secs is -1 and
  // frac is 999999, which keeps the fraction in 0 to 999999.
  const std::time_t secs = static_cast<std::time_t>(us / 1'000'000 - (us % 1'000'000 < 0 ? 1 : 0));
  const long frac = static_cast<long>(us - static_cast<long long>(secs) * 1'000'000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

}  // namespace

std::string format_line(std::chrono::system_clock::time_point at, Level level, std::string_view target,
                        std::string_view message, std::span<const Field> fields, bool styled) {
  const LevelLook lv = look(level);
  std::string line;
  // The reservation is only an estimate; longer lines still grow the string.
  line.reserve(48 + target.size() + message.size() + fields.size() * 24);
  auto styled_part = [&](std::string_view style, std::string_view part) {
    if (styled) line += style;
    line += part;
    if (styled) line += kReset;
  };
  styled_part(kDim, format_time(at));
  line += ' ';
  // The padding stays outside the colour, so only the word itself is coloured.
  const std::string_view word = lv.padded.substr(lv.padded.find_first_not_of(' '));
  line.append(lv.padded.size() - word.size(), ' ');
  styled_part(lv.colour, word);
  line += ' ';
  // The target and its colon share one dim span; the message is never styled.
  if (styled) line += kDim;
  line += target;
  line += ':';
  if (styled) line += kReset;
  line += ' ';
  line += message;
  for (const auto& f : fields) {
    line += ' ';
    styled_part(kItalic, f.name);
    // Only the name and "=" are styled; the value follows plain.
    styled_part(kDim, "=");
    line += f.value;
  }
  return line;
}

}  // namespace framlet::logging
