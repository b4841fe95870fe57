// The built-in function library of the expression language. The text
// renderings of values it uses are in engine/base/value_text.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.h"
#include "engine/base/value.h"
#include "engine/base/value_text.h"
#include "engine/expression/builtin.h"

namespace tavelin {

class Pattern;

// Calls the built-in `id` with the argument values. Checks, in this order,
// the argument count (builtin_arity), then the argument types (each
// function's own message). Every error is of the Build kind. Pure except for
// reading the clock (now, days_since). `pattern`, when not null, is the
// compiled form of the pattern argument of regex_match and regex_extract
// (compiled once with the expression); otherwise the pattern comes from the
// bounded cache of cached_pattern. A pattern that does not compile fails
// only here, after the argument types were checked.
Result<Value> call_builtin(Builtin id, std::vector<Value> args, const Pattern* pattern = nullptr);

// The Build error for a call of a function that is not a built-in, naming
// `name`. The one place that words it: the evaluator reports unresolved
// calls through it too.
std::unexpected<TavelinError> unknown_function(std::string_view name);

}  // namespace tavelin
