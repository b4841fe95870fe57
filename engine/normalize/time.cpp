// The event time of a raw event, from its timestamp field.
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "engine/base/value_text.h"
#include "engine/normalize/steps.h"

namespace tavelin {

namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr double kTwo63 = 9223372036854775808.0;  // 2^63, exact

// Epoch seconds given as a double: floor for the whole seconds (saturating;
// NaN is 0), the remainder for the nanoseconds.
Instant instant_from_epoch_double(double v) noexcept {
  std::int64_t whole;
  if (std::isnan(v)) {
    whole = 0;
  } else if (v >= kTwo63) {
    whole = kI64Max;
  } else if (v < -kTwo63) {
    whole = kI64Min;
  } else {
    whole = static_cast<std::int64_t>(std::floor(v));
  }
  const double frac = (v - static_cast<double>(whole)) * 1e9;
  std::uint32_t nanos;
  if (!(frac > 0.0)) {  // also NaN
    nanos = 0;
  } else if (frac >= 4294967295.0) {
    nanos = 4294967295u;
  } else {
    nanos = static_cast<std::uint32_t>(frac);
  }
  // Within the range the remainder is below one second; only rounding of the
  // product can reach a full second, and the truncated value is then the
  // last nanosecond of it.
  if (nanos >= kNanosPerSecond && whole != kI64Max && whole != kI64Min) nanos = kNanosPerSecond - 1;
  return Instant{whole, nanos};
}

}  // namespace

Result<Instant> event_time(const Json& ts, std::string_view field) {
  switch (ts.type()) {
    case Json::Type::String: {
      auto t = parse_rfc3339(ts.as_string());
      if (!t) {
        return ingest_error(
            "Failed to parse timestamp '{}' as ISO 8601: {}. Use a compute mapping with parse_datetime() for "
            "custom formats.",
            ts.as_string(), t.error().message());
      }
      return *t;
    }
    case Json::Type::Int: {
      const Instant t{ts.as_int(), 0};
      if (!in_range(t)) return ingest_error("Invalid Unix timestamp: {}", ts.as_int());
      return t;
    }
    case Json::Type::UInt:
    case Json::Type::Double: {
      const double v = ts.to_double();
      const Instant t = instant_from_epoch_double(v);
      if (t.nanos >= kNanosPerSecond || !in_range(t)) {
        return ingest_error("Invalid Unix timestamp: {}", float_display(v));
      }
      return t;
    }
    default:
      return ingest_error(
          "Timestamp field '{}' must be an ISO 8601 string or Unix epoch number, got {}", field, ts.kind_name());
  }
}

}  // namespace tavelin
