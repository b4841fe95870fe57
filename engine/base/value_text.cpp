// Text renderings of values (display, plain and diagnostic forms) and the
// number text forms the engine reads; shared by the expression language and
// the normalizer.
#include "engine/base/value_text.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "engine/base/stack.h"
#include "engine/base/utf8.h"

namespace tavelin {

// ---------------------------------------------------------------------------
// Text renderings

namespace {

// Plain decimal notation of digits d1..dn with exponent k.
void append_plain(std::string_view digits, int k, bool always_fraction, std::string& out) {
  // The digits stand for d1.d2...dn × 10^k, and k decides where the point falls. For example,
  // digits "125" give "0.0125" with k = -2, "1.25" with k = 0, and "12500" with k = 4.
  int n = static_cast<int>(digits.size());
  // The value is below 1, so every digit goes after the point, behind -k-1 zeros: "125" with k =
  // -2 becomes "0." + "0" + "125".
  if (k < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-k - 1), '0');
    out += digits;
  } else if (k < n - 1) {
    // Here k is at most n-2, so the point falls inside the digits after k+1 of them: "125" with k
    // = 1 gives "12.5".
    out.append(digits, 0, static_cast<std::size_t>(k + 1));
    out += '.';
    out.append(digits, static_cast<std::size_t>(k + 1));
  } else {
    // Here the value is integral, so the digits are padded with k-n+1 zeros. The ".0" keeps a
    // point in the diagnostic form: "125" with k = 4 gives "12500.0" there and "12500" in
    // float_display.
    out += digits;
    out.append(static_cast<std::size_t>(k - n + 1), '0');
    if (always_fraction) out += ".0";
  }
}

// Float(...) payload: always with a decimal point, exponent form far from 1.
void append_float_diagnostic(double d, std::string& out) {
  // NaN is tested before signbit, so no sign is ever printed for it.
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  // The sign is written before the inf and zero cases, so -inf gives "-inf" and -0.0 gives "-0.0".
  if (std::signbit(d)) out += '-';
  if (std::isinf(d)) {
    out += "inf";
    return;
  }
  // shortest_digits handles only finite non-zero values, so zero is written here.
  if (d == 0) {
    out += "0.0";
    return;
  }
  const ShortestDigits sd = shortest_digits(d);
  const std::string_view digits = sd.view();
  const int k = sd.exponent;
  // Exponents from -5 to 15 stay plain and others switch to exponent form. For example, 0.00001
  // gives "0.00001", 1e-6 gives "1e-6", 1e16 gives "1e16" and 1.5e20 gives "1.5e20".
  if (k >= -5 && k < 16) {
    append_plain(digits, k, true, out);
  } else {
    // Exponent form has one digit before the point and no point at all for a single digit. The
    // exponent has no '+' and no padding.
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits.substr(1));
    }
    out += fmt::format("e{}", k);
  }
}

// A number of `unit_nanos` units with the fraction's trailing zeros dropped.
void append_scaled(std::uint64_t whole, std::uint64_t frac, int frac_digits, const char* unit,
                   std::string& out) {
  // The fraction is zero-padded to frac_digits and then stripped of trailing zeros. For example,
  // whole 1 and frac 500000000 with 9 digits give "1.5". A zero fraction writes no point.
  out += fmt::format("{}", whole);
  if (frac != 0) {
    std::string f = fmt::format("{:0{}}", frac, frac_digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += unit;
}

// Any whole second selects seconds, with nanos as a 9-digit fraction. Otherwise the largest unit
// that nanos reaches is used: nanos 2500000 gives 2 and 500000 with 6 digits, so "2.5ms". Zero
// gives "0ns".
void append_duration_diagnostic(Duration d, std::string& out) {
  if (d.secs > 0) {
    append_scaled(d.secs, d.nanos, 9, "s", out);
  } else if (d.nanos >= 1'000'000) {
    append_scaled(d.nanos / 1'000'000, d.nanos % 1'000'000, 6, "ms", out);
  } else if (d.nanos >= 1'000) {
    // Sub-millisecond values are shown in thousands of nanos, with a 3-digit fraction.
    append_scaled(d.nanos / 1'000, d.nanos % 1'000, 3, "\xC2\xB5s", out);
  } else {
    // Below 1000 nanos the count is whole, so no fraction is passed.
    append_scaled(d.nanos, 0, 0, "ns", out);
  }
}

// append_element and append_diagnostic call each other, so this one is declared first.
void append_diagnostic(const Value& v, std::string& out);

// Scalars are written with their kind tag, such as Int(5) or Bool(true). DateTime, Duration and
// Array go to append_diagnostic.
void append_element(const Value& v, std::string& out) {
  switch (v.kind()) {
    case ValueKind::String:
      out += "String(";
      // The string payload is written by append_quoted inside the String(...) wrapper.
      append_quoted(v.as_string(), out);
      out += ')';
      break;
    case ValueKind::Float:
      out += "Float(";
      // Float payloads use the diagnostic digits, so 1.0 shows as Float(1.0) and not Float(1).
      append_float_diagnostic(v.as_float(), out);
      out += ')';
      break;
    case ValueKind::Int: out += fmt::format("Int({})", v.as_int()); break;
    case ValueKind::Bool: out += v.as_bool() ? "Bool(true)" : "Bool(false)"; break;
    case ValueKind::Null: out += "Null"; break;
    default: append_diagnostic(v, out);
  }
}

// DateTime, Duration and Array are handled here; all other kinds are passed to append_element.
void append_diagnostic(const Value& v, std::string& out) {
  switch (v.kind()) {
    case ValueKind::DateTime:
      out += "DateTime(";
      append_z_form(v.as_datetime(), out);
      out += ')';
      break;
    case ValueKind::Duration:
      out += "Duration(";
      append_duration_diagnostic(v.as_duration(), out);
      out += ')';
      break;
    // Elements are separated by ", " inside "Array([...])". For example, [5, "a"] gives
    // Array([Int(5), String("a")]).
    case ValueKind::Array: {
      out += "Array([";
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out += ", ";
        first = false;
        // Only a nested array recurses again, so each deeper level goes through with_stack_guard
        // and scalar elements are written directly.
        if (e.is_array()) {
          with_stack_guard([&] { append_element(e, out); });
        } else {
          append_element(e, out);
        }
      }
      out += "])";
      break;
    }
    default: append_element(v, out);
  }
}

}  // namespace

// Uses the same shortest digits as the diagnostic form but always plain notation without a forced
// ".0". 1e21 gives digits "1" with k = 21, which is "1" and 21 zeros.
std::string float_display(double d) {
  if (std::isnan(d)) return "NaN";
  std::string out;
  if (std::signbit(d)) out += '-';
  if (std::isinf(d)) return out + "inf";
  // The sign was already appended, so -0.0 gives "-0".
  if (d == 0) return out + "0";
  const ShortestDigits sd = shortest_digits(d);
  append_plain(sd.view(), sd.exponent, false, out);
  return out;
}

std::string diagnostic_text(const Value& v) {
  std::string out;
  append_diagnostic(v, out);
  return out;
}

// Scalars render bare. Every other kind falls back to the tagged diagnostic text, so a Duration
// renders as "Duration(...)".
std::string plain_text(const Value& v) {
  switch (v.kind()) {
    case ValueKind::String: return std::string(v.as_string());
    case ValueKind::Float: return float_display(v.as_float());
    case ValueKind::Int: return fmt::format("{}", v.as_int());
    case ValueKind::Bool: return v.as_bool() ? "true" : "false";
    case ValueKind::Null: return "null";
    default: return diagnostic_text(v);
  }
}

// Truncates toward zero; NaN gives 0, values beyond the Int range the
// nearest bound.
std::int64_t saturating_to_int(double d) noexcept {
  // Comparisons with NaN are all false, so NaN has to be caught before the range tests and the
  // cast.
  if (std::isnan(d)) return 0;
  // 9223372036854775808.0 is 2^63, which a double holds exactly. Anything at or above it exceeds
  // the Int maximum, while -2^63 itself still casts exactly.
  if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (d < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  // The cast truncates toward zero: -2.7 gives -2.
  return static_cast<std::int64_t>(d);
}


// An optional sign and one or more ASCII digits, fitting a signed 64-bit Int.
std::optional<std::int64_t> parse_int_text(std::string_view s) {
  // At most one sign is stripped. The rest must satisfy parse_decimal_u64, so "", "-" and "+-5"
  // all give nullopt.
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  const std::optional<std::uint64_t> digits = parse_decimal_u64(s);
  if (!digits) return std::nullopt;
  const std::uint64_t mag = *digits;
  constexpr std::uint64_t kMaxMag = 9223372036854775807ull;
  if (neg) {
    // A negative magnitude may reach 2^63: "-9223372036854775808" is accepted, while
    // "-9223372036854775809" is rejected.
    if (mag > kMaxMag + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - mag);  // two's complement: -2^63 fits
  }
  // "9223372036854775808" is rejected on the positive side.
  if (mag > kMaxMag) return std::nullopt;
  return static_cast<std::int64_t>(mag);
}

// Decimal floating-point text: optional sign, digits with an optional
// fraction (at least one digit in all), optional exponent; or inf, infinity,
// nan in any letter case. No white space.
std::optional<double> parse_float_text(std::string_view s) {
  bool neg = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // Words are matched after the sign is removed, so "-Infinity" gives -inf and "-nan" gives a
  // negated NaN.
  if (equals_ignore_ascii_case(body, "inf") || equals_ignore_ascii_case(body, "infinity"))
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (equals_ignore_ascii_case(body, "nan")) return neg ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < body.size() && is_ascii_digit(body[i])) ++i, ++int_digits;
  std::size_t int_end = i;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_ascii_digit(body[i])) ++i, ++frac_digits;
  }
  // A mantissa with no digit at all is rejected: ".", "" and "e5".
  if (int_digits + frac_digits == 0) return std::nullopt;
  std::size_t mant_end = i;
  std::int64_t exp = 0;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) eneg = body[i++] == '-';
    std::size_t es = i;
    while (i < body.size() && is_ascii_digit(body[i])) {
      // Accumulation stops growing once exp reaches 1e9. The largest value it can take is
      // 9999999999, which fits in int64, and the result is still far beyond any double exponent.
      if (exp < 1'000'000'000) exp = exp * 10 + (body[i] - '0');
      ++i;
    }
    // An 'e' without digits is rejected: "5e", "5e+".
    if (i == es) return std::nullopt;
    if (eneg) exp = -exp;
  }
  // Any leftover character, such as white space, a second '.' or a letter, rejects the whole text.
  if (i != body.size()) return std::nullopt;
  // from_chars reads this grammar except a leading '+' and a bare "5."
  std::string text;
  text.reserve(body.size() + 1);
  text.append(body.substr(0, int_end));
  // A missing integer part gets a "0", so ".5" becomes "0.5" for from_chars.
  if (int_digits == 0) text += '0';
  // The '.' and fraction are copied only when fraction digits exist, so "5." becomes "5" and
  // "5.e3" becomes "5e3".
  if (frac_digits > 0) text.append(body.substr(int_end, mant_end - int_end));
  text.append(body.substr(mant_end));
  double d = 0;
  // from_chars with the default general format reads both fixed and exponent forms.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec == std::errc::result_out_of_range) {
    // The decimal exponent of the first non-zero digit decides overflow
    // against underflow.
    std::string_view mant = body.substr(0, mant_end);
    std::size_t first = mant.find_first_of("123456789");
    if (first == std::string_view::npos) {
      d = 0.0;
    } else {
      std::size_t dot = mant.find('.');
      if (dot == std::string_view::npos) dot = mant.size();
      // mag is the decimal position of the first non-zero digit. "123.4" gives 3, and "0.005"
      // (first = 4, dot = 1) gives -2. mag + exp above 0 means infinity: "1e400" gives 401, so
      // inf, while "1e-400" gives -399, so 0.
      std::int64_t mag = first < dot ? static_cast<std::int64_t>(dot - first) : -static_cast<std::int64_t>(first - dot) + 1;
      d = mag + exp > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    }
  } else if (ec != std::errc() || ptr != text.data() + text.size()) {
    return std::nullopt;
  }
  // The sign is applied last, so "-1e400" gives -inf and "-0" gives -0.0.
  return neg ? -d : d;
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view digits) noexcept {
  // Empty text fails, as does any sign.
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (!is_ascii_digit(c)) return std::nullopt;
    // Each step multiplies by 10 and adds the digit with overflow checks. "18446744073709551615"
    // fits, while "18446744073709551616" gives nullopt.
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<unsigned>(c - '0'), &v))
      return std::nullopt;
  }
  return v;
}

ShortestDigits shortest_digits(double d) noexcept {
  // to_chars without a precision gives the shortest round-trip form; in
  // scientific notation that is [-]d[.ddd]e(+|-)dd.
  char buf[64];
  // fabs drops the sign. For example, 1250.0 yields "1.25e+03", which becomes digits "125" and
  // exponent 3.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  ShortestDigits out;
  const char* p = buf;
  while (p < res.ptr && *p != 'e') {
    // Every character before 'e' except the point is copied into digits.
    if (*p != '.') out.digits[out.count++] = *p;
    ++p;
  }
  while (out.count > 1 && out.digits[out.count - 1] == '0') --out.count;
  if (p < res.ptr) {
    ++p;
    // The '+' is skipped because from_chars for integers accepts '-' but not '+'. "e-05" reads as
    // -5.
    if (*p == '+') ++p;
    std::from_chars(p, res.ptr, out.exponent);
  }
  return out;
}

}  // namespace tavelin
