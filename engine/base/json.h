// The engine's JSON value, its compact writer, its text reader, and the three
// conversions between JSON and Value (JSON to value, value to JSON, and the
// tagged serialization that event identifiers hash).
//
// Objects hold their members sorted by the UTF-8 bytes of their keys, each key
// once. Numbers are held as Int (any integer that fits a signed 64-bit
// integer), UInt (only integers above INT64_MAX, up to UINT64_MAX) or Double.
// Destruction of arbitrarily deep values is iterative.
#pragma once

#include <cstdint>
#include <expected>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/error.h"
#include "engine/base/memory.h"
#include "engine/base/value.h"

namespace tavelin {

class Json {
 public:
  enum class Type : std::uint8_t { Null, Bool, Int, UInt, Double, String, Array, Object };
  using Array = std::vector<Json, BlockAllocator<Json>>;
  using Member = std::pair<std::string, Json>;
  using Object = std::vector<Member, BlockAllocator<Member>>;  // sorted by key bytes, keys unique
  using String = BlockString;

  Json() noexcept : type_(Type::Null), i_(0) {}
  Json(std::nullptr_t) noexcept : Json() {}
  static Json boolean(bool b) noexcept;
  static Json integer(std::int64_t i) noexcept;
  // An unsigned integer: held as Int when it fits, else as UInt.
  static Json unsigned_integer(std::uint64_t u) noexcept;
  static Json number(double d) noexcept;
  static Json string(std::string_view s);
  static Json array(Array items);
  // An object from members already sorted by key with unique keys.
  static Json object_sorted(Object members);
  // An object from members in any order: sorted stably by key bytes; of two
  // members with the same key the later one is kept.
  static Json object(Object members);

  Json(const Json& o);
  Json(Json&& o) noexcept;
  Json& operator=(const Json& o);
  Json& operator=(Json&& o) noexcept;
  ~Json() {
    if (owns_memory()) destroy();
  }

  Type type() const noexcept { return type_; }
  bool is_null() const noexcept { return type_ == Type::Null; }
  bool is_bool() const noexcept { return type_ == Type::Bool; }
  bool is_string() const noexcept { return type_ == Type::String; }
  bool is_array() const noexcept { return type_ == Type::Array; }
  bool is_object() const noexcept { return type_ == Type::Object; }
  bool is_number() const noexcept {
    return type_ == Type::Int || type_ == Type::UInt || type_ == Type::Double;
  }

  // Payload accessors; each requires the matching type.
  bool as_bool() const noexcept { return b_; }
  std::int64_t as_int() const noexcept { return i_; }
  std::uint64_t as_uint() const noexcept { return u_; }
  double as_double() const noexcept { return d_; }
  // Any number as the nearest double.
  double to_double() const noexcept;
  std::string_view as_string() const noexcept { return s_; }
  const Array& as_array() const noexcept { return a_; }
  Array& as_array() noexcept { return a_; }
  const Object& as_object() const noexcept { return o_; }

  // Member lookup on an object (binary search); nullptr when absent or when
  // this is not an object.
  const Json* find(std::string_view key) const noexcept;
  // Inserts or replaces a member, keeping the order. Requires an object.
  void set(std::string key, Json value);

  // The JSON kind name used in messages: "null", "boolean", "number",
  // "string", "array", "object".
  const char* kind_name() const noexcept;

  // Structural equality (numbers equal only within the same held type).
  friend bool operator==(const Json& a, const Json& b) noexcept;

 private:
  // Whether the value holds memory of its own (a string or a container);
  // scalars have nothing to free.
  bool owns_memory() const noexcept {
    return type_ == Type::String || type_ == Type::Array || type_ == Type::Object;
  }
  void destroy() noexcept;
  void destroy_at(int depth) noexcept;
  Type type_;
  union {
    bool b_;
    std::int64_t i_;
    std::uint64_t u_;
    double d_;
    String s_;
    Array a_;
    Object o_;
  };
};

// The moves and the makers of scalars and strings run once per node of every
// tree built: they are defined here so that the compiler can fold them into
// their callers.

inline Json Json::boolean(bool b) noexcept {
  Json j;
  j.type_ = Type::Bool;
  j.b_ = b;
  return j;
}

inline Json Json::integer(std::int64_t i) noexcept {
  Json j;
  j.type_ = Type::Int;
  j.i_ = i;
  return j;
}

inline Json Json::number(double d) noexcept {
  Json j;
  j.type_ = Type::Double;
  j.d_ = d;
  return j;
}

inline Json Json::string(std::string_view s) {
  Json j;
  new (&j.s_) String(s);
  j.type_ = Type::String;
  return j;
}

inline Json::Json(Json&& o) noexcept : type_(o.type_), i_(0) {
  switch (o.type_) {
    case Type::Null: break;
    case Type::Bool: b_ = o.b_; break;
    case Type::Int: i_ = o.i_; break;
    case Type::UInt: u_ = o.u_; break;
    case Type::Double: d_ = o.d_; break;
    // The source keeps its type with an empty payload.
    case Type::String: new (&s_) String(std::move(o.s_)); break;
    case Type::Array: new (&a_) Array(std::move(o.a_)); break;
    case Type::Object: new (&o_) Object(std::move(o.o_)); break;
  }
}

inline Json& Json::operator=(Json&& o) noexcept {
  if (this == &o) return *this;
  if (!owns_memory()) {
    // A scalar holds nothing to free, and o cannot live inside it.
    new (this) Json(std::move(o));
    return *this;
  }
  // o may live inside *this: take it out before destroying.
  Json taken(std::move(o));
  destroy();
  new (this) Json(std::move(taken));
  return *this;
}

// Compact JSON text: no white space; integers in decimal; floats by the float
// rule below (NaN and infinities as null); strings with \" \\ \b \t \n \f \r
// and \u00XX (lowercase hex) for other controls, everything else (U+007F, '/',
// non-ASCII) as its UTF-8 bytes; members in held order.
void write_json(const Json& v, std::string& out);
std::string to_json_text(const Json& v);
// The same text in heap blocks.
BlockString to_json_block_text(const Json& v);

// The float rule: 0.0 and -0.0 as "0.0"/"-0.0"; otherwise the shortest
// round-trip digits d1..dn with decimal exponent k: plain notation when
// -5 <= k <= 15 (always with a '.', "1.0", "0.00001",
// "1000000000000000.0"), else d1[.d2..dn]e(+|-)|k| ("1e-6", "1e+16",
// "1.25e+20"). NaN and infinities as "null".
void write_float(double d, std::string& out);
// A JSON string literal with the escapes above.
void write_json_string(std::string_view s, std::string& out);

// Parses JSON text. Duplicate keys: the later one wins. Integers that fit a
// signed 64-bit integer are Int, larger ones up to UINT64_MAX UInt, larger
// still Double. NaN, Infinity, invalid UTF-8 and lone surrogate escapes are
// errors. Nesting depth is bounded by memory only. Returns the value or the
// reader's description of the fault.
Result<Json> parse_json(std::string_view text);

// JSON to value: null -> Null, booleans -> Bool, Int -> Int, UInt -> Float,
// Double -> Float, string -> String, array -> Array (elementwise), object ->
// Null. Never fails.
Value json_to_value(const Json& j);

// Value to JSON: String -> string, Float -> number (NaN, infinities -> null),
// Int -> integer, Bool, DateTime -> offset-form string, Duration -> number
// (secs + nanos/1e9), Array -> array, Null -> null. Never fails.
Json value_to_json(const Value& v);

// The tagged serialization: {"String":s}, {"Float":x}, {"Int":n},
// {"Bool":b}, {"DateTime":"<Z form>"}, {"Duration":{"secs":S,"nanos":N}},
// {"Array":[...]}, and "Null" for Null. Appends to out.
void write_tagged(const Value& v, std::string& out);

}  // namespace tavelin
