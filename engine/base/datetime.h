// UTC instants and durations: the engine's own date-time types, their text
// forms, RFC 3339 parsing and the calendar arithmetic the rest of the engine
// needs. Instants cover the proleptic Gregorian years kMinYear..kMaxYear;
// civil conversion uses the days-from-civil arithmetic, exact over the range.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/error.h"

namespace tavelin {

inline constexpr std::int64_t kMinYear = -999999;
inline constexpr std::int64_t kMaxYear = 999999;
inline constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

// A non-negative length of time: whole seconds plus nanoseconds (< 1e9).
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  friend auto operator<=>(const Duration&, const Duration&) = default;
};

// An instant in UTC: seconds since 1970-01-01T00:00:00Z plus nanoseconds
// (< 1e9). Ordered by time. Not a std::chrono::sys_time<nanoseconds>: that
// holds only about +-292 years around 1970 in 64 bits, while instants here
// span years -999999..999999 (as RFC 3339 texts and JSON numbers can ask);
// seconds and nanoseconds apart cover it exactly, and the civil conversion
// (days-from-civil) needs no library time zone database.
struct Instant {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;
  friend auto operator<=>(const Instant&, const Instant&) = default;
};

// An optional instant in the space of an instant (absent: nanos == sentinel).
class OptInstant {
 public:
  OptInstant() = default;
  OptInstant(std::nullopt_t) {}
  OptInstant(Instant t) : v_(t) {}
  bool has_value() const { return v_.nanos != kAbsent; }
  explicit operator bool() const { return has_value(); }
  const Instant& operator*() const { return v_; }
  const Instant* operator->() const { return &v_; }
  void reset() { v_ = Instant{0, kAbsent}; }
  std::optional<Instant> get() const { return has_value() ? std::optional<Instant>(v_) : std::nullopt; }
  friend bool operator==(const OptInstant& a, const OptInstant& b) {
    return a.has_value() == b.has_value() && (!a.has_value() || a.v_ == b.v_);
  }

 private:
  static constexpr std::uint32_t kAbsent = 0xFFFFFFFFu;
  Instant v_{0, kAbsent};
};

// Calendar fields of an instant (UTC).
struct Civil {
  std::int64_t year;
  unsigned month;   // 1..12
  unsigned day;     // 1..31
  unsigned hour;    // 0..23
  unsigned minute;  // 0..59
  unsigned second;  // 0..59
  std::uint32_t nanos;
  unsigned weekday;  // Monday 0 .. Sunday 6
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back. Exact for
// any year within +-10^12.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept;
void civil_from_days(std::int64_t days, std::int64_t& y, unsigned& m, unsigned& d) noexcept;

// Whether t lies within years kMinYear..kMaxYear.
bool in_range(Instant t) noexcept;
Instant min_instant() noexcept;  // kMinYear-01-01T00:00:00Z
Instant max_instant() noexcept;  // kMaxYear-12-31T23:59:59.999999999Z

Civil to_civil(Instant t) noexcept;

// The instant of a calendar date and time of day. Fails (nullopt) when a
// field is out of its range (day beyond the month's length included) or the
// result lies outside the range. second may be 60 (a leap second), which
// is taken as the first second of the next minute.
std::optional<Instant> from_civil(std::int64_t year, unsigned month, unsigned day, unsigned hour,
                                  unsigned minute, unsigned second, std::uint32_t nanos) noexcept;

// Offset form: YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]+00:00, the
// fraction in 3, 6 or 9 digits (the fewest that are exact), absent when the
// nanoseconds are 0. Years outside 0..9999 carry an explicit sign and at
// least four digits (ISO 8601 expanded form): -0001, +10000.
void append_offset_form(Instant t, std::string& out);
std::string offset_form(Instant t);
// Z form: the same with "Z" in place of "+00:00".
void append_z_form(Instant t, std::string& out);
std::string z_form(Instant t);
// Display form used in messages: "2024-03-01 09:30:00 UTC" (fraction of 3,
// 6 or 9 digits after the seconds only when non-zero).
std::string display_form(Instant t);

// Parses an RFC 3339 date-time: a full date (four-digit year, or the
// expanded form written above: a sign and four to six digits), 'T', 't' or
// one space, HH:MM:SS (seconds required; 60 allowed), an optional '.' and
// one or more fraction digits (beyond the ninth ignored), then 'Z', 'z' or
// +HH:MM / -HH:MM (required). Returns the UTC instant, or a short description
// of what is wrong ("input contains invalid characters", "premature end of
// input", "input is out of range", ...).
Result<Instant> parse_rfc3339(std::string_view text);

// Arithmetic. Each fails (nullopt) when the result leaves the range.
std::optional<Instant> add(Instant t, Duration d) noexcept;
std::optional<Instant> sub(Instant t, Duration d) noexcept;
// b - a when b >= a; nullopt when b < a.
std::optional<Duration> between(Instant a, Instant b) noexcept;
// |b - a|.
Duration abs_diff(Instant a, Instant b) noexcept;
// Sum and product with overflow checks.
std::optional<Duration> add(Duration a, Duration b) noexcept;
std::optional<Duration> mul(Duration a, std::uint64_t k) noexcept;
// a - b; nullopt when b > a.
std::optional<Duration> sub(Duration a, Duration b) noexcept;

// The current wall-clock time.
Instant now_utc() noexcept;

}  // namespace tavelin
