// Time rules: the rules of an entity's current state fire once their
// threshold has passed since the entity's last change, creation or entry into
// the state. They are evaluated before each event applied to an existing
// entity (by the interpreter) and on demand for stored entities (tick).
#pragma once

#include <memory>
#include <optional>
#include <span>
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

// tick in steps, for a caller that uses the changed entities of finished
// pieces of the walk while the pool walks the rest (see Store::ChangeWalk).
// The walk starts at once, in about `pieces` pieces. After wait(k),
// changed(k) holds piece k's changed entities (each one is the content of
// its snapshot, which has no relationships), in tick's order, unless
// failed(k). commit() then writes them all back, or returns tick's error and
// writes nothing. The arguments must outlive the stream; destroying it waits
// for the pieces and frees the entities on the pool.
class TickStream {
 public:
  TickStream(Instant as_of, Store& store, const CompiledDefinitions& defs, Pool& pool, std::size_t pieces);
  ~TickStream();
  TickStream(const TickStream&) = delete;
  TickStream& operator=(const TickStream&) = delete;

  std::size_t size() const noexcept;
  bool ready(std::size_t k) const noexcept;
  void wait(std::size_t k) noexcept;
  bool failed(std::size_t k) const noexcept;
  std::span<const std::vector<EntityState>> changed(std::size_t k) const noexcept;
  // Waits for every piece; the number of changed entities written back, or
  // tick's error (nothing written). Call once.
  Result<std::size_t> commit();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The same for the given ids, each with its own stored entity_type; ids not
// stored (or of undefined types) are skipped. Snapshots follow the order of
// `entity_ids`; errors are all or nothing as in tick, the first in list order
// returned.
Result<std::vector<EntitySnapshot>> tick_entities(const std::vector<std::string>& entity_ids, Instant as_of,
                                                  Store& store, const CompiledDefinitions& defs, Pool& pool);

}  // namespace tavelin
