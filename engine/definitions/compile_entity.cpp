// Entity definitions: identity fields, properties, states with their handlers
// and time rules, relationships and "always" handlers.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "engine/definitions/compile_parts.h"

namespace tavelin {
namespace {

std::optional<double> optional_number(const Json& obj, std::string_view key) {
  const Json* v = obj.find(key);
  // A non-number is ignored and read back as absent. Numbers come back as double.
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->to_double();
}

Result<std::vector<CompiledIdentityField>> compile_identity(std::string_view entity_context,
                                                            const Json& definition) {
  const Json* identity = definition.find("identity");
  // Identity is required and must be an object. Each field needs an object, an optional
  // "normalize" expression and "match", which defaults to "exact".
  if (identity == nullptr || !identity->is_object()) {
    return definition_error("{}: missing required field 'identity'", entity_context);
  }
  std::vector<CompiledIdentityField> fields;
  fields.reserve(identity->as_object().size());
  for (const auto& [name, field] : identity->as_object()) {
    std::string context = fmt::format("{} identity field '{}'", entity_context, name);
    TAVELIN_TRY(require_object(field, context));
    TAVELIN_ASSIGN_OR_RETURN(auto normalize, parse_optional_expr(field, "normalize", context));
    fields.push_back(CompiledIdentityField{name, std::move(normalize),
                                           optional_string(field, "match").value_or("exact")});
  }
  return fields;
}

Result<NameMap<CompiledProperty>> compile_properties(std::string_view entity_context,
                                                     const Json& definition) {
  NameMap<CompiledProperty> properties;
  const Json* props = definition.find("properties");
  // Properties are optional and absent ones give an empty map, but when present they must be an
  // object.
  if (props == nullptr) return properties;
  TAVELIN_TRY(require_object(*props, fmt::format("{} properties", entity_context)));
  for (const auto& [name, prop] : props->as_object()) {
    std::string context = fmt::format("{} property '{}'", entity_context, name);
    TAVELIN_TRY(require_object(prop, context));
    TAVELIN_ASSIGN_OR_RETURN(auto compiled, compile_property(context, prop));
    properties.emplace(Name::intern(name), std::move(compiled));
  }
  return properties;
}

// Handlers of a "when" or "always" object, each under handler_context(key).
template <class ContextOf>
Result<NameMap<CompiledHandler>> compile_handlers(const Json& handlers, ContextOf handler_context) {
  NameMap<CompiledHandler> out;
  // The caller has already checked that handlers is an object. Each key becomes an interned event
  // type, with its error context built by the callback.
  for (const auto& [event_type, handler] : handlers.as_object()) {
    std::string context = handler_context(event_type);
    TAVELIN_TRY(require_object(handler, context));
    TAVELIN_ASSIGN_OR_RETURN(auto compiled, compile_handler(context, handler));
    out.emplace(Name::intern(event_type), std::move(compiled));
  }
  return out;
}

Result<CompiledState> compile_state(std::string_view state_context, const Json& definition) {
  CompiledState state;
  // A null state, such as "closed": null, is valid and has no handlers or time rules.
  if (definition.is_null()) return state;
  TAVELIN_TRY(require_object(definition, state_context));
  if (const Json* when = definition.find("when")) {
    TAVELIN_TRY(require_object(*when, fmt::format("{} when", state_context)));
    TAVELIN_ASSIGN_OR_RETURN(state.when, compile_handlers(*when, [&](std::string_view event_type) {
      return fmt::format("{} handler '{}'", state_context, event_type);
    }));
  }
  // A non-array "after" is ignored, not reported.
  if (const Json* after = definition.find("after"); after != nullptr && after->is_array()) {
    state.after.reserve(after->as_array().size());
    for (const Json& rule : after->as_array()) {
      TAVELIN_ASSIGN_OR_RETURN(auto compiled, compile_time_rule(state_context, rule));
      state.after.push_back(std::move(compiled));
    }
  }
  return state;
}

Result<NameMap<CompiledState>> compile_states(std::string_view entity_context,
                                              const Json& definition) {
  const Json* states = definition.find("states");
  // "states" is required and must be an object.
  if (states == nullptr) return definition_error("{}: missing required field 'states'", entity_context);
  TAVELIN_TRY(require_object(*states, fmt::format("{} states", entity_context)));
  NameMap<CompiledState> out;
  for (const auto& [name, state] : states->as_object()) {
    TAVELIN_ASSIGN_OR_RETURN(auto compiled,
                             compile_state(fmt::format("{} state '{}'", entity_context, name), state));
    out.emplace(Name::intern(name), std::move(compiled));
  }
  return out;
}

// Decided once for the interpreter: the properties a new entity starts with
// and the computed ones, both in ascending byte order of the names.
void fill_derived(CompiledEntity& entity) {
  std::vector<Name> names;
  names.reserve(entity.properties.size());
  for (const auto& [name, prop] : entity.properties) names.push_back(name);
  // Sorting by text gives ascending byte order whatever order the map yields.
  std::sort(names.begin(), names.end(), [](Name a, Name b) { return a.view() < b.view(); });
  entity.initial_properties.reserve(names.size());
  for (Name name : names) {
    const CompiledProperty& prop = entity.properties.at(name);
    // A property without a default starts as Null.
    entity.initial_properties.emplace_back(name, prop.default_value.value_or(Value::null()));
    // This pointer points into entity.properties. The entity may therefore be moved but not copied
    // afterwards, and properties must stay unchanged.
    if (prop.compute) entity.computed.emplace_back(name, &*prop.compute);
  }
  // For each relate effect under event_type, each hint field is recorded once per (target, field)
  // pair across all states and always handlers. The hint key itself is dropped. Two states
  // relating to the same target with field email record one lookup. The event's list is created by
  // the first relate effect, even with no hints.
  auto note_lookups = [&](Name event_type, const CompiledHandler& handler) {
    for (const CompiledEffect& effect : handler.effects) {
      const auto* rel = std::get_if<EffectSpec::Relate>(&effect.spec.v);
      if (rel == nullptr) continue;
      std::vector<RelateLookup>& lookups = entity.relate_lookups[event_type];
      for (const auto& [hint, fields] : rel->hints) {
        for (Name field : fields) {
          const bool known = std::any_of(lookups.begin(), lookups.end(), [&](const RelateLookup& l) {
            return l.field == field && l.target == rel->target;
          });
          if (!known) lookups.push_back(RelateLookup{rel->target, field});
        }
      }
    }
  };
  // Handlers in states come before always handlers. Effects of time rules in "after" are not
  // scanned.
  for (const auto& [state_name, state] : entity.states)
    for (const auto& [event_type, handler] : state.when) note_lookups(event_type, handler);
  for (const auto& [event_type, handler] : entity.always) note_lookups(event_type, handler);
}

}  // namespace

Result<CompiledProperty> compile_property(std::string_view context, const Json& definition) {
  CompiledProperty prop;
  // Only "type" is required. The default may be any JSON value, sensitive and treatment count only
  // as strings, and min and max only as numbers.
  TAVELIN_ASSIGN_OR_RETURN(prop.type, require_str(definition, "type", context));
  if (const Json* d = definition.find("default")) prop.default_value = json_to_value(*d);
  prop.sensitive = optional_string(definition, "sensitive");
  prop.treatment = optional_string(definition, "treatment");
  prop.allowed = optional_allowed(definition);
  prop.min = optional_number(definition, "min");
  prop.max = optional_number(definition, "max");
  TAVELIN_ASSIGN_OR_RETURN(prop.compute, parse_optional_expr(definition, "compute", context));
  return prop;
}

Result<CompiledRelationship> compile_relationship(std::string_view entity_context,
                                                  const Json& definition) {
  std::string context = fmt::format("{} relationship", entity_context);
  CompiledRelationship rel;
  // The three fields are read in this order, so the first missing one is the one reported.
  for (auto [key, field] : {std::pair{"type", &rel.type}, std::pair{"target", &rel.target},
                            std::pair{"cardinality", &rel.cardinality}}) {
    TAVELIN_ASSIGN_OR_RETURN(auto value, require_str(definition, key, context));
    *field = std::move(value);
  }
  const Json* props = definition.find("properties");
  if (props == nullptr) return rel;
  TAVELIN_TRY(require_object(*props, fmt::format("{} relationship properties", entity_context)));
  for (const auto& [name, prop] : props->as_object()) {
    std::string prop_context =
        fmt::format("{} relationship '{}' property '{}'", entity_context, rel.type, name);
    TAVELIN_TRY(require_object(prop, prop_context));
    TAVELIN_ASSIGN_OR_RETURN(auto compiled, compile_property(prop_context, prop));
    // Relationship properties are stored under their names as written; they are not interned.
    rel.properties.emplace(name, std::move(compiled));
  }
  return rel;
}

Result<CompiledTimeRule> compile_time_rule(std::string_view state_context, const Json& definition) {
  std::string context = fmt::format("{} time rule", state_context);
  TAVELIN_TRY(require_object(definition, context));
  TAVELIN_ASSIGN_OR_RETURN(auto type, require_str(definition, "type", context));
  CompiledTimeRule rule;
  // Only these three type words are accepted. The error reports the state context, not the
  // time-rule context.
  if (type == "inactivity") {
    rule.kind = TimeRuleKind::Inactivity;
  } else if (type == "expiration") {
    rule.kind = TimeRuleKind::Expiration;
  } else if (type == "state_duration") {
    rule.kind = TimeRuleKind::StateDuration;
  } else {
    return definition_error(
        "{}: unknown time rule type '{}', expected 'inactivity', 'expiration', or "
        "'state_duration'",
        state_context, type);
  }
  TAVELIN_ASSIGN_OR_RETURN(auto threshold_text, require_str(definition, "threshold", context));
  // parse_threshold turns the threshold text into the rule's threshold and reports its own
  // failures under context.
  TAVELIN_ASSIGN_OR_RETURN(auto threshold, parse_threshold(threshold_text, context));
  rule.threshold = threshold;
  // The type text is kept after the threshold parses and then names the rule in effect contexts.
  rule.kind_text = std::move(type);
  // A non-array "effects" is ignored, and a rule may carry no effects.
  if (const Json* effects = definition.find("effects"); effects != nullptr && effects->is_array()) {
    const Json::Array& items = effects->as_array();
    rule.effects.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      TAVELIN_ASSIGN_OR_RETURN(auto effect, compile_effect(
          fmt::format("{} time rule '{}' effect {}", state_context, rule.kind_text, i), items[i]));
      rule.effects.push_back(std::move(effect));
    }
  }
  return rule;
}

Result<CompiledEntity> compile_entity(std::string_view name, const Json& definition) {
  std::string context = fmt::format("Entity '{}'", name);
  CompiledEntity entity;
  entity.name = Name::intern(name);

  // The entity is built in this order: starts, identity, properties, states, relationships,
  // always, then derived data. The first failure returns. starts is interned but not checked
  // against the states here.
  TAVELIN_ASSIGN_OR_RETURN(auto starts, require_str(definition, "starts", context));
  entity.starts = Name::intern(starts);

  TAVELIN_ASSIGN_OR_RETURN(entity.identity, compile_identity(context, definition));

  TAVELIN_ASSIGN_OR_RETURN(entity.properties, compile_properties(context, definition));

  TAVELIN_ASSIGN_OR_RETURN(entity.states, compile_states(context, definition));

  // A non-array "relationships" is ignored, but each item must be an object.
  if (const Json* rels = definition.find("relationships"); rels != nullptr && rels->is_array()) {
    std::string rel_context = fmt::format("{} relationship", context);
    entity.relationships.reserve(rels->as_array().size());
    for (const Json& rel : rels->as_array()) {
      TAVELIN_TRY(require_object(rel, rel_context));
      TAVELIN_ASSIGN_OR_RETURN(auto compiled, compile_relationship(context, rel));
      entity.relationships.push_back(std::move(compiled));
    }
  }

  // "always" is optional, but when present it must be an object of handlers keyed by event type.
  if (const Json* always = definition.find("always")) {
    TAVELIN_TRY(require_object(*always, fmt::format("{} always", context)));
    TAVELIN_ASSIGN_OR_RETURN(entity.always, compile_handlers(*always, [&](std::string_view event_type) {
      return fmt::format("{} always handler '{}'", context, event_type);
    }));
  }

  // This runs last because it reads the final properties, states and always handlers and stores
  // pointers into properties.
  fill_derived(entity);
  return entity;
}

}  // namespace tavelin
