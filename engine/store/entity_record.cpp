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

void lower(OptInstant& bound, const OptInstant& t) noexcept {
  if (t && (!bound || *t < *bound)) bound = t;
}

}  // namespace

void GroupBounds::lower_to(const GroupBounds& other) noexcept {
  lower(last_event, other.last_event);
  lower(state_entered, other.state_entered);
  lower(created, other.created);
}

EntityRecord* EntityRecord::create(const EntityState& state, std::uint32_t shape) {
  static_assert(offsetof(EntityRecord, id_len_) + sizeof(std::uint32_t) == kHeader);
  const std::size_t id_len = state.entity_id.size();
  const std::size_t n = state.properties.size();
  if (id_len > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("entity id too long");
  const std::size_t size = values_offset(id_len) + n * sizeof(Value);
  auto* r = new (block_alloc(size)) EntityRecord();
  const OptInstant* instants[3] = {&state.last_event_time, &state.state_entered_time, &state.created_time};
  for (int i = 0; i < 3; ++i) {
    if (instants[i]->has_value()) {
      r->secs_[i] = (*instants[i])->secs;
      r->nanos_[i] = (*instants[i])->nanos;
    } else {
      r->secs_[i] = 0;
      r->nanos_[i] = kAbsentNanos;
    }
  }
  r->shape_ = shape;
  r->id_len_ = static_cast<std::uint32_t>(id_len);
  if (id_len != 0) std::memcpy(r->id_bytes(), state.entity_id.data(), id_len);
  Value* v = r->values_begin();
  for (const ValueMap::Entry& e : state.properties) new (v++) Value(e.second);
  return r;
}

void EntityRecord::destroy(EntityRecord* r, std::size_t value_count) noexcept {
  if (r == nullptr) return;
  Value* v = r->values_begin();
  for (std::size_t i = 0; i < value_count; ++i) v[i].~Value();
  r->~EntityRecord();
  block_free(r);
}

OptInstant EntityRecord::instant(int i) const noexcept {
  if (nanos_[i] == kAbsentNanos) return OptInstant();
  return OptInstant(Instant{secs_[i], nanos_[i]});
}

EntityState EntityRecord::to_state(const RecordShape& shape) const {
  EntityState s;
  s.entity_id.assign(id());
  s.entity_type = shape.entity_type;
  s.state = shape.state;
  const Value* v = values_begin();
  s.properties.reserve(shape.keys.size());
  for (std::size_t i = 0; i < shape.keys.size(); ++i) s.properties.add_new(shape.keys[i], v[i]);
  s.last_event_time = instant(0);
  s.state_entered_time = instant(1);
  s.created_time = instant(2);
  return s;
}

}  // namespace tavelin
