// A JSON value laid out flat, in document order, by a producer walking some
// other representation of it (the binding walks Python objects); `build`
// turns it into a Json later, possibly on another thread. Writing a tape
// allocates nothing per value: tokens go into one array and the bytes of
// strings and keys one after another into one text buffer, copied while
// they are still in the producer's cache. The tree's own allocations happen
// where the tape is built, and the tree is then freed by the thread that
// made it.
//
// Object members are written in the order they are to be held (sorted by
// key bytes, keys unique, as Json::object_sorted requires); the producer
// sorts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json.h"

namespace tavelin {

class JsonTape {
 public:
  // Where a container's token is, to set its member count once known.
  using Mark = std::size_t;

  void null() { tokens_.push_back(Token{Op::Null, 0, {.i = 0}}); }
  void boolean(bool b) { tokens_.push_back(Token{Op::Bool, b ? 1u : 0u, {.i = 0}}); }
  void integer(std::int64_t i) { tokens_.push_back(Token{Op::Int, 0, {.i = i}}); }
  void number(double d) { tokens_.push_back(Token{Op::Double, 0, {.d = d}}); }
  void string(std::string_view s) { text(Op::String, s); }
  // An object member's key; its value follows.
  void key(std::string_view s) { text(Op::Key, s); }
  // A container; its items (or key-value pairs) follow, then end(mark, n)
  // gives their number.
  Mark begin_array() { return begin(Op::Array); }
  Mark begin_object() { return begin(Op::Object); }
  void end(Mark m, std::size_t count) noexcept { tokens_[m].n = count; }

  // The tape's length: a position to truncate back to, or to start a value
  // from (values written one after another are built one at a time).
  std::size_t size() const noexcept { return tokens_.size(); }
  // Drops the tokens from position n on (their text stays unused).
  void truncate(std::size_t n) noexcept { tokens_.resize(n); }
  // Room for n tokens and text_bytes bytes of text.
  void reserve(std::size_t n, std::size_t text_bytes) {
    tokens_.reserve(n);
    text_.reserve(text_bytes);
  }
  std::size_t text_size() const noexcept { return text_.size(); }

  // The value written from position `at`, which must start a complete
  // value; `at` is advanced past it. Nesting depth is bounded by memory
  // only (the build keeps its own stack). Throws std::bad_alloc only.
  Json build(std::size_t& at) const;

 private:
  enum class Op : std::uint8_t { Null, Bool, Int, Double, String, Key, Array, Object };
  struct Token {
    Op op;
    std::size_t n;  // a string's length, a container's count, a bool
    union {
      std::int64_t i;
      double d;
      std::size_t at;  // where a string's bytes start in text_
    };
  };
  Mark begin(Op op) {
    tokens_.push_back(Token{op, 0, {.i = 0}});
    return tokens_.size() - 1;
  }
  void text(Op op, std::string_view s) {
    tokens_.push_back(Token{op, s.size(), {.at = text_.size()}});
    text_.append(s);
  }
  std::vector<Token> tokens_;
  std::string text_;
};

}  // namespace tavelin
