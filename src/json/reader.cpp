/*
 * Parses JSON bytes into nlohmann::json with a recursive-descent Reader that tracks line and byte
 * column, so each failure becomes a JsonError whose message ends "at line L column C". document()
 * reads one value and then allows only white space; value() dispatches on the first byte to
 * literals, strings, numbers and the mutually recursive array() and object(). Every failing step
 * stores its error in error_ and returns false, and each caller passes that straight up. Duplicate
 * keys are rejected only in the top-level object and only for fields DuplicateKeys lists; integers
 * that fit 64 bits stay integers, other numbers become doubles.
 */
#include "json/reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include "text/text.hpp"

namespace framlet {

namespace {

// Fixed wording per kind; for DuplicateField, JsonError::text uses its own wording with the key
// instead, and a value outside the enum gets the generic text.
std::string_view kind_text(JsonErrorKind kind) {
  switch (kind) {
    case JsonErrorKind::EofWhileParsingList: return "EOF while parsing a list";
    case JsonErrorKind::EofWhileParsingObject: return "EOF while parsing an object";
    case JsonErrorKind::EofWhileParsingString: return "EOF while parsing a string";
    case JsonErrorKind::EofWhileParsingValue: return "EOF while parsing a value";
    case JsonErrorKind::ExpectedColon: return "expected `:`";
    case JsonErrorKind::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case JsonErrorKind::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case JsonErrorKind::ExpectedSomeIdent: return "expected ident";
    case JsonErrorKind::ExpectedSomeValue: return "expected value";
    case JsonErrorKind::InvalidEscape: return "invalid escape";
    case JsonErrorKind::InvalidNumber: return "invalid number";
    case JsonErrorKind::NumberOutOfRange: return "number out of range";
    case JsonErrorKind::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case JsonErrorKind::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case JsonErrorKind::KeyMustBeAString: return "key must be a string";
    case JsonErrorKind::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case JsonErrorKind::TrailingComma: return "trailing comma";
    case JsonErrorKind::TrailingCharacters: return "trailing characters";
    case JsonErrorKind::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case JsonErrorKind::RecursionLimitExceeded: return "recursion limit exceeded";
    case JsonErrorKind::DuplicateField: return "duplicate field";
  }
  return "invalid JSON";
}

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Value of one hex digit of either case, or -1 for any other byte, which hex4 reports as an
// invalid escape.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes a code point in one to four bytes chosen by range; U+00E9 gives 0xC3 0xA9.
// unicode_escape never passes a lone surrogate here.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// For a number that std::from_chars found out of range: true when its magnitude
// is too large (the other case is a value too small, which reads as zero).
// `text` is a valid JSON number whose significand has a nonzero digit.
bool overflows(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  const std::size_t e = text.find_first_of("eE");
  const std::string_view mantissa = text.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = text.substr(e + 1);
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    for (char c : digits) {
      exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);  // saturates, far past any double
    }
    if (negative) exponent = -exponent;
  }
  // Without a dot, find gives npos and min turns it into the size, so the whole mantissa counts as
  // the integer part.
  const std::size_t dot = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first = mantissa.find_first_of("123456789");
  // Decimal order of the first significant digit.
  const long long order = first < dot ? static_cast<long long>(dot - first - 1)
                                      : -static_cast<long long>(first - dot);
  // The magnitude is about 10^(order + exponent), and from_chars reports out of range only at
  // extreme magnitudes, so the sign of the sum separates overflow from underflow. "0.005e400" has
  // order -3 and sum 397, an overflow; "12e-400" has order 1 and sum -399, an underflow.
  return order + exponent > 0;
}

// Single-use parser over one text: position, line, column and depth advance together, and the
// first error stops parsing.
class Reader {
 public:
  Reader(std::string_view s, DuplicateKeys duplicates) : s_(s), duplicates_(duplicates) {}

  std::expected<nlohmann::json, JsonError> document() {
    nlohmann::json v;
    if (!value(v)) return std::unexpected(std::move(*error_));
    skip_white_space();
    if (!eof()) {
      // peek_fail consumes the first extra byte, so "1 x" reports trailing characters at column 3.
      peek_fail(JsonErrorKind::TrailingCharacters);
      return std::unexpected(std::move(*error_));
    }
    return v;
  }

 private:
  std::string_view s_;
  DuplicateKeys duplicates_;
  std::size_t i_ = 0;
  std::size_t line_ = 1;
  // Bytes since the last line feed, so after a byte is consumed this is that byte's 1-based
  // column; a multi-byte UTF-8 character counts once per byte.
  std::size_t column_ = 0;
  int depth_ = 0;
  // Filled by the first failure; any method returning false has set it.
  std::optional<JsonError> error_;

  bool eof() const { return i_ >= s_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(s_[i_]); }
  unsigned char advance() {
    // i_ moves only here and in string_body's bulk copy, which keeps line and column in step with
    // it.
    const auto c = static_cast<unsigned char>(s_[i_++]);
    if (c == '\n') {
      ++line_;
      column_ = 0;
    } else {
      ++column_;
    }
    return c;
  }

  // Fails at the position reached so far.
  bool fail(JsonErrorKind kind, std::string key = {}) {
    error_.emplace(kind, line_, column_, std::move(key));
    return false;
  }
  // Fails at the byte being looked at, which counts as consumed.
  bool peek_fail(JsonErrorKind kind, std::string key = {}) {
    if (!eof()) advance();
    return fail(kind, std::move(key));
  }

  void skip_white_space() {
    while (!eof()) {
      const unsigned char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      advance();
    }
  }

  bool value(nlohmann::json& out) {
    skip_white_space();
    if (eof()) return peek_fail(JsonErrorKind::EofWhileParsingValue);
    const unsigned char c = peek();
    switch (c) {
      case 'n':
        advance();
        out = nullptr;
        return ident("ull");
      case 't':
        advance();
        out = true;
        return ident("rue");
      case 'f':
        advance();
        out = false;
        return ident("alse");
      case '"': {
        advance();
        std::string s;
        if (!string_body(s)) return false;
        out = std::move(s);
        return true;
      }
      case '[':
      case '{': {
        // Checked before the bracket is consumed; peek_fail then consumes it, so the error points
        // at the bracket that would pass the limit.
        if (depth_ == kJsonMaxDepth) return peek_fail(JsonErrorKind::RecursionLimitExceeded);
        advance();
        ++depth_;
        const bool ok = c == '[' ? array(out) : object(out);
        --depth_;
        return ok;
      }
      default:
        if (c == '-' || is_digit(c)) return number(out);
        return peek_fail(JsonErrorKind::ExpectedSomeValue);
    }
  }

  // Called after the first letter. Running out of input mid-literal is an EOF error and a wrong
  // byte is an expected-ident error at that byte, so "nul" fails at column 3 and "nulx" at column
  // 4.
  bool ident(std::string_view rest) {
    for (char expected : rest) {
      if (eof()) return fail(JsonErrorKind::EofWhileParsingValue);
      if (advance() != static_cast<unsigned char>(expected)) return fail(JsonErrorKind::ExpectedSomeIdent);
    }
    return true;
  }

  bool array(nlohmann::json& out) {
    out = nlohmann::json::array();
    auto& items = out.get_ref<nlohmann::json::array_t&>();
    for (bool first = true;; first = false) {
      skip_white_space();
      if (eof()) return peek_fail(JsonErrorKind::EofWhileParsingList);
      const unsigned char c = peek();
      if (c == ']') {
        advance();
        return true;
      }
      if (!first) {
        if (c != ',') return peek_fail(JsonErrorKind::ExpectedListCommaOrEnd);
        advance();
        skip_white_space();
        if (eof()) return peek_fail(JsonErrorKind::EofWhileParsingValue);
        // A comma followed by ']' is reported at the bracket: "[1,]" fails at column 4.
        if (peek() == ']') return peek_fail(JsonErrorKind::TrailingComma);
      }
      nlohmann::json item;
      if (!value(item)) return false;
      items.push_back(std::move(item));
    }
  }

  bool object(nlohmann::json& out) {
    out = nlohmann::json::object();
    auto& members = out.get_ref<nlohmann::json::object_t&>();
    // value() raises depth_ before calling here, so 1 means the document's own top-level object;
    // objects inside arrays or other objects accept every duplicate.
    const bool outermost = depth_ == 1;
    for (bool first = true;; first = false) {
      skip_white_space();
      if (eof()) return peek_fail(JsonErrorKind::EofWhileParsingObject);
      unsigned char c = peek();
      if (c == '}') {
        advance();
        return true;
      }
      if (!first) {
        if (c != ',') return peek_fail(JsonErrorKind::ExpectedObjectCommaOrEnd);
        advance();
        skip_white_space();
        if (eof()) return peek_fail(JsonErrorKind::EofWhileParsingValue);
        c = peek();
        if (c == '}') return peek_fail(JsonErrorKind::TrailingComma);
      }
      if (c != '"') return peek_fail(JsonErrorKind::KeyMustBeAString);
      advance();
      std::string key;
      if (!string_body(key)) return false;
      // The error skips white space after the key and points at the next byte, usually the colon:
      // {"a":1,"a":2} fails at column 11.
      if (outermost && members.contains(key) && duplicates_.rejects(key)) {
        skip_white_space();
        return peek_fail(JsonErrorKind::DuplicateField, std::move(key));
      }
      skip_white_space();
      if (eof()) return peek_fail(JsonErrorKind::EofWhileParsingObject);
      if (peek() != ':') return peek_fail(JsonErrorKind::ExpectedColon);
      advance();
      nlohmann::json item;
      if (!value(item)) return false;
      // Duplicates not rejected keep the last value, as insert_or_assign replaces the earlier one.
      members.insert_or_assign(std::move(key), std::move(item));
    }
  }

  // After the opening quote. The text is checked to be UTF-8 once the closing
  // quote has been read, so that error stands after the string.
  bool string_body(std::string& out) {
    for (;;) {
      // Copy the run of plain bytes at once; it holds no line feed.
      std::size_t end = i_;
      while (end < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[end]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++end;
      }
      out.append(s_.substr(i_, end - i_));
      // Counting the run as columns alone works because it stopped before any byte below 0x20,
      // line feed included.
      column_ += end - i_;
      i_ = end;
      if (eof()) return fail(JsonErrorKind::EofWhileParsingString);
      const unsigned char c = advance();
      if (c == '"') break;
      // The run stopped at a quote, a backslash or a byte below 0x20, so only a raw control byte
      // reaches this failure.
      if (c != '\\') return fail(JsonErrorKind::ControlCharacterWhileParsingString);
      if (!escape(out)) return false;
    }
    // Raw bytes were copied unchecked, so invalid UTF-8 from them is caught here over the whole
    // decoded text.
    if (!text::is_valid_utf8(out)) return fail(JsonErrorKind::InvalidUnicodeCodePoint);
    return true;
  }

  bool escape(std::string& out) {
    if (eof()) return fail(JsonErrorKind::EofWhileParsingString);
    // Any byte other than the eight single-character escapes and u is an invalid escape at that
    // byte.
    switch (advance()) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': return unicode_escape(out);
      default: return fail(JsonErrorKind::InvalidEscape);
    }
  }

  // Four hex digits; fewer than four bytes left is the end of the string.
  bool hex4(std::uint32_t& v) {
    // The rest of the input is consumed first so the EOF error points at its end, as for an
    // unclosed string; a non-hex byte instead fails at that byte.
    if (s_.size() - i_ < 4) {
      while (!eof()) advance();
      return fail(JsonErrorKind::EofWhileParsingString);
    }
    v = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = hex_value(advance());
      if (h < 0) return fail(JsonErrorKind::InvalidEscape);
      v = (v << 4) | static_cast<std::uint32_t>(h);
    }
    return true;
  }

  // After "\u": a code point, or a surrogate pair written as two escapes.
  bool unicode_escape(std::string& out) {
    std::uint32_t high = 0;
    if (!hex4(high)) return false;
    if (high >= 0xDC00 && high <= 0xDFFF) return fail(JsonErrorKind::LoneLeadingSurrogateInHexEscape);
    if (high < 0xD800 || high > 0xDBFF) {
      append_utf8(out, high);
      return true;
    }
    for (char expected : {'\\', 'u'}) {
      if (eof()) return fail(JsonErrorKind::EofWhileParsingString);
      if (peek() != static_cast<unsigned char>(expected)) return peek_fail(JsonErrorKind::UnexpectedEndOfHexEscape);
      advance();
    }
    std::uint32_t low = 0;
    if (!hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fail(JsonErrorKind::LoneLeadingSurrogateInHexEscape);
    append_utf8(out, 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00));
    return true;
  }

  void skip_digits() {
    while (!eof() && is_digit(peek())) advance();
  }

  bool number(nlohmann::json& out) {
    const std::size_t start = i_;
    const bool negative = peek() == '-';
    if (negative) advance();
    if (eof()) return fail(JsonErrorKind::EofWhileParsingValue);
    const unsigned char lead = advance();
    // A leading zero may not be followed by another digit, so "01" fails at column 2.
    if (lead == '0') {
      if (!eof() && is_digit(peek())) return peek_fail(JsonErrorKind::InvalidNumber);
    } else if (is_digit(lead)) {
      skip_digits();
    } else {
      return fail(JsonErrorKind::InvalidNumber);
    }
    bool integral = true;
    if (!eof() && peek() == '.') {
      integral = false;
      advance();
      // A dot needs a digit after it: "1." ends as an EOF error, "1.e5" as an invalid number.
      if (eof()) return peek_fail(JsonErrorKind::EofWhileParsingValue);
      if (!is_digit(peek())) return peek_fail(JsonErrorKind::InvalidNumber);
      skip_digits();
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      advance();
      if (!eof() && (peek() == '+' || peek() == '-')) advance();
      if (eof()) return fail(JsonErrorKind::EofWhileParsingValue);
      // The byte after e and the optional sign is consumed before the check, so a missing exponent
      // digit is reported at that byte.
      if (!is_digit(advance())) return fail(JsonErrorKind::InvalidNumber);
      skip_digits();
    }
    const std::string_view text = s_.substr(start, i_ - start);
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (integral) {
      // Negatives go to int64 and others to uint64; whatever does not fit, such as
      // 18446744073709551616, falls through to a double.
      if (negative) {
        std::int64_t v = 0;
        // "-0" has no integer form of its own and stays a (negative) double.
        if (std::from_chars(first, last, v).ec == std::errc{} && v != 0) {
          out = v;
          return true;
        }
      } else {
        std::uint64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc{}) {
          out = v;
          return true;
        }
      }
    }
    double d = 0;
    const auto result = std::from_chars(first, last, d);
    if (result.ec == std::errc::result_out_of_range) {
      if (overflows(text)) return fail(JsonErrorKind::NumberOutOfRange);
      // Out of range without overflowing means too small for a double, which becomes zero keeping
      // the number's sign.
      d = negative ? -0.0 : 0.0;
    } else if (result.ec != std::errc{}) {
      return fail(JsonErrorKind::InvalidNumber);  // not reached: the grammar was checked above
    }
    out = d;
    return true;
  }
};

}  // namespace

std::string JsonError::text() const {
  if (kind_ == JsonErrorKind::DuplicateField) return fmt::format("duplicate field `{}`", key_);
  return std::string(kind_text(kind_));
}

std::string JsonError::message() const { return fmt::format("{} at line {} column {}", text(), line_, column_); }

bool DuplicateKeys::rejects(std::string_view key) const {
  return std::find(fields_.begin(), fields_.end(), key) != fields_.end();
}

std::expected<nlohmann::json, JsonError> parse_json(std::string_view text, DuplicateKeys duplicates) {
  return Reader(text, duplicates).document();
}

}  // namespace framlet
