// Coercion of mapped data values to the type a mapping declares.
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include <locale.h>

#include <fmt/format.h>

#include "engine/expression/functions.h"
#include "engine/normalizer_steps.h"

namespace tavelin {

namespace {

// ASCII digits only, so the result does not depend on the process locale the way std::isdigit can.
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Only 'A' to 'Z' are folded; any other byte, including non-ASCII, passes through unchanged.
char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only s is folded, so lower_word must already be lowercase: "TrUe" matches "true", but nothing
// matches "True".
bool equals_ignore_case(std::string_view s, std::string_view lower_word) noexcept {
  if (s.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (ascii_lower(s[i]) != lower_word[i]) return false;
  }
  return true;
}

// Whether s (no sign) is digits with an optional fraction and an optional
// exponent: D+ | D+ '.' D* | D* '.' D+, then optionally (e|E) [+-] D+.
bool is_decimal_number(std::string_view s) noexcept {
  std::size_t i = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  // Rejects a string with no digits on either side of the point, such as "." or "e5"; "5." and
  // ".5" both pass.
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    // An exponent marker needs at least one digit after its optional sign, so "1e" and "1e+" are
    // rejected.
    if (exp_digits == 0) return false;
  }
  // Any trailing text, as in "1.5x" or " 1", makes the whole string invalid.
  return i == s.size();
}

// Reads an already validated decimal number, without sign, to the nearest
// double; magnitudes beyond the double range give infinity, tiny ones zero.
double read_decimal(std::string_view s) {
  double d = 0.0;
  // The general format takes fixed and scientific forms; a magnitude such as "1e400" comes back as
  // result_out_of_range rather than a value.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
  if (ec == std::errc()) return d;
  // Out of range: let strtod (in the "C" locale) pick infinity or zero.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const std::string text(s);
  // Falls back to plain strtod when newlocale gave no locale.
  return c_locale ? strtod_l(text.c_str(), nullptr, c_locale) : std::strtod(text.c_str(), nullptr);
}

// A 64-bit float: optional sign, then a decimal number or one of the words
// inf, infinity, nan in any letter case. No surrounding white space.
std::optional<double> parse_number(std::string_view s) {
  bool negative = false;
  // The sign is removed first so the words and the digits share one path: "-inf" gives negative
  // infinity, and "-0" gives -0.0 through the negation at the end.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  double d;
  if (equals_ignore_case(s, "inf") || equals_ignore_case(s, "infinity")) {
    d = std::numeric_limits<double>::infinity();
  } else if (equals_ignore_case(s, "nan")) {
    d = std::numeric_limits<double>::quiet_NaN();
  } else if (is_decimal_number(s)) {
    d = read_decimal(s);
  } else {
    return std::nullopt;
  }
  return negative ? -d : d;
}

// A signed 64-bit integer: optional '+' or '-', one or more ASCII digits.
std::optional<std::int64_t> parse_integer(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // A lone "+" or "-" leaves no digits and fails here.
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
  }
  // from_chars takes a leading '-' but not '+'.
  if (s[0] == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars reports an overflow such as "9223372036854775808" as result_out_of_range, so an
  // out-of-range integer string fails instead of saturating.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Truncation toward zero, saturating at the Int limits; NaN gives 0.
std::int64_t saturating_trunc(double d) noexcept {
  // Casting a NaN or out-of-range double to int64 is undefined behaviour, so these cases are
  // settled before the cast.
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  // -2^63 itself fits in int64, so only values strictly below it are clamped; the cast then
  // truncates, giving -2 for -2.9.
  if (d < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

std::unexpected<std::string> cannot_coerce(const Value& v, std::string_view target) {
  return std::unexpected(fmt::format("cannot coerce {} to {}", type_name(v.kind()), target));
}

// Bool gives "true" or "false"; any other kind than these four fails.
std::expected<Value, std::string> to_string(Value v) {
  switch (v.kind()) {
    case ValueKind::String:
      return v;
    case ValueKind::Float:
      return Value::of_string(float_display(v.as_float()));
    case ValueKind::Int:
      return Value::of_string(fmt::format("{}", v.as_int()));
    case ValueKind::Bool:
      return Value::of_string(v.as_bool() ? "true" : "false");
    default:
      return cannot_coerce(v, "string");
  }
}

// Bool is not accepted; an Int above 2^53 in magnitude may lose precision in the conversion.
std::expected<Value, std::string> to_number(Value v) {
  switch (v.kind()) {
    case ValueKind::String:
      if (auto d = parse_number(v.as_string())) return Value::of_float(*d);
      return std::unexpected(fmt::format("cannot parse '{}' as number", v.as_string()));
    case ValueKind::Float:
      return v;
    case ValueKind::Int:
      return Value::of_float(static_cast<double>(v.as_int()));
    default:
      return cannot_coerce(v, "number");
  }
}

// A string must be pure digits, so "2.5" fails, while the Float 2.5 truncates to 2; Bool is
// refused.
std::expected<Value, std::string> to_integer(Value v) {
  switch (v.kind()) {
    case ValueKind::String:
      if (auto i = parse_integer(v.as_string())) return Value::of_int(*i);
      return std::unexpected(fmt::format("cannot parse '{}' as integer", v.as_string()));
    case ValueKind::Float:
      return Value::of_int(saturating_trunc(v.as_float()));
    case ValueKind::Int:
      return v;
    default:
      return cannot_coerce(v, "integer");
  }
}

// Digits must be exactly "1" or "0", so "2" and "01" fail; a Float is refused rather than compared
// with zero.
std::expected<Value, std::string> to_boolean(Value v) {
  switch (v.kind()) {
    case ValueKind::String: {
      const std::string_view s = v.as_string();
      if (equals_ignore_case(s, "true") || s == "1" || equals_ignore_case(s, "yes")) return Value::of_bool(true);
      if (equals_ignore_case(s, "false") || s == "0" || equals_ignore_case(s, "no")) return Value::of_bool(false);
      return std::unexpected(fmt::format("cannot parse '{}' as boolean", s));
    }
    case ValueKind::Int:
      return Value::of_bool(v.as_int() != 0);
    case ValueKind::Bool:
      return v;
    default:
      return cannot_coerce(v, "boolean");
  }
}

// Only RFC 3339 strings are parsed; epoch numbers are refused here.
std::expected<Value, std::string> to_datetime(Value v) {
  switch (v.kind()) {
    case ValueKind::String: {
      auto t = parse_rfc3339(v.as_string());
      if (t) return Value::of_datetime(*t);
      return std::unexpected(fmt::format("cannot parse '{}' as datetime (ISO 8601): {}", v.as_string(), t.error()));
    }
    case ValueKind::DateTime:
      return v;
    default:
      return cannot_coerce(v, "datetime");
  }
}

}  // namespace

// The value is moved into the chosen helper, and a value already of the target kind comes back
// unchanged.
std::expected<Value, std::string> coerce(Value v, CoercionKind kind, std::string_view type_text) {
  switch (kind) {
    case CoercionKind::String:
      return to_string(std::move(v));
    case CoercionKind::Number:
      return to_number(std::move(v));
    case CoercionKind::Integer:
      return to_integer(std::move(v));
    case CoercionKind::Boolean:
      return to_boolean(std::move(v));
    case CoercionKind::DateTime:
      return to_datetime(std::move(v));
    case CoercionKind::Unknown:
      break;
  }
  // Reached for Unknown and for any value outside the listed cases, naming the type text as
  // written.
  return std::unexpected(fmt::format("unknown target type '{}'", type_text));
}

}  // namespace tavelin
