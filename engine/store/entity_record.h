// The compact form in which the store keeps one entity: a single allocation
// holding the three optional instants, the index of the entity's shape, the
// entity id's bytes and the property values. The shape (entity type, state
// and the property keys in order) is kept once per group of entities that
// share it, by the store's table (entity_table.h), and passed in wherever a
// record is read.
//
// Layout, in this order: int64 seconds[3], uint32 nanoseconds[3] (an absent
// instant has the absent marker of OptInstant), uint32 shape index, uint32 id
// length, the id bytes, padding to 8, then one Value per key of the shape.
// Values are copied in with their copy constructor and destroyed one by one,
// never moved as bytes.
#pragma once

#include <cstddef>
#include <cstdint>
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
  // frees it with destroy, passing state.properties.size().
  static EntityRecord* create(const EntityState& state, std::uint32_t shape);
  // Destroys the values (value_count of them: the size of the record's shape)
  // and frees r. r may be null.
  static void destroy(EntityRecord* r, std::size_t value_count) noexcept;

  std::string_view id() const noexcept { return {id_bytes(), id_len_}; }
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

 private:
  EntityRecord() = default;
  ~EntityRecord() = default;

  static constexpr std::size_t kHeader = 44;  // the fixed fields, up to the id bytes
  static std::size_t values_offset(std::size_t id_len) noexcept { return (kHeader + id_len + 7) & ~std::size_t{7}; }

  OptInstant instant(int i) const noexcept;
  const char* id_bytes() const noexcept { return reinterpret_cast<const char*>(this) + kHeader; }
  char* id_bytes() noexcept { return reinterpret_cast<char*>(this) + kHeader; }
  const Value* values_begin() const noexcept {
    return reinterpret_cast<const Value*>(reinterpret_cast<const char*>(this) + values_offset(id_len_));
  }
  Value* values_begin() noexcept {
    return reinterpret_cast<Value*>(reinterpret_cast<char*>(this) + values_offset(id_len_));
  }

  std::int64_t secs_[3];
  std::uint32_t nanos_[3];
  std::uint32_t shape_;
  std::uint32_t id_len_;
  // id bytes, padding, values follow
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
