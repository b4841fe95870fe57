// Compiled event sources: how raw events of a source become typed events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/name.h"
#include "engine/base/value.h"
#include "engine/definitions/entity.h"
#include "engine/expression/ast.h"

namespace tavelin {

// The coercion named by a mapping's "type" text; Unknown for any other text
// (which fails at normalization with an unknown-target-type error).
enum class CoercionKind : std::uint8_t { String, Number, Integer, Boolean, DateTime, Unknown };

struct CompiledFieldMapping {
  std::optional<std::string> from;
  std::vector<std::string> from_segments;  // `from` split at every '.'
  std::optional<Expression> compute;
  std::optional<std::string> type;
  CoercionKind coercion = CoercionKind::Unknown;  // meaningful when type is set
  std::optional<Value> default_value;
};

struct CompiledSourceEvent {
  Name name;  // the event name (its key under "events")
  std::optional<std::string> raw_type;
  // data field name -> mapping, in ascending byte order of the names
  std::vector<std::pair<Name, CompiledFieldMapping>> mappings;
  // entity type -> data-field names carrying hints, in document order;
  // entries in ascending byte order of the entity types
  std::vector<std::pair<std::string, std::vector<Name>>> hints;
};

struct CompiledSource {
  Name name;
  std::string event_type;  // raw field holding the raw event type
  std::string timestamp;   // raw field holding the event time
  std::optional<std::vector<std::string>> event_id;
  StrMap<CompiledSourceEvent> events;  // by event name
};

}  // namespace tavelin
