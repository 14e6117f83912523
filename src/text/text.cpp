/*
 * Text helpers for messages: UTF-8 checking and repair, quoting with escapes, shortening a message
 * to a byte budget, and renderings of errno values, durations and floats. decode_utf8 underlies
 * the rest, so lossy_utf8, trim_unicode and the unit steppers all treat the same bytes as
 * ill-formed. shorten_quotes finds its spans by stepping over the escapes quoted writes, so an
 * escaped quote mark never closes a span.
 */
#include "text/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace framlet::text {

// Returns the length (1 to 4) of the well-formed character at pos, with its code point in out, or
// 0 when the bytes there are ill-formed or cut off by the end; pos must lie inside s. Example: E2
// 82 AC builds 0x2, then 0x82, then 0x20AC.
std::size_t decode_utf8(std::string_view s, std::size_t pos, char32_t& out) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const std::size_t n = s.size();
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    // E0 needs A0 or above next, refusing overlong forms; ED stops at 9F, refusing the surrogates
    // U+D800..U+DFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    // F0 needs 90 or above, refusing overlong forms; F4 stops at 8F, so nothing passes U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // C0, C1, F5..FF and continuation bytes never lead a character.
    return 0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    if (pos + i >= n) return 0;
    const unsigned char b = byte(pos + i);
    const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  out = cp;
  return len;
}

namespace {
// Length of the maximal prefix of an ill-formed sequence at `pos` (at least 1).
std::size_t invalid_prefix_length(std::string_view s, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
  else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  // Counts the lead and each following byte that still fits, up to the first misfit or the end: E2
  // 82 41 gives 2, so one replacement covers E2 82 and the 41 is read next.
  std::size_t i = 1;
  for (; i < len && pos + i < s.size(); ++i) {
    const unsigned char b = byte(pos + i);
    const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
  }
  return i;
}
}  // namespace

bool is_valid_utf8(std::string_view s) {
  char32_t c;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = decode_utf8(s, i, c);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  // Valid input is copied whole; otherwise each maximal ill-formed prefix becomes one U+FFFD,
  // written as EF BF BD.
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  char32_t c;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = decode_utf8(s, i, c);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      i += invalid_prefix_length(s, i);
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
        else out += ch;
    }
  }
  out += '"';
  return out;
}

namespace {

constexpr std::string_view kCutMark = "\u2026";  // "…"

// The length of the unit at `s[pos]` inside a quote: an escape such as \\n or
// \\u{1b}, or one UTF-8 character (one byte when ill-formed).
std::size_t quote_unit(std::string_view s, std::size_t pos) {
  if (s[pos] == '\\') {
    if (pos + 1 < s.size() && s[pos + 1] == 'u') {
      const auto close = s.find('}', pos);
      return close == std::string_view::npos ? s.size() - pos : close - pos + 1;
    }
    return std::min<std::size_t>(2, s.size() - pos);
  }
  char32_t ignored = 0;
  const std::size_t length = decode_utf8(s, pos, ignored);
  return length == 0 ? 1 : length;
}

struct QuoteSpan {
  std::size_t begin = 0;  // just after the opening mark
  std::size_t end = 0;    // at the closing mark
};

// Steps unit by unit from each opening mark, so an escaped mark sits inside a two-byte unit and
// cannot close the span: in open "a\"b" failed the span covers a\"b.
std::vector<QuoteSpan> quote_spans(std::string_view s) {
  std::vector<QuoteSpan> spans;
  for (std::size_t pos = 0; pos < s.size();) {
    if (s[pos] != '"') {
      ++pos;
      continue;
    }
    const std::size_t begin = pos + 1;
    std::size_t at = begin;
    while (at < s.size() && s[at] != '"') at += quote_unit(s, at);
    if (at >= s.size()) break;  // no closing mark: not a quote of ours
    spans.push_back({begin, at});
    pos = at + 1;
  }
  return spans;
}

// The length of the character at `s[pos]` (one byte when ill-formed).
std::size_t character_unit(std::string_view s, std::size_t pos) {
  char32_t ignored = 0;
  return std::max<std::size_t>(1, decode_utf8(s, pos, ignored));
}

// The longest prefix of `s` in whole units (as `unit` steps over them) that
// takes at most `keep` bytes.
std::size_t prefix_within(std::string_view s, std::size_t keep, TextBytes bytes_of,
                          std::size_t (*unit)(std::string_view, std::size_t)) {
  std::size_t at = 0;
  std::size_t taken = 0;
  while (at < s.size()) {
    const std::size_t length = unit(s, at);
    taken += bytes_of(s.substr(at, length));
    // The unit that would pass keep is left out whole: abcdef with keep 3 gives 3 under
    // plain_bytes.
    if (taken > keep) break;
    at += length;
  }
  return at;
}

}  // namespace

std::size_t plain_bytes(std::string_view s) { return s.size(); }

// Cuts the tail of the longest quote and puts the mark there, repeating while the message measures
// more than max_bytes; only when no quote can shrink further is the end of the message cut.
std::string shorten_quotes(std::string_view message, std::size_t max_bytes, TextBytes bytes_of) {
  const std::size_t mark_bytes = bytes_of(kCutMark);
  std::string out(message);
  // Every figure is in written bytes: what is cut has to be measured in the
  // same bytes as the room it must make.
  for (std::size_t size = bytes_of(out); size > max_bytes; size = bytes_of(out)) {
    struct Candidate {
      QuoteSpan span;
      std::size_t bytes = 0;
    };
    std::optional<Candidate> longest;
    for (const QuoteSpan& q : quote_spans(out)) {
      const std::size_t bytes = bytes_of(std::string_view(out).substr(q.begin, q.end - q.begin));
      // A quote no larger than the mark has nothing left to give.
      if (bytes > mark_bytes && (!longest || bytes > longest->bytes)) longest = Candidate{q, bytes};
    }
    if (!longest) break;
    const QuoteSpan span = longest->span;
    const std::string_view inner = std::string_view(out).substr(span.begin, span.end - span.begin);
    const std::size_t excess = size - max_bytes;
    // The quote keeps what is left after the excess and the mark's own bytes, or nothing when it
    // is too short for both. Example with plain_bytes, the mark taking 3: open "abcdefghijklmnop"
    // failed has 30 bytes; for 20 the excess is 10, 16-10-3 keeps abc, and the result, 20 bytes,
    // is open "abc" with the mark before the closing quote, then failed.
    const std::size_t keep_at_most = longest->bytes > excess + mark_bytes ? longest->bytes - excess - mark_bytes : 0;
    const std::size_t kept = prefix_within(inner, keep_at_most, bytes_of, quote_unit);
    out.replace(span.begin + kept, inner.size() - kept, kCutMark);
  }
  if (bytes_of(out) > max_bytes) {
    // Nothing quoted is left to shorten: cut the end, on a character boundary.
    if (max_bytes < mark_bytes) return std::string(out, 0, prefix_within(out, max_bytes, bytes_of, character_unit));
    out.resize(prefix_within(out, max_bytes - mark_bytes, bytes_of, character_unit));
    out += kCutMark;
  }
  return out;
}

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be `buf`.
  const char* desc = ::strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", desc, err);
}

// Uses the largest unit d reaches among seconds, milliseconds, microseconds and nanoseconds,
// adding a fraction only when one remains; a negative duration renders as 0ns.
std::string duration_text(std::chrono::nanoseconds d) {
  using std::uint64_t;
  const auto total = static_cast<uint64_t>(d.count() < 0 ? 0 : d.count());
  auto with_fraction = [](uint64_t whole, uint64_t frac, int digits, std::string_view unit) {
    std::string out = std::to_string(whole);
    if (frac != 0) {
      // The fraction is zero-padded to the unit's digits, then trailing zeros go: 1'000'050 ns
      // gives 000050, trimmed to 00005, so 1.00005ms; 1'500'000'000 ns gives 1.5s.
      std::string f = fmt::format("{:0{}}", frac, digits);
      while (!f.empty() && f.back() == '0') f.pop_back();
      out += '.';
      out += f;
    }
    out += unit;
    return out;
  };
  if (total >= 1'000'000'000) return with_fraction(total / 1'000'000'000, total % 1'000'000'000, 9, "s");
  if (total >= 1'000'000) return with_fraction(total / 1'000'000, total % 1'000'000, 6, "ms");
  if (total >= 1'000) return with_fraction(total / 1'000, total % 1'000, 3, "\xC2\xB5s");
  return std::to_string(total) + "ns";
}

std::string whole_seconds_text(std::chrono::nanoseconds d) {
  // duration_cast truncates toward zero, so 2.9 s gives 2s.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return fmt::format("{}s", seconds < 0 ? 0 : seconds);
}

// Writes a finite d in plain decimal, always with a fractional part and never an exponent, from
// the shortest digits that read back as d.
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Shortest round-trip digits as d.ddde±x, then laid out without exponent.
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  std::string out;
  if (!mantissa.empty() && mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  // exponent+1 digits go before the point: 1.2345e+03 gives 1234.5, and 1e+02, one digit, is
  // padded to 100 and given .0.
  if (exponent >= 0) {
    const auto int_len = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out += std::string_view(digits).substr(0, int_len);
      out += '.';
      out += std::string_view(digits).substr(int_len);
    }
  } else {
    // -exponent-1 zeros follow the point: 1.25e-03 gives 0.00125.
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

// The code points of Unicode's White_Space property; the range ends at U+200A, so the zero-width
// space U+200B is not included.
bool is_unicode_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Returns a view into s, valid only as long as s is; each end stops at the first character that is
// not white space or at an ill-formed byte.
std::string_view trim_unicode(std::string_view s) {
  char32_t c;
  std::size_t begin = 0;
  while (begin < s.size()) {
    const std::size_t len = decode_utf8(s, begin, c);
    if (len == 0 || !is_unicode_white_space(c)) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const std::size_t len = decode_utf8(s, start, c);
    // The decoded length must reach exactly to end, so a stray continuation byte or a broken
    // sequence stops the trim; a trailing E3 80 80 steps back two bytes, decodes as 3 and is
    // trimmed.
    if (len != end - start || !is_unicode_white_space(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace framlet::text
