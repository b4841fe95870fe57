// The built-in function library of the expression language, and the text
// renderings of values it uses (which the normalizer shares).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.h"
#include "engine/base/value.h"
#include "engine/expression/builtin.h"

namespace tavelin {

class Pattern;

// Calls the built-in `name` with the argument values. Checks, in this order,
// that the name is a built-in (else the unknown_function error), the argument
// count (builtin_arity), then the argument types (each function's own
// message). Every error is of the Build kind. Pure except for reading the
// clock (now, days_since).
Result<Value> call_builtin(std::string_view name, std::vector<Value> args);
// The same for a name already resolved. `pattern`, when not null, is the
// compiled form of the pattern argument of regex_match and regex_extract
// (compiled once with the expression); otherwise the pattern comes from the
// bounded cache of cached_pattern. A pattern that does not compile fails
// only here, after the argument types were checked.
Result<Value> call_builtin(Builtin id, std::vector<Value> args, const Pattern* pattern = nullptr);

// The Build error for a call of a function that is not a built-in, naming
// `name`. The one place that words it: the evaluator reports unresolved
// calls through it too.
std::unexpected<TavelinError> unknown_function(std::string_view name);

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
