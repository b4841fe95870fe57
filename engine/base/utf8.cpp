/*
 * Steps through UTF-8 text one scalar value at a time with ICU's macros, classifies scalars by ICU
 * properties, and quotes and trims strings. Each scanner takes a fast path for ASCII bytes and
 * hands anything else to U8_NEXT or U8_PREV, so every loop advances at least one byte.
 */
#include "engine/base/utf8.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

namespace tavelin {

ScalarAt scalar_at(std::string_view s, std::size_t i) noexcept {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {static_cast<std::int32_t>(b), 1};
  // ICU indexes with int32_t, so the offset is narrowed; U8_NEXT leaves j just past the sequence,
  // and the difference is its length.
  int32_t j = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), j, static_cast<int32_t>(s.size()), c);
  return {c, static_cast<std::size_t>(j) - i};
}

std::size_t scalar_start_before(std::string_view s, std::size_t end) noexcept {
  auto b = static_cast<unsigned char>(s[end - 1]);
  if (b < 0x80) return end - 1;
  int32_t j = static_cast<int32_t>(end);
  UChar32 c;
  // U8_PREV moves j back to the first byte of the sequence ending at end, never below 0; the
  // decoded value is not needed.
  U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, j, c);
  (void)c;
  return static_cast<std::size_t>(j);
}

std::size_t scalar_count(std::string_view s) noexcept {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      i += scalar_at(s, i).len;
    }
  }
  return n;
}

bool is_unicode_white_space(std::int32_t c) noexcept {
  // ASCII White_Space is space plus tab through carriage return (9 to 13), answered without an ICU
  // lookup.
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

bool is_unicode_alphanumeric(std::int32_t c) noexcept {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

void append_quoted(std::string_view s, std::string& out) {
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

bool equals_ignore_ascii_case(std::string_view s, std::string_view lower_word) noexcept {
  if (s.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char x = s[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != lower_word[i]) return false;
  }
  return true;
}

std::string_view trim_white_space(std::string_view s) noexcept {
  std::size_t b = 0;
  while (b < s.size()) {
    ScalarAt sc = scalar_at(s, b);
    if (!is_unicode_white_space(sc.c)) break;
    b += sc.len;
  }
  std::size_t e = s.size();
  // Never passing b, so text made only of white space yields an empty view at b.
  while (e > b) {
    std::size_t start = scalar_start_before(s, e);
    ScalarAt sc = scalar_at(s, start);
    // The start-plus-length check stops the walk when the sequence decoded from start does not end
    // exactly at e, as with a malformed tail.
    if (start + sc.len != e || !is_unicode_white_space(sc.c)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

}  // namespace tavelin
