// Text renderings of values and the number text forms the engine reads:
// Float display text, plain and diagnostic text of any value, and the
// integer and float texts of to_int, to_float and the normalizer's type
// coercion. Pure functions; none fails other than by the result saying so.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/value.h"

namespace tavelin {

// The shortest decimal digits that read back to a finite, non-zero |d|
// (trailing zeros dropped, at most 17) and the decimal exponent of the first
// digit: |d| = d1.d2...dn * 10^exponent. The one place that finds them: the
// JSON writer and the text renderings below share it.
struct ShortestDigits {
  char digits[24];
  int count = 0;
  int exponent = 0;
  std::string_view view() const noexcept { return {digits, static_cast<std::size_t>(count)}; }
};
ShortestDigits shortest_digits(double d) noexcept;

// A Float as display text: plain decimal notation with the shortest digits
// that read back to the same double, never an exponent, no fractional part
// for integral values. 2.0 -> "2", 0.1 -> "0.1", 1e21 -> "1" and 21 zeros,
// -0.0 -> "-0", NaN -> "NaN", inf -> "inf", -inf -> "-inf".
std::string float_display(double d);

// The text forms `to_int` and `to_float` read (shared with the normalizer's
// type coercion). parse_int_text: an optional '+' or '-' and one or more
// ASCII digits, nothing else, fitting a signed 64-bit integer.
// parse_float_text: an optional sign, then digits with an optional fraction
// ("5", "5.", ".5", "5.25"; at least one digit) and an optional exponent with
// e or E, or one of the words inf, infinity, nan in any letter case; no white
// space; magnitudes beyond the double range give infinity, tiny ones zero.
// Both give nullopt for any other text.
std::optional<std::int64_t> parse_int_text(std::string_view s);
// One or more ASCII digits and nothing else (no sign), fitting an unsigned
// 64-bit integer; nullopt for any other text. The one decimal integer reader:
// parse_int_text, path indexes, threshold counts and duration literals use it.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view digits) noexcept;
std::optional<double> parse_float_text(std::string_view s);

// d truncated toward zero; NaN gives 0, values beyond the Int range the
// nearest bound.
std::int64_t saturating_to_int(double d) noexcept;

// Plain text of a value, as `join` renders an element: String as itself,
// Int in decimal, Float by float_display, Bool "true"/"false", Null "null",
// DateTime, Duration and Array in diagnostic form. (`to_string` is the same
// except that Null gives "".)
std::string plain_text(const Value& v);

// Diagnostic form: DateTime(2024-03-01T09:30:00Z), Duration(1.5s),
// Duration(500ms), Array([Int(5), String("a"), Float(1.0), Bool(true), Null]).
std::string diagnostic_text(const Value& v);

}  // namespace tavelin
