/*
 * Checks a line against a fixed layout (timestamp, space, five-character level, space, target, ":
 * ", rest) and returns views into that line, or nullopt at the first mismatch; the views borrow
 * the caller's buffer, so it must outlive the result.
 */
#pragma once
// Splits a plain log line into its parts, checking the time's exact shape.
#include <optional>
#include <string>
#include <string_view>

namespace framlet::logging::test_line {

struct Parts {
  std::string_view time, level, target, rest;  // level as five characters; rest: message and fields
};

inline std::optional<Parts> parse(std::string_view line) {
  constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd.ddddddZ ";
  // The shape is 28 characters, so anything under 34 can't hold the time, the level and the space
  // after it.
  if (line.size() < shape.size() + 6) return std::nullopt;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char c = line[i];
    if (shape[i] == 'd' ? !(c >= '0' && c <= '9') : c != shape[i]) return std::nullopt;
  }
  Parts p;
  p.time = line.substr(0, shape.size() - 1);
  p.level = line.substr(shape.size(), 5);
  if (p.level != "ERROR" && p.level != " WARN" && p.level != " INFO" && p.level != "DEBUG" && p.level != "TRACE")
    return std::nullopt;
  if (line[shape.size() + 5] != ' ') return std::nullopt;
  const std::string_view after = line.substr(shape.size() + 6);
  const auto colon = after.find(": ");
  // The target must be non-empty and hold no space before the first ": ".
  if (colon == std::string_view::npos || colon == 0 || after.substr(0, colon).find(' ') != std::string_view::npos)
    return std::nullopt;
  p.target = after.substr(0, colon);
  p.rest = after.substr(colon + 2);
  return p;
}

}  // namespace framlet::logging::test_line
