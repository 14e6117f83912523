/*
 * Tests parse_json, which turns text into an nlohmann::json value or into an error holding a kind,
 * a text, and the line and column where reading stopped. The helpers error_of and value_of reduce
 * a result to a string or a value so that table rows compare directly. The tests pin exact
 * messages and positions, the nesting limit, which bytes are white space, key order, duplicate-key
 * rules, when numbers stay integers, and escape decoding.
 */
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace framlet {
namespace {

using nlohmann::json;

// Returns `(accepted)` on success so a test can check that input parses without caring about the
// value.
std::string error_of(std::string_view text, DuplicateKeys duplicates = DuplicateKeys::keep_last()) {
  auto r = parse_json(text, duplicates);
  return r ? "(accepted)" : r.error().message();
}

// A failure is reported with its message, and a null json is returned so the caller's comparison
// fails too instead of dereferencing an error.
json value_of(std::string_view text) {
  auto r = parse_json(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << r.error().message();
  return r ? *r : json();
}

struct ErrorCase {
  std::string input;
  std::string message;
};

// One or more rows per error text, each with the position the reader stops at.
TEST(JsonReader, SyntaxErrorsWithTheirPositions) {
  const ErrorCase cases[] = {
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1\n", "EOF while parsing a list at line 2 column 0"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\" ", "EOF while parsing an object at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \t", "EOF while parsing a value at line 1 column 3"},
      {"\n\n ", "EOF while parsing a value at line 3 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"tr", "EOF while parsing a value at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\"\n1}", "expected `:` at line 2 column 1"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"nul1", "expected ident at line 1 column 4"},
      {"fals", "EOF while parsing a value at line 1 column 4"},
      {"tx", "expected ident at line 1 column 2"},
      {"x", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{\"a\":}", "expected value at line 1 column 6"},
      {"\f1", "expected value at line 1 column 1"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12x4\"", "invalid escape at line 1 column 6"},
      {"01", "invalid number at line 1 column 2"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"+1", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1e400]", "number out of range at line 1 column 7"},
      {"1" + std::string(400, '0'), "number out of range at line 1 column 401"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"a\xc3\" ", "invalid unicode code point at line 1 column 4"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},      // overlong "/"
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},  // encoded surrogate
      {"{\"\xff\":1}", "invalid unicode code point at line 1 column 4"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1, }", "trailing comma at line 1 column 9"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{\"command\":\"status\"}\n x", "trailing characters at line 2 column 2"},
      {"null\xc2\xa0", "trailing characters at line 1 column 5"},  // no-break space is not white space
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.input), c.message) << "input: " << c.input;
}

TEST(JsonReader, ErrorKeepsKindAndPosition) {
  auto r = parse_json("[\n  1,\n  2 3]");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), JsonErrorKind::ExpectedListCommaOrEnd);
  EXPECT_EQ(r.error().line(), 3u);
  EXPECT_EQ(r.error().column(), 5u);
  // text() is the message without the position suffix that message() adds.
  EXPECT_EQ(r.error().text(), "expected `,` or `]`");
}

// Wraps a single 0 in depth arrays, or in objects whose only key is k: nested(2, true) is
// {"k":{"k":0}}.
std::string nested(int depth, bool objects) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += objects ? "{\"k\":" : "[";
  s += "0";
  for (int i = 0; i < depth; ++i) s += objects ? "}" : "]";
  return s;
}

// 127 levels parse and the 128th opening is refused. For objects each earlier level takes the five
// bytes of `{"k":`, so the 128th `{` sits at 127 × 5 + 1 = 636; in the mixed case below, five
// bytes of `{"a":` plus 127 `[` give 132.
TEST(JsonReader, NestingStopsAtTheHundredTwentyEighthLevel) {
  EXPECT_EQ(error_of(nested(127, false)), "(accepted)");
  EXPECT_EQ(error_of(nested(127, true)), "(accepted)");
  EXPECT_EQ(error_of(nested(128, false)), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(error_of(nested(128, true)), "recursion limit exceeded at line 1 column 636");
  // Closing a container gives its level back: siblings each 127 deep pass.
  const std::string deep126 = nested(126, false);
  // The outer array plus 126 inner levels is 127 for each sibling; both pass only if closing a
  // container lowers the depth count.
  EXPECT_EQ(error_of("[" + deep126 + "," + deep126 + "]"), "(accepted)");
  // Mixed kinds count together.
  EXPECT_EQ(error_of("{\"a\":" + nested(127, false) + "}"),
            "recursion limit exceeded at line 1 column 132");
}

// Only space, tab, carriage return and line feed are skipped; a vertical tab, like a form feed, is
// an unexpected byte at column 1.
TEST(JsonReader, WhiteSpaceIsSpaceTabLineFeedAndCarriageReturn) {
  EXPECT_EQ(value_of(" \t\r\n[ 1 ,\t2\r\n] \n"), json::array({1, 2}));
  EXPECT_EQ(value_of("{ \"a\" : 1 }"), json({{"a", 1}}));
  EXPECT_EQ(error_of("\v1"), "expected value at line 1 column 1");
}

// Keys come out in byte order, so uppercase B precedes a, and aa follows a, whatever order they
// were written in.
TEST(JsonReader, ObjectsHoldKeysInAscendingByteOrder) {
  const json v = value_of(R"({"b":1,"a":2,"B":3,"é":4,"aa":5})");
  std::string order;
  for (const auto& [k, _] : v.items()) order += k + ",";
  EXPECT_EQ(order, "B,a,aa,b,é,");
}

TEST(JsonReader, RepeatedKeys) {
  const std::string_view guarded[] = {"camera", "bytes"};
  // reject guards only the keys it is given; every other key keeps the later value.
  const auto reject = DuplicateKeys::reject(guarded);
  // Keep-last everywhere.
  EXPECT_EQ(value_of(R"({"command":"stop","command":"status"})"), json({{"command", "status"}}));
  // A guarded key repeated in the outermost object is refused where its second
  // occurrence ends.
  EXPECT_EQ(error_of(R"({"camera":"a","camera":"b"})", reject), "duplicate field `camera` at line 1 column 23");
  EXPECT_EQ(error_of("{\"bytes\":1,\n\"bytes\" :2}", reject), "duplicate field `bytes` at line 2 column 9");
  // Unguarded keys and keys of nested objects keep the later value.
  auto r = parse_json(R"({"note":1,"camera":"a","note":2,"m":{"camera":1,"camera":2}})", reject);
  // Only the outermost object is guarded: camera inside m keeps 2, and the unguarded note keeps 2.
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, json({{"note", 2}, {"camera", "a"}, {"m", {{"camera", 2}}}}));
  // Syntax errors before the repeat still win.
  EXPECT_EQ(error_of(R"({"camera":x,"camera":1})", reject), "expected value at line 1 column 11");
}

// Unsigned integers up to 2^64−1 and negative ones down to −2^63 stay integers; one step past
// either end, or any fraction or exponent, gives a double. Underflow quietly becomes zero, unlike
// overflow, which is an error.
TEST(JsonReader, IntegersThatFitStayIntegers) {
  const auto u64max = std::numeric_limits<std::uint64_t>::max();
  const auto i64min = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::string input;
    json::value_t type;
    json value;
  } cases[] = {
      {"0", json::value_t::number_unsigned, json(std::uint64_t{0})},
      {"18446744073709551615", json::value_t::number_unsigned, json(u64max)},
      {"18446744073709551616", json::value_t::number_float, json(18446744073709551616.0)},
      {"-1", json::value_t::number_integer, json(std::int64_t{-1})},
      {"-9223372036854775808", json::value_t::number_integer, json(i64min)},
      {"-9223372036854775809", json::value_t::number_float, json(-9223372036854775809.0)},
      {"12.0", json::value_t::number_float, json(12.0)},
      {"1e2", json::value_t::number_float, json(100.0)},
      {"1E+2", json::value_t::number_float, json(100.0)},
      {"25e-1", json::value_t::number_float, json(2.5)},
      {"0.1", json::value_t::number_float, json(0.1)},
      {"1.7976931348623157e308", json::value_t::number_float, json(1.7976931348623157e308)},
      {"1e-400", json::value_t::number_float, json(0.0)},
      {"0e999999999999", json::value_t::number_float, json(0.0)},
  };
  // Type is checked apart from value because nlohmann json compares integers and floats by value,
  // so 0 read as 0.0 would still compare equal.
  for (const auto& c : cases) {
    const json v = value_of(c.input);
    EXPECT_EQ(v.type(), c.type) << c.input;
    EXPECT_EQ(v, c.value) << c.input;
  }
  // `-0` has no signed integer form, so it is read as a float with the sign bit set; -1e-400
  // underflows to negative zero.
  const json negative_zero = value_of("-0");
  ASSERT_TRUE(negative_zero.is_number_float());
  EXPECT_TRUE(std::signbit(negative_zero.get<double>()));
  EXPECT_TRUE(std::signbit(value_of("-1e-400").get<double>()));
}

TEST(JsonReader, StringsAndEscapes) {
  struct Case {
    std::string input;
    std::string text;
  } cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u00E9")", "\xc3\xa9\xc3\xa9"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\u0000")", std::string(1, '\0')},
      {"\"\xc3\xa9\x7f\xf4\x8f\xbf\xbf\"", "\xc3\xa9\x7f\xf4\x8f\xbf\xbf"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_of(c.input), json(c.text)) << c.input;
}

}  // namespace
}  // namespace framlet
