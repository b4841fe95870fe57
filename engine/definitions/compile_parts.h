// The pieces of the definitions compiler below CompiledDefinitions::compile:
// the checks shared by every section (required objects and strings, optional
// expressions), the threshold text reader, and the compilation of one entity,
// handler, effect, property, relationship, time rule, source and schema.
//
// Every function takes the message context that locates the item it checks
// (for example "Entity 'order' state 'open' handler 'paid'") and fails with a
// Definition error whose message begins with that context. Each one checks its
// keys in a fixed order, so a document always reports the same first fault;
// members of a JSON object are visited in the order the object holds them
// (ascending key bytes). Optional keys of a wrong type with a stated fallback
// never fail.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/datetime.h"
#include "engine/base/error.h"
#include "engine/base/json.h"
#include "engine/definitions/entity.h"
#include "engine/definitions/schema.h"
#include "engine/definitions/source.h"
#include "engine/expression/ast.h"

namespace tavelin {

// v itself when it is a JSON object; else "{context}: expected a JSON object".
Result<const Json*> require_object(const Json& v, std::string_view context);

// A copy of the string under key in obj (obj must be an object). Anything but
// a present string: "{context}: missing required string field '{key}'".
Result<std::string> require_str(const Json& obj, std::string_view key, std::string_view context);

// A copy of the string under key in obj (obj must be an object); none when
// the key is absent or holds anything but a string. Never fails.
std::optional<std::string> optional_string(const Json& obj, std::string_view key);
// The "allowed" member of a property or schema field when it is an array:
// its items as values (JSON to value); nullopt when absent or not an array.
std::optional<std::vector<Value>> optional_allowed(const Json& definition);

// The expression under key in obj: none when the key is absent or null; the
// parsed text when it is a string, or "{context}: failed to parse {key}
// expression '{text}': {parse error display}"; any other value gives
// "{context}: '{key}' must be a string expression, got {compact JSON}".
Result<std::optional<Expression>> parse_optional_expr(const Json& obj, std::string_view key,
                                                      std::string_view context);

// A threshold text such as "90d", " +24h ", "45s": White_Space trimmed, an
// unsigned decimal number with an optional '+', then one unit letter (d, h, m,
// s). The result has whole seconds and 0 nanoseconds. Fails with the
// expected-format message (trimmed text under 2 bytes), the not-a-valid-number
// message (bad number part, or a number whose seconds exceed 2^64-1), or the
// invalid-unit message (the unit is the last character, checked after the
// number).
Result<Duration> parse_threshold(std::string_view text, std::string_view context);

// One effect (the string "create" or a one-member object) under its effect
// context "... effect {i}".
Result<CompiledEffect> compile_effect(std::string_view context, const Json& effect);

// A handler definition (an object): optional "guard", then the required
// "effects" array, each effect under "{context} effect {i}". Sets has_create.
Result<CompiledHandler> compile_handler(std::string_view context, const Json& definition);

// A property definition (an object): required "type", then the optional keys
// with their fallbacks, "compute" last.
Result<CompiledProperty> compile_property(std::string_view context, const Json& definition);

// A relationship definition (an object) of the entity whose context is given:
// "type", "target", "cardinality" required, then the optional "properties".
Result<CompiledRelationship> compile_relationship(std::string_view entity_context,
                                                  const Json& definition);

// One element of a state's "after" array, under the state's context.
Result<CompiledTimeRule> compile_time_rule(std::string_view state_context, const Json& definition);

// One entity definition (an object) under its name. The result's `computed`
// points into its own `properties`: move it, never copy it.
Result<CompiledEntity> compile_entity(std::string_view name, const Json& definition);

// One source definition (any JSON value) under its name.
Result<CompiledSource> compile_source(std::string_view name, const Json& definition);

// One schema definition (any JSON value) under its name.
Result<CompiledSchema> compile_schema(std::string_view name, const Json& definition);

// The coercion a mapping's "type" text names; Unknown for any other text.
CoercionKind coercion_of(std::string_view type) noexcept;

// text split at every '.', empty segments kept ("a..b" gives a, "", b).
std::vector<std::string_view> split_dots(std::string_view text);

}  // namespace tavelin
