#include "json/writer.hpp"

#include <charconv>

#include "text/text.hpp"

namespace framlet {

namespace {
constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
}  // namespace

std::string write_json_compact(const nlohmann::json& v) { return v.dump(-1, ' ', false, kReplace); }
std::string write_json_compact(const nlohmann::ordered_json& v) { return v.dump(-1, ' ', false, kReplace); }
std::string write_json_indented(const nlohmann::json& v) { return v.dump(2, ' ', false, kReplace); }
std::string write_json_indented(const nlohmann::ordered_json& v) { return v.dump(2, ' ', false, kReplace); }

void append_json_string(std::string& out, std::string_view text) {
  // Printable ASCII without a quote or a backslash stands as it is; anything
  // else is left to the library's own escaping, so the bytes stay its bytes.
  for (const char c : text) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
      out += write_json_compact(nlohmann::json(std::string(text)));
      return;
    }
  }
  out += '"';
  out += text;
  out += '"';
}

void append_json_number(std::string& out, std::uint64_t number) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  out.append(digits, end);
}

void append_json_compact(std::string& out, const nlohmann::json& v) { out += write_json_compact(v); }

std::size_t json_string_bytes(std::string_view text) {
  // Ill-formed text is rare and its replacements depend on the bytes around
  // them: the library's own writing counts it exactly.
  if (!text::is_valid_utf8(text)) return write_json_compact(nlohmann::json(std::string(text))).size() - 2;
  std::size_t bytes = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') bytes += 2;
    else if (c < 0x20) bytes += 6;  // \u00XX
    else bytes += 1;                // the rest, 0x7F and UTF-8 included, stands as it is
  }
  return bytes;
}

nlohmann::json json_string_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// The conversion copies members in iteration order, which for nlohmann::json is
// ascending byte order.
nlohmann::ordered_json free_json_value(const nlohmann::json& v) { return nlohmann::ordered_json(v); }

}  // namespace framlet
