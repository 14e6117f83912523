/*
 * Resolves a plain scalar's text to null, boolean, integer or float, testing the forms in that
 * order; anything else stays a string. Integers are accumulated in 128 bits, so their decimal text
 * stays exact beyond 64 bits. Floats must match a decimal pattern before strtod_l converts them
 * under the C locale.
 */
#include "yaml/scalar.hpp"

#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace framlet::yaml {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Only for characters that passed is_hex: OR-ing 0x20 lowercases a letter, so 'B' gives 11.
int hex_value(char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

template <class Pred>
bool all_of(std::string_view s, Pred p) {
  // An empty run fails, so "0x", "-" and "+" are not numbers.
  if (s.empty()) return false;
  for (char c : s)
    if (!p(c)) return false;
  return true;
}

using u128 = unsigned __int128;

std::string u128_text(u128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v != 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return out;
}

// Digits of one base (without prefix or sign) into an Integer.
Integer make_integer(bool minus, std::string_view digits, int base, std::string_view written) {
  Integer out;
  u128 value = 0;
  bool overflow = false;
  for (char c : digits) {
    const int d = hex_value(c);
    // Stops before value * base + d would pass 2^128 - 1.
    if (value > (~u128{0} - static_cast<u128>(d)) / static_cast<u128>(base)) {
      overflow = true;
      break;
    }
    value = value * static_cast<u128>(base) + static_cast<u128>(d);
  }
  if (overflow) {
    out.negative = minus;  // beyond 128 bits it is certainly not zero
    if (base == 10) {
      // Overflow needs a non-zero digit, so one is always found; only the leading zeros after the
      // sign are dropped.
      const std::size_t first = digits.find_first_not_of('0');
      out.decimal = std::string(minus ? "-" : "") + std::string(digits.substr(first));
    } else {
      // Octal and hex beyond 128 bits keep the text as written, prefix included.
      out.decimal = std::string(written);
    }
    return out;
  }
  // "-0" gives zero: not negative, with decimal "0".
  out.negative = minus && value != 0;
  out.fits_u64 = value <= UINT64_MAX;
  // Between 2^64 and 2^128 only decimal holds the value, and magnitude is 0.
  out.magnitude = out.fits_u64 ? static_cast<std::uint64_t>(value) : 0;
  out.decimal = (out.negative ? "-" : "") + u128_text(value);
  return out;
}

bool parse_integer(std::string_view t, Integer& out) {
  // Prefixed forms take no sign and need at least one digit. A bad digit, as in "0x1G", rejects
  // the text here, and the float test refuses it as well.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'o' || t[1] == 'x')) {
    const std::string_view digits = t.substr(2);
    if (t[1] == 'o' ? all_of(digits, is_oct) : all_of(digits, is_hex)) {
      out = make_integer(false, digits, t[1] == 'o' ? 8 : 16, t);
      return true;
    }
    return false;
  }
  const bool minus = !t.empty() && t[0] == '-';
  const std::string_view digits = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? t.substr(1) : t;
  if (!all_of(digits, is_digit)) return false;
  out = make_integer(minus, digits, 10, t);
  return true;
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool is_decimal_float(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++int_digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i, ++frac_digits;
  }
  // There must be at least one digit on either side of the point: "5." and ".5" pass, "." does
  // not.
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == t.size();
}

double parse_double(std::string_view t) {
  // Decimal point and digits as in the "C" locale, whatever the process's.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  const std::string s(t);
  return strtod_l(s.c_str(), nullptr, c_locale);
}

bool parse_float(std::string_view t, double& out) {
  std::string_view body = t;
  bool minus = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    minus = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    out = minus ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  // Unlike .inf, this is matched on the whole text, so "-.nan" falls through to the decimal test
  // and stays a string.
  if (t == ".nan" || t == ".NaN" || t == ".NAN") {
    out = std::nan("");
    return true;
  }
  if (!is_decimal_float(t)) return false;
  out = parse_double(t);
  return true;
}

}  // namespace

Resolved resolve_scalar(const Node& node) {
  Resolved r;
  if (!node.is_plain()) return r;
  // The non-specific "!" tag and the explicit str tag keep the text a string.
  if (node.tag && (*node.tag == "!" || *node.tag == "tag:yaml.org,2002:str")) return r;
  const std::string_view t = node.text;
  // Empty text, as after a bare key, resolves to Null.
  if (t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL") {
    r.type = ScalarType::Null;
  } else if (t == "true" || t == "True" || t == "TRUE" || t == "false" || t == "False" || t == "FALSE") {
    r.type = ScalarType::Bool;
    r.boolean = t[0] == 't' || t[0] == 'T';
  } else if (parse_integer(t, r.integer)) {
    r.type = ScalarType::Int;
  } else if (parse_float(t, r.number)) {
    r.type = ScalarType::Float;
  }
  return r;
}

}  // namespace framlet::yaml
