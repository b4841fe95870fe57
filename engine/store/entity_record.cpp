/*
 * Builds, reads and frees EntityRecord blocks. create measures the whole block first (header, wide
 * instants when any instant is out of range, id, then each value via encoded_size at its running
 * offset), allocates it once, and writes the same parts in the same order with encode. to_state
 * decodes the values back in the shape's key order, and destroy walks them only to run the
 * destructors of arrays. Array padding is computed from offsets within the record, so sizing,
 * encoding, decoding and destroying must step over bytes identically.
 */
#include "engine/store/entity_record.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "engine/base/memory.h"

namespace tavelin {

namespace {

constexpr std::uint32_t kAbsentNanos = 0xFFFFFFFFu;
constexpr std::int64_t kNanosPerSec = 1'000'000'000;

// Lowers bound to t when t is present and bound is absent or later; an absent t leaves bound
// alone.
void lower(OptInstant& bound, const OptInstant& t) noexcept {
  if (t && (!bound || *t < *bound)) bound = t;
}

// The tags of encoded values.
enum Tag : unsigned char {
  kNull,
  kFalse,
  kTrue,
  kInt8,
  kInt32,
  kInt64,
  kFloat,
  kString8,   // length < 256 in one byte
  kString32,  // length in four bytes
  kDateTime,
  kDuration,
  kArray,  // padding to 8, then a Value
};

// Bytes needed to reach the next multiple of 8: offset 13 gives 3, offset 16 gives 0.
std::size_t array_padding(std::size_t offset) noexcept { return (8 - offset % 8) % 8; }

// Bytes that v takes when encoded at offset `offset` from the record's start
// (which is 8-aligned): arrays are padded to 8.
std::size_t encoded_size(const Value& v, std::size_t offset) noexcept {
  // Must equal what encode writes byte for byte, or later values would be read from the wrong
  // place; an int of 300 takes a tag and four bytes (5), a 300-byte string a tag, a four-byte
  // length and the bytes (305).
  switch (v.kind()) {
    case ValueKind::Null:
    case ValueKind::Bool:
      return 1;
    case ValueKind::Int: {
      const std::int64_t i = v.as_int();
      if (i >= INT8_MIN && i <= INT8_MAX) return 2;
      if (i >= INT32_MIN && i <= INT32_MAX) return 5;
      return 9;
    }
    case ValueKind::Float:
      return 9;
    case ValueKind::String: {
      const std::size_t n = v.as_string().size();
      return (n < 256 ? 2 : 5) + n;
    }
    case ValueKind::DateTime:
    case ValueKind::Duration:
      return 13;
    case ValueKind::Array:
      // Padding is measured after the tag: an array whose tag sits at offset 45 gets 2 padding
      // bytes, so the Value starts at 48.
      return 1 + array_padding(offset + 1) + sizeof(Value);
  }
  return 1;
}

template <class T>
unsigned char* put(unsigned char* p, T x) noexcept {
  // memcpy allows the unaligned positions the encoding uses.
  std::memcpy(p, &x, sizeof x);
  return p + sizeof x;
}

template <class T>
T get(const unsigned char*& p) noexcept {
  T x;
  std::memcpy(&x, p, sizeof x);
  p += sizeof x;
  return x;
}

// Writes v at p, `base` being the record's start; returns the end.
unsigned char* encode(const Value& v, unsigned char* p, const unsigned char* base) {
  switch (v.kind()) {
    case ValueKind::Null:
      *p++ = kNull;
      return p;
    case ValueKind::Bool:
      *p++ = v.as_bool() ? kTrue : kFalse;
      return p;
    case ValueKind::Int: {
      const std::int64_t i = v.as_int();
      if (i >= INT8_MIN && i <= INT8_MAX) {
        *p++ = kInt8;
        return put(p, static_cast<std::int8_t>(i));
      }
      if (i >= INT32_MIN && i <= INT32_MAX) {
        *p++ = kInt32;
        return put(p, static_cast<std::int32_t>(i));
      }
      *p++ = kInt64;
      return put(p, i);
    }
    case ValueKind::Float:
      *p++ = kFloat;
      return put(p, v.as_float());
    case ValueKind::String: {
      const std::string_view s = v.as_string();
      if (s.size() < 256) {
        *p++ = kString8;
        p = put(p, static_cast<std::uint8_t>(s.size()));
      } else {
        *p++ = kString32;
        p = put(p, static_cast<std::uint32_t>(s.size()));
      }
      // An empty string's data pointer need not be usable by memcpy, so the copy is skipped.
      if (!s.empty()) std::memcpy(p, s.data(), s.size());
      return p + s.size();
    }
    case ValueKind::DateTime: {
      *p++ = kDateTime;
      const Instant t = v.as_datetime();
      p = put(p, t.secs);
      return put(p, t.nanos);
    }
    case ValueKind::Duration: {
      *p++ = kDuration;
      const Duration d = v.as_duration();
      p = put(p, d.secs);
      return put(p, d.nanos);
    }
    case ValueKind::Array: {
      *p++ = kArray;
      // Padding is relative to base, matching the offset encoded_size was given; the Value is
      // copy-constructed in place and the record owns it until destroy_values.
      p += array_padding(static_cast<std::size_t>(p - base));
      new (p) Value(v);
      return p + sizeof(Value);
    }
  }
  return p;
}

// The value at p; advances p past it.
Value decode(const unsigned char*& p, const unsigned char* base) {
  switch (static_cast<Tag>(*p++)) {
    case kNull:
      return Value::null();
    case kFalse:
      return Value::of_bool(false);
    case kTrue:
      return Value::of_bool(true);
    case kInt8:
      return Value::of_int(get<std::int8_t>(p));
    case kInt32:
      return Value::of_int(get<std::int32_t>(p));
    case kInt64:
      return Value::of_int(get<std::int64_t>(p));
    case kFloat:
      return Value::of_float(get<double>(p));
    case kString8:
    case kString32: {
      // p[-1] is the tag just consumed, which picks the width of the length field.
      const std::size_t n = p[-1] == kString8 ? get<std::uint8_t>(p) : get<std::uint32_t>(p);
      const std::string_view s(reinterpret_cast<const char*>(p), n);
      p += n;
      return Value::of_string(s);
    }
    case kDateTime: {
      // secs is read in its own statement so the seconds are taken before the nanoseconds that
      // follow them.
      const auto secs = get<std::int64_t>(p);
      return Value::of_datetime(Instant{secs, get<std::uint32_t>(p)});
    }
    case kDuration: {
      const auto secs = get<std::uint64_t>(p);
      return Value::of_duration(Duration{secs, get<std::uint32_t>(p)});
    }
    case kArray: {
      p += array_padding(static_cast<std::size_t>(p - base));
      // launder reaches the Value that encode created with placement new in the byte buffer; the
      // caller gets a copy and the record keeps its own.
      const auto* v = std::launder(reinterpret_cast<const Value*>(p));
      p += sizeof(Value);
      return *v;
    }
  }
  std::abort();  // not a tag: the record is corrupt
}

// Destroys the arrays among the n values at p.
void destroy_values(unsigned char* p, std::size_t n, const unsigned char* base) noexcept {
  // Steps over each payload by the same widths encode used; only kArray entries need destroying,
  // and n is needed because the values carry no terminator.
  for (std::size_t i = 0; i < n; ++i) {
    switch (static_cast<Tag>(*p++)) {
      case kNull:
      case kFalse:
      case kTrue:
        break;
      case kInt8:
        p += 1;
        break;
      case kInt32:
        p += 4;
        break;
      case kInt64:
      case kFloat:
        p += 8;
        break;
      case kString8:
        // *p is the one-byte length, so this skips the length byte and the string.
        p += 1 + *p;
        break;
      case kString32: {
        // The length is read through a copy so p advances once, by the length field plus the
        // bytes.
        const unsigned char* q = p;
        p += 4 + get<std::uint32_t>(q);
        break;
      }
      case kDateTime:
      case kDuration:
        p += 12;
        break;
      case kArray:
        p += array_padding(static_cast<std::size_t>(p - base));
        std::launder(reinterpret_cast<Value*>(p))->~Value();
        p += sizeof(Value);
        break;
    }
  }
}

// Whether t, in nanoseconds, fits an int64 other than the absent marker.
bool fits_nanos(const Instant& t, std::int64_t& ns) noexcept {
  // Fails when seconds times 1e9 or the added nanoseconds overflow: 9,300,000,000 seconds gives
  // 9.3e18, above the int64 limit, so the record goes wide.
  std::int64_t scaled;
  if (__builtin_mul_overflow(t.secs, kNanosPerSec, &scaled)) return false;
  if (__builtin_add_overflow(scaled, static_cast<std::int64_t>(t.nanos), &ns)) return false;
  return ns != std::numeric_limits<std::int64_t>::min();
}

}  // namespace

std::uint64_t EntityRecord::cutoff_key(const OptInstant& t) noexcept {
  // No key is below 0, so an absent cutoff selects nothing.
  if (!t) return 0;
  std::int64_t ns;
  if (fits_nanos(*t, ns)) return key_of_nanos(ns);
  // Beyond the keys' range: later than every keyed instant (the absent one's
  // key, the largest, stays not smaller), or earlier than all of them.
  return t->secs > 0 ? ~std::uint64_t{0} : 0;
}

OptInstant EntityRecord::instant_of_key(std::uint64_t key) noexcept {
  // Reverses key_of_nanos: add the one back, then flip the sign bit; the all-ones key wraps to 0
  // and flips to the least int64, which reads as absent.
  return instant_of_nanos(static_cast<std::int64_t>((key + 1) ^ (std::uint64_t{1} << 63)));
}

void GroupBounds::lower_to(const GroupBounds& other) noexcept {
  lower(last_event, other.last_event);
  lower(state_entered, other.state_entered);
  lower(created, other.created);
}

EntityRecord* EntityRecord::create(const EntityState& state, std::uint32_t shape) {
  // Keeps the header exactly kHeader bytes, which every offset below assumes.
  static_assert(offsetof(EntityRecord, id_len_) + sizeof(std::uint32_t) == kHeader);
  const std::size_t id_len = state.entity_id.size();
  // The top two bits of id_len_ hold the flags, so the length must fit the low 30.
  if (id_len > kLengthMask) throw std::length_error("entity id too long");
  const OptInstant* instants[3] = {&state.last_event_time, &state.state_entered_time, &state.created_time};
  std::int64_t ns[3];
  bool wide = false;
  // One out-of-range instant makes all three wide; absent ones keep kAbsent in ns.
  for (int i = 0; i < 3; ++i) {
    ns[i] = kAbsent;
    if (instants[i]->has_value() && !fits_nanos(**instants[i], ns[i])) wide = true;
  }
  std::size_t size = kHeader + (wide ? 3 * kWideInstant : 0) + id_len;
  bool arrays = false;
  for (const ValueMap::Entry& e : state.properties) {
    // size is also the offset where this value will start, which its array padding depends on.
    size += encoded_size(e.second, size);
    arrays = arrays || e.second.is_array();
  }
  auto* r = new (block_alloc(size)) EntityRecord();
  r->shape_ = shape;
  r->id_len_ = static_cast<std::uint32_t>(id_len) | (wide ? kWide : 0) | (arrays ? kHasArrays : 0);
  auto* base = reinterpret_cast<unsigned char*>(r);
  unsigned char* p = base + kHeader;
  for (int i = 0; i < 3; ++i) {
    // A wide record's header slots all hold kAbsent; its instants are read from the wide area
    // instead.
    r->ns_[i] = wide ? kAbsent : ns[i];
    if (wide) {
      // An absent instant is written as seconds 0 with nanoseconds kAbsentNanos, which
      // wide_instant reads back as absent.
      const Instant t = instants[i]->has_value() ? **instants[i] : Instant{0, kAbsentNanos};
      p = put(p, t.secs);
      p = put(p, t.nanos);
    }
  }
  if (id_len != 0) std::memcpy(p, state.entity_id.data(), id_len);
  p += id_len;
  // Values go in property order; to_state and destroy rely on the shape's keys having the same
  // count and order.
  for (const ValueMap::Entry& e : state.properties) p = encode(e.second, p, base);
  return r;
}

void EntityRecord::destroy(EntityRecord* r, std::size_t value_count) noexcept {
  if (r == nullptr) return;
  // A record without arrays holds only plain bytes after its id, so the walk is skipped.
  if ((r->id_len_ & kHasArrays) != 0) {
    auto* base = reinterpret_cast<unsigned char*>(r);
    destroy_values(const_cast<unsigned char*>(r->values_begin()), value_count, base);
  }
  r->~EntityRecord();
  block_free(r);
}

OptInstant EntityRecord::wide_instant(int i) const noexcept {
  // Wide instants follow the header at 12 bytes each: instant 2 starts at 32 + 24 = 56.
  const auto* p = reinterpret_cast<const unsigned char*>(this) + kHeader + i * kWideInstant;
  const auto secs = get<std::int64_t>(p);
  const auto nanos = get<std::uint32_t>(p);
  if (nanos == kAbsentNanos) return OptInstant();
  return OptInstant(Instant{secs, nanos});
}

EntityState EntityRecord::to_state(const RecordShape& shape) const {
  EntityState s;
  s.entity_id.assign(id());
  s.entity_type = shape.entity_type;
  s.state = shape.state;
  const auto* base = reinterpret_cast<const unsigned char*>(this);
  const unsigned char* p = values_begin();
  s.properties.reserve(shape.keys.size());
  // The value count comes from the shape, so shape must be the one the record was created under.
  for (std::size_t i = 0; i < shape.keys.size(); ++i) s.properties.add_new(shape.keys[i], decode(p, base));
  s.last_event_time = instant(0);
  s.state_entered_time = instant(1);
  s.created_time = instant(2);
  return s;
}

}  // namespace tavelin
