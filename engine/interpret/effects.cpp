/*
 * Applies one compiled effect of an entity to the working state built for an event. run_effect
 * dispatches on the effect variant to the create, transition, set, increment or relate helper.
 * Transition, set and increment fail when no entity exists yet, so a create must come before them.
 * Every helper that changes something sets st.changed. set values come from a two-segment path
 * into entity or event data, from a literal, or from an expression. recompute_computed_properties
 * re-evaluates an entity's computed properties against its current properties.
 */
#include "engine/interpret/effects.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>
#include <utility>

#include "engine/expression/evaluator.h"

namespace tavelin {

namespace {

// Built-in names are made at load time, before any engine object's names.
const Name kEntitySegment = Name::global("entity");
const Name kEventSegment = Name::global("event");

// Path segments are compared against these names to choose between entity properties and event
// data.
Name entity_segment() { return kEntitySegment; }
Name event_segment() { return kEventSegment; }

Value copy_or_null(const Value* v) { return v ? *v : Value::null(); }

Result<void> run_create(WorkingState& st, const CompiledEntity& def, const NormalizedEvent& event) {
  // Create on an existing entity does nothing, so its state, properties and timestamps are kept.
  if (st.entity) return {};
  EntityState e;
  e.entity_id = st.entity_id;
  e.entity_type = def.name;
  e.state = def.starts;
  e.properties.reserve(def.initial_properties.size());
  for (const auto& [name, value] : def.initial_properties) e.properties.add_new(name, value);
  // Both timestamps come from the triggering event, not from the clock.
  e.state_entered_time = event.timestamp;
  e.created_time = event.timestamp;
  st.entity = std::move(e);
  st.changed = true;
  return {};
}

Result<void> run_transition(const EffectSpec::Transition& t, WorkingState& st, const CompiledEntity& def,
                            const NormalizedEvent& event) {
  if (!st.entity) {
    return build_error(
        "Entity '{}': transition to '{}' but entity doesn't exist (missing 'create' effect before transition?)",
        def.name.view(), t.to.view());
  }
  st.entity->state = t.to;
  // A transition into the current state still resets state_entered_time.
  st.entity->state_entered_time = event.timestamp;
  st.changed = true;
  return {};
}

Result<void> run_set(const EffectSpec::Set& s, WorkingState& st, const CompiledEntity& def,
                     const NormalizedEvent& event) {
  if (!st.entity) {
    return build_error("Entity '{}': set property '{}' but entity doesn't exist", def.name.view(),
                       s.property.view());
  }
  EntityState& e = *st.entity;
  auto value = set_effect_value(s.source, e.properties, &event.data);
  if (!value) return build_error("Entity '{}': compute expression failed: {}", def.name.view(), value.error().display());
  e.properties.set(s.property, std::move(*value));
  st.changed = true;
  return {};
}

Result<void> run_increment(const EffectSpec::Increment& inc, WorkingState& st, const CompiledEntity& def) {
  if (!st.entity) {
    return build_error("Entity '{}': increment '{}' but entity doesn't exist", def.name.view(),
                       inc.property.view());
  }
  EntityState& e = *st.entity;
  Value* current = e.properties.find(inc.property);
  // A missing property counts as integer 0, so incrementing an absent property by 2.5 adds a new
  // float property of 2.5.
  auto sum = increment_sum(current ? *current : Value::of_int(0), inc.by);
  if (!sum) {
    return build_error("Entity '{}': increment '{}' failed: {}", def.name.view(), inc.property.view(), sum.error().message());
  }
  if (current) {
    *current = std::move(*sum);
  } else {
    e.properties.add_new(inc.property, std::move(*sum));
  }
  st.changed = true;
  return {};
}

void run_relate(const EffectSpec::Relate& rel, WorkingState& st, const NormalizedEvent& event, const Store& store) {
  // Does nothing without event data or without hints.
  if (event.data.empty() || rel.hints.empty()) return;
  // Hints and their fields are tried in order. The first string field whose value resolves to an
  // identity of the target adds one relationship and returns, so each relate adds at most one.
  // Non-string or unresolved fields are skipped without error.
  for (const auto& [hint_name, fields] : rel.hints) {
    for (Name field : fields) {
      const Value* v = event.data.find(field);
      if (!v || !v->is_string()) continue;
      auto target_id = store.get_identity(rel.target, v->as_string());
      if (!target_id) continue;
      st.relationships.push_back(RelationshipSnapshot{rel.type, std::move(*target_id), ValueMap{}});
      st.changed = true;
      return;
    }
  }
}

}  // namespace

Result<Value> set_effect_value(const CompiledSetSource& source, const ValueMap& entity_properties,
                               const ValueMap* event_data) {
  if (const auto* from = std::get_if<CompiledSetSource::FromPath>(&source.v)) {
    return read_from_path(from->segments, entity_properties, event_data);
  }
  if (const auto* lit = std::get_if<CompiledSetSource::LiteralValue>(&source.v)) return lit->value;
  const auto& computed = std::get<CompiledSetSource::Computed>(source.v);
  // When there is no event data, the expression sees an empty map instead.
  return evaluate(computed.expr,
                  EvalContext::full(event_data != nullptr ? *event_data : empty_value_map(), entity_properties));
}

Value read_from_path(std::span<const Name> segments, const ValueMap& entity_properties, const ValueMap* event_data) {
  // Only the first two segments are read. Example: ["event","amount"] with data {amount: 5} gives
  // 5. A missing key, a missing event, an unknown first segment or a path shorter than two
  // segments gives null.
  if (segments.size() < 2) return Value::null();
  if (segments[0] == entity_segment()) return copy_or_null(entity_properties.find(segments[1]));
  if (segments[0] == event_segment() && event_data) return copy_or_null(event_data->find(segments[1]));
  return Value::null();
}

Result<Value> increment_sum(const Value& current, const Value& by) {
  if (current.is_int() && by.is_int()) {
    // Two's-complement wrap, done in unsigned arithmetic.
    auto sum = static_cast<std::uint64_t>(current.as_int()) + static_cast<std::uint64_t>(by.as_int());
    return Value::of_int(static_cast<std::int64_t>(sum));
  }
  if (current.is_int() && by.is_float()) {
    return Value::of_float(static_cast<double>(current.as_int()) + by.as_float());
  }
  if (current.is_float() && by.is_int()) {
    return Value::of_float(current.as_float() + static_cast<double>(by.as_int()));
  }
  if (current.is_float() && by.is_float()) return Value::of_float(current.as_float() + by.as_float());
  // Any non-numeric operand, such as a string, is refused.
  return build_error("cannot add {} and {} \u2014 increment requires numeric values", variant_name(current.kind()),
                     variant_name(by.kind()));
}

Result<void> run_effect(const EffectSpec& effect, WorkingState& state, const CompiledEntity& def,
                        const NormalizedEvent& event, const Store& store) {
  return std::visit(
      [&](const auto& spec) -> Result<void> {
        using T = std::decay_t<decltype(spec)>;
        if constexpr (std::is_same_v<T, EffectSpec::Create>) {
          return run_create(state, def, event);
        } else if constexpr (std::is_same_v<T, EffectSpec::Transition>) {
          return run_transition(spec, state, def, event);
        } else if constexpr (std::is_same_v<T, EffectSpec::Set>) {
          return run_set(spec, state, def, event);
        } else if constexpr (std::is_same_v<T, EffectSpec::Increment>) {
          return run_increment(spec, state, def);
        } else {
          // Any alternative other than the four above goes to run_relate, which cannot fail.
          run_relate(spec, state, event, store);
          return {};
        }
      },
      effect.v);
}

Result<void> recompute_computed_properties(EntityState& entity, const CompiledEntity& def) {
  if (def.computed.empty()) return {};
  // All are computed from the properties as they were before any is set.
  // Entities have a few computed properties: their results are held here
  // without a heap block.
  constexpr std::size_t kHeld = 8;
  // Up to 8 results are held in the array. With 10 computed properties, a vector of 10 is used
  // instead.
  std::array<Value, kHeld> held;
  std::vector<Value> more(def.computed.size() > kHeld ? def.computed.size() : 0);
  const std::span<Value> results =
      more.empty() ? std::span<Value>(held.data(), def.computed.size()) : std::span<Value>(more);
  {
    // Computed properties see no event data, only the entity's properties.
    const EvalContext ctx = EvalContext::full(empty_value_map(), entity.properties);
    for (std::size_t i = 0; i < results.size(); ++i) {
      const auto& [name, expr] = def.computed[i];
      // If computed b reads computed a, it sees a's previous value, not the value computed in this
      // pass.
      auto r = evaluate(*expr, ctx);
      if (!r) {
        // Returns before any write, so a failure leaves every property unchanged.
        return build_error("Entity '{}': computed property '{}' failed: {}", entity.entity_type.view(),
                           name.view(), r.error().display());
      }
      results[i] = std::move(*r);
    }
  }
  for (std::size_t i = 0; i < results.size(); ++i) entity.properties.set(def.computed[i].first, std::move(results[i]));
  return {};
}

}  // namespace tavelin
