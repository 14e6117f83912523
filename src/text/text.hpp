#pragma once
// Text helpers written once for the whole service: quoting and the shortening
// of quoted text, lossy UTF-8, OS error texts, duration and number texts, and
// Unicode white-space trimming. Their forms reach log lines and replies, so
// each is fixed output.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace framlet::text {

// "..." with a backslash before `"` and `\`, and control characters escaped
// (\t, \r, \n, \0, otherwise \u{hex}); non-ASCII text stands as it is.
std::string quoted(std::string_view s);

// How many bytes a piece of text takes where it is to be written: its own
// size (plain_bytes), or more where it is escaped again on the way (a JSON
// string, say). Counted piece by piece, so it must add up over the pieces.
using TextBytes = std::size_t (*)(std::string_view);

// The size of `s`: text written as it is.
std::size_t plain_bytes(std::string_view s);

// `message` taking at most `max_bytes` as `bytes_of` counts them, made so by
// shortening the "..." quotes that quoted() wrote into it, the longest first:
// a quote keeps a prefix of whole characters and escapes and ends in "…"
// before its closing mark. Without quotes enough, the end of the message is
// cut and marked "…" too; the mark is always left once it fits in
// `max_bytes` at all. `message` itself when it fits.
std::string shorten_quotes(std::string_view message, std::size_t max_bytes, TextBytes bytes_of = plain_bytes);

// True when `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// `s` with every ill-formed UTF-8 sequence replaced by U+FFFD (one per maximal
// invalid subpart, as the Unicode standard recommends).
std::string lossy_utf8(std::string_view s);

// "{description} (os error {err})", e.g. "No such file or directory (os error 2)".
std::string os_error_text(int err);

// A length of time in its short debug form: 500ms, 10s, 1.5s, 250µs, 7ns; a
// negative one gives 0ns.
std::string duration_text(std::chrono::nanoseconds d);

// A length of time in whole seconds with the unit "s", as limits are written
// in messages: 10s, 0s for anything under a second or negative.
std::string whole_seconds_text(std::chrono::nanoseconds d);

// A double in its shortest round-trip digits, written without exponent and with
// ".0" when it has no fraction: 1.5, 12.0, -0.0, 0.0001, 1e300 as a 1 with
// 300 zeros and ".0"; inf, -inf and NaN for the values that have no digits.
std::string float_text(double d);

// True for the characters with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// `s` without leading and trailing Unicode white space (`s` must be UTF-8;
// an ill-formed sequence stops the trimming at that point).
std::string_view trim_unicode(std::string_view s);

// Decodes one UTF-8 character at `s[pos]`; returns its length in bytes, or 0
// when the bytes there are not a well-formed character.
std::size_t decode_utf8(std::string_view s, std::size_t pos, char32_t& out);

}  // namespace framlet::text
