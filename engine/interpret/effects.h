// The effects an event's handlers run on an entity (create, transition, set,
// increment, relate) and the recomputation of computed properties after an
// event has changed an entity. The interpreter owns the working state; these
// functions change it in place or fail with a Build error whose message names
// the entity type. Nothing here touches the stored entities; relate only reads
// the identity cache.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.h"
#include "engine/base/records.h"
#include "engine/base/value.h"
#include "engine/definitions/entity.h"
#include "engine/store/store.h"

namespace tavelin {

// What one group's worker carries while it applies one event.
struct WorkingState {
  // The group's entity id: the id a create effect gives the new entity.
  std::string entity_id;
  // The private copy of the entity, or nullopt while it does not exist.
  std::optional<EntityState> entity;
  // Set by every effect that changed something during the current event.
  bool changed = false;
  // Relationships produced by relate effects of the current event.
  std::vector<RelationshipSnapshot> relationships;
};

// Runs one effect for `event` on `state`, as a handler of entity type `def`.
// Conditions are the caller's business: the effect runs unconditionally.
//   Create: makes the entity (state `starts`, the initial properties,
//     state_entered_time = created_time = event time) unless it exists;
//     sets changed only when it made one.
//   Transition: moves the entity to `to` and sets state_entered_time.
//   Set: stores the value read from a path, a literal or a compute
//     expression (evaluated against the event's data and the entity).
//   Increment: adds `by` to the property (absent counts as Int 0); Int+Int
//     wraps on overflow, any Float makes a Float.
//   Relate: the first String hint field whose (target, value) is in the
//     identity cache adds a relationship to `state.relationships`.
// Fails, leaving whatever earlier steps changed, with a Build error naming
// def's entity type when a transition, set or increment finds no entity (no
// create effect ran before it), when a compute expression fails, or when an
// increment cannot add (the inner error's display text included).
Result<void> run_effect(const EffectSpec& effect, WorkingState& state, const CompiledEntity& def,
                        const NormalizedEvent& event, const Store& store);

// Re-evaluates every computed property of `entity` against its properties
// (no event fields), all before any result is stored, so each sees the values
// from before this recomputation. On failure nothing is stored and the error
// (Build kind) names the entity's type and the property and carries the inner
// error's display text.
Result<void> recompute_computed_properties(EntityState& entity, const CompiledEntity& def);

// The value a `from` path names: fewer than two segments give Null;
// "entity.<p>" the entity's property p; "event.<f>" the event's field f when
// event_data is given (Null otherwise); anything else Null. Later segments
// are ignored; an absent property or field gives Null.
Value read_from_path(std::span<const Name> segments, const ValueMap& entity_properties,
                     const ValueMap* event_data);

// The value a set effect stores, for an event's handler (event_data given)
// and for a time rule (event_data null: no event fields): the value its
// `from` path names (read_from_path), its literal, or its compute expression
// evaluated against the event's fields and the entity's properties. A compute
// failure is the evaluator's error, for the caller to word.
Result<Value> set_effect_value(const CompiledSetSource& source, const ValueMap& entity_properties,
                               const ValueMap* event_data);

// current + by by the increment table; a Build error naming both types when
// either is not a number.
Result<Value> increment_sum(const Value& current, const Value& by);

}  // namespace tavelin
