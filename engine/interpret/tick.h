// Time rules: the rules of an entity's current state fire once their
// threshold has passed since the entity's last change, creation or entry into
// the state. They are evaluated before each event applied to an existing
// entity (by the interpreter) and on demand for stored entities (tick).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/datetime.h"
#include "engine/base/error.h"
#include "engine/base/records.h"
#include "engine/definitions/compile.h"
#include "engine/parallel/pool.h"
#include "engine/store/store.h"

namespace tavelin {

// Fires the due rules of the state `entity` is in, as of `at`, changing the
// entity in place. A rule fires when more than its threshold has passed since
// its reference instant (last_event_time, created_time or state_entered_time,
// read when the rule's turn comes; an absent one skips the rule). A firing
// rule runs its transition effects (state_entered_time = reference +
// threshold) and set effects (value, compute against the entity's properties
// only, or `from` entity.<p>); its other effects and all conditions are
// ignored. The rule list is that of the state at the start. Returns whether a
// transition or set ran. Fails when a compute expression fails, with a Build
// error naming def's entity type and carrying the inner error's display text;
// the entity may then be partly changed.
Result<bool> evaluate_time_rules(EntityState& entity, Instant at, const CompiledEntity& def);

// Evaluates the time rules of the stored entity `entity_id` whose definition
// is `entity_type`, as of `as_of`. When a rule fired, writes the entity back
// and returns its snapshot (no relationships). Returns nullopt without
// writing when the type is not defined, the entity is not stored or nothing
// fired. On error nothing is written.
Result<std::optional<EntitySnapshot>> tick_one_entity(std::string_view entity_id, std::string_view entity_type,
                                                      Instant as_of, Store& store, const CompiledDefinitions& defs);

// Evaluates time rules for every entity stored at the start of the call, in
// parallel on `pool`, and returns the snapshots of those that changed. Groups
// of stored entities (by type and state) on whose earliest instants no rule
// that can change an entity is due are passed over without being looked at. All or
// nothing: on any error nothing is written and the first error (in the
// store's enumeration order) is returned; otherwise every changed entity is
// written back.
Result<std::vector<EntitySnapshot>> tick(Instant as_of, Store& store, const CompiledDefinitions& defs, Pool& pool);

// What tick changes, as the arguments of Store::change_selected or of a
// Store::ChangeWalk: the filter that passes over groups of stored entities on
// whose earliest instants no rule that can change an entity is due as of
// `as_of`, and the change that fires an entity's due time rules. Each keeps
// what it needs of its own; defs must outlive both. A walk of them, in
// pieces, followed by its commit, is tick; its changed entities are the
// contents of tick's snapshots (which have no relationships), in tick's order.
struct DueChange {
  Store::GroupFilter group_may_hold;
  Store::EntityChange change;
};
DueChange due_change(Instant as_of, const CompiledDefinitions& defs);

// The same for the given ids, each with its own stored entity_type; ids not
// stored (or of undefined types) are skipped. Snapshots follow the order of
// `entity_ids`; errors are all or nothing as in tick, the first in list order
// returned.
Result<std::vector<EntitySnapshot>> tick_entities(const std::vector<std::string>& entity_ids, Instant as_of,
                                                  Store& store, const CompiledDefinitions& defs, Pool& pool);

}  // namespace tavelin
