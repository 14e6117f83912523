/*
 * Turns JSON values into the fixed error texts of typed reads. A value is first described by its
 * kind, with its content for scalars, then framed as an invalid type or an invalid value. The
 * unsigned and string reads return either the value or a JsonValueError carrying such a text. They
 * choose the frame by whether the kind was right but the number out of range.
 */
#include "json/describe.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "text/text.hpp"

namespace framlet {

namespace {

// The value as the type errors describe what they found.
std::string describe_json_value(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "unit value";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", text::float_text(v.get<double>()));
    case nlohmann::json::value_t::string: return "string " + text::quoted(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    case nlohmann::json::value_t::binary: return "byte array";
    // The discarded kind has no wording of its own and falls through to the null wording below.
    case nlohmann::json::value_t::discarded: break;
  }
  return "unit value";
}

// "invalid value: {describe_json_value(found)}, expected {expected}".
std::string invalid_value(const nlohmann::json& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_json_value(found), expected);
}

}  // namespace

std::string invalid_type(const nlohmann::json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(found), expected);
}

std::expected<std::uint64_t, JsonValueError> json_to_unsigned(const nlohmann::json& v, std::uint64_t max,
                                                              std::string_view expected) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    // Right kind but too large gives the value frame: 300 read with a max of 255 and kU8 gives
    // "invalid value: integer `300`, expected u8".
    if (n <= max) return n;
    return std::unexpected(JsonValueError(invalid_value(v, expected)));
  }
  // Signed storage is where negative numbers live, so the sign is checked before the cast to
  // unsigned can wrap it.
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return static_cast<std::uint64_t>(n);
    return std::unexpected(JsonValueError(invalid_value(v, expected)));
  }
  // Floats, strings, booleans, null and containers all land here, so 5.0 is an invalid type even
  // though it is whole.
  return std::unexpected(JsonValueError(invalid_type(v, expected)));
}

std::expected<std::string, JsonValueError> json_to_string(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::unexpected(JsonValueError(invalid_type(v, json_expected::kString)));
}

}  // namespace framlet
