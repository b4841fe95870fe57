// Field schemas: checked for their form and stored as compiled.
#include <utility>

#include <fmt/format.h>

#include "engine/definitions/compile_parts.h"

namespace tavelin {
namespace {

// Checks that the field is an object and has a string "type". All later keys only fill in values
// when they have the right JSON type, so this is the last point where a field can fail.
Result<CompiledSchemaField> compile_schema_field(std::string_view context, const Json& definition) {
  TAVELIN_TRY(require_object(definition, context));
  CompiledSchemaField field;
  TAVELIN_ASSIGN_OR_RETURN(field.type, require_str(definition, "type", context));
  // A non-bool "required", such as the string "true", leaves the field not required rather than
  // failing.
  if (const Json* v = definition.find("required"); v != nullptr && v->is_bool()) {
    field.required = v->as_bool();
  }
  field.allowed = optional_allowed(definition);
  // Any JSON number, integer or float, is stored through to_double; any other type leaves the
  // bound unset.
  if (const Json* v = definition.find("min"); v != nullptr && v->is_number()) field.min = v->to_double();
  if (const Json* v = definition.find("max"); v != nullptr && v->is_number()) field.max = v->to_double();
  // Only a number written as a non-negative integer; 3.0 and 3e0 are held as
  // floats and give none.
  if (const Json* v = definition.find("min_length")) {
    // The sign is checked before the cast, so -1 gives no min_length instead of becoming 2^64-1.
    if (v->type() == Json::Type::Int && v->as_int() >= 0) {
      field.min_length = static_cast<std::uint64_t>(v->as_int());
    } else if (v->type() == Json::Type::UInt) {
      field.min_length = v->as_uint();
    }
  }
  if (const Json* v = definition.find("regex"); v != nullptr && v->is_string()) {
    field.regex = v->as_string();
  }
  return field;
}

}  // namespace

// The non-object message names the schema as "schema '{name}'", lowercase; every later message
// uses the capitalised context below.
Result<CompiledSchema> compile_schema(std::string_view name, const Json& definition) {
  TAVELIN_TRY(require_object(definition, fmt::format("schema '{}'", name)));
  std::string context = fmt::format("Schema '{}'", name);
  const Json* fields = definition.find("fields");
  // An absent "fields" has its own message; a present non-object "fields" fails in require_object
  // with "{context} fields: expected a JSON object".
  if (fields == nullptr) return definition_error("{}: missing required field 'fields'", context);
  TAVELIN_TRY(require_object(*fields, fmt::format("{} fields", context)));
  CompiledSchema schema;
  schema.name = std::string(name);
  // Fields are compiled in the object's key order, and the first failing field returns at once, so
  // no partial schema escapes.
  for (const auto& [field_name, field] : fields->as_object()) {
    TAVELIN_ASSIGN_OR_RETURN(
        auto compiled, compile_schema_field(fmt::format("{} field '{}'", context, field_name), field));
    schema.fields.emplace(field_name, std::move(compiled));
  }
  return schema;
}

}  // namespace tavelin
