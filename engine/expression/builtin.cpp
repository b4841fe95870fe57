#include "engine/expression/builtin.h"

#include <array>

namespace tavelin {
namespace {

// Indexed by Builtin.
constexpr std::array<std::string_view, kBuiltinCount> kNames = {
    "len",          "str::trim",    "str::to_lowercase", "str::to_uppercase", "str::substring",
    "contains",     "starts_with",  "ends_with",         "replace",           "regex_match",
    "regex_extract", "to_string",   "to_int",            "to_float",          "split",
    "join",         "coalesce",     "math::abs",         "min",               "max",
    "ceil",         "floor",        "round",             "now",               "year_of",
    "month_of",     "day_of",       "hour_of",           "minute_of",         "day_of_week",
    "days_since",   "days_between", "hours_between",     "minutes_between",   "date_trunc",
    "parse_datetime",
};

static_assert(static_cast<std::size_t>(Builtin::ParseDatetime) + 1 == kBuiltinCount);

}  // namespace

std::optional<Builtin> find_builtin(std::string_view name) noexcept {
  // Names are few; a comparison against those of the same length is enough.
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i].size() == name.size() && kNames[i] == name) return static_cast<Builtin>(i);
  }
  return std::nullopt;
}

std::string_view builtin_name(Builtin b) noexcept { return kNames[static_cast<std::size_t>(b)]; }

}  // namespace tavelin
