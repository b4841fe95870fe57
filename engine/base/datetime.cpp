/*
 * Implements the engine's UTC instants and durations as whole seconds plus nanoseconds, along with
 * calendar conversion, the text forms and RFC 3339 parsing. Seconds are split into a day count and
 * a second of day with floor division, so instants before 1970 land on the right day;
 * days_from_civil and civil_from_days convert between day counts and dates. Every writer goes
 * through append_date_time, which builds years 0..9999 in one buffer and writes other years field
 * by field with a sign. The parser accepts that signed form as well, so written text reads back.
 * Instant arithmetic widens to 128-bit nanosecond counts and checks them against the cached range
 * ends before narrowing.
 */
#include "engine/base/datetime.h"

#include <array>
#include <chrono>
#include <cstring>

namespace tavelin {
namespace {

constexpr std::int64_t kSecsPerDay = 86400;
constexpr std::int64_t kNanos = kNanosPerSecond;

using i128 = __int128;
using u128 = unsigned __int128;

// Floor division and modulo for a positive divisor.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  // C++ division truncates toward zero, so a negative a that is not an exact multiple is one step
  // too high. Example: floor_div(-1, 86400) gives q = 0 with a nonzero remainder, so the result is
  // -1, the day before the epoch.
  std::int64_t q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}
// The result lies in [0, b): floor_mod(-1, 86400) = -1 - (-1 * 86400) = 86399, the last second of
// that day.
constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) noexcept { return a - floor_div(a, b) * b; }

// The Gregorian rule also holds for negative years, because % gives 0 on exact multiples of either
// sign: -400 is a leap year and -100 is not.
constexpr bool is_leap(std::int64_t y) noexcept { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

constexpr unsigned days_in_month(std::int64_t y, unsigned m) noexcept {
  constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1..12 because it indexes the table; every caller in this file checks the month
  // first, and || short-circuits before the day check reaches here.
  return (m == 2 && is_leap(y)) ? 29 : kDays[m - 1];
}

// Total nanoseconds since the epoch, and back. Exact for every Instant.
i128 to_nanos(Instant t) noexcept { return static_cast<i128>(t.secs) * kNanos + t.nanos; }
// i128 division truncates too, so a negative remainder is moved into [0, 1e9) by borrowing one
// second. Example: n = -1 gives s = 0 and r = -1, which becomes r = 999999999 and s = -1.
Instant from_nanos(i128 n) noexcept {
  i128 s = n / kNanos;
  i128 r = n % kNanos;
  if (r < 0) {
    r += kNanos;
    s -= 1;
  }
  // Its only callers, add and sub, pass counts already checked by nanos_in_range, so the seconds
  // fit int64.
  return Instant{static_cast<std::int64_t>(s), static_cast<std::uint32_t>(r)};
}
// Even the largest Duration, (2^64 - 1) seconds times 1e9, is far below the i128 limit, so the
// product is exact.
i128 to_nanos(Duration d) noexcept { return static_cast<i128>(d.secs) * kNanos + d.nanos; }

// The range's ends are computed once: every parse and every instant
// arithmetic checks against them.
Instant min_instant_value() noexcept {
  // A function-local static is initialised once, on the first call, even with several threads
  // calling.
  static const Instant v{days_from_civil(kMinYear, 1, 1) * kSecsPerDay, 0};
  return v;
}
Instant max_instant_value() noexcept {
  // The last nanosecond of kMaxYear-12-31: the start of that day plus 86399 seconds and 999999999
  // nanoseconds.
  static const Instant v{days_from_civil(kMaxYear, 12, 31) * kSecsPerDay + kSecsPerDay - 1, kNanosPerSecond - 1};
  return v;
}

// In-range check on a nanosecond count, before it is narrowed to an Instant.
bool nanos_in_range(i128 n) noexcept {
  static const i128 lo = to_nanos(min_instant_value());
  static const i128 hi = to_nanos(max_instant_value());
  return n >= lo && n <= hi;
}

// Writes v in decimal, zero-padded to at least `width` digits (width <= 20),
// ending just before `end`; returns where the digits start.
char* digits_before(char* end, std::uint64_t v, int width) {
  // At least one digit is always emitted, so v = 0 gives "0" before padding; v = 7 with width 4
  // gives "0007". The caller's buffer must have room for max(20, width) chars before end.
  char* p = end;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (end - p < width) *--p = '0';
  return p;
}

void append_digits(std::string& out, std::uint64_t v, int width) {
  // 24 bytes hold the 20 digits of the largest 64-bit value; widths are at most 20.
  char buf[24];
  char* end = buf + sizeof buf;
  char* start = digits_before(end, v, width);
  out.append(start, static_cast<std::size_t>(end - start));
}

void append_year(std::string& out, std::int64_t y) {
  // Years 0..9999 get exactly four digits with no sign, the plain RFC 3339 year.
  if (y >= 0 && y <= 9999) {
    append_digits(out, static_cast<std::uint64_t>(y), 4);
  } else {
    // Other years carry a sign and at least four digits: -1 is written "-0001" and 10000 "+10000".
    out.push_back(y < 0 ? '-' : '+');
    // Magnitude without negating a possibly minimal value.
    std::uint64_t mag = y < 0 ? 0 - static_cast<std::uint64_t>(y) : static_cast<std::uint64_t>(y);
    append_digits(out, mag, 4);
  }
}

// "00", "01", ..., "99": the text of the common form is written two digits
// at a time (snapshots carry three instants each, and batches of them are
// written on the caller's thread).
constexpr auto kDigitPairs = [] {
  std::array<char, 200> pairs{};
  // Entry i holds the tens digit of i, then the units digit: i = 7 puts '0' and '7' at offsets 14
  // and 15.
  for (int i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

// v must be below 100; it selects the two-char pair at offset 2v.
inline void put2(char* p, unsigned v) noexcept { std::memcpy(p, kDigitPairs.data() + 2 * v, 2); }

// ".fff", ".ffffff" or ".fffffffff" at p: the fewest of 3, 6, 9 digits that
// are exact; nothing for zero. Returns the number of chars written (at most 10).
std::size_t write_fraction(char* p, std::uint32_t nanos) noexcept {
  // Zero nanoseconds writes nothing, so the text ends at the seconds.
  if (nanos == 0) return 0;
  p[0] = '.';
  // Millisecond-exact: 500000000 gives v = 500, which is written as '5' plus the pair "00", giving
  // ".500".
  if (nanos % 1'000'000 == 0) {
    const unsigned v = nanos / 1'000'000;
    p[1] = static_cast<char>('0' + v / 100);
    put2(p + 2, v % 100);
    return 4;
  }
  // Microsecond-exact: 123456000 gives v = 123456, which is written in pairs 12, 34 and 56 as
  // ".123456".
  if (nanos % 1'000 == 0) {
    const unsigned v = nanos / 1'000;
    put2(p + 1, v / 10'000);
    put2(p + 3, v / 100 % 100);
    put2(p + 5, v % 100);
    return 7;
  }
  // All nine digits: 123456789 writes '1', then r = 23456789 is written in pairs 23, 45, 67 and
  // 89.
  p[1] = static_cast<char>('0' + nanos / 100'000'000);
  const unsigned r = nanos % 100'000'000;
  put2(p + 2, r / 1'000'000);
  put2(p + 4, r / 10'000 % 100);
  put2(p + 6, r / 100 % 100);
  put2(p + 8, r % 100);
  return 10;
}

void append_fraction(std::string& out, std::uint32_t nanos) {
  // Ten chars cover write_fraction's longest output, '.' plus nine digits.
  char buf[10];
  out.append(buf, write_fraction(buf, nanos));
}

// Date, separator, time of day and fraction.
void append_date_time(Instant t, char sep, std::string& out) {
  // Floor division keeps pre-epoch times on the right day: secs = -1 gives day -1 and second
  // 86399, which is 1969-12-31 23:59:59.
  const std::int64_t days = floor_div(t.secs, kSecsPerDay);
  const auto sod = static_cast<unsigned>(floor_mod(t.secs, kSecsPerDay));
  std::int64_t year;
  unsigned month, day;
  civil_from_days(days, year, month, day);
  // The fast path is taken only when the year fits four unsigned digits. Other years need the sign
  // and variable width that append_year handles.
  if (year >= 0 && year <= 9999) {
    // The common form, laid out in one buffer: YYYY-MM-DDTHH:MM:SS[.f...].
    char buf[32];
    // The year is written as two pairs: 2024 becomes "20" and "24".
    put2(buf, static_cast<unsigned>(year / 100));
    put2(buf + 2, static_cast<unsigned>(year % 100));
    buf[4] = '-';
    put2(buf + 5, month);
    buf[7] = '-';
    put2(buf + 8, day);
    buf[10] = sep;
    put2(buf + 11, sod / 3600);
    buf[13] = ':';
    put2(buf + 14, sod / 60 % 60);
    buf[16] = ':';
    put2(buf + 17, sod % 60);
    // 19 is the length of YYYY-MM-DDTHH:MM:SS; the fraction is written straight after it in the
    // same buffer.
    out.append(buf, 19 + write_fraction(buf + 19, t.nanos));
    return;
  }
  // For expanded years the fields are recomputed through to_civil and written one by one, the year
  // through append_year with its sign.
  const Civil c = to_civil(t);
  append_year(out, c.year);
  out.push_back('-');
  append_digits(out, c.month, 2);
  out.push_back('-');
  append_digits(out, c.day, 2);
  out.push_back(sep);
  append_digits(out, c.hour, 2);
  out.push_back(':');
  append_digits(out, c.minute, 2);
  out.push_back(':');
  append_digits(out, c.second, 2);
  append_fraction(out, c.nanos);
}

// A cursor over RFC 3339 text.
class Reader {
 public:
  // Holds a view, so the text must outlive the Reader; pos_ starts at the first char.
  explicit Reader(std::string_view s) : s_(s) {}
  bool at_end() const { return pos_ >= s_.size(); }
  // Precondition: !at_end(). Every caller in this file checks that first.
  char peek() const { return s_[pos_]; }
  void skip() { ++pos_; }
  std::size_t pos() const { return pos_; }

  // Reads exactly n digits. Fails with the description of the fault.
  const char* digits(int n, unsigned& v) {
    // A null return means success, so callers can chain reads with || and stop at the first fault,
    // whose description is returned as is.
    v = 0;
    for (int i = 0; i < n; ++i) {
      if (at_end()) return "premature end of input";
      char c = s_[pos_];
      if (c < '0' || c > '9') return "input contains invalid characters";
      v = v * 10 + static_cast<unsigned>(c - '0');
      ++pos_;
    }
    return nullptr;
  }
  // Reads the character c.
  const char* expect(char c) {
    if (at_end()) return "premature end of input";
    if (s_[pos_] != c) return "input contains invalid characters";
    ++pos_;
    return nullptr;
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
  y -= m <= 2;
  // Counting the year from March puts the leap day last. The era is a 400-year cycle of 146097
  // days, and floor division keeps yoe within [0, 399] for negative years too.
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;                                    // [0, 399]
  const std::int64_t mp = m > 2 ? m - 3 : m + 9;                              // [0, 11]
  // (153 * mp + 2) / 5 gives each month's first day as an offset from March 1: mp = 1 (April)
  // gives 31 and mp = 11 (February) gives 337.
  const std::int64_t doy = (153 * mp + 2) / 5 + static_cast<std::int64_t>(d) - 1;  // [0, 365]
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // [0, 146096]
  // 1970-01-01 gives era 4 and doe 135080, and 584388 + 135080 = 719468, so the subtraction puts
  // the epoch at day 0.
  return era * 146097 + doe - 719468;
}

void civil_from_days(std::int64_t days, std::int64_t& y, unsigned& m, unsigned& d) noexcept {
  // The inverse of days_from_civil. Day 0 gives z = 719468, era 4 and doe 135080.
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;                                   // [0, 146096]
  // The three quotients remove the leap days counted so far, so the division by 365 gives the year
  // of the era. Day 0 gives (135080 - 92 + 3) / 365 = 369.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);            // [0, 365]
  // Day 0 has doy = 306, so mp = 1532 / 153 = 10, then d = 1 and m = 1. The year is 369 + 1600 + 1
  // = 1970, because January counts in the next civil year.
  const std::int64_t mp = (5 * doy + 2) / 153;                                 // [0, 11]
  d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

Instant min_instant() noexcept { return min_instant_value(); }
Instant max_instant() noexcept { return max_instant_value(); }

// The defaulted <=> orders by secs, then nanos, which is time order because nanos stays below 1e9.
bool in_range(Instant t) noexcept { return t >= min_instant_value() && t <= max_instant_value(); }

Civil to_civil(Instant t) noexcept {
  const std::int64_t days = floor_div(t.secs, kSecsPerDay);
  const std::int64_t sod = floor_mod(t.secs, kSecsPerDay);
  Civil c{};
  civil_from_days(days, c.year, c.month, c.day);
  c.hour = static_cast<unsigned>(sod / 3600);
  c.minute = static_cast<unsigned>(sod / 60 % 60);
  c.second = static_cast<unsigned>(sod % 60);
  c.nanos = t.nanos;
  // 1970-01-01 was a Thursday (3 with Monday 0).
  c.weekday = static_cast<unsigned>(floor_mod(floor_mod(days, 7) + 3, 7));
  return c;
}

std::optional<Instant> from_civil(std::int64_t year, unsigned month, unsigned day, unsigned hour,
                                  unsigned minute, unsigned second, std::uint32_t nanos) noexcept {
  // The year is checked first, so days_from_civil and days_in_month only see years of the range.
  if (year < kMinYear || year > kMaxYear) return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  // second = 60 adds one more second: 23:59:60 gives the same instant as 00:00:00 of the next day.
  if (hour > 23 || minute > 59 || second > 60 || nanos >= kNanosPerSecond) return std::nullopt;
  const std::int64_t secs = days_from_civil(year, month, day) * kSecsPerDay +
                            static_cast<std::int64_t>(hour) * 3600 + static_cast<std::int64_t>(minute) * 60 +
                            static_cast<std::int64_t>(second);
  Instant t{secs, nanos};
  // The field checks alone cannot catch a leap second that rolls past the end, such as
  // kMaxYear-12-31T23:59:60, so the sum is checked against the range as well.
  if (!in_range(t)) return std::nullopt;
  return t;
}

void append_offset_form(Instant t, std::string& out) {
  append_date_time(t, 'T', out);
  out.append("+00:00");
}

std::string offset_form(Instant t) {
  std::string out;
  append_offset_form(t, out);
  return out;
}

void append_z_form(Instant t, std::string& out) {
  append_date_time(t, 'T', out);
  out.push_back('Z');
}

std::string z_form(Instant t) {
  std::string out;
  append_z_form(t, out);
  return out;
}

std::string display_form(Instant t) {
  std::string out;
  // The display form puts a space between date and time and writes " UTC" in place of an offset.
  append_date_time(t, ' ', out);
  out.append(" UTC");
  return out;
}

Result<Instant> parse_rfc3339(std::string_view text) {
  Reader r(text);
  unsigned year_digits, month, day, hour, minute, second;
  std::uint32_t nanos = 0;
  const char* err = nullptr;
  // Each fault becomes an ingest error carrying the description unchanged.
  auto fail = [](const char* e) { return std::unexpected(TavelinError::ingest(e)); };

  // Four year digits, or the expanded form this engine writes for years
  // outside 0000..9999 (a sign and four to six digits), so that every instant
  // written can be read back.
  bool negative = false;
  bool expanded = false;
  if (!r.at_end() && (r.peek() == '+' || r.peek() == '-')) {
    negative = r.peek() == '-';
    expanded = true;
    r.skip();
  }
  // Four digits are required even after a sign.
  if ((err = r.digits(4, year_digits))) return fail(err);
  // Up to two more digits are read only after a sign, for at most six, which matches
  // kMinYear..kMaxYear.
  for (int extra = 0; expanded && extra < 2 && !r.at_end() && r.peek() >= '0' && r.peek() <= '9'; ++extra) {
    year_digits = year_digits * 10 + static_cast<unsigned>(r.peek() - '0');
    r.skip();
  }
  const std::int64_t year = negative ? -static_cast<std::int64_t>(year_digits) : year_digits;
  // A signed year within 0..9999, such as "+2024" or "-0000", is rejected: those years have only
  // the plain four-digit form.
  if (expanded && year >= 0 && year <= 9999) return fail("input contains invalid characters");
  // Each assignment yields the fault or null, so the chain stops at the first failing read.
  if ((err = r.expect('-')) || (err = r.digits(2, month)) || (err = r.expect('-')) || (err = r.digits(2, day))) {
    return fail(err);
  }
  if (r.at_end()) return fail("premature end of input");
  if (char c = r.peek(); c == 'T' || c == 't' || c == ' ') {
    r.skip();
  } else {
    return fail("input contains invalid characters");
  }
  if ((err = r.digits(2, hour)) || (err = r.expect(':')) || (err = r.digits(2, minute)) ||
      (err = r.expect(':')) || (err = r.digits(2, second))) {
    return fail(err);
  }
  if (!r.at_end() && r.peek() == '.') {
    r.skip();
    int count = 0;
    // Digits after the ninth are consumed but not accumulated.
    while (!r.at_end() && r.peek() >= '0' && r.peek() <= '9') {
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(r.peek() - '0');
      ++count;
      r.skip();
    }
    // A '.' with no digit after it fails.
    if (count == 0) return fail(r.at_end() ? "premature end of input" : "input contains invalid characters");
    // Shorter fractions are scaled to nanoseconds: ".5" reads 5 with count 1, then is multiplied
    // by 10 eight times to give 500000000.
    for (int i = count; i < 9; ++i) nanos *= 10;
  }
  // An offset or 'Z' is required.
  if (r.at_end()) return fail("premature end of input");
  std::int64_t offset_secs = 0;
  if (char c = r.peek(); c == 'Z' || c == 'z') {
    r.skip();
  } else if (c == '+' || c == '-') {
    r.skip();
    unsigned oh, om;
    if ((err = r.digits(2, oh)) || (err = r.expect(':')) || (err = r.digits(2, om))) return fail(err);
    // The offset is limited to 23 hours and 59 minutes.
    if (oh > 23 || om > 59) return fail("input is out of range");
    offset_secs = static_cast<std::int64_t>(oh) * 3600 + static_cast<std::int64_t>(om) * 60;
    // A negative offset means local time is behind UTC; subtracting it later adds: 10:00-05:00
    // becomes 15:00Z.
    if (c == '-') offset_secs = -offset_secs;
  } else {
    return fail("input contains invalid characters");
  }
  // Anything after the offset fails, including spaces.
  if (!r.at_end()) return fail("trailing input");

  // The month is checked before days_in_month indexes its table. Field faults report "input is out
  // of range" and not invalid characters.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60) {
    return fail("input is out of range");
  }
  std::optional<Instant> local = from_civil(year, month, day, hour, minute, second, nanos);
  // from_civil can still fail when a leap second rolls past the last instant of the range.
  if (!local) return fail("input is out of range");
  // Local time minus the offset gives UTC: +02:00 subtracts 7200 seconds.
  Instant utc{local->secs - offset_secs, local->nanos};
  // The offset can push an in-range local time outside the range: -999999-01-01T00:00:00+01:00 is
  // one hour before the first instant.
  if (!in_range(utc)) return fail("input is out of range");
  return utc;
}

std::optional<Instant> add(Instant t, Duration d) noexcept {
  // Instants within the range and any Duration sum far below the i128 limit, so the sum is exact
  // before the range check.
  const i128 n = to_nanos(t) + to_nanos(d);
  if (!nanos_in_range(n)) return std::nullopt;
  return from_nanos(n);
}

std::optional<Instant> sub(Instant t, Duration d) noexcept {
  const i128 n = to_nanos(t) - to_nanos(d);
  if (!nanos_in_range(n)) return std::nullopt;
  return from_nanos(n);
}

std::optional<Duration> between(Instant a, Instant b) noexcept {
  // Ordering is by secs and then nanos, as defaulted.
  if (b < a) return std::nullopt;
  return abs_diff(a, b);
}

Duration abs_diff(Instant a, Instant b) noexcept {
  i128 n = to_nanos(b) - to_nanos(a);
  // The absolute value is taken in 128 bits before splitting it into seconds and nanoseconds.
  if (n < 0) n = -n;
  // At most (2^64 - 1) seconds apart, so the seconds fit.
  return Duration{static_cast<std::uint64_t>(n / kNanos), static_cast<std::uint32_t>(n % kNanos)};
}

std::optional<Duration> add(Duration a, Duration b) noexcept {
  std::uint64_t secs;
  // The compiler builtin reports wraparound of the 64-bit sum and returns true in that case.
  if (__builtin_add_overflow(a.secs, b.secs, &secs)) return std::nullopt;
  std::uint32_t nanos = a.nanos + b.nanos;  // < 2e9, fits
  // A carry from the nanoseconds can overflow the seconds on its own, so it is checked too.
  if (nanos >= kNanosPerSecond) {
    nanos -= kNanosPerSecond;
    if (__builtin_add_overflow(secs, std::uint64_t{1}, &secs)) return std::nullopt;
  }
  return Duration{secs, nanos};
}

std::optional<Duration> mul(Duration a, std::uint64_t k) noexcept {
  const u128 nanos = static_cast<u128>(a.nanos) * k;  // < 1e9 * 2^64, fits
  const u128 carry = nanos / kNanosPerSecond;          // < 2^64
  std::uint64_t secs;
  // The whole seconds are multiplied with an overflow check, then the nanosecond carry is added.
  // Example: {1, 600000000} times 3 gives 1800000000 ns, so carry 1, secs 3 + 1 = 4 and nanos
  // 800000000.
  if (__builtin_mul_overflow(a.secs, k, &secs)) return std::nullopt;
  if (__builtin_add_overflow(secs, static_cast<std::uint64_t>(carry), &secs)) return std::nullopt;
  return Duration{secs, static_cast<std::uint32_t>(nanos % kNanosPerSecond)};
}

std::optional<Duration> sub(Duration a, Duration b) noexcept {
  // Rejecting b > a first means the seconds subtraction never wraps.
  if (b > a) return std::nullopt;
  std::uint64_t secs = a.secs - b.secs;
  std::uint32_t nanos;
  if (a.nanos >= b.nanos) {
    nanos = a.nanos - b.nanos;
  } else {
    // Borrow example: {5, 100} - {2, 200} gives nanos 100 + 1e9 - 200 = 999999900 and secs 3 - 1 =
    // 2.
    nanos = a.nanos + kNanosPerSecond - b.nanos;
    secs -= 1;  // a > b guarantees a borrow is available
  }
  return Duration{secs, nanos};
}

Instant now_utc() noexcept {
  using namespace std::chrono;
  // system_clock counts from 1970-01-01 UTC; the count is split with floor division so a clock
  // reading before 1970 still yields nanos in [0, 1e9).
  const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  const std::int64_t secs = floor_div(ns, kNanos);
  return Instant{secs, static_cast<std::uint32_t>(ns - secs * kNanos)};
}

}  // namespace tavelin
