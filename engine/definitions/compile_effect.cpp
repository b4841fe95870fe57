// Handlers and their effects: create, transition, set, increment, relate.
#include <utility>

#include <fmt/format.h>

#include "engine/definitions/compile_parts.h"
#include "engine/expression/parser.h"

namespace tavelin {
namespace {

Result<CompiledSetSource> compile_set_source(std::string_view effect_context,
                                             std::string_view set_context, const Json& body,
                                             std::string_view property) {
  // Presence is by key alone, so even a null "value" counts. A body with both "from" and "value"
  // gives the multiple-sources error.
  const bool has_from = body.find("from") != nullptr;
  const bool has_value = body.find("value") != nullptr;
  const bool has_compute = body.find("compute") != nullptr;
  if ((has_from && (has_value || has_compute)) || (has_value && has_compute)) {
    return definition_error(
        "{}: set effect for '{}' has multiple value sources (use only one of 'from', 'value', "
        "'compute')",
        effect_context, property);
  }
  if (has_from) {
    TAVELIN_ASSIGN_OR_RETURN(auto from, require_str(body, "from", set_context));
    CompiledSetSource::FromPath path;
    // A dotted path becomes interned segments: "order.total" gives [order, total].
    for (std::string_view seg : split_dots(from)) path.segments.push_back(Name::intern(seg));
    return CompiledSetSource{std::move(path)};
  }
  if (has_value) {
    // Any JSON value is taken as the literal, null included.
    return CompiledSetSource{CompiledSetSource::LiteralValue{json_to_value(*body.find("value"))}};
  }
  if (has_compute) {
    TAVELIN_ASSIGN_OR_RETURN(auto text, require_str(body, "compute", set_context));
    // The expression is parsed here, so syntax errors surface when the definitions compile.
    Result<Expression> expr = parse(text);
    if (!expr) {
      return definition_error("{}: failed to parse compute expression '{}': {}", effect_context,
                              text, expr.error().display());
    }
    return CompiledSetSource{CompiledSetSource::Computed{std::move(*expr)}};
  }
  return definition_error(
      "{}: set effect for '{}' has no value source (need 'from', 'value', or 'compute')",
      effect_context, property);
}

// The body of a relate effect's "hints": member key -> its string elements.
std::vector<std::pair<std::string, std::vector<Name>>> relate_hints(const Json& body) {
  // Missing or non-object hints give an empty list. Non-array members are skipped and non-string
  // items dropped, but a member whose array has no strings still appears with an empty list.
  std::vector<std::pair<std::string, std::vector<Name>>> hints;
  const Json* h = body.find("hints");
  if (h == nullptr || !h->is_object()) return hints;
  for (const auto& [key, list] : h->as_object()) {
    if (!list.is_array()) continue;
    std::vector<Name> fields;
    for (const Json& item : list.as_array()) {
      if (item.is_string()) fields.push_back(Name::intern(item.as_string()));
    }
    hints.emplace_back(key, std::move(fields));
  }
  return hints;
}

Result<EffectSpec> compile_effect_spec(std::string_view context, std::string_view kind,
                                       const Json& body) {
  if (kind == "set") {
    std::string set_context = fmt::format("{} 'set'", context);
    TAVELIN_ASSIGN_OR_RETURN(auto property, require_str(body, "property", set_context));
    // Missing string fields report set_context. The no-source, multiple-source and parse errors
    // report the outer context.
    TAVELIN_ASSIGN_OR_RETURN(auto source, compile_set_source(context, set_context, body, property));
    return EffectSpec{EffectSpec::Set{Name::intern(property), std::move(source)}};
  }
  if (kind == "increment") {
    TAVELIN_ASSIGN_OR_RETURN(auto property,
                             require_str(body, "property", fmt::format("{} 'increment'", context)));
    const Json* by = body.find("by");
    // "by" may hold any JSON value and is not checked here. Without it the step is Int 1.
    return EffectSpec{EffectSpec::Increment{Name::intern(property),
                                            by != nullptr ? json_to_value(*by) : Value::of_int(1)}};
  }
  if (kind == "transition") {
    TAVELIN_ASSIGN_OR_RETURN(auto to, require_str(body, "to", fmt::format("{} 'transition'", context)));
    return EffectSpec{EffectSpec::Transition{Name::intern(to)}};
  }
  if (kind == "relate") {
    std::string relate_context = fmt::format("{} 'relate'", context);
    TAVELIN_ASSIGN_OR_RETURN(auto type, require_str(body, "type", relate_context));
    TAVELIN_ASSIGN_OR_RETURN(auto target, require_str(body, "target", relate_context));
    // type is interned while target stays a plain string. fill_derived later matches lookups on
    // this target.
    return EffectSpec{
        EffectSpec::Relate{Name::intern(type), std::move(target), relate_hints(body)}};
  }
  // "create" never reaches here, because compile_effect handles it first.
  return definition_error(
      "{}: unknown effect kind '{}', expected one of: create, transition, set, increment, relate",
      context, kind);
}

}  // namespace

Result<CompiledEffect> compile_effect(std::string_view context, const Json& effect) {
  // Two forms are accepted: the bare string "create", or a one-key object whose key is the effect
  // kind and whose value is its body.
  if (effect.is_string()) {
    if (effect.as_string() == "create") return CompiledEffect{EffectSpec{EffectSpec::Create{}}, {}};
    return definition_error("{}: unknown string effect '{}', expected 'create' or a dict", context,
                            effect.as_string());
  }
  if (!effect.is_object()) return definition_error("{}: effect must be a string or dict", context);
  // Both {} and an object holding two kinds are rejected.
  if (effect.as_object().size() != 1) {
    return definition_error("{}: effect dict must have exactly one key (the effect kind)", context);
  }
  const auto& [kind, body] = effect.as_object().front();
  // For an object "create", the body is not examined, so no condition is read for it.
  if (kind == "create") return CompiledEffect{EffectSpec{EffectSpec::Create{}}, {}};
  // Every other kind requires an object body before its fields are read.
  TAVELIN_TRY(require_object(body, fmt::format("{} '{}'", context, kind)));
  TAVELIN_ASSIGN_OR_RETURN(EffectSpec spec, compile_effect_spec(context, kind, body));
  // Any kind other than create may carry a "condition", which is read from the same body.
  TAVELIN_ASSIGN_OR_RETURN(auto condition, parse_optional_expr(body, "condition", context));
  return CompiledEffect{std::move(spec), std::move(condition)};
}

Result<CompiledHandler> compile_handler(std::string_view context, const Json& definition) {
  CompiledHandler handler;
  // The guard is optional. "effects" must be present and an array.
  TAVELIN_ASSIGN_OR_RETURN(handler.guard, parse_optional_expr(definition, "guard", context));
  const Json* effects = definition.find("effects");
  if (effects == nullptr) return definition_error("{}: missing required field 'effects'", context);
  if (!effects->is_array()) return definition_error("{}: 'effects' must be an array", context);
  const Json::Array& items = effects->as_array();
  handler.effects.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    TAVELIN_ASSIGN_OR_RETURN(CompiledEffect effect,
                             compile_effect(fmt::format("{} effect {}", context, i), items[i]));
    // Records whether any effect of the handler creates.
    if (std::holds_alternative<EffectSpec::Create>(effect.spec.v)) handler.has_create = true;
    handler.effects.push_back(std::move(effect));
  }
  return handler;
}

}  // namespace tavelin
