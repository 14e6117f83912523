#include <gtest/gtest.h>

#include "text/text.hpp"

namespace framlet::text {
namespace {

using namespace std::chrono_literals;

TEST(Quoted, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(quoted("main"), "\"main\"");
  EXPECT_EQ(quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quoted("t\tn\nr\r"), "\"t\\tn\\nr\\r\"");
  EXPECT_EQ(quoted(std::string_view("\x01\x7f", 2)), "\"\\u{1}\\u{7f}\"");
  EXPECT_EQ(quoted("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
}

// Counts as a JSON string holds text: `"` and `\` take two bytes, other
// controls six, the rest one per byte.
std::size_t escaped_bytes(std::string_view s) {
  std::size_t bytes = 0;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    bytes += c == '"' || c == '\\' ? 2 : c < 0x20 ? 6 : 1;
  }
  return bytes;
}

// Measured in plain bytes or where the message goes (escaped again), every
// cut takes off what it makes room for there, and the mark stays.
TEST(ShortenQuotes, CutsTheLongestQuoteOnWholeUnitsAndMarksIt) {
  const std::string mark = "\u2026";
  struct Case {
    std::string message;
    std::size_t max_bytes;
    std::string out;
    TextBytes bytes_of = plain_bytes;
  };
  const Case cases[] = {
      // Fits: unchanged.
      {"unknown command \"start\"", 100, "unknown command \"start\""},
      // The quote keeps what leaves room for the mark; the fixed text stays whole.
      {"unknown command \"abcdefghij\"", 24, "unknown command \"abc" + mark + "\""},
      // The longest of two quotes gives first.
      {"field \"ab\" of \"abcdefghijkl\"", 24, "field \"ab\" of \"abcde" + mark + "\""},
      // Never inside an escape or a character: "\\u{1b}" and "é" go whole or not at all.
      {"x \"ab\\u{1b}cd\"", 13, "x \"ab" + mark + "\""},
      {"x \"a\xC3\xA9\xC3\xA9\"", 8, "x \"a" + mark + "\""},
      // Nothing quoted: the end is cut, on a character boundary.
      {"no quote here at all", 10, "no quot" + mark},

      // Escaped again, its own quote marks count two each.
      {"say \"abcdefghij\"", 14, "say \"abc" + mark + "\"", escaped_bytes},
      // `"` and `\` in a quote are escapes of two bytes, four once escaped again.
      {"id " + quoted("a\"b\"c\"d"), 17, "id \"a\\\"b" + mark + "\"", escaped_bytes},
      {"id " + quoted("a\\b\\c"), 15, "id \"a\\\\" + mark + "\"", escaped_bytes},
      // Control characters: "\u{1}" weighs six, "\t" three; never split.
      {"id " + quoted("a\x01" "b\tc"), 17, "id \"a\\u{1}" + mark + "\"", escaped_bytes},
      {"id " + quoted("a\x01" "b\tc"), 16, "id \"a" + mark + "\"", escaped_bytes},
      // Multi-byte UTF-8 goes whole or not at all.
      {"id " + quoted("a\xC3\xA9\xC3\xA9\xC3\xA9"), 13, "id \"a\xC3\xA9" + mark + "\"", escaped_bytes},
      {"id " + quoted("a\xC3\xA9\xC3\xA9\xC3\xA9"), 12, "id \"a" + mark + "\"", escaped_bytes},
      // The exact boundary: a message that takes exactly its room is whole.
      {"id " + quoted("a\"bcd"), 15, "id " + quoted("a\"bcd"), escaped_bytes},
      {"id " + quoted("a\"bcd"), 14, "id \"a" + mark + "\"", escaped_bytes},
      // Quotes used up: the end goes too, and the mark is still left.
      {"id " + quoted("a\"b") + " and then a tail", 15, "id \"" + mark + "\" a" + mark, escaped_bytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string out = shorten_quotes(c.message, c.max_bytes, c.bytes_of);
    EXPECT_EQ(out, c.out);
    EXPECT_LE(c.bytes_of(out), c.max_bytes);
    EXPECT_TRUE(is_valid_utf8(out));
  }
}

TEST(ShortenQuotes, AQuoteOfSixtyThousandBytesFitsInAnyBudgetAboveTheFixedText) {
  const std::string message = "unknown command " + text::quoted(std::string(60'000, 'c')) + " (known: start, stop)";
  for (const std::size_t budget : {40'000u, 1'000u, 60u, 45u}) {
    const std::string out = shorten_quotes(message, budget);
    EXPECT_LE(out.size(), budget);
    EXPECT_TRUE(out.starts_with("unknown command \"ccc")) << out;
    EXPECT_TRUE(out.ends_with("\u2026\" (known: start, stop)")) << out;
  }
}

TEST(LossyUtf8, ReplacesEachMaximalInvalidSubpart) {
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"plain", "plain"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                       // truncated 3-byte sequence: one U+FFFD
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},           // valid 4-byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three bytes, three U+FFFD
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},           // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(OsErrorText, NamesDescriptionAndNumber) {
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(13), "Permission denied (os error 13)");
}

TEST(DurationText, ShortDebugForms) {
  EXPECT_EQ(duration_text(500ms), "500ms");
  EXPECT_EQ(duration_text(10s), "10s");
  EXPECT_EQ(duration_text(1500ms), "1.5s");
  EXPECT_EQ(duration_text(30s), "30s");
  EXPECT_EQ(duration_text(0ns), "0ns");
  EXPECT_EQ(duration_text(1250us), "1.25ms");
}

TEST(DurationText, LimitsInWholeSeconds) {
  EXPECT_EQ(whole_seconds_text(10s), "10s");
  EXPECT_EQ(whole_seconds_text(0s), "0s");
  EXPECT_EQ(whole_seconds_text(1999ms), "1s");  // a limit is never shown longer than it is
  EXPECT_EQ(whole_seconds_text(-3s), "0s");
}

TEST(TrimUnicode, RemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_unicode("  a b \n"), "a b");
  EXPECT_EQ(trim_unicode("\xC2\xA0x\xE2\x80\x83"), "x");  // no-break space, em space
  EXPECT_EQ(trim_unicode("\xC2\x85"), "");                // next line
  EXPECT_EQ(trim_unicode("\v\f"), "");
  EXPECT_EQ(trim_unicode("x\xE2\x80\x8B"), "x\xE2\x80\x8B");  // zero-width space is not white space
}

}  // namespace
}  // namespace framlet::text
