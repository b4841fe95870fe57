/*
 * Implements one shard's entity table: record pointers in a power-of-two slot array with one-byte
 * hash tags, probed linearly, plus a pool of reference-counted shapes that records point to by
 * index. put probes for the id and either replaces the record in place (replace_at, adopt,
 * swap_slot) or adopts the fresh record into the first empty slot. remove copies the state out
 * before it releases the shape and closes the gap with erase_slot. Shapes are looked up through a
 * likely index, then a small cache indexed by hash, then a hash multimap, and freed shape slots
 * are reused from free_shapes_.
 */
#include "engine/store/entity_table.h"

#include <algorithm>

#include "engine/base/hash_mix.h"

namespace tavelin {

namespace {

// Multiplying the combined value by an odd constant spreads each input over the upper bits;
// shape_hash folds them down afterwards.
std::uint64_t mix(std::uint64_t h, std::uint64_t v) noexcept {
  return hash_combine(h, v) * 0xBF58476D1CE4E5B9ull;
}

// Hashes the type, the state and each property key in iteration order. The final shift brings high
// bits into the low ones, which pick the recent_shapes_ entry.
std::uint64_t shape_hash(const EntityState& state) noexcept {
  std::uint64_t h = mix(state.entity_type.hash(), state.state.hash());
  for (const ValueMap::Entry& e : state.properties) h = mix(h, e.first.hash());
  return h ^ (h >> 31);
}

// Checks the counts, then compares keys position by position, so the keys must also come in the
// same order.
bool same_shape(const RecordShape& shape, const EntityState& state) noexcept {
  if (!(shape.entity_type == state.entity_type) || !(shape.state == state.state) ||
      shape.keys.size() != state.properties.size())
    return false;
  std::size_t i = 0;
  for (const ValueMap::Entry& e : state.properties)
    if (!(shape.keys[i++] == e.first)) return false;
  return true;
}

}  // namespace

// Each record is destroyed with its key count, which only its shape holds; shapes_ is still intact
// here because members are destroyed after this body runs.
EntityTable::~EntityTable() {
  for (std::size_t i = 0; i < capacity_; ++i)
    if (tags_[i] != 0) EntityRecord::destroy(slots_[i], shape_of(*slots_[i]).keys.size());
}

void EntityTable::swap(EntityTable& o) noexcept {
  using std::swap;
  swap(slots_, o.slots_);
  swap(tags_, o.tags_);
  swap(capacity_, o.capacity_);
  swap(size_, o.size_);
  swap(shapes_, o.shapes_);
  swap(free_shapes_, o.free_shapes_);
  swap(shape_index_, o.shape_index_);
  swap(recent_shapes_, o.recent_shapes_);
}

// Returns capacity_ for "not found", which also covers an empty table. Because the load stays at
// most 7/8, the probe always reaches an empty slot, and the tag check skips most id comparisons.
std::size_t EntityTable::slot_of(std::string_view id, std::uint64_t hash) const noexcept {
  if (capacity_ == 0) return capacity_;
  const std::uint8_t tag = tag_of(hash);
  for (std::size_t i = home(hash);; i = (i + 1) & (capacity_ - 1)) {
    if (tags_[i] == 0) return capacity_;
    if (tags_[i] == tag && slots_[i]->id() == id) return i;
  }
}

// Walks the same probe run as slot_of but does not stop at a match, so every record with a
// matching tag is fetched.
void EntityTable::prefetch_records(std::uint64_t hash) const noexcept {
  if (capacity_ == 0) return;
  const std::uint8_t tag = tag_of(hash);
  for (std::size_t i = home(hash); tags_[i] != 0; i = (i + 1) & (capacity_ - 1))
    if (tags_[i] == tag) EntityRecord::prefetch_id(slots_[i]);
}

const EntityRecord* EntityTable::find(std::string_view id, std::uint64_t hash) const noexcept {
  const std::size_t i = slot_of(id, hash);
  return i == capacity_ ? nullptr : slots_[i];
}

// The limit is capacity_ - capacity_/8 records: at 16 slots, 14 fit, and a call made when size_ is
// 14 doubles the table to 32. put calls this before probing, so even a replacement made at the
// limit grows the table.
void EntityTable::reserve_one() {
  if (capacity_ != 0 && size_ + 1 <= capacity_ - capacity_ / 8) return;
  rehash(capacity_ == 0 ? 16 : capacity_ * 2);
}

// Starts from the current capacity, so the table never shrinks. For n = 100 it goes 16 (limit 14),
// 32 (28), 64 (56), then 128 (112).
void EntityTable::reserve(std::size_t n) {
  std::size_t fresh_capacity = capacity_ == 0 ? 16 : capacity_;
  while (n > fresh_capacity - fresh_capacity / 8) fresh_capacity *= 2;
  if (fresh_capacity != capacity_) rehash(fresh_capacity);
}

// Both arrays are allocated before anything changes, so a bad_alloc leaves the table as it was.
// Only tags mark occupancy, so the new slots need no zeroing. Hashes are recomputed from the ids
// because a slot keeps only one byte of each.
void EntityTable::rehash(std::size_t fresh_capacity) {
  auto slots = std::make_unique_for_overwrite<EntityRecord*[]>(fresh_capacity);
  auto tags = std::make_unique<std::uint8_t[]>(fresh_capacity);  // zeroed: all empty
  const std::size_t mask = fresh_capacity - 1;
  // Rehashing reads the id of every record, from all over the heap: each is
  // asked for ahead of its turn, so that the fetches overlap.
  constexpr std::size_t kAhead = 12;
  for (std::size_t i = 0; i < capacity_ && i < kAhead; ++i)
    if (tags_[i] != 0) EntityRecord::prefetch_id(slots_[i]);
  for (std::size_t i = 0; i < capacity_; ++i) {
    if (i + kAhead < capacity_ && tags_[i + kAhead] != 0) EntityRecord::prefetch_id(slots_[i + kAhead]);
    if (tags_[i] == 0) continue;
    const std::uint64_t h = hash_id(slots_[i]->id());
    std::size_t j = static_cast<std::size_t>(h) & mask;
    while (tags[j] != 0) j = (j + 1) & mask;
    tags[j] = tags_[i];
    slots[j] = slots_[i];
  }
  slots_ = std::move(slots);
  tags_ = std::move(tags);
  capacity_ = fresh_capacity;
}

std::uint32_t EntityTable::acquire_shape(const EntityState& state, std::uint32_t likely) {
  // The likely shape is tried without hashing. Its refs must be non-zero, because a freed slot
  // still holds its old type and state.
  if (likely < shapes_.size()) {
    Shape& s = shapes_[likely];
    if (s.refs != 0 && same_shape(s.shape, state)) {
      ++s.refs;
      return likely;
    }
  }
  const std::uint64_t h = shape_hash(state);
  std::uint32_t& recent = recent_shapes_[h & (kRecentShapes - 1)];
  // The cached index may name a freed or reused shape, so refs and the hash are both checked
  // before the full comparison.
  if (recent < shapes_.size()) {
    Shape& s = shapes_[recent];
    if (s.refs != 0 && s.hash == h && same_shape(s.shape, state)) {
      ++s.refs;
      return recent;
    }
  }
  // Several shapes can share a hash, so each one in the range is compared in full. A hit also
  // refreshes the cache entry.
  auto [lo, hi] = shape_index_.equal_range(h);
  for (auto it = lo; it != hi; ++it) {
    Shape& s = shapes_[it->second];
    if (same_shape(s.shape, state)) {
      ++s.refs;
      recent = it->second;
      return it->second;
    }
  }
  // The new shape is built before any member changes, so a throw here leaves the pool untouched.
  RecordShape shape{state.entity_type, state.state, {}};
  shape.keys.reserve(state.properties.size());
  for (const ValueMap::Entry& e : state.properties) shape.keys.push_back(e.first);
  if (free_shapes_.empty()) {
    // Room to list every shape as free, so release_shape never allocates.
    free_shapes_.reserve(shapes_.size() + 1);
    shapes_.emplace_back();  // a spare free shape is harmless if the next step fails
    free_shapes_.push_back(static_cast<std::uint32_t>(shapes_.size() - 1));
  }
  const std::uint32_t index = free_shapes_.back();
  // The shape goes into the index before its slot leaves the free list, so if emplace throws, the
  // slot stays free.
  shape_index_.emplace(h, index);
  free_shapes_.pop_back();
  Shape& s = shapes_[index];
  // The bounds start empty; adopt then lowers them with the first record's instants.
  s.bounds = empty_bounds(shape);
  s.shape = std::move(shape);
  s.hash = h;
  s.refs = 1;
  recent = index;
  return index;
}

// Only the multimap entry with this index is erased, since other shapes may share the hash.
// recent_shapes_ and `likely` can still name the freed slot, and both check refs first.
void EntityTable::release_shape(std::uint32_t index) noexcept {
  Shape& s = shapes_[index];
  if (--s.refs != 0) return;
  auto [lo, hi] = shape_index_.equal_range(s.hash);
  for (auto it = lo; it != hi; ++it) {
    if (it->second == index) {
      shape_index_.erase(it);
      break;
    }
  }
  s.shape.keys.clear();
  s.shape.keys.shrink_to_fit();
  // free_shapes_ has room for every shape (see acquire_shape).
  free_shapes_.push_back(index);
}

// If acquire_shape throws, fresh is still held by its OwnedRecord. Nothing after that call can
// fail, so the shape count and the record stay paired.
EntityRecord* EntityTable::adopt(OwnedRecord fresh, const EntityState& state, std::uint32_t likely) {
  const std::uint32_t shape = acquire_shape(state, likely);
  // Nothing below can fail.
  EntityRecord* r = fresh.release();
  r->set_shape(shape);
  shapes_[shape].bounds.lower_to(GroupBounds::of(state));
  return r;
}

OwnedRecord EntityTable::swap_slot(std::size_t slot, EntityRecord* r) noexcept {
  EntityRecord* old = slots_[slot];
  const std::uint32_t old_shape = old->shape();
  // Reads the key count before release_shape, which clears the keys when this was the shape's last
  // record.
  OwnedRecord replaced(old, shapes_[old_shape].shape.keys.size());
  slots_[slot] = r;
  release_shape(old_shape);
  return replaced;
}

OwnedRecord EntityTable::put(OwnedRecord fresh, const EntityState& state, std::uint64_t hash) {
  // Growing first means the slot found below is in the final array. adopt does not touch the
  // slots, so slot i is still empty when it is written.
  reserve_one();
  const std::uint8_t tag = tag_of(hash);
  const std::string_view id = fresh.get()->id();
  std::size_t i = home(hash);
  for (; tags_[i] != 0; i = (i + 1) & (capacity_ - 1)) {
    // A matching id is replaced in place, and size_ stays unchanged.
    if (tags_[i] == tag && slots_[i]->id() == id) return replace_at(i, std::move(fresh), state);
  }
  EntityRecord* r = adopt(std::move(fresh), state);
  tags_[i] = tag;
  slots_[i] = r;
  ++size_;
  return {};
}

OwnedRecord EntityTable::replace_at(std::size_t slot, OwnedRecord fresh, const EntityState& state) {
  // Passes the current record's shape as the likely one, since an update usually keeps the type,
  // state and keys.
  return swap_slot(slot, adopt(std::move(fresh), state, slots_[slot]->shape()));
}

OwnedRecord EntityTable::replace_keeping_shape(std::size_t slot, std::uint32_t shape, OwnedRecord fresh,
                                               const EntityState& state) {
  // The old shape keeps its count for the replaced record, so its keys are still there for the key
  // count read next, and restore needs to acquire nothing.
  EntityRecord* r = adopt(std::move(fresh), state, shape);
  OwnedRecord replaced(slots_[slot], shapes_[shape].shape.keys.size());
  slots_[slot] = r;
  return replaced;
}

OwnedRecord EntityTable::restore(OwnedRecord kept, const EntityRecord* fresh, std::uint64_t hash) noexcept {
  const EntityRecord& r = *kept.get();
  // Looks the slot up again by id, because the table may have changed since replace_keeping_shape.
  const std::size_t i = slot_of(r.id(), hash);
  if (i == capacity_ || slots_[i] != fresh) {
    release_shape(r.shape());
    return kept;
  }
  Shape& s = shapes_[r.shape()];
  // Folds kept's instants back into its shape's bounds, since select may have recomputed them
  // without it. swap_slot then releases fresh's shape and hands fresh back.
  s.bounds.lower_to(r.bounds(s.shape));
  return swap_slot(i, kept.release());
}

std::optional<EntityState> EntityTable::remove(std::string_view id, std::uint64_t hash, OwnedRecord& removed) {
  const std::size_t i = slot_of(id, hash);
  if (i == capacity_) return std::nullopt;
  EntityRecord* r = slots_[i];
  const RecordShape& shape = shape_of(*r);
  EntityState state = r->to_state(shape);  // may throw; nothing has changed yet
  // The record is handed out with its key count before release_shape can clear the keys.
  removed = OwnedRecord(r, shape.keys.size());
  release_shape(r->shape());
  erase_slot(i);
  --size_;
  return state;
}

// Moves each later entry of the probe run that is free to move into the hole, and the hole moves
// to where that entry was. Example with 8 slots: i = 6 and the entry at j = 0 has home 5; k is
// neither above 6 nor at most 0, so it moves to 6. Homes are recomputed from the ids.
void EntityTable::erase_slot(std::size_t i) noexcept {
  const std::size_t mask = capacity_ - 1;
  for (std::size_t j = (i + 1) & mask; tags_[j] != 0; j = (j + 1) & mask) {
    const std::size_t k = home(hash_id(slots_[j]->id()));
    // The entry at j may fill the hole at i unless its home lies cyclically
    // in (i, j].
    const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
    if (stays) continue;
    tags_[i] = tags_[j];
    slots_[i] = slots_[j];
    i = j;
  }
  tags_[i] = 0;
}

// Skips free shape slots (refs 0), so positions in the result need not match shape indexes.
std::vector<GroupBounds> EntityTable::bounds() const {
  std::vector<GroupBounds> out;
  for (const Shape& s : shapes_)
    if (s.refs != 0) out.push_back(s.bounds);
  return out;
}

}  // namespace tavelin
