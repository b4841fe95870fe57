// Event sources: their events, field mappings and identity hints.
#include <utility>

#include <fmt/format.h>

#include "engine/definitions/compile_parts.h"

namespace tavelin {
namespace {

// The string elements of an array, in order; other elements skipped.
template <class T>
std::vector<T> string_elements(const Json& array) {
  // Non-string items are dropped without an error, so ["a", 1, "b"] gives a and b. Name elements
  // are interned; any other T is built from the text.
  std::vector<T> out;
  for (const Json& item : array.as_array()) {
    if (!item.is_string()) continue;
    if constexpr (std::is_same_v<T, Name>) {
      out.push_back(Name::intern(item.as_string()));
    } else {
      out.emplace_back(item.as_string());
    }
  }
  return out;
}

// After the object check, the only way a mapping can fail is a bad "compute". "from" is kept whole
// and also split, so "order.total" gives segments "order" and "total".
Result<CompiledFieldMapping> compile_mapping(std::string_view context, const Json& definition) {
  TAVELIN_TRY(require_object(definition, context));
  CompiledFieldMapping mapping;
  mapping.from = optional_string(definition, "from");
  if (mapping.from) {
    for (std::string_view seg : split_dots(*mapping.from)) mapping.from_segments.emplace_back(seg);
  }
  TAVELIN_ASSIGN_OR_RETURN(mapping.compute, parse_optional_expr(definition, "compute", context));
  mapping.type = optional_string(definition, "type");
  // Without "type", the coercion stays Unknown, which the field only treats as meaningful when
  // type is set.
  if (mapping.type) mapping.coercion = coercion_of(*mapping.type);
  // Any present "default" becomes a value, including JSON null; only an absent key leaves it
  // unset.
  if (const Json* d = definition.find("default")) mapping.default_value = json_to_value(*d);
  return mapping;
}

Result<CompiledSourceEvent> compile_source_event(std::string_view context, std::string_view name,
                                                 const Json& definition) {
  TAVELIN_TRY(require_object(definition, context));
  CompiledSourceEvent event;
  event.name = Name::intern(name);
  event.raw_type = optional_string(definition, "raw_type");
  // "mappings" may be absent, but when present it must be an object. Appending in the object's key
  // order gives the ascending byte order the header promises for the vector.
  if (const Json* mappings = definition.find("mappings")) {
    TAVELIN_TRY(require_object(*mappings, fmt::format("{} mappings", context)));
    event.mappings.reserve(mappings->as_object().size());
    for (const auto& [field, mapping] : mappings->as_object()) {
      TAVELIN_ASSIGN_OR_RETURN(auto compiled,
                               compile_mapping(fmt::format("{} mapping '{}'", context, field), mapping));
      event.mappings.emplace_back(Name::intern(field), std::move(compiled));
    }
  }
  // Hints never fail. A non-object "hints" is ignored, an entity whose value is not an array is
  // skipped, and non-string field names are dropped.
  if (const Json* hints = definition.find("hints"); hints != nullptr && hints->is_object()) {
    for (const auto& [entity_type, fields] : hints->as_object()) {
      if (fields.is_array()) event.hints.emplace_back(entity_type, string_elements<Name>(fields));
    }
  }
  return event;
}

}  // namespace

// The match is exact and case-sensitive: "String" or "int" gives Unknown.
CoercionKind coercion_of(std::string_view type) noexcept {
  if (type == "string") return CoercionKind::String;
  if (type == "number") return CoercionKind::Number;
  if (type == "integer") return CoercionKind::Integer;
  if (type == "boolean") return CoercionKind::Boolean;
  if (type == "datetime") return CoercionKind::DateTime;
  return CoercionKind::Unknown;
}

// Checks run in this order: the object, "event_type", "timestamp", the optional "event_id", then
// the required "events" and each event. So a source missing both "event_type" and "events" reports
// "event_type".
Result<CompiledSource> compile_source(std::string_view name, const Json& definition) {
  TAVELIN_TRY(require_object(definition, fmt::format("source '{}'", name)));
  std::string context = fmt::format("Source '{}'", name);
  CompiledSource source;
  source.name = Name::intern(name);
  TAVELIN_ASSIGN_OR_RETURN(source.event_type, require_str(definition, "event_type", context));
  TAVELIN_ASSIGN_OR_RETURN(source.timestamp, require_str(definition, "timestamp", context));
  // "event_id" stays unset when absent or not an array. An array with no strings gives a present,
  // empty list.
  if (const Json* ids = definition.find("event_id"); ids != nullptr && ids->is_array()) {
    source.event_id = string_elements<std::string>(*ids);
  }
  const Json* events = definition.find("events");
  if (events == nullptr) return definition_error("{}: missing required field 'events'", context);
  TAVELIN_TRY(require_object(*events, fmt::format("{} events", context)));
  for (const auto& [event_name, event] : events->as_object()) {
    TAVELIN_ASSIGN_OR_RETURN(
        auto compiled,
        compile_source_event(fmt::format("{} event '{}'", context, event_name), event_name, event));
    source.events.emplace(event_name, std::move(compiled));
  }
  return source;
}

}  // namespace tavelin
