// The two self-contained steps of event normalization that work on one value
// each: reading the event time from the raw timestamp field, and coercing a
// mapped data value to its declared type. Used by normalizer.cpp only.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "engine/base/datetime.h"
#include "engine/base/error.h"
#include "engine/base/json.h"
#include "engine/base/value.h"
#include "engine/definitions/source.h"

namespace tavelin {

// The event time held by a present timestamp field named `field`:
//   - a string: RFC 3339 with a required offset, converted to UTC;
//   - an integer that fits a signed 64-bit integer: whole epoch seconds;
//   - any other number (fractional, or an integer above INT64_MAX): epoch
//     seconds read as a double; the whole seconds are its floor (so -1.5 is
//     two seconds before the epoch plus half a second), saturating at the
//     64-bit limits, NaN giving 0; the nanoseconds are the remainder times
//     1e9, truncated;
//   - any other JSON kind fails.
// Fails with the complete failure message: a text that does not parse, a
// number outside the representable range of instants, or a value of another
// JSON kind (the message names `field` and the kind found).
Result<Instant> event_time(const Json& ts, std::string_view field);

// Coerces a non-null mapped value to the type named by `kind` (`type_text` is
// the mapping's "type" text as written, used when kind is Unknown). Returns
// the coerced value (v itself when no change is needed) or the coercion
// message ("cannot coerce float to boolean", "cannot parse 'x' as integer",
// "unknown target type 'Number'", ...), without the field prefix.
Result<Value> coerce(Value v, CoercionKind kind, std::string_view type_text);

}  // namespace tavelin
