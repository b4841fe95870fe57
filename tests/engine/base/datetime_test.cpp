/*
 * Tests the date-time functions through their public forms: writing an instant in offset, Z and
 * display forms and reading it back, converting between day counts and civil fields, checking
 * fields in from_civil, parsing RFC 3339 text with its exact error messages, checked arithmetic on
 * instants and durations, the clock, and OptInstant. Instants are built from raw seconds and
 * nanoseconds or through the civil helper, and are compared with literal texts or values. Results
 * that cannot be represented are expected to come back empty, which the tests check through their
 * boolean conversion.
 */
#include "engine/base/datetime.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace tavelin {
namespace {

// The int64 extremes, used as years and seconds far outside kMinYear..kMaxYear, so that such
// inputs are shown to be rejected or to give nothing.
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// Time fields default to midnight. When from_civil rejects the fields, a non-fatal failure names
// the date and a default Instant is returned, so a bad case fails only its own checks and the test
// goes on.
Instant civil(std::int64_t y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0,
              std::uint32_t ns = 0) {
  auto t = from_civil(y, mo, d, h, mi, s, ns);
  EXPECT_TRUE(t.has_value()) << y << "-" << mo << "-" << d;
  return t.value_or(Instant{});
}

// Each case pairs an instant with its three expected texts. The cases show fractions written as 3,
// 6 or 9 digits, whichever is shortest to hold the nanoseconds: 500'000'000 gives .500, 1'000
// gives .000001, 1'500 gives .000001500, and zero gives none. Years outside 0000..9999 get a sign
// and more digits, as in -0001 and +10000.
TEST(DateTimeFormTest, OffsetZAndDisplayForms) {
  const struct {
    Instant t;
    const char* offset;
    const char* z;
    const char* display;
  } cases[] = {
      {Instant{0, 0}, "1970-01-01T00:00:00+00:00", "1970-01-01T00:00:00Z", "1970-01-01 00:00:00 UTC"},
      {civil(2024, 3, 1, 9, 30), "2024-03-01T09:30:00+00:00", "2024-03-01T09:30:00Z", "2024-03-01 09:30:00 UTC"},
      {civil(2024, 3, 1, 12, 0, 0, 500'000'000), "2024-03-01T12:00:00.500+00:00", "2024-03-01T12:00:00.500Z",
       "2024-03-01 12:00:00.500 UTC"},
      {civil(2024, 3, 1, 12, 0, 0, 1'500), "2024-03-01T12:00:00.000001500+00:00", "2024-03-01T12:00:00.000001500Z",
       "2024-03-01 12:00:00.000001500 UTC"},
      {civil(2024, 3, 1, 12, 0, 0, 1'000), "2024-03-01T12:00:00.000001+00:00", "2024-03-01T12:00:00.000001Z",
       "2024-03-01 12:00:00.000001 UTC"},
      {civil(2024, 3, 1, 12, 0, 0, 120'000), "2024-03-01T12:00:00.000120+00:00", "2024-03-01T12:00:00.000120Z",
       "2024-03-01 12:00:00.000120 UTC"},
      {civil(2024, 12, 9, 8, 7, 6, 7'000'000), "2024-12-09T08:07:06.007+00:00", "2024-12-09T08:07:06.007Z",
       "2024-12-09 08:07:06.007 UTC"},
      {civil(2024, 12, 9, 8, 7, 6, 123'456'789), "2024-12-09T08:07:06.123456789+00:00",
       "2024-12-09T08:07:06.123456789Z", "2024-12-09 08:07:06.123456789 UTC"},
      {Instant{-1, 999'999'999}, "1969-12-31T23:59:59.999999999+00:00", "1969-12-31T23:59:59.999999999Z",
       "1969-12-31 23:59:59.999999999 UTC"},
      {civil(0, 1, 1), "0000-01-01T00:00:00+00:00", "0000-01-01T00:00:00Z", "0000-01-01 00:00:00 UTC"},
      {civil(9999, 12, 31, 23, 59, 59), "9999-12-31T23:59:59+00:00", "9999-12-31T23:59:59Z",
       "9999-12-31 23:59:59 UTC"},
      {civil(-1, 12, 31), "-0001-12-31T00:00:00+00:00", "-0001-12-31T00:00:00Z", "-0001-12-31 00:00:00 UTC"},
      {civil(10000, 1, 1), "+10000-01-01T00:00:00+00:00", "+10000-01-01T00:00:00Z", "+10000-01-01 00:00:00 UTC"},
      {min_instant(), "-999999-01-01T00:00:00+00:00", "-999999-01-01T00:00:00Z", "-999999-01-01 00:00:00 UTC"},
      {max_instant(), "+999999-12-31T23:59:59.999999999+00:00", "+999999-12-31T23:59:59.999999999Z",
       "+999999-12-31 23:59:59.999999999 UTC"},
  };
  // The "x" prefix checks that append_offset_form adds to the end of existing text rather than
  // overwriting it.
  for (const auto& c : cases) {
    EXPECT_EQ(offset_form(c.t), c.offset);
    EXPECT_EQ(z_form(c.t), c.z);
    EXPECT_EQ(display_form(c.t), c.display);
    // Every instant written reads back, expanded years included.
    EXPECT_EQ(parse_rfc3339(c.offset), c.t) << c.offset;
    EXPECT_EQ(parse_rfc3339(c.z), c.t) << c.z;
    std::string appended = "x";
    append_offset_form(c.t, appended);
    EXPECT_EQ(appended, std::string("x") + c.offset);
  }
}

// Checks days_from_civil and civil_from_days against each other, with day 0 at 1970-01-01 and
// negative days before it.
TEST(DateTimeCivilTest, DaysAndFieldsAgree) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  // Round trip over a spread of days across the whole range, every month edge included.
  const std::int64_t lo = days_from_civil(kMinYear, 1, 1);
  const std::int64_t hi = days_from_civil(kMaxYear, 12, 31);
  std::int64_t prev_y = 0;
  unsigned prev_m = 0, prev_d = 0;
  // Steps one day at a time within 800 days of the epoch and by 997 days elsewhere, so the loop
  // crosses the whole range in a bounded number of steps.
  for (std::int64_t day = lo; day <= hi; day += (day > -800 && day < 800) ? 1 : 997) {
    std::int64_t y;
    unsigned m, d;
    civil_from_days(day, y, m, d);
    ASSERT_EQ(days_from_civil(y, m, d), day);
    ASSERT_GE(m, 1u);
    ASSERT_LE(m, 12u);
    ASSERT_GE(d, 1u);
    // Every date after the first must be strictly later than the previous one, so the mapping is
    // increasing. The first day has nothing to compare with.
    if (day != lo) {
      ASSERT_TRUE(y > prev_y || (y == prev_y && (m > prev_m || (m == prev_m && d > prev_d))));
    }
    prev_y = y;
    prev_m = m;
    prev_d = d;
  }
  // Going by the case comments, weekdays count from Monday as 0 to Sunday as 6, so the epoch, a
  // Thursday, is 3. Dates before the epoch and before year 0 are included.
  const struct {
    Instant t;
    unsigned weekday;
  } weekdays[] = {
      {Instant{0, 0}, 3},               // Thursday
      {civil(2024, 3, 1), 4},           // Friday
      {civil(2024, 3, 3, 23, 59), 6},   // Sunday
      {civil(2024, 3, 4), 0},           // Monday
      {Instant{-1, 0}, 2},              // Wednesday
      {civil(-1, 1, 1), 4},             // Friday (proleptic)
  };
  for (const auto& w : weekdays) EXPECT_EQ(to_civil(w.t).weekday, w.weekday) << offset_form(w.t);
  // A leap day with every field set, including nanos, to check that to_civil returns each field
  // unchanged.
  Civil c = to_civil(civil(2024, 2, 29, 13, 14, 15, 16));
  EXPECT_EQ(c.year, 2024);
  EXPECT_EQ(c.month, 2u);
  EXPECT_EQ(c.day, 29u);
  EXPECT_EQ(c.hour, 13u);
  EXPECT_EQ(c.minute, 14u);
  EXPECT_EQ(c.second, 15u);
  EXPECT_EQ(c.nanos, 16u);
}

// Feb 29 is accepted in 2000 and 2024 but not in 1900 or 2023. Each following case then puts one
// field just past its limit while the others stay valid.
TEST(DateTimeCivilTest, FromCivilChecksEveryField) {
  EXPECT_TRUE(from_civil(2000, 2, 29, 0, 0, 0, 0));
  EXPECT_TRUE(from_civil(2024, 2, 29, 0, 0, 0, 0));
  EXPECT_FALSE(from_civil(1900, 2, 29, 0, 0, 0, 0));
  EXPECT_FALSE(from_civil(2023, 2, 29, 0, 0, 0, 0));
  EXPECT_FALSE(from_civil(2024, 4, 31, 0, 0, 0, 0));
  EXPECT_FALSE(from_civil(2024, 0, 1, 0, 0, 0, 0));
  EXPECT_FALSE(from_civil(2024, 13, 1, 0, 0, 0, 0));
  EXPECT_FALSE(from_civil(2024, 1, 0, 0, 0, 0, 0));
  EXPECT_FALSE(from_civil(2024, 1, 1, 24, 0, 0, 0));
  EXPECT_FALSE(from_civil(2024, 1, 1, 0, 60, 0, 0));
  EXPECT_FALSE(from_civil(2024, 1, 1, 0, 0, 61, 0));
  EXPECT_FALSE(from_civil(2024, 1, 1, 0, 0, 0, kNanosPerSecond));
  EXPECT_FALSE(from_civil(kMaxYear + 1, 1, 1, 0, 0, 0, 0));
  EXPECT_FALSE(from_civil(kMinYear - 1, 12, 31, 23, 59, 59, 0));
  // Years at the int64 extremes must be rejected outright.
  EXPECT_FALSE(from_civil(kInt64Max, 1, 1, 0, 0, 0, 0));
  EXPECT_FALSE(from_civil(kInt64Min, 1, 1, 0, 0, 0, 0));
  // A leap second is the first second of the next minute, and may not leave the range.
  EXPECT_EQ(from_civil(2016, 12, 31, 23, 59, 60, 0), from_civil(2017, 1, 1, 0, 0, 0, 0));
  EXPECT_FALSE(from_civil(kMaxYear, 12, 31, 23, 59, 60, 0));
  // The ends of the range reached through from_civil equal min_instant and max_instant exactly.
  EXPECT_EQ(from_civil(kMinYear, 1, 1, 0, 0, 0, 0), min_instant());
  EXPECT_EQ(from_civil(kMaxYear, 12, 31, 23, 59, 59, 999'999'999), max_instant());
  EXPECT_TRUE(in_range(min_instant()));
  EXPECT_TRUE(in_range(max_instant()));
  // One nanosecond before min_instant, or one second after max_instant, is out of range.
  EXPECT_FALSE(in_range(Instant{min_instant().secs - 1, 999'999'999}));
  EXPECT_FALSE(in_range(Instant{max_instant().secs + 1, 0}));
}

// Lowercase t and z, a space separator and -00:00 are accepted. The offset is subtracted to get
// UTC, for example 00:30 at +05:45 becomes 18:45 on the day before. Fraction digits past the ninth
// are cut off, not rounded. Second 60 rolls into the next minute, and with a negative offset that
// can reach year 10000.
TEST(DateTimeParseTest, AcceptedForms) {
  const struct {
    const char* text;
    const char* utc;
  } cases[] = {
      {"2024-03-01T12:00:00Z", "2024-03-01T12:00:00+00:00"},
      {"2024-03-01t12:00:00z", "2024-03-01T12:00:00+00:00"},
      {"2024-03-01 12:00:00Z", "2024-03-01T12:00:00+00:00"},
      {"2024-03-01T12:00:00+00:00", "2024-03-01T12:00:00+00:00"},
      {"2024-03-01T12:00:00-00:00", "2024-03-01T12:00:00+00:00"},
      {"2024-03-01T12:00:00+02:00", "2024-03-01T10:00:00+00:00"},
      {"2024-03-01T00:30:00+05:45", "2024-02-29T18:45:00+00:00"},
      {"2024-12-31T22:00:00-03:30", "2025-01-01T01:30:00+00:00"},
      {"2024-03-01T12:00:00+23:59", "2024-02-29T12:01:00+00:00"},
      {"2024-03-01T12:00:00.5Z", "2024-03-01T12:00:00.500+00:00"},
      {"2024-03-01T12:00:00.000001500Z", "2024-03-01T12:00:00.000001500+00:00"},
      {"2024-03-01T12:00:00.1234567899999Z", "2024-03-01T12:00:00.123456789+00:00"},
      {"2024-03-01T12:00:00.000000000Z", "2024-03-01T12:00:00+00:00"},
      {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00+00:00"},
      {"2016-12-31T23:59:60.5+00:00", "2017-01-01T00:00:00.500+00:00"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00+00:00"},
      {"0000-01-01T00:00:00+01:00", "-0001-12-31T23:00:00+00:00"},
      {"9999-12-31T23:59:60-23:59", "+10000-01-01T23:59:00+00:00"},
  };
  // ASSERT stops the case before *r is read when parsing failed.
  for (const auto& c : cases) {
    auto r = parse_rfc3339(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
    EXPECT_EQ(offset_form(*r), c.utc) << c.text;
  }
}

// Each rejected text maps to one of four messages: input ended early, a character is not allowed
// where it stands, a field is out of range, or text follows a complete form. A sign before a
// four-digit year, as in +2024 or -0000, is treated as an invalid character.
TEST(DateTimeParseTest, RejectedForms) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "premature end of input"},
      {"2024-03-01", "premature end of input"},
      {"2024-03-01T12:00:00", "premature end of input"},
      {"2024-03-01T12:00", "premature end of input"},
      {"2024-03-01T12:00:00.", "premature end of input"},
      {"2024-03-01T12:00:00+02", "premature end of input"},
      {"2024-03-01T12:00:00.Z", "input contains invalid characters"},
      {"2024-03-01X12:00:00Z", "input contains invalid characters"},
      {"2024-03-01  12:00:00Z", "input contains invalid characters"},
      {"24-03-01T12:00:00Z", "input contains invalid characters"},
      {"+2024-03-01T12:00:00Z", "input contains invalid characters"},
      {"-0000-03-01T12:00:00Z", "input contains invalid characters"},
      {"+1000000-01-01T00:00:00Z", "input contains invalid characters"},
      {"+10000-01-0", "premature end of input"},
      {"2024-3-01T12:00:00Z", "input contains invalid characters"},
      {"2024-03-01T12:00:00+0200", "input contains invalid characters"},
      {"2024-03-01T12:00:00 Z", "input contains invalid characters"},
      {"2024-03-01T12:00:00UTC", "input contains invalid characters"},
      {"2024-13-01T12:00:00Z", "input is out of range"},
      {"2024-00-01T12:00:00Z", "input is out of range"},
      {"2024-02-30T12:00:00Z", "input is out of range"},
      {"2023-02-29T12:00:00Z", "input is out of range"},
      {"2024-03-01T24:00:00Z", "input is out of range"},
      {"2024-03-01T12:60:00Z", "input is out of range"},
      {"2024-03-01T12:00:61Z", "input is out of range"},
      {"2024-03-01T12:00:00+24:00", "input is out of range"},
      {"2024-03-01T12:00:00+01:60", "input is out of range"},
      {"2024-03-01T12:00:00Zjunk", "trailing input"},
  };
  for (const auto& c : cases) {
    auto r = parse_rfc3339(c.text);
    // The streamed message is evaluated only when the assertion fails, that is when r holds a
    // value, so *r is valid there.
    ASSERT_FALSE(r.has_value()) << c.text << " parsed as " << offset_form(*r);
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

// Adding or subtracting a duration carries or borrows across the second boundary: {-1,
// 999'999'999} plus one nanosecond gives {0, 0}.
TEST(DateTimeArithmeticTest, InstantPlusMinusDuration) {
  const Instant t = civil(2024, 3, 1, 12);
  EXPECT_EQ(add(t, Duration{90, 250'000'000}), civil(2024, 3, 1, 12, 1, 30, 250'000'000));
  EXPECT_EQ(sub(t, Duration{0, 1}), civil(2024, 3, 1, 11, 59, 59, 999'999'999));
  EXPECT_EQ(add(Instant{-1, 999'999'999}, Duration{0, 1}), (Instant{0, 0}));
  EXPECT_EQ(sub(Instant{0, 0}, Duration{0, 1}), (Instant{-1, 999'999'999}));
  // Range ends: reachable exactly, not beyond; huge durations never wrap.
  EXPECT_EQ(add(max_instant(), Duration{}), max_instant());
  EXPECT_FALSE(add(max_instant(), Duration{0, 1}));
  EXPECT_FALSE(sub(min_instant(), Duration{0, 1}));
  EXPECT_FALSE(add(t, Duration{UINT64_MAX, 999'999'999}));
  EXPECT_FALSE(sub(t, Duration{UINT64_MAX, 999'999'999}));
  EXPECT_FALSE(add(min_instant(), Duration{UINT64_MAX, 0}));
  EXPECT_FALSE(sub(max_instant(), Duration{UINT64_MAX, 0}));
  // The full span between the range ends fits in a Duration, and adding it to either end reaches
  // the other end exactly.
  const Duration span = abs_diff(min_instant(), max_instant());
  EXPECT_EQ(add(min_instant(), span), max_instant());
  EXPECT_EQ(sub(max_instant(), span), min_instant());
  // Out-of-range inputs give nothing rather than overflow.
  EXPECT_FALSE(add(Instant{kInt64Max, 999'999'999}, Duration{UINT64_MAX, 999'999'999}));
  EXPECT_FALSE(sub(Instant{kInt64Min, 0}, Duration{UINT64_MAX, 999'999'999}));
}

// between(a, b) is b minus a and is empty when b is earlier; abs_diff gives the same size in
// either order. Here, 12:01:30.25 minus 12:00:00.75 is 89.5 seconds.
TEST(DateTimeArithmeticTest, DifferencesBetweenInstants) {
  const Instant a = civil(2024, 3, 1, 12, 0, 0, 750'000'000);
  const Instant b = civil(2024, 3, 1, 12, 1, 30, 250'000'000);
  EXPECT_EQ(between(a, b), (Duration{89, 500'000'000}));
  EXPECT_FALSE(between(b, a));
  EXPECT_EQ(between(a, a), Duration{});
  EXPECT_EQ(abs_diff(a, b), (Duration{89, 500'000'000}));
  EXPECT_EQ(abs_diff(b, a), (Duration{89, 500'000'000}));
  // The distance between the int64 extremes is exactly UINT64_MAX seconds, so it still fits the
  // unsigned seconds field.
  EXPECT_EQ(abs_diff(Instant{kInt64Min, 0}, Instant{kInt64Max, 0}), (Duration{UINT64_MAX, 0}));
  EXPECT_EQ(between(Instant{kInt64Min, 0}, Instant{kInt64Max, 0}), (Duration{UINT64_MAX, 0}));
}

// Adding durations carries nanoseconds into seconds: 1.6 s plus 2.7 s gives 4.3 s. A sum of
// exactly UINT64_MAX seconds fits, and anything more gives nothing.
TEST(DateTimeArithmeticTest, DurationSumProductDifference) {
  EXPECT_EQ(add(Duration{1, 600'000'000}, Duration{2, 700'000'000}), (Duration{4, 300'000'000}));
  EXPECT_EQ(add(Duration{UINT64_MAX - 1, 600'000'000}, Duration{0, 400'000'000}), (Duration{UINT64_MAX, 0}));
  EXPECT_FALSE(add(Duration{UINT64_MAX, 600'000'000}, Duration{0, 400'000'000}));
  EXPECT_FALSE(add(Duration{UINT64_MAX, 0}, Duration{1, 0}));

  // Multiplying carries the same way: 1.5 s times 3 gives 4.5 s. Any duration times 0 is zero, and
  // overflow in the seconds or in the carry gives nothing.
  EXPECT_EQ(mul(Duration{1, 500'000'000}, 3), (Duration{4, 500'000'000}));
  EXPECT_EQ(mul(Duration{7, 7}, 0), Duration{});
  EXPECT_EQ(mul(Duration{0, 999'999'999}, UINT64_MAX), (Duration{18446744055262807541ull, 290'448'385}));
  EXPECT_FALSE(mul(Duration{UINT64_MAX / 2 + 1, 0}, 2));
  EXPECT_FALSE(mul(Duration{UINT64_MAX - 1, 500'000'000}, 1'000'000'000));
  EXPECT_FALSE(mul(Duration{UINT64_MAX, 999'999'999}, 2));
  // The seconds alone fit; the carry from the nanoseconds does not.
  EXPECT_EQ(mul(Duration{UINT64_MAX / 3, 333'333'333}, 3), (Duration{UINT64_MAX, 999'999'999}));
  EXPECT_FALSE(mul(Duration{UINT64_MAX / 3, 500'000'000}, 3));
  EXPECT_EQ(mul(Duration{UINT64_MAX, 0}, 1), (Duration{UINT64_MAX, 0}));

  // Subtracting borrows a second when the nanoseconds would go negative: {5, 100} minus {2, 200}
  // gives {2, 999'999'900}. A negative result gives nothing.
  EXPECT_EQ(sub(Duration{5, 100}, Duration{2, 200}), (Duration{2, 999'999'900}));
  EXPECT_EQ(sub(Duration{5, 100}, Duration{5, 100}), Duration{});
  EXPECT_FALSE(sub(Duration{5, 100}, Duration{5, 101}));
  EXPECT_FALSE(sub(Duration{0, 0}, Duration{UINT64_MAX, 0}));
}

// The clock's reading must be in range, have nanoseconds below one second, fall after 2020, and be
// no later than a second reading taken right after.
TEST(DateTimeClockTest, NowIsInRangeAndRecent) {
  const Instant now = now_utc();
  EXPECT_TRUE(in_range(now));
  EXPECT_LT(now.nanos, kNanosPerSecond);
  EXPECT_GT(now, civil(2020, 1, 1));
  EXPECT_LE(now, now_utc());
}

// A default OptInstant is empty. Two OptInstants are equal when both are empty, and reset empties
// one that holds a value.
TEST(OptInstantTest, AbsentAndPresent) {
  OptInstant none;
  OptInstant some(Instant{0, 0});
  EXPECT_FALSE(none.has_value());
  EXPECT_TRUE(some.has_value());
  EXPECT_FALSE(none == some);
  EXPECT_TRUE(OptInstant(std::nullopt) == none);
  some.reset();
  EXPECT_TRUE(some == none);
  EXPECT_EQ(OptInstant(Instant{5, 6}).get(), (Instant{5, 6}));
}

}  // namespace
}  // namespace tavelin
