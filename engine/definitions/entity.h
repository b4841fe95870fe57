// Compiled entity definitions: an entity type as a state machine with its
// properties, identity fields, relationships, handlers, effects and time
// rules. Built once by the definitions compiler, immutable afterwards and
// read by many threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/base/datetime.h"
#include "engine/base/name.h"
#include "engine/base/value.h"
#include "engine/expression/ast.h"

namespace tavelin {

// A map keyed by text, sorted by key bytes, with lookup by string_view.
template <class T>
using StrMap = std::map<std::string, T, std::less<>>;

// Where a set effect takes its value from.
struct CompiledSetSource {
  // The "from" text split at every '.', empty segments kept.
  struct FromPath {
    std::vector<Name> segments;
  };
  struct LiteralValue {
    Value value;
  };
  struct Computed {
    Expression expr;
  };
  std::variant<FromPath, LiteralValue, Computed> v;
};

// What an effect does; the variants in this order.
struct EffectSpec {
  struct Create {};
  struct Transition {
    Name to;
  };
  struct Set {
    Name property;
    CompiledSetSource source;
  };
  struct Increment {
    Name property;
    Value by;  // Int 1 when the document gives none
  };
  struct Relate {
    Name type;
    std::string target;
    // hint name -> event data-field names, in document order; entries in
    // ascending byte order of the hint names
    std::vector<std::pair<std::string, std::vector<Name>>> hints;
  };
  std::variant<Create, Transition, Set, Increment, Relate> v;
};

struct CompiledEffect {
  EffectSpec spec;
  std::optional<Expression> condition;  // always absent for Create
};

struct CompiledHandler {
  std::optional<Expression> guard;
  std::vector<CompiledEffect> effects;
  bool has_create = false;  // some effect is a Create
};

enum class TimeRuleKind : std::uint8_t { Inactivity, Expiration, StateDuration };

struct CompiledTimeRule {
  TimeRuleKind kind;
  std::string kind_text;  // the "type" text as written
  Duration threshold;     // nanos always 0
  std::vector<CompiledEffect> effects;
};

struct CompiledState {
  NameMap<CompiledHandler> when;  // by event type
  std::vector<CompiledTimeRule> after;
};

struct CompiledProperty {
  std::string type;
  std::optional<Value> default_value;  // a document null gives a present Null
  std::optional<std::string> sensitive;
  std::optional<std::string> treatment;
  std::optional<std::vector<Value>> allowed;
  std::optional<double> min;
  std::optional<double> max;
  std::optional<Expression> compute;
};

struct CompiledIdentityField {
  std::string name;
  std::optional<Expression> normalize;
  std::string match;  // "exact" when the document gives none
};

struct CompiledRelationship {
  std::string type;
  std::string target;
  std::string cardinality;
  StrMap<CompiledProperty> properties;
};

// Move-only: `computed` points at expressions inside `properties`, so a copy
// would point into the entity it was copied from. Moving keeps the pointers
// valid (the map's elements stay where they are).
// A relate effect's identity lookup: the cached id of entity type `target`
// under the hint found in event data field `field`.
struct RelateLookup {
  std::string target;
  Name field;
};

struct CompiledEntity {
  CompiledEntity() = default;
  CompiledEntity(CompiledEntity&&) = default;
  CompiledEntity& operator=(CompiledEntity&&) = default;
  CompiledEntity(const CompiledEntity&) = delete;
  CompiledEntity& operator=(const CompiledEntity&) = delete;

  Name name;
  Name starts;
  NameMap<CompiledState> states;
  NameMap<CompiledProperty> properties;
  std::vector<CompiledIdentityField> identity;  // ascending byte order of names
  std::vector<CompiledRelationship> relationships;
  NameMap<CompiledHandler> always;  // by event type

  // Decided at compile time for the interpreter:
  // the properties of a newly created entity: each defined property with a
  // copy of its default, or Null;
  std::vector<std::pair<Name, Value>> initial_properties;
  // the properties that have a compute expression;
  std::vector<std::pair<Name, const Expression*>> computed;
  // by event type, the identity lookups its handlers' relate effects may
  // make (in any state, always handlers included): each (target entity type,
  // event data field) once, so that the interpreter can fetch them early.
  NameMap<std::vector<RelateLookup>> relate_lookups;
};

}  // namespace tavelin
