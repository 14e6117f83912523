#pragma once
// How readers of typed records describe a JSON value that has the wrong type,
// and the typed reads that produce those texts: "invalid type: string \"ten\",
// expected usize", "invalid value: integer `-5`, expected u64". The texts
// reach the replies and the sidecar errors, so they are fixed output.
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace framlet {

// What a field expects, as written after "expected ".
namespace json_expected {
inline constexpr std::string_view kU8 = "u8";
inline constexpr std::string_view kU32 = "u32";
inline constexpr std::string_view kU64 = "u64";
inline constexpr std::string_view kUsize = "usize";
inline constexpr std::string_view kString = "a string";
}  // namespace json_expected

// A typed read that found a value it does not take: the wrong kind of value
// ("invalid type: ...") or a number out of its range ("invalid value: ...").
class JsonValueError {
 public:
  explicit JsonValueError(std::string message) : message_(std::move(message)) {}
  // "invalid type: map, expected a string".
  const std::string& message() const { return message_; }

  bool operator==(const JsonValueError&) const = default;

 private:
  std::string message_;
};

// "invalid type: {found}, expected {expected}", with the value described as
// "integer `5`", "integer `-5`", "floating point `1.5`", "string \"ten\"",
// "boolean `true`", "sequence", "map" or "unit value".
std::string invalid_type(const nlohmann::json& found, std::string_view expected);

// An unsigned integer of at most `max`: a negative or too large integer is an
// invalid value, any other kind of value (a double among them) an invalid type.
std::expected<std::uint64_t, JsonValueError> json_to_unsigned(const nlohmann::json& v, std::uint64_t max,
                                                              std::string_view expected);
inline std::expected<std::uint64_t, JsonValueError> json_to_u64(const nlohmann::json& v) {
  return json_to_unsigned(v, std::numeric_limits<std::uint64_t>::max(), json_expected::kU64);
}

// A JSON string's text.
std::expected<std::string, JsonValueError> json_to_string(const nlohmann::json& v);

}  // namespace framlet
