// The engine's dynamic value and the small maps of values that records carry.
//
// Value is 16 bytes: Strings up to 14 bytes are held inline, longer ones
// (their length in the Value, their bytes behind a 4-byte count) and Arrays in
// shared immutable buffers (reference-counted, so a copy is cheap;
// no one can change a buffer, so sharing is not observable). Copies are deep
// in meaning. Destruction of arbitrarily deep Arrays is iterative.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/datetime.h"
#include "engine/base/name.h"

namespace tavelin {

// The variants, in this order.
enum class ValueKind : std::uint8_t { String, Float, Int, Bool, DateTime, Duration, Array, Null };

// "String", "Float", "Int", "Bool", "DateTime", "Duration", "Array", "Null":
// the names used by expression and interpreter messages.
const char* variant_name(ValueKind k) noexcept;
// "string", "float", "integer", "boolean", "datetime", "duration", "array",
// "null": the names used by normalization messages.
const char* type_name(ValueKind k) noexcept;

class Value {
 public:
  Value() noexcept { init_null(); }
  Value(const Value& o) noexcept : u_(o.u_) { retain(); }
  Value(Value&& o) noexcept : u_(o.u_) { o.init_null(); }
  Value& operator=(const Value& o) noexcept {
    if (this != &o) {
      o.retain();
      release();
      u_ = o.u_;
    }
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      release();
      u_ = o.u_;
      o.init_null();
    }
    return *this;
  }
  ~Value() { release(); }

  static Value null() noexcept { return Value(); }
  static Value of_string(std::string_view s);
  static Value of_float(double f) noexcept;
  static Value of_int(std::int64_t i) noexcept;
  static Value of_bool(bool b) noexcept;
  static Value of_datetime(Instant t) noexcept;
  static Value of_duration(Duration d) noexcept;
  static Value of_array(std::vector<Value> items);

  ValueKind kind() const noexcept { return u_.h.kind; }
  bool is_null() const noexcept { return kind() == ValueKind::Null; }
  bool is_string() const noexcept { return kind() == ValueKind::String; }
  bool is_float() const noexcept { return kind() == ValueKind::Float; }
  bool is_int() const noexcept { return kind() == ValueKind::Int; }
  bool is_bool() const noexcept { return kind() == ValueKind::Bool; }
  bool is_datetime() const noexcept { return kind() == ValueKind::DateTime; }
  bool is_duration() const noexcept { return kind() == ValueKind::Duration; }
  bool is_array() const noexcept { return kind() == ValueKind::Array; }

  // Payload accessors; each requires the matching kind.
  std::string_view as_string() const noexcept;
  double as_float() const noexcept { return u_.h.f; }
  std::int64_t as_int() const noexcept { return u_.h.i; }
  bool as_bool() const noexcept { return u_.h.b; }
  Instant as_datetime() const noexcept { return Instant{u_.h.i, u_.h.nanos}; }
  Duration as_duration() const noexcept { return Duration{u_.h.u, u_.h.nanos}; }
  std::span<const Value> as_array() const noexcept;

  // Strict equality: same variant and equal payload; Floats by IEEE rules
  // (NaN unequal to itself, 0.0 == -0.0); Arrays element-wise. Int 1 and
  // Float 1.0 are unequal.
  friend bool operator==(const Value& a, const Value& b) noexcept;

 private:
  struct StrRep;
  struct ArrRep;
  static constexpr std::uint8_t kHeapString = 0xFF;

  struct Header {
    ValueKind kind;
    std::uint8_t small_len;  // String: inline length, or kHeapString
    std::uint16_t pad;    // heap String: bits 32-47 of the length
    std::uint32_t nanos;  // DateTime, Duration; heap String: bits 0-31 of the length
    union {
      std::int64_t i;
      std::uint64_t u;
      double f;
      bool b;
      StrRep* str;
      ArrRep* arr;
    };
  };
  struct Inline {
    ValueKind kind;
    std::uint8_t len;
    char chars[14];
  };
  union U {
    Header h;
    Inline s;
  } u_;
  static_assert(sizeof(Header) == 16 && sizeof(Inline) == 16);

  void init_null() noexcept {
    u_.h.kind = ValueKind::Null;
    u_.h.small_len = 0;
    u_.h.pad = 0;
    u_.h.nanos = 0;
    u_.h.u = 0;
  }
  // Whether this value holds a reference-counted buffer (a heap String or
  // an Array); only those need work to copy or destroy.
  bool shares_buffer() const noexcept {
    return (u_.h.kind == ValueKind::String && u_.s.len == kHeapString) || u_.h.kind == ValueKind::Array;
  }
  void retain() const noexcept {
    if (shares_buffer()) retain_buffer();
  }
  void release() noexcept {
    if (shares_buffer()) release_buffer();
    init_null();
  }
  void retain_buffer() const noexcept;
  void release_buffer() noexcept;
  friend struct ValueInternals;
};

static_assert(sizeof(Value) == 16);

// A small map from Name to Value, stored flat (names are few per map). Keys
// are unique; iteration order is insertion order, which callers must not
// rely on. 16 bytes: one pointer to the entries plus their count and
// capacity; a copy holds exactly its entries, with no spare capacity.
class ValueMap {
 public:
  using Entry = std::pair<Name, Value>;

  ValueMap() noexcept = default;
  ValueMap(const ValueMap& o);
  ValueMap(ValueMap&& o) noexcept : items_(o.items_), size_(o.size_), capacity_(o.capacity_) { o.forget(); }
  ValueMap& operator=(const ValueMap& o);
  ValueMap& operator=(ValueMap&& o) noexcept;
  ~ValueMap() { destroy(); }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // Makes room for n entries in all; with exactly n, no spare room is left.
  void reserve(std::size_t n);
  void clear() noexcept;

  const Value* find(Name key) const noexcept;
  Value* find(Name key) noexcept;
  // Looks up by text; no name is interned.
  const Value* find(std::string_view key) const noexcept;
  bool contains(Name key) const noexcept { return find(key) != nullptr; }

  // Inserts or replaces.
  void set(Name key, Value v);
  // Appends without checking for an existing key; the caller guarantees the
  // key is new.
  void add_new(Name key, Value v);
  bool erase(Name key) noexcept;

  const Entry* begin() const noexcept { return items_; }
  const Entry* end() const noexcept { return items_ + size_; }

  // Same keys with strictly equal values, in any order.
  friend bool operator==(const ValueMap& a, const ValueMap& b) noexcept;

 private:
  void forget() noexcept {
    items_ = nullptr;
    size_ = 0;
    capacity_ = 0;
  }
  void destroy() noexcept;
  void grow_for_one();

  Entry* items_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = 0;
};

static_assert(sizeof(ValueMap) == 16);

}  // namespace tavelin
