// Range checks for parse_datetime. The date library reads each numeric
// conversion as a plain run of digits and then does calendar arithmetic with
// whatever it read, so "2023-366" read by "%Y-%j" becomes a day of the next
// year and ISO week 99 a date a year later. This reader walks a format and a
// text the way the library does, collects the number each conversion read,
// and checks it against the range of its field.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/base/error.h"

namespace tavelin {

// Reads `text` by `format` (strftime-style conversions, as the date library
// takes them: "%S" may carry a fraction) and checks every numeric field it
// reads: month 1-12, day 1-31, day of year within the year, ISO week within
// the ISO year, weekday, hour 0-23 (1-12 for %I), minute and second 0-59,
// week of year 0-53, two-digit year and century 0-99, offset hours 0-23 and
// minutes 0-59. Fails with a Build error whose message is the reason for the
// first field out of range; succeeds when every field is in range. Text it
// cannot follow (a format the date library reads through the locale, such as
// %c, %x, %X and %r) is left to the date library: success.
Result<void> out_of_range_field(std::string_view text, std::string_view format);

}  // namespace tavelin
