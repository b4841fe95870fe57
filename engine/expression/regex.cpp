/*
 * Rewrites Perl-style class escapes into Unicode classes, compiles the result with RE2, and hands
 * out shared compiled patterns through a small process-wide cache. translate_pattern makes one
 * pass over the pattern and tracks whether it is inside a bracket class, so each escape is written
 * in a form that is valid where it stands. Pattern::compile runs that translation and then RE2,
 * and keeps either the RE2 object or the error. cached_pattern keys compiled patterns by their
 * source text in hashed shards, each with its own mutex. The bracket bodies used for \s, \S and \W
 * are built once, on first use, by scanning every code point.
 */
#include "engine/expression/regex.h"

#include <re2/re2.h>
#include <unicode/uchar.h>

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

namespace tavelin {
namespace {

// The body of a bracket class (without the brackets) holding exactly the
// scalar values for which keep(c) holds, as \x{..}-\x{..} ranges.
template <class Keep>
std::string class_body(Keep keep) {
  std::string out;
  // start is -1 while no run is open. close(end) writes the open run ending at end, so keep true
  // for 0x9..0xD and for 0x20 gives "\x{9}-\x{D}\x{20}".
  std::int32_t start = -1;
  auto close = [&](std::int32_t end) {
    if (start < 0) return;
    out += start == end ? fmt::format("\\x{{{:X}}}", start) : fmt::format("\\x{{{:X}}}-\\x{{{:X}}}", start, end);
    start = -1;
  };
  for (std::int32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates 0xD800..0xDFFF are not scalar values, so an open run is closed at 0xD7FF and the
    // scan resumes at 0xE000.
    if (c == 0xD800) {
      close(c - 1);
      c = 0xDFFF;
      continue;
    }
    if (keep(c)) {
      if (start < 0) start = c;
    } else {
      close(c - 1);
    }
  }
  // Writes a run that reaches the last code point, which no later failing keep() would close.
  close(0x10FFFF);
  return out;
}

bool is_white_space(std::int32_t c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0; }
bool is_word(std::int32_t c) {
  // The same categories as kWordBody, so \w and the in-class \W are exact complements.
  return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

const std::string& white_space_body() {
  // Built once per process on first use, because class_body scans about 1.1 million code points;
  // static initialisation is thread-safe.
  static const std::string s = class_body(is_white_space);
  return s;
}
const std::string& not_white_space_body() {
  static const std::string s = class_body([](std::int32_t c) { return !is_white_space(c); });
  return s;
}
const std::string& not_word_body() {
  static const std::string s = class_body([](std::int32_t c) { return !is_word(c); });
  return s;
}

// Written without brackets so it can be spliced into an enclosing bracket class.
constexpr std::string_view kWordBody = "\\p{L}\\p{M}\\p{Nd}\\p{Pc}";

// Appends the Unicode form of class escape `e` (one of dDwWsS); `in_class`
// when it stands inside a bracket class.
void append_class_escape(char e, bool in_class, std::string& out) {
  switch (e) {
    case 'd': out += "\\p{Nd}"; return;
    case 'D': out += "\\P{Nd}"; return;
    case 'w':
      if (!in_class) out += '[';
      out += kWordBody;
      if (!in_class) out += ']';
      return;
    case 'W':
      // A class cannot contain a negated class, so inside brackets \W is written as the explicit
      // list of non-word code points.
      if (in_class) {
        out += not_word_body();
      } else {
        out += "[^";
        out += kWordBody;
        out += ']';
      }
      return;
    case 's':
      if (!in_class) out += '[';
      out += white_space_body();
      if (!in_class) out += ']';
      return;
    default:  // 'S'
      if (in_class) {
        out += not_white_space_body();
      } else {
        out += "[^";
        out += white_space_body();
        out += ']';
      }
      return;
  }
}

}  // namespace

Result<std::string> translate_pattern(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 16);
  bool in_class = false;
  for (std::size_t i = 0; i < p.size();) {
    char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) {  // a trailing backslash: RE2 reports it
        out += c;
        ++i;
        continue;
      }
      char e = p[i + 1];
      if (e == 'Q') {  // \Q...\E is literal text, copied as it stands
        std::size_t end = p.find("\\E", i + 2);
        std::size_t stop = end == std::string_view::npos ? p.size() : end + 2;
        out.append(p.substr(i, stop - i));
        i = stop;
        continue;
      }
      if (e == 'C') return build_error("\\C matches a single byte and can split a character");
      if (e == 'd' || e == 'D' || e == 'w' || e == 'W' || e == 's' || e == 'S') {
        append_class_escape(e, in_class, out);
        // In [\s-z] the '-' is literal; after the ranges written for \s it
        // would start a range of its own.
        if (in_class && i + 3 < p.size() && p[i + 2] == '-' && p[i + 3] != ']') {
          out += "\\-";
          ++i;
        }
      } else {
        // Any other escape is copied unchanged, including \b and \], so an escaped ']' does not
        // end the class tracked here.
        out += c;
        out += e;
      }
      i += 2;
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out += c;
      ++i;
      // In "[]a]" and "[^]a]" the first ']' is literal and must not clear in_class.
      if (i < p.size() && p[i] == '^') out += p[i++];
      if (i < p.size() && p[i] == ']') out += p[i++];  // a leading ']' is literal
      continue;
    }
    // A POSIX class is copied whole so its closing ']' does not end the bracket class; without
    // ":]" only "[:" is copied.
    if (in_class && c == '[' && i + 1 < p.size() && p[i + 1] == ':') {  // [:alpha:]
      std::size_t end = p.find(":]", i + 2);
      std::size_t stop = end == std::string_view::npos ? i + 2 : end + 2;
      out.append(p.substr(i, stop - i));
      i = stop;
      continue;
    }
    if (in_class && c == ']') in_class = false;
    out += c;
    ++i;
  }
  return out;
}

std::shared_ptr<const Pattern> Pattern::compile(std::string_view pattern) {
  // Built with new because the constructor is private, which make_shared cannot call.
  std::shared_ptr<Pattern> out(new Pattern());
  // A failed compile still returns a Pattern, with re_ left null and error_ set.
  auto fail = [&](std::string_view reason) {
    out->error_ = TavelinError::build(fmt::format("Invalid regex pattern '{}': {}", pattern, reason));
    return out;
  };
  auto translated = translate_pattern(pattern);
  if (!translated) return fail(translated.error().message());
  RE2::Options options;
  // The error reaches the caller through error() instead of RE2's log.
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(re2::StringPiece(translated->data(), translated->size()), options);
  if (!re->ok()) return fail(re->error());
  out->re_ = std::move(re);
  return out;
}

Pattern::~Pattern() = default;

bool Pattern::search(std::string_view s) const {
  return RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), *re_);
}

std::optional<std::string_view> Pattern::extract(std::string_view s) const {
  // With at least one capturing group, RE2 fills m[0] with the whole match and m[1] with group 1;
  // otherwise only m[0] is requested.
  int groups = re_->NumberOfCapturingGroups() >= 1 ? 2 : 1;
  re2::StringPiece m[2];
  if (!re_->Match(re2::StringPiece(s.data(), s.size()), 0, s.size(), RE2::UNANCHORED, m, groups))
    return std::nullopt;
  // Group 1 has null data when it took no part, so "(a)|b" on "b" yields "b".
  if (groups == 2 && m[1].data() != nullptr) return std::string_view(m[1].data(), m[1].size());
  return std::string_view(m[0].data(), m[0].size());
}

std::shared_ptr<const Pattern> cached_pattern(std::string_view pattern) {
  // A handful of shards of a few entries each; a full shard forgets one
  // entry to make room. Long patterns are compiled every time rather than
  // held.
  constexpr std::size_t kShards = 8;
  constexpr std::size_t kPerShard = 8;
  constexpr std::size_t kLongest = 1024;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
  };
  struct Shard {
    std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<const Pattern>, Hash, std::equal_to<>> entries;
  };
  static std::array<Shard, kShards>* shards = new std::array<Shard, kShards>();  // lives as long as the process
  // Long patterns skip the cache and its lock entirely.
  if (pattern.size() > kLongest) return Pattern::compile(pattern);
  Shard& shard = (*shards)[std::hash<std::string_view>()(pattern) % kShards];
  {
    // The lock covers only the lookup; compiling happens unlocked, so two threads that miss on the
    // same pattern may both compile it.
    std::lock_guard lock(shard.mu);
    auto it = shard.entries.find(pattern);
    if (it != shard.entries.end()) return it->second;
  }
  std::shared_ptr<const Pattern> compiled = Pattern::compile(pattern);
  std::lock_guard lock(shard.mu);
  // Evicts whichever entry begin() yields, not the oldest. Failed compiles are cached as well,
  // since compile always returns a Pattern.
  if (shard.entries.size() >= kPerShard) shard.entries.erase(shard.entries.begin());
  // emplace leaves an existing key untouched, so a thread that lost a race still returns its own
  // compiled copy.
  shard.entries.emplace(std::string(pattern), compiled);
  return compiled;
}

}  // namespace tavelin
