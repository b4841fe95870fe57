// One compiled version of a definitions document, and the compiler that
// builds it. A CompiledDefinitions is created whole by one successful compile,
// never changes afterwards, and is shared read-only across threads through a
// DefinitionsHandle.
#pragma once

#include <memory>
#include <string>

#include "engine/base/error.h"
#include "engine/base/json.h"
#include "engine/definitions/entity.h"
#include "engine/definitions/schema.h"
#include "engine/definitions/source.h"

namespace tavelin {

struct CompiledDefinitions {
  StrMap<CompiledEntity> entities;
  StrMap<CompiledSource> sources;
  StrMap<CompiledSchema> schemas;
  std::string definition_hash;
  std::string source_hash;
  std::string identity_hash;

  // Compiles a parsed definitions document: entities, then sources, then
  // schemas, each in ascending key order, then the three digests. Fails with
  // a Definition error whose message locates the first fault.
  static Result<CompiledDefinitions> compile(const Json& document);
};

using DefinitionsHandle = std::shared_ptr<const CompiledDefinitions>;

}  // namespace tavelin
