/*
 * Checks the numbers a parse_datetime format reads from a text against the range of each field. A
 * Walk cursor moves through the text while walk_format steps through the format, and each numeric
 * conversion stores what it read in a Fields record. out_of_range_field then works out full and
 * ISO years, uses them to bound day of year and ISO week, and reports the first field out of
 * range. When the walk loses track of the format (locale conversions, unknown specifiers) or the
 * text does not match, it reports nothing and leaves the text to the date library.
 */
#include "engine/expression/datetime_fields.h"

#include <array>
#include <cstdint>

#include <date/date.h>
#include <fmt/format.h>

namespace tavelin {
namespace {

// No number read can equal this: reads take at most 12 characters, so every stored value stays far
// from INT64_MIN.
constexpr std::int64_t kUnset = INT64_MIN;

// Space plus the control characters tab through carriage return (codes 9 to 13).
bool is_space(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Kept lower case; Walk::name lowers the text character by character before comparing.
constexpr std::array<const char*, 12> kMonths = {"january", "february", "march",     "april",   "may",      "june",
                                                 "july",    "august",   "september", "october", "november", "december"};
constexpr std::array<const char*, 7> kDays = {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};

// The numbers read for each field; kUnset when the format has no such field.
struct Fields {
  // Each member is named after the conversion letter that fills it; zh and zm hold the %z offset
  // hours and minutes.
  std::int64_t Y = kUnset, y = kUnset, C = kUnset, G = kUnset, g = kUnset;
  std::int64_t m = kUnset, d = kUnset, j = kUnset, U = kUnset, V = kUnset, W = kUnset;
  std::int64_t u = kUnset, w = kUnset, H = kUnset, I = kUnset, M = kUnset, S = kUnset;
  std::int64_t zh = kUnset, zm = kUnset;
};

// Walks text along a format as the date library does; `lost` when the walk
// meets something it does not read the same way.
class Walk {
 public:
  // The cursor only moves forward; walk_format stops as soon as `failed` or `lost` is set.
  Walk(std::string_view text) : t_(text) {}

  bool lost = false;
  bool failed = false;  // the text does not match (the library refuses it too)

  // Takes a run of any length, including none, so one space in the format matches zero or more in
  // the text.
  void skip_space() {
    while (p_ < t_.size() && is_space(t_[p_])) ++p_;
  }
  void literal(char c) {
    if (p_ < t_.size() && t_[p_] == c) {
      ++p_;
    } else {
      failed = true;
    }
  }
  // Up to `most` digits (at least one), with an optional sign when `sign`.
  std::int64_t number(unsigned most, bool sign) {
    // The sign does not count toward `most`, so "%Y" on "-2023" reads five characters and gives
    // -2023. A sign with no digit after it still sets `failed`.
    bool neg = false;
    if (sign && p_ < t_.size() && (t_[p_] == '+' || t_[p_] == '-')) neg = t_[p_++] == '-';
    std::int64_t x = 0;
    unsigned n = 0;
    while (n < most && p_ < t_.size() && is_digit(t_[p_])) {
      x = x * 10 + (t_[p_++] - '0');
      ++n;
    }
    if (n == 0) failed = true;
    return neg ? -x : x;
  }
  // Seconds, with a fraction after a '.': at most `most` characters.
  std::int64_t seconds(unsigned most) {
    // Digits after the point are stepped over but not kept, so "07.250" with most 12 uses six
    // characters and returns 7. A second '.' ends the read.
    std::int64_t whole = 0;
    unsigned n = 0;
    bool fraction = false;
    while (n < most && p_ < t_.size()) {
      char c = t_[p_];
      if (c == '.' && !fraction) {
        fraction = true;
      } else if (!is_digit(c)) {
        break;
      } else if (!fraction) {
        whole = whole * 10 + (c - '0');
      }
      ++p_;
      ++n;
    }
    if (n == 0) failed = true;
    return whole;
  }
  // The longest of the names (or their three-letter forms), in any case.
  template <std::size_t N>
  void name(const std::array<const char*, N>& names) {
    // Tries each full name and its three-letter prefix and keeps the longest match: "September"
    // takes 9 characters, not 3. With no match `failed` is set and the cursor stays where it is.
    std::size_t best = 0;
    for (const char* full : names) {
      std::string_view f(full);
      for (std::size_t len : {f.size(), std::size_t{3}}) {
        if (len <= best || p_ + len > t_.size()) continue;
        bool same = true;
        for (std::size_t k = 0; k < len && same; ++k) same = lower(t_[p_ + k]) == f[k];
        if (same) best = len;
      }
    }
    if (best == 0) failed = true;
    p_ += best;
  }
  // Accepts "am" or "pm" in any case.
  void am_pm() {
    if (p_ + 2 <= t_.size() && (lower(t_[p_]) == 'a' || lower(t_[p_]) == 'p') && lower(t_[p_ + 1]) == 'm') {
      p_ += 2;
    } else {
      failed = true;
    }
  }
  // Keeps the size of the hour offset and drops its sign. Minutes are read only when a digit
  // follows at once, so "+0530" gives 5 and 30, but "+05:30" leaves minutes unset and the ':' goes
  // to the next format character.
  void offset(Fields& f) {
    f.zh = number(2, true);
    if (f.zh < 0) f.zh = -f.zh;
    if (!failed && p_ < t_.size() && is_digit(t_[p_])) f.zm = number(2, false);
  }
  // %n passes `required` and needs exactly one whitespace character; %t accepts one or none.
  void one_space(bool required) {
    if (p_ < t_.size() && is_space(t_[p_])) {
      ++p_;
    } else if (required) {
      failed = true;
    }
  }

 private:
  std::string_view t_;
  std::size_t p_ = 0;
};

// `depth` is 0 at the top and 1 inside the expansion of %F, %D, %T or %R.
void walk_format(Walk& w, std::string_view format, Fields& f, int depth = 0) {
  for (std::size_t i = 0; i < format.size() && !w.failed && !w.lost; ++i) {
    char c = format[i];
    if (c != '%') {
      if (is_space(c)) {
        w.skip_space();
      } else {
        w.literal(c);
      }
      continue;
    }
    // An optional single-digit width replaces the default digit count, e.g. "%2Y" reads at most
    // two digits.
    std::size_t k = i + 1;
    int width = -1;
    if (k < format.size() && is_digit(format[k])) width = format[k++] - '0';
    // An E or O modifier stops the walk here without reporting anything.
    if (k < format.size() && (format[k] == 'E' || format[k] == 'O')) {
      w.lost = true;  // read through the locale
      return;
    }
    // A '%' at the end of the format stops the walk the same way.
    if (k >= format.size()) {
      w.lost = true;
      return;
    }
    // The field's usual digit count, or the width written in the format.
    auto wd = [&](unsigned normal) { return width == -1 ? normal : static_cast<unsigned>(width); };
    switch (format[k]) {
      case 'Y': f.Y = w.number(wd(4), true); break;
      case 'y': f.y = w.number(wd(2), false); break;
      case 'C': f.C = w.number(wd(2), true); break;
      case 'G': f.G = w.number(wd(4), true); break;
      case 'g': f.g = w.number(wd(2), false); break;
      case 'm': f.m = w.number(wd(2), false); break;
      case 'd':
      // Day of month accepts a sign, so "-3" reads as -3 and then fails the 1 to 31 check.
      case 'e': f.d = w.number(wd(2), true); break;
      case 'j': f.j = w.number(wd(3), false); break;
      case 'U': f.U = w.number(wd(2), false); break;
      case 'V': f.V = w.number(wd(2), false); break;
      case 'W': f.W = w.number(wd(2), false); break;
      case 'u': f.u = w.number(wd(1), false); break;
      case 'w': f.w = w.number(wd(1), false); break;
      case 'H': f.H = w.number(wd(2), false); break;
      case 'I': f.I = w.number(wd(2), false); break;
      case 'M': f.M = w.number(wd(2), false); break;
      // Twelve characters here include the point and the fraction digits.
      case 'S': f.S = w.seconds(wd(12)); break;
      case 'z': w.offset(f); break;
      case 'b':
      case 'B':
      case 'h': w.name(kMonths); break;
      case 'a':
      case 'A': w.name(kDays); break;
      case 'p': w.am_pm(); break;
      case 'n': w.one_space(true); break;
      case 't': w.one_space(false); break;
      case '%': w.literal('%'); break;
      case 'F':
      case 'D':
      case 'T':
      case 'R': {
        // The expansions below contain no composite, but a nested one would stop the walk.
        if (depth > 0) {
          w.lost = true;
          return;
        }
        std::string_view inner = format[k] == 'F'   ? "%Y-%m-%d"
                                 : format[k] == 'D' ? "%m/%d/%y"
                                 : format[k] == 'T' ? "%H:%M:%S"
                                                    : "%H:%M";
        // A width on a composite conversion stops the walk.
        if (width != -1) {
          w.lost = true;
          return;
        }
        walk_format(w, inner, f, depth + 1);
        break;
      }
      default: w.lost = true; return;  // %c, %x, %X, %r, %Z and the rest
    }
    // Moves past the conversion letter; the loop's ++i then steps to the next format character.
    i = k;
  }
}

// Gregorian rule: 2000 is a leap year and 1900 is not. The checks against 0 also hold for negative
// years.
bool leap(std::int64_t y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The year a two-digit year stands for: with the century when one was read,
// otherwise 1969-2068.
std::int64_t full_year(std::int64_t two_digits, std::int64_t century) noexcept {
  // With a century read: %C 19 and %y 05 give 1905. Without one, 68 gives 2068 and 69 gives 1969.
  if (century != kUnset) return century * 100 + two_digits;
  return two_digits < 69 ? 2000 + two_digits : 1900 + two_digits;
}

// The number of ISO weeks in ISO year g (52 or 53).
std::int64_t iso_weeks(std::int64_t g) {
  using namespace date;
  // The Monday after the last Thursday of December of y-1 starts ISO week 1 of year y. The date
  // library's weekday difference Monday - Thursday is 4 days. The distance to the next year's week
  // 1, divided by 7, is 52 or 53.
  auto week1 = [](std::int64_t y) {
    return sys_days(year{static_cast<int>(y - 1)} / December / Thursday[last]) + (Monday - Thursday);
  };
  return (week1(g + 1) - week1(g)).count() / 7;
}

// For example ("month", 13, 1, 12) gives "month 13 is out of range (1 to 12)".
std::optional<std::string> outside(const char* field, std::int64_t value, std::int64_t lo, std::int64_t hi) {
  if (value == kUnset || (value >= lo && value <= hi)) return std::nullopt;
  return fmt::format("{} {} is out of range ({} to {})", field, value, lo, hi);
}

}  // namespace

Result<void> out_of_range_field(std::string_view text, std::string_view format) {
  Fields f;
  Walk w(text);
  walk_format(w, format, f);
  // When the text is malformed or the format is not followed, success hands the decision to the
  // date library.
  if (w.lost || w.failed) return {};

  // A four-digit %Y wins over %y; otherwise %y (with %C when present) gives the year. %G and %g
  // work the same way for the ISO year.
  std::int64_t y = f.Y;
  if (y == kUnset && f.y != kUnset) y = full_year(f.y, f.C);
  std::int64_t g = f.G;
  if (g == kUnset && f.g != kUnset) g = full_year(f.g, f.C);
  // Years the date library cannot hold are refused by it already.
  const bool year_known = y != kUnset && y >= -32767 && y <= 32767;
  const bool iso_year_known = g != kUnset && g >= -32766 && g <= 32766;

  // Every check is evaluated when the list is built; the loop returns the first failure in list
  // order. Seconds are whole, so 60 is refused.
  for (auto r : {outside("two-digit year", f.y, 0, 99), outside("two-digit ISO year", f.g, 0, 99),
                 outside("century", f.C, 0, 99), outside("month", f.m, 1, 12), outside("day", f.d, 1, 31),
                 outside("day of year", f.j, 1, year_known ? (leap(y) ? 366 : 365) : 366),
                 outside("ISO week", f.V, 1, iso_year_known ? iso_weeks(g) : 53),
                 outside("week of year", f.U, 0, 53), outside("week of year", f.W, 0, 53),
                 outside("ISO weekday", f.u, 1, 7), outside("weekday", f.w, 0, 6), outside("hour", f.H, 0, 23),
                 outside("hour", f.I, 1, 12), outside("minute", f.M, 0, 59), outside("second", f.S, 0, 59),
                 outside("offset hours", f.zh, 0, 23), outside("offset minutes", f.zm, 0, 59)}) {
    if (r) return std::unexpected(TavelinError::build(std::move(*r)));
  }
  return {};
}

}  // namespace tavelin
