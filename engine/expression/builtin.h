// The built-in functions of the expression language, as one table: each
// entry gives a function's identity, the name it is called by, its argument
// count and the group of functions.cpp that implements it. The enum, the name
// lookup, the argument-count check and the dispatch are all generated from
// this table, so a new built-in is one line here plus its case in its group
// (see docs/architecture.md).
//
// A call's name is resolved to a Builtin once, when the expression is parsed,
// so that evaluation dispatches on a small integer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavelin {

// X(identity, name, argument count, group). An argument count of -1 means
// one or more (coalesce). Groups: strings, conversions, arrays, nulls,
// numbers, datetimes.
#define TAVELIN_BUILTINS(X)                              \
  X(Len, "len", 1, strings)                              \
  X(StrTrim, "str::trim", 1, strings)                    \
  X(StrToLowercase, "str::to_lowercase", 1, strings)     \
  X(StrToUppercase, "str::to_uppercase", 1, strings)     \
  X(StrSubstring, "str::substring", 3, strings)          \
  X(Contains, "contains", 2, strings)                    \
  X(StartsWith, "starts_with", 2, strings)               \
  X(EndsWith, "ends_with", 2, strings)                   \
  X(Replace, "replace", 3, strings)                      \
  X(RegexMatch, "regex_match", 2, strings)               \
  X(RegexExtract, "regex_extract", 2, strings)           \
  X(ToString, "to_string", 1, strings)                   \
  X(ToInt, "to_int", 1, conversions)                     \
  X(ToFloat, "to_float", 1, conversions)                 \
  X(Split, "split", 2, arrays)                           \
  X(Join, "join", 2, arrays)                             \
  X(Coalesce, "coalesce", -1, nulls)                     \
  X(MathAbs, "math::abs", 1, numbers)                    \
  X(Min, "min", 2, numbers)                              \
  X(Max, "max", 2, numbers)                              \
  X(Ceil, "ceil", 1, numbers)                            \
  X(Floor, "floor", 1, numbers)                          \
  X(Round, "round", 1, numbers)                          \
  X(Now, "now", 0, datetimes)                            \
  X(YearOf, "year_of", 1, datetimes)                     \
  X(MonthOf, "month_of", 1, datetimes)                   \
  X(DayOf, "day_of", 1, datetimes)                       \
  X(HourOf, "hour_of", 1, datetimes)                     \
  X(MinuteOf, "minute_of", 1, datetimes)                 \
  X(DayOfWeek, "day_of_week", 1, datetimes)              \
  X(DaysSince, "days_since", 1, datetimes)               \
  X(DaysBetween, "days_between", 2, datetimes)           \
  X(HoursBetween, "hours_between", 2, datetimes)         \
  X(MinutesBetween, "minutes_between", 2, datetimes)     \
  X(DateTrunc, "date_trunc", 2, datetimes)               \
  X(ParseDatetime, "parse_datetime", 2, datetimes)

enum class Builtin : std::uint8_t {
#define TAVELIN_BUILTIN_ID(id, name, arity, group) id,
  TAVELIN_BUILTINS(TAVELIN_BUILTIN_ID)
#undef TAVELIN_BUILTIN_ID
};

inline constexpr std::size_t kBuiltinCount = 0
#define TAVELIN_BUILTIN_ONE(id, name, arity, group) +1
    TAVELIN_BUILTINS(TAVELIN_BUILTIN_ONE)
#undef TAVELIN_BUILTIN_ONE
    ;

// The built-in called `name` (exact, case-sensitive; namespaced names
// include "::", e.g. "str::trim"); nullopt for any other text.
std::optional<Builtin> find_builtin(std::string_view name) noexcept;

// The name under which the built-in is called.
std::string_view builtin_name(Builtin b) noexcept;

// The number of arguments the built-in takes; -1 for one or more.
int builtin_arity(Builtin b) noexcept;

}  // namespace tavelin
