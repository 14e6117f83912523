/*
 * Tests format_line, which renders one log event as a line: a UTC time with microseconds, the
 * level right-aligned in five characters, the target with a colon, the message, then each field as
 * name=value. Its last argument turns on terminal styling, which dims the time, target and `=`,
 * colours the level and italicises field names.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "logging/format.hpp"

namespace framlet::logging {
namespace {

using namespace std::chrono;

// 2026-12-14T16:42:07 UTC plus `us` microseconds.
system_clock::time_point at(long long us) {
  // A fixed whole-second instant plus us microseconds, so each test controls only the fraction.
  return system_clock::time_point{} + seconds{1797266527} + microseconds{us};
}

// The time at the head of a plain line.
std::string line_time(system_clock::time_point t) {
  // The timestamp is everything before the first space.
  const std::string line = format_line(t, Level::Info, "t", "m", {}, false);
  return line.substr(0, line.find(' '));
}

TEST(FormatTime, SixDigitsOfMicrosecondsAndZ) {
  EXPECT_EQ(line_time(at(123456)), "2026-12-14T16:42:07.123456Z");
  EXPECT_EQ(line_time(at(7)), "2026-12-14T16:42:07.000007Z");
  // 999 ns is under one microsecond and is dropped, so the fraction stays zero.
  EXPECT_EQ(line_time(at(0) + nanoseconds{999}), "2026-12-14T16:42:07.000000Z");  // truncated, not rounded
  // The default time_point prints with a zero fraction too.
  EXPECT_EQ(line_time(system_clock::time_point{}), "1970-01-01T00:00:00.000000Z");
}

TEST(FormatLine, PlainLayout) {
  struct Case {
    Level level;
    std::string_view want;
  };
  // WARN and INFO get one extra leading space, so the target starts at the same column for every
  // level.
  const Case cases[] = {
      {Level::Error, "2026-12-14T16:42:07.123456Z ERROR framlet::config: watching"},
      {Level::Warn, "2026-12-14T16:42:07.123456Z  WARN framlet::config: watching"},
      {Level::Info, "2026-12-14T16:42:07.123456Z  INFO framlet::config: watching"},
      {Level::Debug, "2026-12-14T16:42:07.123456Z DEBUG framlet::config: watching"},
      {Level::Trace, "2026-12-14T16:42:07.123456Z TRACE framlet::config: watching"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_line(at(123456), c.level, "framlet::config", "watching", {}, false), c.want);
}

TEST(FormatLine, FieldsInOrderWithTheirForms) {
  const std::vector<Field> fields{display("dir", "/var/lib/x y"), text("camera", "c\"1\\"), number("bytes", -42),
                                  debug("reason", "MaxDuration"), debug("after", "1.5s")};
  // display and debug write values bare, even with spaces; text quotes and escapes quotes and
  // backslashes; number writes signed integers. Fields keep their order, one space before each.
  EXPECT_EQ(format_line(at(1), Level::Info, "framlet::recorder", "stopped", fields, false),
            "2026-12-14T16:42:07.000001Z  INFO framlet::recorder: stopped dir=/var/lib/x y camera=\"c\\\"1\\\\\" "
            "bytes=-42 reason=MaxDuration after=1.5s");
}

TEST(FormatLine, MultiLineMessageStaysUnchanged) {
  // Line breaks in the message are written as they are, so one event can span several lines.
  EXPECT_EQ(format_line(at(0), Level::Error, "zorvi_framlet", "bad:\n  a\n  b", {}, false),
            "2026-12-14T16:42:07.000000Z ERROR zorvi_framlet: bad:\n  a\n  b");
}

TEST(FormatLine, StyledForATerminal) {
  const std::vector<Field> fields{text("camera", "c1"), number("n", 3)};
  // The padding space before a short level stays outside the colour codes, and text fields keep
  // their quotes.
  EXPECT_EQ(format_line(at(123456), Level::Warn, "framlet::app", "hello", fields, true),
            "\x1b[2m2026-12-14T16:42:07.123456Z\x1b[0m  \x1b[33mWARN\x1b[0m \x1b[2mframlet::app:\x1b[0m hello"
            " \x1b[3mcamera\x1b[0m\x1b[2m=\x1b[0m\"c1\" \x1b[3mn\x1b[0m\x1b[2m=\x1b[0m3");
  struct Case {
    Level level;
    std::string_view coloured;
  };
  const Case colours[] = {
      {Level::Trace, " \x1b[35mTRACE\x1b[0m "}, {Level::Debug, " \x1b[34mDEBUG\x1b[0m "},
      {Level::Info, "  \x1b[32mINFO\x1b[0m "},  {Level::Warn, "  \x1b[33mWARN\x1b[0m "},
      {Level::Error, " \x1b[31mERROR\x1b[0m "},
  };
  // Matching the coloured level with its surrounding spaces checks padding and colour together.
  for (const auto& c : colours) {
    const std::string line = format_line(at(0), c.level, "t", "m", {}, true);
    EXPECT_NE(line.find(c.coloured), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace framlet::logging
