/*
 * Turns a stored entity into the snapshot reported to callers, attaching the given relationships;
 * the two overloads differ only in copying or moving the id and properties.
 */
#include "engine/base/records.h"

namespace tavelin {

EntitySnapshot build_snapshot(const EntityState& entity, std::vector<RelationshipSnapshot> relationships) {
  return EntitySnapshot{entity.entity_id,          entity.entity_type,       entity.state,
                        entity.properties,         std::move(relationships), entity.last_event_time,
                        entity.state_entered_time, entity.created_time};
}

// Names and instants are copied in both overloads; only the id string and the properties map are
// moved out of the entity.
EntitySnapshot build_snapshot(EntityState&& entity, std::vector<RelationshipSnapshot> relationships) {
  return EntitySnapshot{std::move(entity.entity_id),  entity.entity_type,       entity.state,
                        std::move(entity.properties), std::move(relationships), entity.last_event_time,
                        entity.state_entered_time,    entity.created_time};
}

}  // namespace tavelin
