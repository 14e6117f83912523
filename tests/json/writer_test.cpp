/*
 * Tests the JSON writers: write_json_compact and write_json_indented for whole values, and the
 * append_ helpers and json_string_bytes that build or size the same text piece by piece. Plain
 * json values are written with keys sorted while ordered_json records keep insertion order;
 * strings are escaped, with invalid UTF-8 replaced. The last test checks that both layouts parse
 * back to the value written.
 */
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "json/reader.hpp"

namespace framlet {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// json stores object keys sorted, so a, b, e come out in that order at every depth, with no
// spaces.
TEST(JsonWriter, CompactSortsFreeValues) {
  const json v = {{"b", json::array({1, json({{"d", nullptr}, {"c", "x"}})})}, {"a", json::object()}, {"e", json::array()}};
  EXPECT_EQ(write_json_compact(v), R"({"a":{},"b":[1,{"c":"x","d":null}],"e":[]})");
}

TEST(JsonWriter, StringEscapes) {
  const json v = "\"\\/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9";
  EXPECT_EQ(write_json_compact(v), "\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\"");
}

TEST(JsonWriter, InvalidUtf8BecomesReplacementCharacter) {
  // A stray invalid byte and a sequence cut off at the end of a string both become the three-byte
  // replacement character, in either layout.
  EXPECT_EQ(write_json_compact(json("a\xff" "b")), "\"a\xef\xbf\xbd" "b\"");
  EXPECT_EQ(write_json_indented(json({{"k", "\xc3"}})), "{\n  \"k\": \"\xef\xbf\xbd\"\n}");
}

// Text written piece by piece is the text of the whole value: every string,
// plain or not, and numbers up to the largest.
TEST(JsonWriter, AppendedPiecesAreWhatTheWholeValueWrites) {
  const std::string strings[] = {"", "plain text 123", "\"quoted\"", "back\\slash", "a/b", "\b\f\n\r\t\x01\x1f",
                                 "del\x7f", "\xc3\xa9t\xc3\xa9", "a\xff" "b", "\xc3", std::string("nul\0in", 6)};
  // json_string_bytes counts the escaped content without its quotes, hence the two added to match
  // the whole string's size.
  for (const std::string& s : strings) {
    std::string out = "[";
    append_json_string(out, s);
    out += ']';
    EXPECT_EQ(out, write_json_compact(json::array({s}))) << s;
    EXPECT_EQ(json_string_bytes(s) + 2, write_json_compact(json(s)).size()) << s;
  }
  // Zero to the largest uint64 must match the library's own digits.
  for (const std::uint64_t n : {std::uint64_t{0}, std::uint64_t{9}, std::uint64_t{1'700'000'000'000},
                                std::numeric_limits<std::uint64_t>::max()}) {
    std::string out;
    append_json_number(out, n);
    EXPECT_EQ(out, write_json_compact(json(n)));
  }
  const json value = {{"b", {1, "x"}}, {"a", nullptr}};
  std::string out = "x";
  append_json_compact(out, value);
  EXPECT_EQ(out, "x" + write_json_compact(value));
}

// An optional text is a string or null, written alone or as a record's member.
TEST(JsonWriter, OptionalTextIsAStringOrNull) {
  const struct {
    std::optional<std::string> text;
    std::string written;
  } cases[] = {{std::nullopt, "null"}, {"", R"("")"}, {"say \"hi\"", R"("say \"hi\"")"}};
  for (const auto& c : cases) {
    // nullopt becomes null and any string, even empty, becomes a string, whether written alone or
    // set into an ordered record.
    EXPECT_EQ(write_json_compact(json_string_or_null(c.text)), c.written);
    ordered_json record = ordered_json::object();
    record["k"] = json_string_or_null(c.text);
    EXPECT_EQ(write_json_compact(record), R"({"k":)" + c.written + "}");
  }
}

TEST(JsonWriter, RecordKeepsFieldOrderAndNestsFreeValueIndented) {
  ordered_json record;
  record["zeta"] = 1;
  record["alpha"] = nullptr;
  // free_json_value nests a plain json in the ordered record: its keys are sorted while the
  // record's fields keep assignment order.
  record["metadata"] = free_json_value(json({{"z", json::array({1, 2})}, {"a", {{"y", json::object()}, {"x", true}}}}));
  record["last"] = "";
  EXPECT_EQ(write_json_compact(record),
            R"({"zeta":1,"alpha":null,"metadata":{"a":{"x":true,"y":{}},"z":[1,2]},"last":""})");
  // Indented layout uses two spaces per level and `: ` after keys; empty containers stay inline as
  // {}.
  EXPECT_EQ(write_json_indented(record),
            "{\n"
            "  \"zeta\": 1,\n"
            "  \"alpha\": null,\n"
            "  \"metadata\": {\n"
            "    \"a\": {\n"
            "      \"x\": true,\n"
            "      \"y\": {}\n"
            "    },\n"
            "    \"z\": [\n"
            "      1,\n"
            "      2\n"
            "    ]\n"
            "  },\n"
            "  \"last\": \"\"\n"
            "}");
}

TEST(JsonWriter, WrittenTextReadsBackTheSame) {
  const char* inputs[] = {
      R"({"a":[1,-2,18446744073709551615,-9223372036854775808,0.1,1e300,-0.0],"b":"\u00e9\ud83d\ude00\u0000"})",
      R"([[],{},"",null,true,false])",
  };
  for (const char* in : inputs) {
    const auto v = parse_json(in);
    ASSERT_TRUE(v.has_value()) << in;
    // -0.0, 1e300 and both integer limits must survive each layout, so parsed values are compared
    // rather than text.
    for (const auto& text : {write_json_compact(*v), write_json_indented(*v)}) {
      const auto again = parse_json(text);
      ASSERT_TRUE(again.has_value()) << text;
      EXPECT_EQ(*again, *v) << text;
    }
  }
}

}  // namespace
}  // namespace framlet
