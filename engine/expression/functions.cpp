/*
 * Implements the built-in functions of the expression language. call_builtin checks the argument
 * count against builtin_arity, then dispatches through kImpls, a table indexed by Builtin, to one
 * group function per family: strings, conversions, arrays, null handling, numbers and date-times.
 * Each group function checks the argument kinds itself and returns either a new Value or a Build
 * error worded by build_error. The argument vector is passed by reference so implementations can
 * move a value out of it instead of copying it. Regex calls use a pattern compiled at parse time
 * when one is given, and otherwise a shared cached one. parse_datetime rewrites its format before
 * handing it to the date library.
 */
#include "engine/expression/functions.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <sstream>

#include <date/date.h>
#include <fmt/format.h>

#include "engine/base/stack.h"
#include "engine/base/value_text.h"
#include "engine/base/utf8.h"
#include "engine/expression/datetime_fields.h"
#include "engine/expression/regex.h"

namespace tavelin {

// ---------------------------------------------------------------------------
// The functions

namespace {

// Kind name of a value, as it appears in every type-mismatch message.
const char* tn(const Value& v) { return variant_name(v.kind()); }

// Worded as "'name' expects what, got Kind"; used by single-argument checks, while multi-argument
// functions word their own tuple messages.
std::unexpected<TavelinError> expects(Builtin id, std::string_view what, const Value& got) {
  return build_error("'{}' expects {}, got {}", builtin_name(id), what, tn(got));
}

// ---- strings ---------------------------------------------------------------

std::string case_map(std::string_view s, bool upper) {
  std::string out;
  // The input size is only a capacity hint for the output; case mapping can change the byte
  // length, for example one character may upper-case to two.
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(s.size()));
  UErrorCode err = U_ZERO_ERROR;
  icu::StringPiece piece(s.data(), static_cast<int32_t>(s.size()));
  if (upper) {
    // The empty locale ID selects ICU's root case rules, so the result does not depend on the
    // process locale; 0 means no options.
    icu::CaseMap::utf8ToUpper("", 0, piece, sink, nullptr, err);
  } else {
    icu::CaseMap::utf8ToLower("", 0, piece, sink, nullptr, err);
  }
  // On any ICU failure the text comes back unchanged rather than as an error, so case conversion
  // never fails for a String.
  if (U_FAILURE(err)) return std::string(s);
  return out;
}

// start and count are in Unicode scalars, not bytes; each step advances by scalar_at's length.
// Both loops stop at the end of the text, so a start past the end gives "" and a count past the
// end takes the rest. Example: "héllo", 1, 3 skips 'h', then takes 'é' (2 bytes), 'l' and 'l',
// giving "éll".
std::string substring(std::string_view s, std::uint64_t start, std::uint64_t count) {
  std::size_t p = 0;
  for (std::uint64_t i = 0; i < start && p < s.size(); ++i) p += scalar_at(s, p).len;
  std::size_t q = p;
  for (std::uint64_t i = 0; i < count && q < s.size(); ++i) q += scalar_at(s, q).len;
  return std::string(s.substr(p, q - p));
}

// Replaces every occurrence, scanning left to right without overlaps: "aaa" with "aa" → "b" gives
// "ba".
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  // An empty `from` inserts `to` before each scalar and once at the end: "ab", "", "-" gives
  // "-a-b-". Stepping by whole scalars keeps multi-byte characters intact.
  if (from.empty()) {
    std::size_t p = 0;
    while (p < s.size()) {
      std::size_t len = scalar_at(s, p).len;
      out += to;
      out += s.substr(p, len);
      p += len;
    }
    out += to;
    return out;
  }
  std::size_t p = 0;
  for (;;) {
    std::size_t f = s.find(from, p);
    if (f == std::string_view::npos) break;
    out += s.substr(p, f - p);
    out += to;
    // Resuming after the whole match is what keeps occurrences from overlapping.
    p = f + from.size();
  }
  out += s.substr(p);
  return out;
}

// `a` already has the arity call_builtin checked, so indexing a[0]..a[arity-1] stays in range.
Result<Value> call_strings(Builtin id, std::vector<Value>& a, const Pattern* pattern) {
  switch (id) {
    case Builtin::Len:
      // A String's length is its size in bytes, unlike substring, which counts scalars: "é" has
      // length 2.
      if (a[0].is_string()) return Value::of_int(static_cast<std::int64_t>(a[0].as_string().size()));
      if (a[0].is_array()) return Value::of_int(static_cast<std::int64_t>(a[0].as_array().size()));
      return expects(id, "String or Array", a[0]);
    case Builtin::StrTrim:
      if (!a[0].is_string()) return expects(id, "String", a[0]);
      return Value::of_string(trim_white_space(a[0].as_string()));
    case Builtin::StrToLowercase:
    case Builtin::StrToUppercase:
      if (!a[0].is_string()) return expects(id, "String", a[0]);
      return Value::of_string(case_map(a[0].as_string(), id == Builtin::StrToUppercase));
    case Builtin::StrSubstring:
      if (!a[0].is_string() || !a[1].is_int() || !a[2].is_int())
        return build_error("'str::substring' expects (String, Int, Int), got ({}, {}, {})", tn(a[0]),
                           tn(a[1]), tn(a[2]));
      // Negative Ints become very large after the unsigned cast, so a negative start gives "" and
      // a negative count reads to the end.
      return Value::of_string(substring(a[0].as_string(), static_cast<std::uint64_t>(a[1].as_int()),
                                        static_cast<std::uint64_t>(a[2].as_int())));
    case Builtin::Contains:
      // A String with a non-String needle falls through to the Array test and then to the error.
      if (a[0].is_string() && a[1].is_string())
        return Value::of_bool(a[0].as_string().find(a[1].as_string()) != std::string_view::npos);
      if (a[0].is_array()) {
        // Array membership uses Value equality, so the needle may be of any kind, Null included.
        for (const Value& e : a[0].as_array())
          if (e == a[1]) return Value::of_bool(true);
        return Value::of_bool(false);
      }
      return build_error("'contains' expects (String, String) or (Array, value), got ({}, {})", tn(a[0]),
                         tn(a[1]));
    case Builtin::StartsWith:
      if (!a[0].is_string() || !a[1].is_string())
        return build_error("'starts_with' expects (String, String), got ({}, {})", tn(a[0]), tn(a[1]));
      return Value::of_bool(a[0].as_string().starts_with(a[1].as_string()));
    case Builtin::EndsWith:
      if (!a[0].is_string() || !a[1].is_string())
        return build_error("'ends_with' expects (String, String), got ({}, {})", tn(a[0]), tn(a[1]));
      return Value::of_bool(a[0].as_string().ends_with(a[1].as_string()));
    case Builtin::Replace:
      if (!a[0].is_string() || !a[1].is_string() || !a[2].is_string())
        return build_error("'replace' expects (String, String, String), got ({}, {}, {})", tn(a[0]),
                           tn(a[1]), tn(a[2]));
      return Value::of_string(replace_all(a[0].as_string(), a[1].as_string(), a[2].as_string()));
    case Builtin::RegexMatch:
    case Builtin::RegexExtract: {
      if (!a[0].is_string() || !a[1].is_string())
        return build_error("'{}' expects (String, String), got ({}, {})", builtin_name(id), tn(a[0]), tn(a[1]));
      // Owns the cached pattern for the length of this call, so it stays alive even if the bounded
      // cache drops it meanwhile.
      std::shared_ptr<const Pattern> held;
      if (pattern == nullptr) {
        // No parse-time pattern exists when the pattern argument was not a string literal, so it
        // is looked up by its runtime text on each call.
        held = cached_pattern(a[1].as_string());
        pattern = held.get();
      }
      if (const TavelinError* e = pattern->error()) return std::unexpected(*e);
      std::string_view s = a[0].as_string();
      if (id == Builtin::RegexMatch) return Value::of_bool(pattern->search(s));
      std::optional<std::string_view> m = pattern->extract(s);
      // regex_extract gives Null, not an error, when nothing matches.
      if (!m) return Value::null();
      return Value::of_string(*m);
    }
    case Builtin::ToString:
      // The String is moved out of the argument vector rather than copied.
      if (a[0].is_string()) return std::move(a[0]);
      // Null renders as the empty string here, not through plain_text.
      if (a[0].is_null()) return Value::of_string("");
      return Value::of_string(plain_text(a[0]));
    default: break;
  }
  // A Builtin routed to this group but not handled above ends up here.
  return unknown_function(builtin_name(id));
}

// ---- conversions -----------------------------------------------------------

Result<Value> call_conversions(Builtin id, std::vector<Value>& a, const Pattern*) {
  // Only ToInt is tested for; every other id routed to this group is handled as to_float.
  const Value& v = a[0];
  if (id == Builtin::ToInt) {
    switch (v.kind()) {
      case ValueKind::Int: return v;
      // Truncates toward zero before saturating: 2.9 gives 2 and -2.9 gives -2.
      case ValueKind::Float: return Value::of_int(saturating_to_int(std::trunc(v.as_float())));
      case ValueKind::Bool: return Value::of_int(v.as_bool() ? 1 : 0);
      case ValueKind::String: {
        auto i = parse_int_text(v.as_string());
        // The message quotes the text that did not parse.
        if (!i) return build_error("'to_int' cannot parse '{}' as an integer", v.as_string());
        return Value::of_int(*i);
      }
      default: return expects(id, "Int, Float, Bool, or String", v);
    }
  }
  switch (v.kind()) {
    case ValueKind::Float: return v;
    case ValueKind::Int: return Value::of_float(static_cast<double>(v.as_int()));
    case ValueKind::String: {
      auto d = parse_float_text(v.as_string());
      if (!d) return build_error("'to_float' cannot parse '{}' as a float", v.as_string());
      return Value::of_float(*d);
    }
    // Unlike to_int, a Bool is rejected here.
    default: return expects(id, "Float, Int, or String", v);
  }
}

// ---- arrays ------------------------------------------------------------------

Result<Value> call_arrays(Builtin id, std::vector<Value>& a, const Pattern*) {
  // Anything other than Split routed to this group is handled as join.
  if (id == Builtin::Split) {
    if (!a[0].is_string() || !a[1].is_string())
      return build_error("'split' expects (String, String), got ({}, {})", tn(a[0]), tn(a[1]));
    std::string_view s = a[0].as_string();
    std::string_view sep = a[1].as_string();
    std::vector<Value> parts;
    // An empty separator gives every scalar with an empty string at each end: "ab" gives ["", "a",
    // "b", ""], and "" gives ["", ""].
    if (sep.empty()) {
      parts.push_back(Value::of_string(""));
      std::size_t p = 0;
      while (p < s.size()) {
        std::size_t len = scalar_at(s, p).len;
        parts.push_back(Value::of_string(s.substr(p, len)));
        p += len;
      }
      parts.push_back(Value::of_string(""));
    } else {
      std::size_t p = 0;
      for (;;) {
        std::size_t f = s.find(sep, p);
        if (f == std::string_view::npos) break;
        parts.push_back(Value::of_string(s.substr(p, f - p)));
        p = f + sep.size();
      }
      // The piece after the last separator is always pushed, so "a,,b" gives ["a", "", "b"], a
      // text with no separator gives a one-element array, and "" gives [""].
      parts.push_back(Value::of_string(s.substr(p)));
    }
    return Value::of_array(std::move(parts));
  }
  if (!a[0].is_array() || !a[1].is_string())
    return build_error("'join' expects (Array, String), got ({}, {})", tn(a[0]), tn(a[1]));
  std::string out;
  bool first = true;
  for (const Value& e : a[0].as_array()) {
    // The separator goes only between elements, so an empty array joins to "".
    if (!first) out += a[1].as_string();
    first = false;
    if (e.is_string()) {
      out += e.as_string();
    } else {
      // Elements that are not Strings are rendered with plain_text.
      out += plain_text(e);
    }
  }
  return Value::of_string(out);
}

// ---- numbers -----------------------------------------------------------------

bool is_number(const Value& v) { return v.is_int() || v.is_float(); }
// Int-to-double conversion can lose precision for magnitudes above 2^53.
double as_double(const Value& v) { return v.is_int() ? static_cast<double>(v.as_int()) : v.as_float(); }

// ---- null handling -------------------------------------------------------------

Result<Value> call_nulls(Builtin, std::vector<Value>& a, const Pattern*) {
  // Returns the first argument that is not Null, moved out of the vector; if every argument is
  // Null, the result is Null.
  for (Value& v : a)
    if (!v.is_null()) return std::move(v);
  return Value::null();
}

Result<Value> call_numbers(Builtin id, std::vector<Value>& a, const Pattern*) {
  switch (id) {
    case Builtin::MathAbs:
      if (a[0].is_int()) {
        std::int64_t i = a[0].as_int();
        // The most negative Int has no positive counterpart and stays as it is.
        return Value::of_int(i < 0 ? static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(i)) : i);
      }
      if (a[0].is_float()) return Value::of_float(std::fabs(a[0].as_float()));
      return expects(id, "Int or Float", a[0]);
    case Builtin::Min:
    case Builtin::Max: {
      bool is_min = id == Builtin::Min;
      if (!is_number(a[0]) || !is_number(a[1]))
        return build_error("'{}' expects two numbers, got ({}, {})", builtin_name(id), tn(a[0]), tn(a[1]));
      // Two Ints give an Int; any Float argument makes the result a Float.
      if (a[0].is_int() && a[1].is_int()) {
        std::int64_t x = a[0].as_int(), y = a[1].as_int();
        return Value::of_int(is_min ? std::min(x, y) : std::max(x, y));
      }
      double x = as_double(a[0]), y = as_double(a[1]);
      // A NaN argument yields the other one, so a NaN comes back only when both arguments are NaN.
      if (std::isnan(x)) return Value::of_float(y);
      if (std::isnan(y)) return Value::of_float(x);
      // On equal values, 0.0 and -0.0 included, the first argument is returned.
      if (is_min) return Value::of_float(y < x ? y : x);
      return Value::of_float(y > x ? y : x);
    }
    case Builtin::Ceil:
    case Builtin::Floor:
    case Builtin::Round: {
      // An Int is already whole and is returned unchanged.
      if (a[0].is_int()) return std::move(a[0]);
      if (!a[0].is_float()) return expects(id, "Float or Int", a[0]);
      double d = a[0].as_float();
      // std::round sends halves away from zero: 2.5 gives 3 and -2.5 gives -3; the result is then
      // saturated into an Int.
      double r = id == Builtin::Ceil ? std::ceil(d) : id == Builtin::Floor ? std::floor(d) : std::round(d);
      return Value::of_int(saturating_to_int(r));
    }
    default: break;
  }
  return unknown_function(builtin_name(id));
}

// ---- date-times --------------------------------------------------------------

Result<Value> parse_datetime(std::string_view text, std::string_view format);

Result<Value> call_datetimes(Builtin id, std::vector<Value>& a, const Pattern*) {
  switch (id) {
    // Reads the clock on each call, so two calls in one expression can differ.
    case Builtin::Now: return Value::of_datetime(now_utc());
    case Builtin::YearOf:
    case Builtin::MonthOf:
    case Builtin::DayOf:
    case Builtin::HourOf:
    case Builtin::MinuteOf:
    case Builtin::DayOfWeek: {
      if (!a[0].is_datetime()) return expects(id, "DateTime", a[0]);
      Civil c = to_civil(a[0].as_datetime());
      switch (id) {
        case Builtin::YearOf: return Value::of_int(c.year);
        case Builtin::MonthOf: return Value::of_int(c.month);
        case Builtin::DayOf: return Value::of_int(c.day);
        case Builtin::HourOf: return Value::of_int(c.hour);
        case Builtin::MinuteOf: return Value::of_int(c.minute);
        // Reached only by DayOfWeek, the last id the outer case admits.
        default: return Value::of_int(c.weekday);
      }
    }
    case Builtin::DaysSince: {
      if (!a[0].is_datetime()) return expects(id, "DateTime", a[0]);
      // The difference is absolute, so a future date-time also gives a positive count, truncated
      // to whole days: 36 hours gives 1.
      Duration d = abs_diff(now_utc(), a[0].as_datetime());
      return Value::of_int(static_cast<std::int64_t>(d.secs / 86400));
    }
    case Builtin::DaysBetween:
    case Builtin::HoursBetween:
    case Builtin::MinutesBetween: {
      if (!a[0].is_datetime() || !a[1].is_datetime())
        return build_error("'{}' expects (DateTime, DateTime), got ({}, {})", builtin_name(id), tn(a[0]),
                           tn(a[1]));
      // Argument order does not matter because of abs_diff; the count is truncated to whole units:
      // 90 minutes apart gives 1 for hours_between and 90 for minutes_between.
      Duration d = abs_diff(a[0].as_datetime(), a[1].as_datetime());
      std::uint64_t unit = id == Builtin::DaysBetween ? 86400 : id == Builtin::HoursBetween ? 3600 : 60;
      return Value::of_int(static_cast<std::int64_t>(d.secs / unit));
    }
    case Builtin::DateTrunc: {
      if (!a[0].is_datetime() || !a[1].is_string())
        return build_error("'date_trunc' expects (DateTime, String), got ({}, {})", tn(a[0]), tn(a[1]));
      // Unit names are matched exactly and are case-sensitive.
      std::string_view unit = a[1].as_string();
      // Each unit keeps the fields above it and resets those below to their first value: 14:37:05
      // truncated by "hour" gives 14:00:00 on the same day.
      Civil c = to_civil(a[0].as_datetime());
      std::optional<Instant> r;
      if (unit == "year") {
        r = from_civil(c.year, 1, 1, 0, 0, 0, 0);
      } else if (unit == "month") {
        r = from_civil(c.year, c.month, 1, 0, 0, 0, 0);
      } else if (unit == "day") {
        r = from_civil(c.year, c.month, c.day, 0, 0, 0, 0);
      } else if (unit == "hour") {
        r = from_civil(c.year, c.month, c.day, c.hour, 0, 0, 0);
      } else if (unit == "minute") {
        r = from_civil(c.year, c.month, c.day, c.hour, c.minute, 0, 0);
      } else {
        return build_error("'date_trunc' unit must be 'year', 'month', 'day', 'hour', or 'minute', got '{}'", unit);
      }
      if (!r) return build_error("Failed to truncate datetime");
      return Value::of_datetime(*r);
    }
    case Builtin::ParseDatetime:
      if (!a[0].is_string() || !a[1].is_string())
        return build_error("'parse_datetime' expects (String, String), got ({}, {})", tn(a[0]), tn(a[1]));
      return parse_datetime(a[0].as_string(), a[1].as_string());
    default: break;
  }
  return unknown_function(builtin_name(id));
}

// Reads `text` by the strftime-style `format`. The format must give a full
// date (year with month and day, year and day of year, or a week date) and a
// time of day (hour and minute at least; %I needs %p). "%S.%f" (and "%T.%f") read
// seconds with a fraction of up to nine digits. Any offset read by %z is
// ignored: the result is taken as UTC.
Result<Value> parse_datetime(std::string_view text, std::string_view format) {
  // Every parse failure quotes both the text and the format, followed by the reason.
  auto fail = [&](std::string_view reason) -> Result<Value> {
    return build_error("'parse_datetime' failed to parse '{}' with format '{}': {}", text, format, reason);
  };
  // Scan the conversions and rewrite the fraction forms.
  std::string fmt_text;
  fmt_text.reserve(format.size());
  bool year = false, month = false, day = false, day_of_year = false, week_date = false;
  bool hour = false, minute = false, ampm = false, hour12 = false;
  // Copies the format into fmt_text conversion by conversion, recording which date and time fields
  // it supplies; those flags are used only for the completeness check after the loop.
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // fmt_text is later passed as a C string, so an embedded NUL would cut the format short.
    if (c == '\0') return fail("the format contains a NUL character");
    if (c != '%') {
      fmt_text += c;
      continue;
    }
    if (i + 1 >= format.size()) return fail("the format ends with a lone '%'");
    std::size_t j = i + 1;
    std::size_t width_digits = 0;
    // Skips a field width and the E or O modifiers, counting the width's digits.
    while (j < format.size() && (is_ascii_digit(format[j]) || format[j] == 'E' || format[j] == 'O')) {
      if (is_ascii_digit(format[j])) ++width_digits;
      ++j;
    }
    if (j >= format.size()) return fail("the format ends inside a conversion");
    // Wider fields could overflow the reader's integers.
    if (width_digits > 1) return fail("field widths above 9 are not supported");
    char spec = format[j];
    switch (spec) {
      case 'Y':
      case 'y': year = true; break;
      case 'm':
      case 'b':
      case 'B':
      case 'h': month = true; break;
      case 'd':
      case 'e': day = true; break;
      case 'j': day_of_year = true; break;
      case 'F':
      case 'D':
      // %F, %D and %x each give a full date on their own.
      case 'x': year = month = day = true; break;
      case 'c': year = month = day = hour = minute = true; break;
      case 'G':
      case 'U':
      case 'V':
      // Any week-based conversion marks the date as complete on its own.
      case 'W': week_date = true; break;
      case 'H': hour = true; break;
      case 'I': hour12 = true; break;
      case 'p': ampm = true; break;
      case 'M': minute = true; break;
      case 'R':
      case 'T':
      case 'X': hour = minute = true; break;
      case 'r': hour12 = ampm = minute = true; break;
      case 'f': {
        // Only as the fraction of the seconds just read: "%S.%f", "%T.%f".
        bool after_seconds = fmt_text.size() >= 3 && fmt_text[fmt_text.size() - 1] == '.' &&
                             (fmt_text.ends_with("%S.") || fmt_text.ends_with("%T."));
        if (!after_seconds) return fail("%f is supported only right after seconds, as in %S.%f");
        // With "%Y-%m-%d %H:%M:%S.%f", fmt_text becomes "%Y-%m-%d %H:%M:%S", and "12:30:45.123" is
        // read by %S as 45.123 seconds at nanosecond precision.
        fmt_text.pop_back();  // %S itself reads the '.' and the fraction
        // %f itself is never copied into fmt_text.
        i = j;
        continue;
      }
      default: break;
    }
    // Copies the conversion verbatim, modifiers and width included.
    fmt_text.append(format.substr(i, j + 1 - i));
    i = j;
  }
  if (hour12 && ampm) hour = true;
  bool full_date = (year && ((month && day) || day_of_year)) || week_date;
  if (!full_date || !hour || !minute) return fail("the format does not give a complete date and time of day");
  std::istringstream in{std::string(text)};
  date::fields<std::chrono::nanoseconds> fds{};
  std::string abbrev;
  std::chrono::minutes offset{};
  // abbrev and offset receive whatever %Z and %z read.
  date::from_stream(in, fmt_text.c_str(), fds, &abbrev, &offset);
  if (in.fail()) return fail("the text does not match the format");
  // Trailing input is rejected, so "12:30x" against "%H:%M" fails.
  if (in.peek() != std::char_traits<char>::eof()) return fail("text is left over after the format");
  // ok() rejects dates such as the 30th of February; has_tod requires that a time of day was
  // actually read.
  if (!fds.ymd.ok() || !fds.has_tod) return fail("the date is not a valid calendar date");
  auto tod = fds.tod.to_duration();
  if (tod < std::chrono::nanoseconds::zero() || tod >= std::chrono::hours(24))
    return fail("the time of day is out of range");
  // The library does calendar arithmetic with whatever numbers it read.
  if (auto fields = out_of_range_field(text, fmt_text); !fields) return fail(fields.error().message());
  // Splits the time of day: 45045.5 s is 45045500000000 ns, giving secs_of_day 45045, hence 12 h,
  // 30 min, 45 s and 500000000 ns.
  std::int64_t ns = tod.count();
  std::int64_t secs_of_day = ns / 1'000'000'000;
  auto r = from_civil(static_cast<int>(fds.ymd.year()), static_cast<unsigned>(fds.ymd.month()),
                      static_cast<unsigned>(fds.ymd.day()), static_cast<unsigned>(secs_of_day / 3600),
                      static_cast<unsigned>(secs_of_day / 60 % 60), static_cast<unsigned>(secs_of_day % 60),
                      static_cast<std::uint32_t>(ns % 1'000'000'000));
  // from_civil yields nothing when the fields do not form a representable instant.
  if (!r) return fail("the date or time is out of range");
  return Value::of_datetime(*r);
}

// The implementation of each built-in, indexed by Builtin; generated from
// TAVELIN_BUILTINS, whose group names the function.
using Impl = Result<Value> (*)(Builtin, std::vector<Value>&, const Pattern*);
// call_builtin indexes this table by the Builtin value, so the X-macro must list its entries in
// enumerator order.
constexpr std::array<Impl, kBuiltinCount> kImpls = {
#define TAVELIN_BUILTIN_IMPL(id, name, arity, group) &call_##group,
    TAVELIN_BUILTINS(TAVELIN_BUILTIN_IMPL)
#undef TAVELIN_BUILTIN_IMPL
};

}  // namespace

std::unexpected<TavelinError> unknown_function(std::string_view name) {
  return build_error("Unknown function '{}' — see the expression language reference for available functions", name);
}

// args is taken by value so the group functions can move results out of it.
Result<Value> call_builtin(Builtin id, std::vector<Value> args, const Pattern* pattern) {
  int want = builtin_arity(id);
  // A negative arity marks a variadic function that needs at least one argument, so its message
  // always reads "at least 1 argument".
  if (want < 0) {
    if (args.empty()) return build_error("'{}' expects at least {} argument{}, got {}", builtin_name(id), 1, "", 0);
  } else if (args.size() != static_cast<std::size_t>(want)) {
    return build_error("'{}' expects {} argument{}, got {}", builtin_name(id), want, want == 1 ? "" : "s",
                       args.size());
  }
  // The arity is already correct here, so each implementation may index its arguments without
  // further checks.
  return kImpls[static_cast<std::size_t>(id)](id, args, pattern);
}

}  // namespace tavelin
