// The identities of the built-in functions of the expression language. A
// call's name is resolved to one of these once, when the expression is
// parsed, so that evaluation dispatches on a small integer.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavelin {

enum class Builtin : std::uint8_t {
  // Strings.
  Len,
  StrTrim,
  StrToLowercase,
  StrToUppercase,
  StrSubstring,
  Contains,
  StartsWith,
  EndsWith,
  Replace,
  RegexMatch,
  RegexExtract,
  ToString,
  // Conversions.
  ToInt,
  ToFloat,
  // Arrays.
  Split,
  Join,
  // Null handling.
  Coalesce,
  // Numbers.
  MathAbs,
  Min,
  Max,
  Ceil,
  Floor,
  Round,
  // Date-times.
  Now,
  YearOf,
  MonthOf,
  DayOf,
  HourOf,
  MinuteOf,
  DayOfWeek,
  DaysSince,
  DaysBetween,
  HoursBetween,
  MinutesBetween,
  DateTrunc,
  ParseDatetime,
};

inline constexpr std::size_t kBuiltinCount = 36;

// The built-in called `name` (exact, case-sensitive; namespaced names
// include "::", e.g. "str::trim"); nullopt for any other text.
std::optional<Builtin> find_builtin(std::string_view name) noexcept;

// The name under which the built-in is called.
std::string_view builtin_name(Builtin b) noexcept;

}  // namespace tavelin
