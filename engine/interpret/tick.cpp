#include "engine/interpret/tick.h"

#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "engine/expression/evaluator.h"
#include "engine/interpret/effects.h"

namespace tavelin {

namespace {

const OptInstant& reference_of(const EntityState& e, TimeRuleKind kind) {
  switch (kind) {
    case TimeRuleKind::Inactivity:
      return e.last_event_time;
    case TimeRuleKind::Expiration:
      return e.created_time;
    case TimeRuleKind::StateDuration:
      break;
  }
  return e.state_entered_time;
}

// The cutoff of `c` that a rule of `kind` tests: the instant its
// threshold is counted from.
OptInstant& cutoff_of(InstantCutoffs& c, TimeRuleKind kind) {
  switch (kind) {
    case TimeRuleKind::Inactivity:
      return c.last_event;
    case TimeRuleKind::Expiration:
      return c.created;
    case TimeRuleKind::StateDuration:
      break;
  }
  return c.state_entered;
}

// The instant the rule's threshold was crossed, when more than the threshold
// has passed between the reference and `at`; nullopt when the rule is not due
// (or the crossing instant lies beyond the representable range).
std::optional<Instant> fire_instant(Instant reference, Instant at, Duration threshold) {
  const auto elapsed = between(reference, at);  // nullopt: at before reference, zero elapsed
  if (!elapsed || !(*elapsed > threshold)) return std::nullopt;
  return add(reference, threshold);
}

// Whether a rule can change an entity when it fires: only its transition and
// set effects run.
bool rule_changes(const CompiledTimeRule& rule) {
  for (const CompiledEffect& effect : rule.effects) {
    if (std::holds_alternative<EffectSpec::Transition>(effect.spec.v) ||
        std::holds_alternative<EffectSpec::Set>(effect.spec.v))
      return true;
  }
  return false;
}

// Decides, without copying an entity, whether evaluate_time_rules could
// change it or fail as of `at`: only then is the entity fetched. Until a rule
// fires nothing changes, so the first rule that fires is due on the stored
// values; an entity none of whose effective rules is due on them is left as
// it is. A rule is due when its reference instant is earlier than as_of less
// its threshold, so the rules of a state come down to one cutoff per
// reference instant (the latest among the rules counting from it). The same
// test answers for a group of stored entities of one type and state, on the
// group's earliest instants: a rule that is due on a later reference is due
// on an earlier one too, so when none is due on the earliest, none is due for
// any entity of the group. Built once per call from the definitions (a few
// types and states).
class DueFilter {
 public:
  struct State {
    Name name;
    InstantCutoffs cutoffs;
  };
  struct Type {
    const CompiledEntity* def;
    std::optional<Name> name;   // the type's name
    std::vector<State> states;  // only those with rules that can change an entity
  };

  DueFilter(const CompiledDefinitions& defs, Instant at) {
    types_.reserve(defs.entities.size());
    for (const auto& [type, def] : defs.entities) {
      Type t{&def, def.name, {}};
      for (const auto& [state, compiled] : def.states) {
        State st{state, {}};
        bool any = false;
        for (const CompiledTimeRule& rule : compiled.after) {
          if (!rule_changes(rule)) continue;
          any = true;
          // as_of less the threshold: what fire_instant finds, without its
          // 128-bit arithmetic; never due when that lies before the range of
          // instants.
          const std::optional<Instant> due_before = sub(at, rule.threshold);
          OptInstant& cutoff = cutoff_of(st.cutoffs, rule.kind);
          if (due_before && (!cutoff || *cutoff < *due_before)) cutoff = *due_before;
        }
        if (any) t.states.push_back(std::move(st));
      }
      types_.push_back(std::move(t));
    }
  }

  // The defined type named `name`, or nullptr.
  const Type* type_named(Name name) const noexcept {
    for (const Type& t : types_)
      if (t.name == name) return &t;
    return nullptr;
  }
  // The type whose definition is def (one of the definitions this was built from).
  const Type* type_of(const CompiledEntity& def) const noexcept {
    for (const Type& t : types_)
      if (t.def == &def) return &t;
    return nullptr;
  }

  // The cutoffs of the entities of `type` in `state`: those they pass may
  // have a rule due that can change them; none pass when the state has no
  // such rule.
  InstantCutoffs cutoffs(const Type& type, Name state) const noexcept {
    for (const State& st : type.states)
      if (st.name == state) return st.cutoffs;
    return {};
  }
  // The same under the type named `type`; none pass when it is not defined.
  InstantCutoffs cutoffs(Name type, Name state) const noexcept {
    const Type* t = type_named(type);
    return t != nullptr ? cutoffs(*t, state) : InstantCutoffs{};
  }

 private:
  std::vector<Type> types_;
};

// A rule's set effect: the value to store, or the compute error.
Result<Value> time_rule_value(const CompiledSetSource& source, const EntityState& entity, const CompiledEntity& def) {
  auto r = set_effect_value(source, entity.properties, nullptr);
  if (!r) {
    return build_error("Entity '{}': time rule compute expression failed: {}", def.name.view(), r.error().display());
  }
  return r;
}

// The outcome of one entity's evaluation: nothing, or the changed state with
// its snapshot, or an error.
struct Changed {
  EntityState state;
  EntitySnapshot snapshot;
};
using Outcome = Result<std::optional<Changed>>;

// Evaluates the rules of a fetched entity without writing anything.
Outcome evaluate_fetched(EntityState entity, Instant as_of, const CompiledEntity& def) {
  TAVELIN_ASSIGN_OR_RETURN(const bool fired, evaluate_time_rules(entity, as_of, def));
  if (!fired) return std::optional<Changed>{};
  EntitySnapshot snap = build_snapshot(entity, {});
  return std::optional<Changed>{Changed{std::move(entity), std::move(snap)}};
}

Outcome evaluate_stored(std::string_view entity_id, std::string_view entity_type, Instant as_of, const Store& store,
                        const CompiledDefinitions& defs) {
  const auto def = defs.entities.find(entity_type);
  if (def == defs.entities.end()) return std::optional<Changed>{};
  const DueFilter filter(defs, as_of);
  const DueFilter::Type* type = filter.type_of(def->second);
  auto entity = store.get_entity_if(entity_id, [&](Name, Name state) { return filter.cutoffs(*type, state); });
  if (!entity) return std::optional<Changed>{};
  return evaluate_fetched(std::move(*entity), as_of, def->second);
}

// All or nothing: the first error in list order, or every changed entity
// written back and its snapshot returned, in list order.
Result<std::vector<EntitySnapshot>> finish(std::vector<Outcome>& outcomes, Store& store, Pool& pool) {
  std::size_t changed = 0;
  for (auto& o : outcomes) {
    if (!o) return std::unexpected(std::move(o.error()));
    if (*o) ++changed;
  }
  pool.parallel_for(outcomes.size(), [&](std::size_t i) {
    if (auto& c = *outcomes[i]) store.update_entity(std::move(c->state));
  });
  std::vector<EntitySnapshot> snapshots;
  snapshots.reserve(changed);
  for (auto& o : outcomes) {
    if (*o) snapshots.push_back(std::move((*o)->snapshot));
  }
  return snapshots;
}

}  // namespace

Result<bool> evaluate_time_rules(EntityState& entity, Instant at, const CompiledEntity& def) {
  const auto state = def.states.find(entity.state);
  if (state == def.states.end()) return false;
  // The list of the starting state, kept even when a rule moves the entity.
  const std::vector<CompiledTimeRule>& rules = state->second.after;
  bool fired = false;
  for (const CompiledTimeRule& rule : rules) {
    const OptInstant& reference = reference_of(entity, rule.kind);
    if (!reference) continue;
    const auto when = fire_instant(*reference, at, rule.threshold);
    if (!when) continue;
    for (const CompiledEffect& effect : rule.effects) {
      if (const auto* t = std::get_if<EffectSpec::Transition>(&effect.spec.v)) {
        entity.state = t->to;
        entity.state_entered_time = *when;
        fired = true;
      } else if (const auto* s = std::get_if<EffectSpec::Set>(&effect.spec.v)) {
        TAVELIN_ASSIGN_OR_RETURN(Value value, time_rule_value(s->source, entity, def));
        entity.properties.set(s->property, std::move(value));
        fired = true;
      }
    }
  }
  return fired;
}

Result<std::optional<EntitySnapshot>> tick_one_entity(std::string_view entity_id, std::string_view entity_type,
                                                      Instant as_of, Store& store, const CompiledDefinitions& defs) {
  TAVELIN_ASSIGN_OR_RETURN(std::optional<Changed> outcome, evaluate_stored(entity_id, entity_type, as_of, store, defs));
  if (!outcome) return std::optional<EntitySnapshot>{};
  store.update_entity(std::move(outcome->state));
  return std::optional<EntitySnapshot>{std::move(outcome->snapshot)};
}

Result<std::vector<EntitySnapshot>> tick(Instant as_of, Store& store, const CompiledDefinitions& defs, Pool& pool) {
  const DueChange due = due_change(as_of, defs);
  // Entities are read, evaluated and written back in one walk of each shard;
  // those that change are copied once, and their snapshots take the copies
  // over rather than copying them again.
  TAVELIN_ASSIGN_OR_RETURN(std::vector<EntityState> changed,
                           store.change_selected(due.group_may_hold, due.change, pool));
  std::vector<EntitySnapshot> snapshots(changed.size());
  pool.parallel_for(snapshots.size(), [&](std::size_t i) { snapshots[i] = build_snapshot(std::move(changed[i]), {}); });
  return snapshots;
}

DueChange due_change(Instant as_of, const CompiledDefinitions& defs) {
  auto filter = std::make_shared<const DueFilter>(defs, as_of);
  return DueChange{
      [filter](Name type, Name state) { return filter->cutoffs(type, state); },
      [filter, as_of](EntityState& e) {
        return evaluate_time_rules(e, as_of, *filter->type_named(e.entity_type)->def);
      }};
}

Result<std::vector<EntitySnapshot>> tick_entities(const std::vector<std::string>& entity_ids, Instant as_of,
                                                  Store& store, const CompiledDefinitions& defs, Pool& pool) {
  const DueFilter filter(defs, as_of);
  auto outcomes = pool.map<Outcome>(entity_ids.size(), [&](std::size_t i) -> Outcome {
    auto entity =
        store.get_entity_if(entity_ids[i], [&](Name type, Name state) { return filter.cutoffs(type, state); });
    if (!entity) return std::optional<Changed>{};
    const CompiledEntity* def = filter.type_named(entity->entity_type)->def;
    return evaluate_fetched(std::move(*entity), as_of, *def);
  });
  return finish(outcomes, store, pool);
}

}  // namespace tavelin
