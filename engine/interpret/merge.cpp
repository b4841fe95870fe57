#include "engine/interpret/merge.h"

#include <optional>
#include <string>

namespace tavelin {
namespace {

// The later (latest = true) or earlier of two optional times; a present time
// wins over an absent one.
OptInstant pick(const OptInstant& a, const OptInstant& b, bool latest) {
  if (!a) return b;
  if (!b) return a;
  if (latest) return *a < *b ? b : a;
  return *b < *a ? b : a;
}

}  // namespace

EntitySnapshot merge_entities(Store& store, std::string_view from_id, std::string_view into_id) {
  std::optional<EntityState> removed;
  // Merging an entity into itself leaves it where it is.
  if (from_id != into_id) removed = store.remove_entity(from_id);
  std::optional<EntityState> into = store.get_entity(into_id);
  if (!into) {
    EntitySnapshot placeholder;
    placeholder.entity_id = std::string(into_id);
    if (removed) placeholder.entity_type = removed->entity_type;
    return placeholder;
  }
  if (removed) {
    into->last_event_time = pick(into->last_event_time, removed->last_event_time, true);
    into->created_time = pick(into->created_time, removed->created_time, false);
    store.update_entity(*into);
  }
  return build_snapshot(*into, {});
}

}  // namespace tavelin
