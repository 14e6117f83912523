#pragma once
// The JSON writers: the compact form of MQTT payloads and the indented form of
// sidecars. A plain nlohmann::json keeps object keys in ascending byte order (free
// values: metadata, results); a record whose keys keep its field order is built
// as an nlohmann::ordered_json. Text that is not valid UTF-8 is written with
// U+FFFD in place of each bad sequence; writing never fails.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace framlet {

// No white space at all: {"a":1,"b":[1,2]}.
std::string write_json_compact(const nlohmann::json& v);
std::string write_json_compact(const nlohmann::ordered_json& v);

// Two spaces per level, one member or element per line, "{}" and "[]" for empty
// containers, no final line break.
std::string write_json_indented(const nlohmann::json& v);
std::string write_json_indented(const nlohmann::ordered_json& v);

// For values written straight as text, piece by piece: each appends to `out`
// exactly what write_json_compact writes for the same piece (a string with
// its escapes and U+FFFD, an unsigned number, a whole value).
void append_json_string(std::string& out, std::string_view text);
void append_json_number(std::string& out, std::uint64_t number);
void append_json_compact(std::string& out, const nlohmann::json& v);
// The bytes `text` takes inside a string as write_json_compact writes it (its
// escapes and U+FFFD counted, the two quotes not): what a message shortened
// to fit a payload is measured in.
std::size_t json_string_bytes(std::string_view text);

// The text as a JSON string, or null when there is none: the one form of an
// optional text in payloads, results and sidecars alike.
nlohmann::json json_string_or_null(const std::optional<std::string>& text);

// A free value to be placed inside a record: its objects keep their keys in
// ascending byte order, at every level.
nlohmann::ordered_json free_json_value(const nlohmann::json& v);

}  // namespace framlet
