#pragma once
// The console line of one event: UTC time with microseconds, truncated
// ("2026-12-14T16:42:07.123456Z"), five-character level, target and ":",
// message, then " name=value" per field in order.
#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "logging/log.hpp"

namespace framlet::logging {

// The line without its final line break; `styled` adds the ANSI colours and
// attributes used on a terminal.
std::string format_line(std::chrono::system_clock::time_point at, Level level, std::string_view target,
                        std::string_view message, std::span<const Field> fields, bool styled);

}  // namespace framlet::logging
