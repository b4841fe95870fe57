// One shard of the store's entities: an open-addressing hash table of
// pointers to compact records (entity_record.h), keyed by entity id, and the
// shapes those records share, each with the bounds of its group (the earliest
// instants among its entities, kept conservatively for time rules).
//
// The table has a power-of-two number of slots, each a record pointer plus a
// one-byte tag taken from the id's hash (0 marks an empty slot); lookups probe
// linearly and compare ids only where the tag matches. It grows by doubling
// at 7/8 load, recomputing hashes from the stored ids, and removal shifts the
// following entries back, so there are no tombstones.
//
// A shape is one (entity type, state, property keys in order); it is freed
// with its last record. Its bounds are lowered by every record stored under
// it and never raised by a replacement or removal, so they may be earlier
// than any of its entities' instants (never later); select recomputes them
// exactly.
//
// Why not std::unordered_map: a node per entity costs an allocation and two
// pointers more per entity, and millions of entities are the normal case; a
// flat slot array of tagged pointers keeps an entity at its record alone and
// makes a lookup one probe run over adjacent memory.
//
// Not thread-safe: the store keeps one table per shard behind the shard's
// lock. References into the table are valid until the next change.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/base/records.h"
#include "engine/store/entity_record.h"

namespace tavelin {

class EntityTable {
 public:
  // The hash of an entity id used for the choice of shard and slot.
  struct hasher {
    std::size_t operator()(std::string_view id) const noexcept { return std::hash<std::string_view>()(id); }
  };
  static std::uint64_t hash_id(std::string_view id) noexcept { return hasher()(id); }

  EntityTable() noexcept = default;
  EntityTable(EntityTable&& o) noexcept { swap(o); }
  EntityTable& operator=(EntityTable&& o) noexcept {
    EntityTable taken(std::move(o));
    swap(taken);
    return *this;
  }
  ~EntityTable();
  void swap(EntityTable& o) noexcept;
  friend void swap(EntityTable& a, EntityTable& b) noexcept { a.swap(b); }

  std::size_t size() const noexcept { return size_; }

  // The record stored under id (hash: hash_id(id)), or nullptr.
  const EntityRecord* find(std::string_view id, std::uint64_t hash) const noexcept;
  // Hints the processor to fetch the slots where a lookup of an id of hash
  // `hash` starts: the first of two steps a caller takes some lookups ahead.
  void prefetch_slots(std::uint64_t hash) const noexcept {
    if (capacity_ == 0) return;
    __builtin_prefetch(&tags_[home(hash)]);
    __builtin_prefetch(&slots_[home(hash)]);
  }
  // The second step: hints the processor to fetch the records such a lookup
  // compares ids with (it reads the slots, fetched by the first step).
  void prefetch_records(std::uint64_t hash) const noexcept;
  // Hints the processor to fetch all of record r's entry among the shapes,
  // which storing a changed copy of r reads and updates: for a caller that
  // has just read r and will store it back soon.
  void prefetch_shape(const EntityRecord& r) const noexcept {
    const char* entry = reinterpret_cast<const char*>(&shapes_[r.shape()]);
    __builtin_prefetch(entry);
    __builtin_prefetch(entry + sizeof(Shape) - 1);
  }
  // The shape of a record stored in this table.
  const RecordShape& shape_of(const EntityRecord& r) const noexcept { return shapes_[r.shape()].shape; }

  // Makes room for n records in all, so that storing up to that many grows
  // the table at most once. Throws std::bad_alloc (nothing changes then).
  void reserve(std::size_t n);

  // Stores fresh, a record made from state by EntityRecord::create, under its
  // id (hash: hash_id(state.entity_id)), replacing any record stored there,
  // and lowers the bounds of state's shape with state's instants. Returns
  // the replaced record (empty when there was none), for the caller to
  // destroy outside its lock. On failure (out of memory) nothing changes.
  OwnedRecord put(OwnedRecord fresh, const EntityState& state, std::uint64_t hash);

  // Same as put, for a fresh record whose id is that of the record in slot
  // `slot` (as visited by select, the table unchanged since): replaces that
  // record without looking for it.
  OwnedRecord replace_at(std::size_t slot, OwnedRecord fresh, const EntityState& state);

  // Same as replace_at, for a caller that read the record in `slot` (the
  // table unchanged since) and passes its shape index, r.shape(), as
  // `shape`: the record is not read again, which spares a fetch from all
  // over the heap. The replaced record keeps its shape counted: the shape
  // stays alive, so that the record can be put back. The caller later calls
  // either release_kept_shape(shape) or restore() for it, once.
  OwnedRecord replace_keeping_shape(std::size_t slot, std::uint32_t shape, OwnedRecord fresh,
                                    const EntityState& state);
  // Counts one record less of shape `shape`, kept by replace_keeping_shape.
  void release_kept_shape(std::uint32_t shape) noexcept { release_shape(shape); }
  // Undoes replace_keeping_shape for `kept`, the record it returned, and
  // `fresh`, the record it stored: when the slot of kept's id (hash:
  // hash_id of it) still holds fresh, puts kept back there (lowering its
  // shape's bounds with its instants) and returns fresh; otherwise (the
  // entity was replaced or removed since) releases kept's shape and returns
  // kept. Either way the result is for the caller to destroy outside its
  // lock. Never fails.
  OwnedRecord restore(OwnedRecord kept, const EntityRecord* fresh, std::uint64_t hash) noexcept;

  // Takes out the record stored under id (hash: hash_id(id)): returns a copy
  // of its state and hands the record to `removed`, for the caller to destroy
  // outside its lock. Returns nullopt (and leaves `removed` alone) when
  // nothing is stored under id.
  std::optional<EntityState> remove(std::string_view id, std::uint64_t hash, OwnedRecord& removed);

  // Calls f(record, shape) for every record, in slot order.
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < capacity_; ++i)
      if (tags_[i] != 0) f(static_cast<const EntityRecord&>(*slots_[i]), shape_of(*slots_[i]));
  }

  // Asks cutoffs_of(entity_type, state) for the InstantCutoffs of every
  // shape's type and state. When they pass the bounds of no shape, returns
  // false and touches nothing. Otherwise walks every record in slot order:
  // for each whose shape's cutoffs pass the shape's bounds and its own
  // instants, calls visit(record, shape), or visit(record, shape, slot) when
  // visit takes the slot's index too (for replace_keeping_shape); then sets every
  // shape's bounds to the exact earliest instants of its records, and
  // returns true.
  template <class CutoffsOf, class Visit>
  bool select(CutoffsOf&& cutoffs_of, Visit&& visit) {
    // Per shape, the cutoffs its records are tested against; none for a
    // shape passed over.
    std::vector<InstantCutoffs> cutoffs(shapes_.size());
    // The same per shape as instant keys (EntityRecord::instant_key), which
    // most records are tested with: nothing passes a shape passed over.
    using Keys = std::array<std::uint64_t, 3>;
    std::vector<Keys> cutoff_keys(shapes_.size(), Keys{0, 0, 0});
    std::vector<std::uint8_t> all(shapes_.size());  // whether the shape's cutoffs pass every record
    bool any = false;
    for (std::size_t s = 0; s < shapes_.size(); ++s) {
      if (shapes_[s].refs == 0) continue;
      const InstantCutoffs c = cutoffs_of(shapes_[s].shape.entity_type, shapes_[s].shape.state);
      if (c.passes(shapes_[s].bounds)) {
        cutoffs[s] = c;
        cutoff_keys[s] = {EntityRecord::cutoff_key(c.last_event), EntityRecord::cutoff_key(c.state_entered),
                          EntityRecord::cutoff_key(c.created)};
        all[s] = c.all;
        any = true;
      }
    }
    if (!any) return false;
    // The exact bounds: of wide records as instants, of the others as keys
    // (the absent instant's key, the largest, lowers nothing).
    std::vector<GroupBounds> exact(shapes_.size());
    for (std::size_t s = 0; s < shapes_.size(); ++s) exact[s] = empty_bounds(shapes_[s].shape);
    constexpr std::uint64_t kNone = ~std::uint64_t{0};
    std::vector<Keys> exact_keys(shapes_.size(), Keys{kNone, kNone, kNone});
    // The walk is bound by fetching records from all over the heap: each is
    // asked for ahead of its turn, so that the fetches overlap.
    constexpr std::size_t kAhead = 12;
    for (std::size_t i = 0; i < capacity_ && i < kAhead; ++i)
      if (tags_[i] != 0) EntityRecord::prefetch(slots_[i]);
    for (std::size_t i = 0; i < capacity_; ++i) {
      if (i + kAhead < capacity_ && tags_[i + kAhead] != 0) EntityRecord::prefetch(slots_[i + kAhead]);
      if (tags_[i] == 0) continue;
      const EntityRecord& r = *slots_[i];
      const std::uint32_t s = r.shape();
      bool passes;
      if (!r.wide()) [[likely]] {
        const Keys own{r.instant_key(0), r.instant_key(1), r.instant_key(2)};
        Keys& low = exact_keys[s];
        const Keys& cut = cutoff_keys[s];
        for (int k = 0; k < 3; ++k) low[k] = std::min(low[k], own[k]);
        passes = all[s] || own[0] < cut[0] || own[1] < cut[1] || own[2] < cut[2];
      } else {
        const GroupBounds own = r.bounds(shape_of(r));
        exact[s].lower_to(own);
        passes = cutoffs[s].passes(own);
      }
      if (passes) {
        if constexpr (std::is_invocable_v<Visit&, const EntityRecord&, const RecordShape&, std::size_t>) {
          visit(r, shape_of(r), i);
        } else {
          visit(r, shape_of(r));
        }
      }
    }
    for (std::size_t s = 0; s < shapes_.size(); ++s) {
      const Keys& low = exact_keys[s];
      exact[s].lower_to(GroupBounds{exact[s].entity_type, exact[s].state, EntityRecord::instant_of_key(low[0]),
                                    EntityRecord::instant_of_key(low[1]), EntityRecord::instant_of_key(low[2])});
      shapes_[s].bounds = exact[s];
    }
    return true;
  }

  // The bounds of every shape in use, in shape order.
  std::vector<GroupBounds> bounds() const;

 private:
  struct Shape {
    RecordShape shape;
    GroupBounds bounds;
    std::uint64_t hash = 0;
    std::uint32_t refs = 0;  // records of this shape; 0: the slot is free
  };

  static GroupBounds empty_bounds(const RecordShape& s) noexcept { return {s.entity_type, s.state, {}, {}, {}}; }
  static std::uint8_t tag_of(std::uint64_t hash) noexcept {
    const auto t = static_cast<std::uint8_t>(hash >> 56);
    return t == 0 ? 1 : t;
  }
  std::size_t home(std::uint64_t hash) const noexcept { return static_cast<std::size_t>(hash) & (capacity_ - 1); }
  // The slot holding id, or capacity_ when none does.
  std::size_t slot_of(std::string_view id, std::uint64_t hash) const noexcept;
  // Makes room for one more record at the load limit.
  void reserve_one();
  // Moves every record into a table of fresh_capacity slots (a power of two
  // with room for them under the load limit).
  void rehash(std::size_t fresh_capacity);
  // The shape of state, counting one more record of it; created when new.
  // `likely` (a shape index, or kNoShape) is tried first: the shape of the
  // record that state replaces, which an update seldom changes.
  static constexpr std::uint32_t kNoShape = 0xFFFFFFFFu;
  std::uint32_t acquire_shape(const EntityState& state, std::uint32_t likely = kNoShape);
  // Counts one record of shape s less, freeing the shape with its last one.
  void release_shape(std::uint32_t s) noexcept;
  // Takes fresh over under state's shape (acquired here, trying `likely`
  // first; nothing after that can fail) and returns the record, not yet in
  // any slot.
  EntityRecord* adopt(OwnedRecord fresh, const EntityState& state, std::uint32_t likely = kNoShape);
  // Puts r into the occupied `slot` and returns the record it held, whose
  // shape is released.
  OwnedRecord swap_slot(std::size_t slot, EntityRecord* r) noexcept;
  // Empties slot i, shifting back the entries that follow it.
  void erase_slot(std::size_t i) noexcept;

  std::unique_ptr<EntityRecord*[]> slots_;
  std::unique_ptr<std::uint8_t[]> tags_;
  std::size_t capacity_ = 0;  // 0 or a power of two
  std::size_t size_ = 0;

  std::vector<Shape> shapes_;
  std::vector<std::uint32_t> free_shapes_;
  std::unordered_multimap<std::uint64_t, std::uint32_t> shape_index_;  // shape hash -> index
  // The shapes last acquired, by the low bits of their hash: most records
  // take one of a few shapes, found here without a lookup in shape_index_.
  // An entry may be stale; it counts only for a live shape equal to the state's.
  static constexpr std::size_t kRecentShapes = 64;
  std::array<std::uint32_t, kRecentShapes> recent_shapes_{};
};

}  // namespace tavelin
