/*
 * Tests for resolve_scalar, which classifies a parsed scalar under the core schema as null, bool,
 * int, float or string. The tests also check the sign, magnitude and decimal text kept for
 * integers, and the text that text::float_text gives for floats. Each input is placed after "v: "
 * and read by the Reader, so tags and quoting styles reach the resolver.
 */
#include "yaml/scalar.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "text/text.hpp"
#include "yaml/reader.hpp"

namespace framlet::yaml {
namespace {

// The value of "v: {text}".
Resolved resolve(std::string_view text) {
  // Placing the text as a mapping value lets tags, quotes and block styles be tested exactly as
  // they appear in a document.
  const std::string doc = "v: " + std::string(text);
  Reader reader(doc);
  auto root = reader.next_document();
  EXPECT_TRUE(root && *root) << doc;
  // On a failed parse, the test returns a default Resolved so the caller's checks fail without
  // dereferencing null.
  if (!root || !*root) return {};
  return resolve_scalar(*(**root)->entries.at(0).value);
}

// Only the all-lower, capitalized and all-upper spellings match, and "yes"/"on" stay strings. A
// sign is refused on hex, and underscores and 0b are refused everywhere. Quoting, a literal block,
// !!str or the bare "!" force a string, while an unknown tag such as !custom still resolves by
// content.
TEST(YamlScalar, ClassifiesByTheCoreSchema) {
  using T = ScalarType;
  struct Case {
    std::string_view text;
    T type;
  };
  const Case cases[] = {
      {"", T::Null},       {"~", T::Null},        {"null", T::Null},    {"Null", T::Null},   {"NULL", T::Null},
      {"nULL", T::String}, {"'~'", T::String},    {"true", T::Bool},    {"True", T::Bool},   {"TRUE", T::Bool},
      {"tRUE", T::String}, {"yes", T::String},    {"on", T::String},    {"off", T::String},  {"1", T::Int},
      {"-1", T::Int},      {"+5", T::Int},        {"007", T::Int},      {"0o17", T::Int},    {"0x1F", T::Int},
      {"0x", T::String},   {"-0x1", T::String},   {"0o8", T::String},   {"1_000", T::String}, {"0b101", T::String},
      {"1.5", T::Float},   {".5", T::Float},      {"5.", T::Float},     {"1e5", T::Float},   {"-1.5E-3", T::Float},
      {"1e", T::String},   {".", T::String},      {".inf", T::Float},   {"-.Inf", T::Float}, {"+.INF", T::Float},
      {".nan", T::Float},  {"-.nan", T::String},  {"\"5\"", T::String}, {"!!str 5", T::String}, {"! true", T::String},
      {"!!int 5", T::Int}, {"!custom ~", T::Null}, {"|\n  5", T::String},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(resolve(c.text).type, c.type);
  }
}

// "-0" is not flagged negative. Values past UINT64_MAX set fits_u64 false but still carry decimal
// text. The 2^64 hex value is converted, but the last, much larger hex literal keeps its original
// spelling.
TEST(YamlScalar, IntegersKeepSignMagnitudeAndDecimalForm) {
  struct Case {
    std::string_view text;
    bool negative;
    bool fits;
    std::uint64_t magnitude;
    std::string decimal;
  };
  const Case cases[] = {
      {"300", false, true, 300, "300"},
      {"+0005", false, true, 5, "5"},
      {"-0", false, true, 0, "0"},
      {"-12", true, true, 12, "-12"},
      {"0x1F", false, true, 31, "31"},
      {"0o777", false, true, 511, "511"},
      {"18446744073709551615", false, true, UINT64_MAX, "18446744073709551615"},
      {"18446744073709551616", false, false, 0, "18446744073709551616"},
      {"0x10000000000000000", false, false, 0, "18446744073709551616"},
      {"-340282366920938463463374607431768211456000", true, false, 0, "-340282366920938463463374607431768211456000"},
      {"0x1000000000000000000000000000000000", false, false, 0, "0x1000000000000000000000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Resolved r = resolve(c.text);
    ASSERT_EQ(r.type, ScalarType::Int);
    EXPECT_EQ(r.integer.negative, c.negative);
    EXPECT_EQ(r.integer.fits_u64, c.fits);
    if (c.fits) {
      EXPECT_EQ(r.integer.magnitude, c.magnitude);
    }
    EXPECT_EQ(r.integer.decimal, c.decimal);
  }
}

// float_text never uses an exponent and always shows a fractional part, so 5. becomes "5.0".
// Overflow gives "inf" and underflow gives "0.0".
TEST(YamlScalar, FloatTextIsPlainDecimalWithAFraction) {
  struct Case {
    std::string_view text;
    std::string shown;
  };
  const Case cases[] = {
      {"28.5", "28.5"},     {"5.", "5.0"},     {"1e10", "10000000000.0"}, {"1.5e-4", "0.00015"},
      {"-0.0", "-0.0"},     {".1", "0.1"},     {"1e400", "inf"},          {"-.inf", "-inf"},
      {".NaN", "NaN"},      {"1e-400", "0.0"}, {"123.456e1", "1234.56"},  {"0.30000000000000004", "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Resolved r = resolve(c.text);
    ASSERT_EQ(r.type, ScalarType::Float);
    EXPECT_EQ(text::float_text(r.number), c.shown);
  }
}

}  // namespace
}  // namespace framlet::yaml
