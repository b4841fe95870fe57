// The threshold text of a time rule: "90d", "24h", "90m", "45s".
#include <cstdint>
#include <limits>

#include <unicode/uchar.h>

#include "engine/definitions/compile_parts.h"

namespace tavelin {
namespace {

// One UTF-8 sequence starting at text[i]: its code point and length, or -1
// and length 1 for a byte that starts no valid sequence.
struct Decoded {
  std::int32_t cp;
  std::size_t len;
};

Decoded decode_at(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len;
  std::int32_t cp;
  std::int32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (text.size() - i < len) return {-1, 1};
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, len};
}

// The start of the last character of a non-empty text: the last valid UTF-8
// sequence, or the last byte alone when the text does not end in one.
std::size_t last_char_start(std::string_view text) {
  std::size_t end = text.size();
  for (std::size_t back = 1; back <= 4 && back <= end; ++back) {
    std::size_t start = end - back;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) continue;
    Decoded d = decode_at(text, start);
    return (d.cp >= 0 && d.len == back) ? start : end - 1;
  }
  return end - 1;
}

bool is_white_space(std::int32_t cp) { return cp >= 0 && u_hasBinaryProperty(cp, UCHAR_WHITE_SPACE); }

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    Decoded d = decode_at(text, 0);
    if (!is_white_space(d.cp)) break;
    text.remove_prefix(d.len);
  }
  while (!text.empty()) {
    std::size_t start = last_char_start(text);
    if (!is_white_space(decode_at(text, start).cp)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

// An optional single '+' then one or more ASCII digits, at most 2^64-1.
std::optional<std::uint64_t> parse_count(std::string_view digits) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (kMax - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

Result<Duration> parse_threshold(std::string_view text, std::string_view context) {
  std::string_view trimmed = trim_white_space(text);
  if (trimmed.size() < 2) {
    return definition_error(
        "{}: invalid duration '{}' — expected format like '90d', '24h', '90m', '45s'", context,
        trimmed);
  }
  std::size_t unit_start = last_char_start(trimmed);
  std::string_view number = trimmed.substr(0, unit_start);
  std::string_view unit = trimmed.substr(unit_start);
  std::optional<std::uint64_t> count = parse_count(number);
  auto not_a_number = [&] {
    return definition_error("{}: invalid duration '{}' — '{}' is not a valid number", context,
                            trimmed, number);
  };
  if (!count) return not_a_number();
  std::uint64_t factor;
  if (unit == "d") {
    factor = 86400;
  } else if (unit == "h") {
    factor = 3600;
  } else if (unit == "m") {
    factor = 60;
  } else if (unit == "s") {
    factor = 1;
  } else {
    return definition_error("{}: invalid duration unit '{}' in '{}' — expected 'd', 'h', 'm', or 's'",
                            context, unit, trimmed);
  }
  // A product beyond the seconds range would wrap and fire at the wrong time.
  if (*count > std::numeric_limits<std::uint64_t>::max() / factor) return not_a_number();
  return Duration{*count * factor, 0};
}

}  // namespace tavelin
