// The records exchanged by the store, normalizer, interpreter, time rules and
// binding: entity states, snapshots and normalized events.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "engine/base/datetime.h"
#include "engine/base/memory.h"
#include "engine/base/name.h"
#include "engine/base/value.h"

namespace tavelin {

// The stored state of one entity.
struct EntityState {
  std::string entity_id;
  Name entity_type;
  Name state;
  ValueMap properties;
  OptInstant last_event_time;
  OptInstant state_entered_time;
  OptInstant created_time;

  friend bool operator==(const EntityState&, const EntityState&) = default;
};

struct RelationshipSnapshot {
  Name relationship_type;
  std::string target_entity_id;
  ValueMap properties;

  friend bool operator==(const RelationshipSnapshot&, const RelationshipSnapshot&) = default;
};

// An entity as reported to the caller.
struct EntitySnapshot {
  std::string entity_id;
  Name entity_type;
  Name state;
  ValueMap properties;
  std::vector<RelationshipSnapshot> relationships;
  OptInstant last_event_time;
  OptInstant state_entered_time;
  OptInstant created_time;

  friend bool operator==(const EntitySnapshot&, const EntitySnapshot&) = default;
};

// A snapshot of entity carrying the given relationships.
EntitySnapshot build_snapshot(const EntityState& entity, std::vector<RelationshipSnapshot> relationships);
// The same taking the entity's id and properties over (entity is left
// without them).
EntitySnapshot build_snapshot(EntityState&& entity, std::vector<RelationshipSnapshot> relationships);

// For each entity type, the (hint field name, hint value) pairs, in order.
using HintPairs = std::vector<std::pair<std::string, std::string>>;
using ResolutionHints = std::vector<std::pair<std::string, HintPairs>>;

// One event after normalization.
struct NormalizedEvent {
  BlockString event_id;
  Name source;
  Name event_type;
  Instant timestamp;
  ValueMap data;
  BlockString raw;  // compact JSON text
  ResolutionHints resolution_hints;
};

}  // namespace tavelin
