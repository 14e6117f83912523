/*
 * Tests the error texts built from JSON values: invalid_type describes what kind of value was
 * found, and the json_to_unsigned, json_to_u64 and json_to_string readers return either the value
 * or an error whose message reuses those descriptions. Each row pairs an input with the exact text
 * expected, so any change to wording or number formatting fails a row.
 */
#include "json/describe.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace framlet {
namespace {

using nlohmann::json;

// What a type error says it found, for each kind of value.
TEST(JsonDescribe, FoundValues) {
  // Floating point values are written in plain decimal with at least one digit after the point. So
  // 1e21 shows all twenty-two digits before `.0`, and a value just past the largest uint64 shows
  // its shortest round-trip digits padded with zeros.
  const struct {
    json value;
    std::string text;
  } cases[] = {
      {json(std::uint64_t{5}), "integer `5`"},
      {json(std::numeric_limits<std::uint64_t>::max()), "integer `18446744073709551615`"},
      {json(std::int64_t{-5}), "integer `-5`"},
      {json(1.5), "floating point `1.5`"},
      {json(12.0), "floating point `12.0`"},
      {json(-0.0), "floating point `-0.0`"},
      {json(0.0001), "floating point `0.0001`"},
      {json(1.2345e-7), "floating point `0.00000012345`"},
      {json(123456.789), "floating point `123456.789`"},
      {json(1e21), "floating point `1000000000000000000000.0`"},
      {json(1e300), "floating point `1" + std::string(300, '0') + ".0`"},
      {json(18446744073709551616.0), "floating point `18446744073709552000.0`"},
      {json("ten"), "string \"ten\""},
      {json("a\"b\\\n"), "string \"a\\\"b\\\\\\n\""},
      {json(true), "boolean `true`"},
      {json(false), "boolean `false`"},
      {json::array({1}), "sequence"},
      {json::object(), "map"},
      {json(nullptr), "unit value"},
  };
  // The label after `expected` is copied as given; the dump streamed after << names the failing
  // row.
  for (const auto& c : cases) {
    EXPECT_EQ(invalid_type(c.value, "u8"), "invalid type: " + c.text + ", expected u8") << c.value.dump();
  }
}

TEST(JsonDescribe, UnsignedReads) {
  // max is the largest value accepted and expected is the label shown in errors, so one reader
  // covers u8, u32, u64 and usize.
  const struct {
    json value;
    std::uint64_t max;
    std::string_view expected;
    std::string result;  // the number, or the error text
  } cases[] = {
      {json(std::uint64_t{255}), 255, json_expected::kU8, "255"},
      {json(std::uint64_t{256}), 255, json_expected::kU8, "invalid value: integer `256`, expected u8"},
      {json(std::numeric_limits<std::uint64_t>::max()), std::numeric_limits<std::uint64_t>::max(),
       json_expected::kU64, "18446744073709551615"},
      {json(std::int64_t{-5}), std::numeric_limits<std::uint64_t>::max(), json_expected::kU64,
       "invalid value: integer `-5`, expected u64"},
      {json(1.0), std::numeric_limits<std::uint64_t>::max(), json_expected::kUsize,
       "invalid type: floating point `1.0`, expected usize"},
      {json("ten"), std::numeric_limits<std::uint64_t>::max(), json_expected::kUsize,
       "invalid type: string \"ten\", expected usize"},
      {json(nullptr), 0xFFFFFFFFu, json_expected::kU32, "invalid type: unit value, expected u32"},
      {json(true), 0xFFFFFFFFu, json_expected::kU32, "invalid type: boolean `true`, expected u32"},
  };
  // An integer above max (256 against 255) or below zero is an invalid value; floats, strings,
  // null and booleans are invalid types, even a whole float such as 1.0.
  for (const auto& c : cases) {
    const auto r = json_to_unsigned(c.value, c.max, c.expected);
    EXPECT_EQ(r ? std::to_string(*r) : r.error().message(), c.result) << c.value.dump();
  }
  EXPECT_EQ(json_to_u64(json(std::uint64_t{7})).value(), 7u);
}

TEST(JsonDescribe, StringReads) {
  EXPECT_EQ(json_to_string(json("x")).value(), "x");
  // Strings are expected as `a string`, unlike the bare integer labels.
  EXPECT_EQ(json_to_string(json(nullptr)).error().message(), "invalid type: unit value, expected a string");
  EXPECT_EQ(json_to_string(json::object()).error().message(), "invalid type: map, expected a string");
  // invalid_type takes any label, such as a struct name for a whole record.
  EXPECT_EQ(invalid_type(json::array(), "struct Recording"), "invalid type: sequence, expected struct Recording");
}

}  // namespace
}  // namespace framlet
