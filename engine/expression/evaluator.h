// Computes the Value of an Expression against an evaluation context: the
// event's fields, the entity's properties and a few local variables.
//
// Evaluation is strict (no short-circuit; only the chosen branch of an `if`
// is evaluated), has no side effects, takes no locks and parses nothing.
#pragma once

#include "engine/base/error.h"
#include "engine/base/value.h"
#include "engine/expression/ast.h"

namespace tavelin {

// A process-wide empty map, created once on first use and never changed;
// serves as the event or entity map of contexts that have none.
const ValueMap& empty_value_map();

// What an expression is evaluated against. The context borrows the two field
// maps (they must outlive it) and owns the variables. `event` and `entity`
// must not be null; use empty_value_map() for "none".
struct EvalContext {
  const ValueMap* event = &empty_value_map();
  const ValueMap* entity = &empty_value_map();
  ValueMap variables;

  // event and entity from the given maps, no variables.
  static EvalContext full(const ValueMap& event, const ValueMap& entity);
  // One variable, `value`, bound to v; empty event and entity.
  static EvalContext value_only(Value v);
};

// Evaluates e in ctx. Result: a fresh Value, or a Build-kind error with the
// evaluator's message or a built-in function's message. Absent fields,
// properties and variables, and indexes out of range, give Null. Neither the
// expression nor the context is changed; safe to call from many threads on
// the same expression. Stack-safe for trees of any depth.
Result<Value> evaluate(const Expression& e, const EvalContext& ctx);
Result<Value> evaluate(const Node& n, const EvalContext& ctx);

}  // namespace tavelin
