// Merging two stored entities into one: the engine side of TavelinCore.merge.
#pragma once

#include <string_view>

#include "engine/base/records.h"
#include "engine/store/store.h"

namespace tavelin {

// Absorbs the entity `from_id` into `into_id`: removes `from_id` from the
// store (unless the two ids are equal) and, when `into_id` is stored, keeps
// its state and properties with the later last event time and the earlier
// creation time of the two (a present time wins over an absent one), written
// back with one store operation. Returns the snapshot of `into_id` afterwards;
// when `into_id` is not stored, a snapshot holding only its id and the entity
// type of the removed entity (empty when none was removed). Unknown ids are
// not errors; cannot fail. Each store operation is atomic, the merge as a
// whole is not: the binding runs it under the object's shared access, as the
// other entity methods.
EntitySnapshot merge_entities(Store& store, std::string_view from_id, std::string_view into_id);

}  // namespace tavelin
