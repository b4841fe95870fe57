// UTF-8 scanning shared by the expression parser, evaluator and built-ins:
// stepping over Unicode scalar values and the Unicode character classes the
// language uses. Malformed bytes never stop a scan: each malformed sequence
// counts as one unit of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavelin {

// The scalar value starting at byte i of s (i < s.size()) and its length in
// bytes (at least 1). c is negative for a malformed sequence.
struct ScalarAt {
  std::int32_t c;
  std::size_t len;
};
ScalarAt scalar_at(std::string_view s, std::size_t i) noexcept;

// The start of the scalar value that ends right before byte `end` (0 < end).
std::size_t scalar_start_before(std::string_view s, std::size_t end) noexcept;

// The number of scalar values in s.
std::size_t scalar_count(std::string_view s) noexcept;

// Unicode White_Space.
bool is_unicode_white_space(std::int32_t c) noexcept;
// Alphabetic or numeric (general category Nd, Nl, No) in the Unicode sense.
bool is_unicode_alphanumeric(std::int32_t c) noexcept;

// Appends s to out between double quotes, with '"', '\\', line feed, carriage
// return and tab written as \" \\ \n \r \t and the other control bytes
// (below 0x20, and 0x7F) as \u{hex}. Other bytes, malformed ones included,
// are copied as they are.
void append_quoted(std::string_view s, std::string& out);

// s without its leading and trailing Unicode White_Space.
std::string_view trim_white_space(std::string_view s) noexcept;

// Whether s equals lower_word (all lower case) when its ASCII capitals are
// read as small letters.
bool equals_ignore_ascii_case(std::string_view s, std::string_view lower_word) noexcept;

inline bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace tavelin
