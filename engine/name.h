// Interned names: entity types, state names, property keys, field names and
// path segments. A Name is one pointer; equal texts share one immortal copy,
// so names compare and hash by address. Interning takes a lock on one shard
// of the process-wide table; reading a Name never does.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tavelin {

class Name {
 public:
  // The empty name.
  Name() noexcept;

  // The name for text, creating it on first use. Thread-safe.
  static Name intern(std::string_view text);
  // The name for text if it was ever interned; nullopt otherwise (nothing is
  // created). Thread-safe.
  static std::optional<Name> find(std::string_view text);

  std::string_view view() const noexcept { return *p_; }
  const std::string& str() const noexcept { return *p_; }
  bool empty() const noexcept { return p_->empty(); }
  std::size_t hash() const noexcept { return std::hash<const void*>()(p_); }

  friend bool operator==(Name a, Name b) noexcept { return a.p_ == b.p_; }
  // Byte order of the texts.
  friend bool less_bytes(Name a, Name b) noexcept { return a.view() < b.view(); }

 private:
  explicit Name(const std::string* p) noexcept : p_(p) {}
  const std::string* p_;
};

struct NameHash {
  std::size_t operator()(Name n) const noexcept { return n.hash(); }
};

template <class T>
using NameMap = std::unordered_map<Name, T, NameHash>;

}  // namespace tavelin
