// The threshold text of a time rule: "90d", "24h", "90m", "45s".
#include <cstdint>
#include <limits>

#include "engine/base/utf8.h"
#include "engine/definitions/compile_parts.h"
#include "engine/base/value_text.h"

namespace tavelin {
namespace {

// An optional single '+' then one or more ASCII digits, at most 2^64-1.
std::optional<std::uint64_t> parse_count(std::string_view digits) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  return parse_decimal_u64(digits);
}

}  // namespace

Result<Duration> parse_threshold(std::string_view text, std::string_view context) {
  std::string_view trimmed = trim_white_space(text);
  if (trimmed.size() < 2) {
    return definition_error(
        "{}: invalid duration '{}' — expected format like '90d', '24h', '90m', '45s'", context,
        trimmed);
  }
  std::size_t unit_start = scalar_start_before(trimmed, trimmed.size());
  std::string_view number = trimmed.substr(0, unit_start);
  std::string_view unit = trimmed.substr(unit_start);
  std::optional<std::uint64_t> count = parse_count(number);
  auto not_a_number = [&] {
    return definition_error("{}: invalid duration '{}' — '{}' is not a valid number", context,
                            trimmed, number);
  };
  if (!count) return not_a_number();
  std::uint64_t factor;
  if (unit == "d") {
    factor = 86400;
  } else if (unit == "h") {
    factor = 3600;
  } else if (unit == "m") {
    factor = 60;
  } else if (unit == "s") {
    factor = 1;
  } else {
    return definition_error("{}: invalid duration unit '{}' in '{}' — expected 'd', 'h', 'm', or 's'",
                            context, unit, trimmed);
  }
  // A product beyond the seconds range would wrap and fire at the wrong time.
  if (*count > std::numeric_limits<std::uint64_t>::max() / factor) return not_a_number();
  return Duration{*count * factor, 0};
}

}  // namespace tavelin
