// Compiled field schemas: checked for their form and stored; no engine
// operation applies them to events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/value.h"
#include "engine/definitions/entity.h"

namespace tavelin {

struct CompiledSchemaField {
  std::string type;
  bool required = false;
  std::optional<std::vector<Value>> allowed;
  std::optional<double> min;
  std::optional<double> max;
  std::optional<std::uint64_t> min_length;
  std::optional<std::string> regex;  // stored as text, never compiled
};

struct CompiledSchema {
  std::string name;
  StrMap<CompiledSchemaField> fields;
};

}  // namespace tavelin
