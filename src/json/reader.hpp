#pragma once
// The strict JSON reader: one JSON text into an nlohmann::json value, with error
// texts and positions that reach MQTT replies, so they are fixed output.
//
// Positions: lines count from 1; the column is the number of bytes of the
// current line that the reader had consumed when it stopped, counting the
// offending byte when the error is about a byte it looked at (so "{}x" stops at
// line 1 column 3 and an empty text at line 1 column 0).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace framlet {

enum class JsonErrorKind : std::uint8_t {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
  DuplicateField,  // only under DuplicateKeys::reject
};

class JsonError {
 public:
  JsonError(JsonErrorKind kind, std::size_t line, std::size_t column, std::string key = {})
      : kind_(kind), line_(line), column_(column), key_(std::move(key)) {}

  JsonErrorKind kind() const { return kind_; }
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }
  // The error without its position, e.g. "trailing characters".
  std::string text() const;
  // The error with its position, e.g. "trailing characters at line 1 column 3".
  std::string message() const;

 private:
  JsonErrorKind kind_;
  std::size_t line_;
  std::size_t column_;
  std::string key_;  // the repeated key of DuplicateField
};

// What the reader does with a key that comes twice in one object.
class DuplicateKeys {
 public:
  // The later value replaces the earlier one, in every object.
  static DuplicateKeys keep_last() { return DuplicateKeys({}); }
  // A second occurrence of one of `fields` in the outermost object fails with
  // "duplicate field `KEY`"; every other repeat keeps the later value, so keys
  // that a record reader skips may come any number of times. `fields` must
  // outlive the parse.
  static DuplicateKeys reject(std::span<const std::string_view> fields) { return DuplicateKeys(fields); }

  bool rejects(std::string_view key) const;

 private:
  explicit DuplicateKeys(std::span<const std::string_view> fields) : fields_(fields) {}
  std::span<const std::string_view> fields_;
};

// Objects and arrays nest at most this deep, the outermost counting as one.
inline constexpr int kJsonMaxDepth = 127;

// Reads exactly one JSON value surrounded by optional white space (space, tab,
// line feed, carriage return). Integers that fit stay integers (unsigned when
// not negative, signed when negative); every other number, "-0" included, is a
// double. Strings are checked to be UTF-8.
std::expected<nlohmann::json, JsonError> parse_json(std::string_view text,
                                                   DuplicateKeys duplicates = DuplicateKeys::keep_last());

}  // namespace framlet
