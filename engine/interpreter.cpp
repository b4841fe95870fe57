/*
 * Applies a batch of normalized events to stored entities. The mapping assigns events to (entity
 * id, entity type) pairs. interpret groups the events by pair, in order of first appearance, and
 * bundles all groups that share an entity id into one task; tasks run in parallel on the pool. For
 * each event of a group, process_group fires the time rules that are due, then runs the current
 * state's handler and then the type's always handler. It records a snapshot for each change and
 * writes the entity back once, at the end. Results are collected in task order as snapshots and
 * per-group failures.
 */
#include "engine/interpreter.h"

#include <functional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "engine/effects.h"
#include "engine/expression/evaluator.h"
#include "engine/tick.h"

namespace tavelin {

namespace {

// The events of one (entity id, entity type) pair, in mapping order. The
// views point into the mapping, the events into the event list.
struct Group {
  std::string_view entity_id;
  std::string_view entity_type;
  std::vector<const NormalizedEvent*> events;
};

// Mixes the two string hashes in an order-dependent way, so the same text used as id or as type
// does not in general give the same hash.
struct PairHash {
  std::size_t operator()(const std::pair<std::string_view, std::string_view>& p) const noexcept {
    const std::size_t a = std::hash<std::string_view>()(p.first);
    const std::size_t b = std::hash<std::string_view>()(p.second);
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

using GroupOutcome = Result<std::vector<EntitySnapshot>>;

// The handler of the entity's current state for the event type; for an entity
// not yet there, the starting state's handler, and only if it creates.
const CompiledHandler* state_handler(const WorkingState& ws, const CompiledEntity& def, Name event_type) {
  const Name state = ws.entity ? ws.entity->state : def.starts;
  const auto s = def.states.find(state);
  if (s == def.states.end()) return nullptr;
  const auto h = s->second.when.find(event_type);
  if (h == s->second.when.end()) return nullptr;
  // A matching handler without a create effect is refused while the entity does not exist yet, so
  // only creating handlers can bring an entity into being.
  if (!ws.entity && !h->second.has_create) return nullptr;
  return &h->second;
}

// Guards, conditions and effects on an entity not yet created see an empty property map.
const ValueMap& properties_of(const WorkingState& ws) {
  return ws.entity ? ws.entity->properties : empty_value_map();
}

// Runs one selected handler's guard and effects for the event.
Result<void> run_handler(const CompiledHandler& handler, WorkingState& ws, const CompiledEntity& def,
                         const NormalizedEvent& event, const Store& store) {
  if (handler.guard) {
    auto r = evaluate(*handler.guard, EvalContext::full(event.data, properties_of(ws)));
    if (!r) {
      return build_error("Entity '{}' state '{}' handler '{}': guard evaluation failed: {}", def.name.view(),
                         ws.entity ? ws.entity->state.view() : std::string_view("(new)"), event.event_type.view(),
                         r.error().display());
    }
    if (!r->is_bool()) {
      return build_error("Entity '{}' handler '{}': guard must evaluate to boolean, got {}", def.name.view(),
                         event.event_type.view(), variant_name(r->kind()));
    }
    // A false guard skips every effect of the handler and is not an error.
    if (!r->as_bool()) return {};
  }
  for (const CompiledEffect& effect : handler.effects) {
    // A condition that fails to evaluate is an error; one that gives false or a non-boolean skips
    // only this effect.
    if (effect.condition) {
      auto r = evaluate(*effect.condition, EvalContext::full(event.data, properties_of(ws)));
      if (!r) return build_error("Entity '{}' effect condition failed: {}", def.name.view(), r.error().display());
      if (!r->is_bool() || !r->as_bool()) continue;
    }
    // Effects run in order, and each one sees the changes made by earlier ones, because
    // properties_of reads ws live. The first failing effect stops the rest.
    if (auto done = run_effect(effect.spec, ws, def, event, store); !done) return done;
  }
  return {};
}

GroupOutcome process_group(const Group& group, Store& store, const CompiledDefinitions& defs) {
  const auto found = defs.entities.find(group.entity_type);
  if (found == defs.entities.end()) {
    // An unknown type fails the whole group before the store is read.
    return build_error("Entity type '{}' not found in compiled definitions", group.entity_type);
  }
  const CompiledEntity& def = found->second;

  WorkingState ws;
  ws.entity_id = std::string(group.entity_id);
  // Empty when the entity is not stored; a creating handler fills it.
  ws.entity = store.get_entity(group.entity_id);
  std::vector<EntitySnapshot> snapshots;
  bool dirty = false;

  for (const NormalizedEvent* event : group.events) {
    if (ws.entity) {
      // Due time rules fire as of the event's timestamp before its handlers run, so the handlers
      // see the state those rules leave. Example: if a rule's threshold has passed at 11:30 since
      // the last event at 10:00, an event at 11:30 meets the entity already moved on.
      auto fired = evaluate_time_rules(*ws.entity, event->timestamp, def);
      if (!fired) return std::unexpected(std::move(fired.error()));
      if (*fired) {
        // A snapshot from time rules carries no relationships.
        snapshots.push_back(build_snapshot(*ws.entity, {}));
        dirty = true;
      }
    }

    // The state handler comes before the always handler, so the always handler sees the state
    // handler's effects.
    const CompiledHandler* handlers[2] = {state_handler(ws, def, event->event_type), nullptr};
    if (const auto a = def.always.find(event->event_type); a != def.always.end()) handlers[1] = &a->second;

    // Reset for each event, so that ws.changed and the relationships describe this event alone.
    ws.changed = false;
    ws.relationships.clear();
    for (const CompiledHandler* handler : handlers) {
      if (!handler) continue;
      if (auto done = run_handler(*handler, ws, def, *event, store); !done) return std::unexpected(done.error());
    }

    if (!ws.changed) continue;
    dirty = true;
    // Without an entity there is nothing to stamp or snapshot.
    if (!ws.entity) continue;
    // Stamped only when the event changed something, so rules timed from last_event_time count
    // from the last event that made a change.
    ws.entity->last_event_time = event->timestamp;
    // Computed properties are refreshed after all effects and before the snapshot, so the snapshot
    // shows them current.
    if (auto done = recompute_computed_properties(*ws.entity, def); !done) return std::unexpected(done.error());
    snapshots.push_back(build_snapshot(*ws.entity, std::move(ws.relationships)));
    // Leaves the moved-from vector in a known empty state for the next event.
    ws.relationships = {};
  }

  // One write per group, after all its events. An error returns earlier, so a failed group writes
  // nothing to the store.
  if (dirty && ws.entity) store.update_entity(std::move(*ws.entity));
  return snapshots;
}

}  // namespace

InterpretResult interpret(const std::vector<NormalizedEvent>& events, const std::vector<MappingEntry>& mapping,
                          Store& store, const CompiledDefinitions& defs, Pool& pool) {
  // Groups in order of first appearance; groups sharing an entity id form
  // one task, so they run one after the other and none loses the other's write.
  std::vector<Group> groups;
  // Each task lists group indexes. Example: mapping entries (A,order), (B,order), (A,invoice) give
  // groups 0, 1 and 2 and tasks [0,2] and [1].
  std::vector<std::vector<std::size_t>> tasks;
  {
    std::unordered_map<std::pair<std::string_view, std::string_view>, std::size_t, PairHash> group_of;
    std::unordered_map<std::string_view, std::size_t> task_of;
    for (const MappingEntry& m : mapping) {
      // Entries pointing past the event list are skipped.
      if (m.event_index >= events.size()) continue;
      // The first sight of a pair creates its group, whose index is the current number of groups.
      const auto [it, fresh] = group_of.try_emplace({m.entity_id, m.entity_type}, groups.size());
      if (fresh) {
        groups.push_back(Group{m.entity_id, m.entity_type, {}});
        const auto [t, new_task] = task_of.try_emplace(m.entity_id, tasks.size());
        if (new_task) tasks.emplace_back();
        tasks[t->second].push_back(it->second);
      }
      // Events are added in mapping order; the same event can belong to several groups.
      groups[it->second].events.push_back(&events[m.event_index]);
    }
  }

  // Each group belongs to exactly one task, so each slot is written by one worker only.
  std::vector<GroupOutcome> outcomes(groups.size());
  pool.parallel_for(tasks.size(), [&](std::size_t t) {
    for (std::size_t g : tasks[t]) outcomes[g] = process_group(groups[g], store, defs);
  });

  InterpretResult result;
  // Results follow task order, then group order within a task. With the example above, the order
  // is groups 0, 2 and then 1.
  for (const auto& task : tasks) {
    for (std::size_t g : task) {
      GroupOutcome& o = outcomes[g];
      if (o) {
        for (auto& s : *o) result.snapshots.push_back(std::move(s));
      } else {
        result.failures.push_back(InterpretFailure{std::string(groups[g].entity_id),
                                                   std::string(groups[g].entity_type), o.error().display()});
      }
    }
  }
  return result;
}

}  // namespace tavelin
