// The top level of the definitions compiler: entities, sources, schemas, then
// the three digests.
#include <utility>

#include <fmt/format.h>

#include "engine/base/sha256.h"
#include "engine/definitions/compile.h"
#include "engine/definitions/compile_parts.h"
#include "engine/definitions/hash.h"

namespace tavelin {
namespace {

// The section under key: nullptr when absent, else it must be an object.
Result<const Json*> section(const Json& document, std::string_view key) {
  const Json* v = document.find(key);
  if (v == nullptr) return v;
  return require_object(*v, key);
}

// The identity projection's canonical text, written directly: one member per
// entity that has an "identity" key, holding that value unchanged.
std::string identity_projection_text(const Json* entities) {
  std::string out = "{";
  if (entities != nullptr) {
    bool first = true;
    for (const auto& [name, entity] : entities->as_object()) {
      const Json* identity = entity.find("identity");
      if (identity == nullptr) continue;
      if (!first) out.push_back(',');
      first = false;
      write_json_string(name, out);
      out.push_back(':');
      write_json(*identity, out);
    }
  }
  out.push_back('}');
  return out;
}

}  // namespace

Result<CompiledDefinitions> CompiledDefinitions::compile(const Json& document) {
  if (!document.is_object()) return definition_error("definitions must be a JSON object");
  CompiledDefinitions defs;

  TAVELIN_ASSIGN_OR_RETURN(const Json* entities, section(document, "entities"));
  if (entities != nullptr) {
    for (const auto& [name, definition] : entities->as_object()) {
      TAVELIN_TRY(require_object(definition, fmt::format("entity '{}'", name)));
      TAVELIN_ASSIGN_OR_RETURN(CompiledEntity entity, compile_entity(name, definition));
      // Moved, never copied: `computed` points into the entity's own map.
      defs.entities.emplace(name, std::move(entity));
    }
  }

  TAVELIN_ASSIGN_OR_RETURN(const Json* sources, section(document, "sources"));
  if (sources != nullptr) {
    for (const auto& [name, definition] : sources->as_object()) {
      TAVELIN_ASSIGN_OR_RETURN(CompiledSource source, compile_source(name, definition));
      defs.sources.emplace(name, std::move(source));
    }
  }

  TAVELIN_ASSIGN_OR_RETURN(const Json* schemas, section(document, "schemas"));
  if (schemas != nullptr) {
    for (const auto& [name, definition] : schemas->as_object()) {
      TAVELIN_ASSIGN_OR_RETURN(CompiledSchema schema, compile_schema(name, definition));
      defs.schemas.emplace(name, std::move(schema));
    }
  }

  static const std::string kEmptyObject = "{}";
  defs.definition_hash = entities != nullptr ? compute_hash(*entities) : sha256_hex(kEmptyObject);
  defs.source_hash = sources != nullptr ? compute_hash(*sources) : sha256_hex(kEmptyObject);
  defs.identity_hash = sha256_hex(identity_projection_text(entities));
  return defs;
}

}  // namespace tavelin
