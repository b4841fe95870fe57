// Applies a batch of normalized events to the entities they concern. The
// caller says which (entity id, entity type) each event belongs to; the events
// of each pair form a group that runs through the entity's state machine: due
// time rules, then the current state's handler and the always handler, their
// guards, conditions and effects, then computed properties. Groups run in
// parallel; each reads its entity once and writes it once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/records.h"
#include "engine/definitions/compile.h"
#include "engine/parallel/pool.h"
#include "engine/store/store.h"

namespace tavelin {

// Event `event_index` concerns entity `entity_id` of type `entity_type`.
struct MappingEntry {
  std::uint64_t event_index;
  std::string entity_id;
  std::string entity_type;
};

// A group that failed: its entity and the error's display text.
struct InterpretFailure {
  std::string entity_id;
  std::string entity_type;
  std::string error;
};

struct InterpretResult {
  std::vector<EntitySnapshot> snapshots;
  std::vector<InterpretFailure> failures;
};

// Groups the mapped events by (entity id, entity type) in mapping order,
// ignoring entries whose index is out of range, and applies each group's
// events in that order. Each successful group contributes a snapshot after
// every time-rule firing and after every event that changed its entity (the
// latter with that event's relationships) and writes a changed entity back to
// the store once. A failing group contributes one failure and leaves the store
// untouched. Groups that share an entity id (under different types) run one
// after the other in mapping order, each reading what the previous wrote.
// Snapshots of one group keep event order; the order between groups is
// unspecified. Never fails as a whole.
InterpretResult interpret(const std::vector<NormalizedEvent>& events, const std::vector<MappingEntry>& mapping,
                          Store& store, const CompiledDefinitions& defs, Pool& pool);

// interpret in pieces, for a caller that uses the results of finished pieces
// while the pool runs later ones. The groups are formed at once as
// interpret forms them; the tasks (the groups sharing an entity id) are then
// cut into runs in their order as Pool::piece_bounds(tasks, pieces) cuts
// them, all started on the pool's threads. Visiting the pieces' results in
// order gives exactly interpret's result. The arguments must outlive the
// stream; destroying it waits for its pieces.
class InterpretStream {
 public:
  InterpretStream(const std::vector<NormalizedEvent>& events, const std::vector<MappingEntry>& mapping, Store& store,
                  const CompiledDefinitions& defs, Pool& pool, std::size_t pieces);
  // A stream of a mapping that is still being read, of at most `capacity`
  // entries: the caller fills them in mapping order (add), hands over those
  // filled so far from time to time (publish), and the pool groups them
  // meanwhile. Once every entry is in, close starts the pieces as the other
  // constructor does; a caller that cannot finish the mapping abandons it
  // (abandon, or destroying the stream), which leaves no pieces. The events
  // and definitions must outlive the stream. Not for a pool's body (the
  // grouping would run at once, on the thread meant to read). Throws
  // std::bad_alloc when out of memory.
  InterpretStream(const std::vector<NormalizedEvent>& events, std::size_t capacity, Store& store,
                  const CompiledDefinitions& defs, Pool& pool);
  // The next entry to fill, or nullptr once `capacity` entries have been
  // added. Valid while the stream lives.
  MappingEntry* add();
  // Hands the entries added so far to the grouping.
  void publish() noexcept;
  // Every entry is in: waits for the grouping to finish, then cuts the tasks
  // into about `pieces` runs and starts them. Call once, and not after
  // abandon. Throws std::bad_alloc when out of memory.
  void close(std::size_t pieces);
  // Stops the grouping; the stream has no pieces.
  void abandon() noexcept;
  ~InterpretStream();
  InterpretStream(const InterpretStream&) = delete;
  InterpretStream& operator=(const InterpretStream&) = delete;

  std::size_t size() const noexcept;
  // Whether piece k has run. Never blocks.
  bool ready(std::size_t k) const noexcept;
  // Waits for piece k (working on it beside the pool).
  void wait(std::size_t k) noexcept;
  // Waits for piece k, then calls snapshot(s) for each of its snapshots and
  // failure(f) for each of its failures, group by group in the order of interpret's
  // result, until a call returns false; returns whether every call returned
  // true. The snapshots stay the stream's (references to them are valid
  // until it is destroyed); destroying it hands them to the pool to free.
  bool visit(std::size_t k, const std::function<bool(const EntitySnapshot&)>& snapshot,
             const std::function<bool(const InterpretFailure&)>& failure);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tavelin
