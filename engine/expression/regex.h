// Regular expressions of regex_match and regex_extract, on RE2 (time linear
// in the text). Patterns use the Perl-style syntax RE2 reads, with
// Unicode-aware classes: before compiling, \d, \w, \s and their negations
// (inside and outside bracket classes) become Unicode classes: \d the
// decimal digits (Nd), \w letters, marks, decimal digits and connector
// punctuation (L, M, Nd, Pc), \s the White_Space property. \b and \B keep
// RE2's meaning (a boundary between ASCII word bytes and anything else):
// RE2 has no Unicode word boundary. \C, which matches a single byte and so
// can cut a character in two, is refused, so every match is whole
// characters.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/error.h"

namespace re2 {
class RE2;
}

namespace tavelin {

class Pattern {
 public:
  // Compiles `pattern`; never fails: a pattern that does not compile keeps
  // its error (Build kind, an invalid-pattern message naming the pattern
  // and RE2's reason) for error().
  static std::shared_ptr<const Pattern> compile(std::string_view pattern);
  ~Pattern();

  // The compile error, or nullptr when the pattern compiled.
  const TavelinError* error() const noexcept { return error_ ? &*error_ : nullptr; }

  // Only for a compiled pattern (error() == nullptr). Thread-safe.
  // Whether the pattern matches anywhere in s.
  bool search(std::string_view s) const;
  // The leftmost match in s (leftmost-first among alternatives): the text
  // of group 1 when the pattern has that group and it took part, otherwise
  // the whole match; nullopt when there is no match. A view into s.
  std::optional<std::string_view> extract(std::string_view s) const;

  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

 private:
  Pattern() = default;
  std::unique_ptr<re2::RE2> re_;
  std::optional<TavelinError> error_;
};

// The compiled form of `pattern` from a small bounded cache shared by all
// threads, compiling it on a miss. For patterns only known at evaluation
// time; a pattern written as a literal is compiled once with its expression.
std::shared_ptr<const Pattern> cached_pattern(std::string_view pattern);

// `pattern` with \d, \w, \s, \D, \W, \S written as the Unicode classes RE2
// reads, or the reason it is refused (\C). Exposed for tests.
Result<std::string> translate_pattern(std::string_view pattern);

}  // namespace tavelin
