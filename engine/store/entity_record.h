// The compact form in which the store keeps one entity: a single allocation
// holding the three optional instants, the index of the entity's shape, the
// entity id's bytes and the property values. The shape (entity type, state
// and the property keys in order) is kept once per group of entities that
// share it, by the store's table (entity_table.h), and passed in wherever a
// record is read.
//
// Layout, in this order (32 bytes of header, then bytes):
//   int64 instants[3]   each nanoseconds since 1970-01-01T00:00:00Z, or
//                       kAbsent; when any instant lies outside the range of
//                       64-bit nanoseconds (about 1678..2262), the record is
//                       wide and the three are kept after the header instead
//   uint32 shape index
//   uint32 id length, with the wide and has-arrays flags in its top bits
//   [wide: three times int64 seconds + uint32 nanoseconds, absent: nanoseconds
//    0xFFFFFFFF]
//   the id bytes
//   one encoded value per key of the shape: a tag byte and its payload
//   (unaligned, little-endian as the machine): nothing for null, false and
//   true; 1, 4 or 8 bytes for an int, by the smallest that holds it; the 8
//   bytes of a float; a 1- or 4-byte length and the bytes of a string; 12
//   bytes (seconds, nanoseconds) for a datetime or a duration; for an array,
//   padding to 8 and the Value itself, which owns its shared buffer.
// Reading a value back gives exactly the value stored (kind, float bits,
// string bytes). Only arrays need work to copy or destroy; a record without
// any says so in its flags and is freed without looking at its values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "engine/base/datetime.h"
#include "engine/base/name.h"
#include "engine/base/records.h"
#include "engine/base/value.h"

namespace tavelin {

// The type, state and three instants of one entity; or, for a group of
// entities sharing a type and a state, the earliest instant of each kind
// among them (absent when no entity of the group has that instant).
struct GroupBounds {
  Name entity_type;
  Name state;
  OptInstant last_event;
  OptInstant state_entered;
  OptInstant created;

  // The bounds of one entity: its own type, state and instants.
  static GroupBounds of(const EntityState& e) noexcept {
    return {e.entity_type, e.state, e.last_event_time, e.state_entered_time, e.created_time};
  }
  // Lowers each instant to the matching instant of other when that one is
  // present and earlier (or this one is absent). Type and state are kept.
  void lower_to(const GroupBounds& other) noexcept;
};

// Which entities of one type and state a selection wants, by their
// instants: every entity when `all`; otherwise those with an instant earlier
// than the cutoff given for it (an absent cutoff wants none by that instant).
// Asked of a group's bounds (the earliest instants among its entities), it
// tells whether any entity of the group can be wanted.
struct InstantCutoffs {
  bool all = false;
  OptInstant last_event = std::nullopt;
  OptInstant state_entered = std::nullopt;
  OptInstant created = std::nullopt;

  bool passes(const GroupBounds& b) const noexcept {
    return all || (last_event && b.last_event && *b.last_event < *last_event) ||
           (state_entered && b.state_entered && *b.state_entered < *state_entered) ||
           (created && b.created && *b.created < *created);
  }
};

// What a group of records has in common: the entity type, the state and the
// property keys, in the order the properties were stored.
struct RecordShape {
  Name entity_type;
  Name state;
  std::vector<Name> keys;
};

class EntityRecord {
 public:
  EntityRecord(const EntityRecord&) = delete;
  EntityRecord& operator=(const EntityRecord&) = delete;

  // A new record of state's id, instants and property values (copied, in
  // state's property order), with shape index `shape`. The caller owns it and
  // frees it with destroy, passing state.properties.size(). Throws
  // std::length_error for an id of 1 GiB or more, std::bad_alloc when out of
  // memory.
  static EntityRecord* create(const EntityState& state, std::uint32_t shape);
  // Destroys the values (value_count of them: the size of the record's shape)
  // and frees r. r may be null.
  static void destroy(EntityRecord* r, std::size_t value_count) noexcept;

  std::string_view id() const noexcept { return {id_bytes(), id_len_ & kLengthMask}; }
  std::uint32_t shape() const noexcept { return shape_; }
  void set_shape(std::uint32_t shape) noexcept { shape_ = shape; }

  OptInstant last_event_time() const noexcept { return instant(0); }
  OptInstant state_entered_time() const noexcept { return instant(1); }
  OptInstant created_time() const noexcept { return instant(2); }

  // The record's own bounds under its shape.
  GroupBounds bounds(const RecordShape& shape) const noexcept {
    return {shape.entity_type, shape.state, instant(0), instant(1), instant(2)};
  }
  // A copy of the entity as an EntityState, with shape's type, state and
  // keys (shape must be the record's shape).
  EntityState to_state(const RecordShape& shape) const;

  // The instants as order keys, for a walk that compares many records with
  // the same few cutoffs: for a record that is not wide(), instant_key(i)
  // orders as instant(i) does, with an absent instant above every present
  // one (a wide record's keys say nothing: read its instants instead).
  bool wide() const noexcept { return (id_len_ & kWide) != 0; }
  std::uint64_t instant_key(int i) const noexcept { return key_of_nanos(ns_[i]); }
  // The key of a cutoff t: the keys below it are exactly those of the
  // instants earlier than t (none when t is absent).
  static std::uint64_t cutoff_key(const OptInstant& t) noexcept;
  // The instant of a key (absent for the absent instant's key).
  static OptInstant instant_of_key(std::uint64_t key) noexcept;

  // Hints the processor to fetch the header of the record at r, which a
  // walk will read soon (r may be null). The header may straddle two cache
  // lines: both are asked for.
  static void prefetch(const EntityRecord* r) noexcept {
    __builtin_prefetch(r);
    __builtin_prefetch(reinterpret_cast<const char*>(r) + kHeader - 1);
  }
  // As prefetch, and the first bytes of the id too, for a walk that reads
  // ids (those of records with instants in range follow the header).
  static void prefetch_id(const EntityRecord* r) noexcept {
    prefetch(r);
    __builtin_prefetch(reinterpret_cast<const char*>(r) + kHeader + 15);
  }

 private:
  EntityRecord() = default;
  ~EntityRecord() = default;

  static constexpr std::int64_t kAbsent = std::numeric_limits<std::int64_t>::min();
  static constexpr std::uint32_t kWide = 0x80000000u;
  static constexpr std::uint32_t kHasArrays = 0x40000000u;
  static constexpr std::uint32_t kLengthMask = 0x3FFFFFFFu;
  static constexpr std::size_t kHeader = 32;      // the fixed fields
  static constexpr std::size_t kWideInstant = 12;  // int64 seconds, uint32 nanoseconds

  // Nanoseconds since the epoch to keys: flipping the sign bit orders them
  // as unsigned numbers, and taking one off moves the absent marker (the
  // least int64) to the top.
  static std::uint64_t key_of_nanos(std::int64_t ns) noexcept {
    return (static_cast<std::uint64_t>(ns) ^ (std::uint64_t{1} << 63)) - 1;
  }
  static OptInstant instant_of_nanos(std::int64_t ns) noexcept {
    if (ns == kAbsent) return OptInstant();
    // Floor division: nanoseconds stay in [0, 1e9) before 1970 too.
    std::int64_t secs = ns / 1'000'000'000;
    std::int64_t rem = ns % 1'000'000'000;
    if (rem < 0) {
      --secs;
      rem += 1'000'000'000;
    }
    return OptInstant(Instant{secs, static_cast<std::uint32_t>(rem)});
  }
  OptInstant instant(int i) const noexcept { return wide() ? wide_instant(i) : instant_of_nanos(ns_[i]); }
  OptInstant wide_instant(int i) const noexcept;
  const char* id_bytes() const noexcept {
    return reinterpret_cast<const char*>(this) + kHeader + (wide() ? 3 * kWideInstant : 0);
  }
  const unsigned char* values_begin() const noexcept {
    return reinterpret_cast<const unsigned char*>(id_bytes()) + (id_len_ & kLengthMask);
  }

  std::int64_t ns_[3];
  std::uint32_t shape_;
  std::uint32_t id_len_;
  // [wide instants], id bytes, encoded values follow
};

static_assert(alignof(Value) <= 8);

// Sole owner of a record together with its value count: destroys the record
// when it goes out of scope.
class OwnedRecord {
 public:
  OwnedRecord() noexcept = default;
  OwnedRecord(EntityRecord* r, std::size_t value_count) noexcept : r_(r), n_(value_count) {}
  OwnedRecord(OwnedRecord&& o) noexcept : r_(o.r_), n_(o.n_) { o.r_ = nullptr; }
  OwnedRecord& operator=(OwnedRecord&& o) noexcept {
    if (this != &o) {
      EntityRecord::destroy(r_, n_);
      r_ = o.r_;
      n_ = o.n_;
      o.r_ = nullptr;
    }
    return *this;
  }
  ~OwnedRecord() { EntityRecord::destroy(r_, n_); }

  EntityRecord* get() const noexcept { return r_; }
  explicit operator bool() const noexcept { return r_ != nullptr; }
  // Gives up ownership and returns the record.
  EntityRecord* release() noexcept {
    EntityRecord* r = r_;
    r_ = nullptr;
    return r;
  }

 private:
  EntityRecord* r_ = nullptr;
  std::size_t n_ = 0;
};

}  // namespace tavelin
