// Faulty definitions documents and the exact message of the first fault.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/base/json.h"
#include "engine/definitions/compile.h"
#include "engine/expression/parser.h"

namespace tavelin {
namespace {

// Documents are built by nesting one item into a minimal valid parent, so a
// row shows only the part that is wrong.
std::string ent(const std::string& members) { return R"({"entities":{"X":{)" + members + "}}}"; }
// Puts its members inside state S of entity X, which already has starts and an empty identity. For
// example, state(R"("when":[])") gives
// {"entities":{"X":{"starts":"S","identity":{},"states":{"S":{"when":[]}}}}}.
std::string state(const std::string& members) {
  return ent(R"("starts":"S","identity":{},"states":{"S":{)" + members + "}}");
}
// The handler is always named paid, matching the kH and kE prefixes. One row shows that a guard
// parse failure is reported even when effects is absent, so the guard is checked before effects.
std::string handler(const std::string& members) { return state(R"("when":{"paid":{)" + members + "}}"); }
// Makes the effect the only element of paid's effects array, so it sits at index 0 and kE names
// it. A key's presence counts as a value source even when its value is null: from:null plus
// compute:null is "multiple value sources", while compute:null alone fails as a missing string
// field. For relate, a missing type is reported before the target, and a non-object hints does not
// raise a fault ahead of a missing target.
std::string effect(const std::string& effect_json) { return handler(R"("effects":[)" + effect_json + "]"); }
// Makes the rule the only entry of S's after array. Rule-level faults use the kR prefix, but an
// unknown type is reported against the state alone, and a rule's effects are named by the rule
// type and their index.
std::string rule(const std::string& rule_json) { return state(R"("after":[)" + rule_json + "]"); }
std::string threshold(const std::string& text) {
  return rule(R"({"type":"inactivity","threshold":")" + text + R"("})");
}
// Source checks run event_type, then timestamp, then events. A non-string event_type reads as
// "missing", as with every "missing required string field" message in these rows.
std::string source(const std::string& members) { return R"({"sources":{"s":{)" + members + "}}}"; }
std::string event(const std::string& members) {
  // event_type and timestamp are set and the event is named e, so event rows fail only in their
  // own members. A non-object mapping f is reported before a bad g because map keys are visited in
  // byte order.
  return source(R"("event_type":"t","timestamp":"ts","events":{"e":{)" + members + "}}");
}

// These context prefixes begin the messages for the paid handler, its first effect and a time
// rule. Effect indexes count from 0 over every entry, so a set effect after a "create" string is
// effect 1.
constexpr const char* kH = "Entity 'X' state 'S' handler 'paid'";
constexpr const char* kE = "Entity 'X' state 'S' handler 'paid' effect 0";
constexpr const char* kR = "Entity 'X' state 'S' time rule";
std::string ctx(const char* base, const std::string& rest) { return std::string(base) + rest; }

// Holds one faulty document and the whole message that compile must return for its first fault.
struct Row {
  // This is a complete document text, not a fragment, and it must parse as JSON.
  std::string doc;
  // The message is expected exactly, or as a prefix when bad_expr is set.
  std::string message;
  // When set, the message ends with the display text of this expression's
  // parse error.
  const char* bad_expr = nullptr;
};

// The rows are built once and shared by every run. Messages are compared whole, so casing matters:
// a section entry that is not an object reads "entity 'x'", "source 's'" or "schema 'x'", while
// checks inside one read "Entity", "Source" or "Schema". A section given as null is an error, not
// treated as absent.
const std::vector<Row>& rows() {
  // The ordering rows fix which fault wins. Within an entity, starts comes before identity, then
  // properties, then states, and states and relationships come before always. Within a map, keys
  // go in ascending byte order, so "a" precedes "ab" and "B" precedes "a". Across sections,
  // entities come first, then sources, then schemas. A non-string expression is echoed as compact
  // JSON, so 1.0 shows as 1.0 and an object as {"a":1}.
  static const std::vector<Row> r = {
      // top level
      {"[]", "definitions must be a JSON object"},
      {"null", "definitions must be a JSON object"},
      {R"({"entities":[]})", "entities: expected a JSON object"},
      {R"({"entities":null})", "entities: expected a JSON object"},
      {R"({"sources":null})", "sources: expected a JSON object"},
      {R"({"schemas":5})", "schemas: expected a JSON object"},
      {R"({"entities":{"x":5}})", "entity 'x': expected a JSON object"},

      // entity, in the order of its checks
      {ent(R"("identity":[],"states":[])"), "Entity 'X': missing required string field 'starts'"},
      {ent(R"("starts":5,"identity":{},"states":{})"), "Entity 'X': missing required string field 'starts'"},
      {ent(R"("starts":"a","identity":[],"states":{})"), "Entity 'X': missing required field 'identity'"},
      {ent(R"("starts":"a","states":{})"), "Entity 'X': missing required field 'identity'"},
      {ent(R"("starts":"a","identity":{"email":"x"},"states":{})"),
       "Entity 'X' identity field 'email': expected a JSON object"},
      {ent(R"("starts":"a","identity":{"email":{"normalize":5}},"states":{})"),
       "Entity 'X' identity field 'email': 'normalize' must be a string expression, got 5"},
      {ent(R"("starts":"a","identity":{"email":{"normalize":"lower("}},"states":{})"),
       "Entity 'X' identity field 'email': failed to parse normalize expression 'lower(': ", "lower("},
      {ent(R"("starts":"a","identity":{},"properties":[],"states":{})"),
       "Entity 'X' properties: expected a JSON object"},
      {ent(R"("starts":"a","identity":{},"properties":{"p":"string"},"states":{})"),
       "Entity 'X' property 'p': expected a JSON object"},
      {ent(R"("starts":"a","identity":{},"properties":{"p":{"default":1}},"states":{})"),
       "Entity 'X' property 'p': missing required string field 'type'"},
      {ent(R"("starts":"a","identity":{},"properties":{"p":{"type":"n","compute":{"a":1}}},"states":{})"),
       R"(Entity 'X' property 'p': 'compute' must be a string expression, got {"a":1})"},
      {ent(R"("starts":"a","identity":{},"properties":{"p":{"type":"n","compute":[1,2]}},"states":{})"),
       "Entity 'X' property 'p': 'compute' must be a string expression, got [1,2]"},
      {ent(R"("starts":"a","identity":{},"properties":{"p":{"type":"n","compute":"1 +"}},"states":{})"),
       "Entity 'X' property 'p': failed to parse compute expression '1 +': ", "1 +"},
      {ent(R"("starts":"a","identity":{})"), "Entity 'X': missing required field 'states'"},
      {ent(R"("starts":"a","identity":{},"states":[])"), "Entity 'X' states: expected a JSON object"},
      {ent(R"("starts":"a","identity":{},"states":{"S":5})"), "Entity 'X' state 'S': expected a JSON object"},
      {ent(R"("starts":"a","identity":{},"states":{"S":[]})"), "Entity 'X' state 'S': expected a JSON object"},
      {state(R"("when":[])"), "Entity 'X' state 'S' when: expected a JSON object"},
      {state(R"("when":{"paid":"create"})"), ctx(kH, ": expected a JSON object")},

      // handlers: guard before effects
      {handler(""), ctx(kH, ": missing required field 'effects'")},
      {handler(R"("effects":"create")"), ctx(kH, ": 'effects' must be an array")},
      {handler(R"("guard":"a ==")"), ctx(kH, ": failed to parse guard expression 'a ==': "), "a =="},
      {handler(R"("guard":5,"effects":[])"), ctx(kH, ": 'guard' must be a string expression, got 5")},
      {handler(R"("guard":1.0,"effects":[])"), ctx(kH, ": 'guard' must be a string expression, got 1.0")},

      // effect forms
      {effect(R"("delete")"), ctx(kE, ": unknown string effect 'delete', expected 'create' or a dict")},
      {effect("5"), ctx(kE, ": effect must be a string or dict")},
      {effect("null"), ctx(kE, ": effect must be a string or dict")},
      {effect(R"(["create"])"), ctx(kE, ": effect must be a string or dict")},
      {effect("{}"), ctx(kE, ": effect dict must have exactly one key (the effect kind)")},
      {effect(R"({"set":{},"create":{}})"), ctx(kE, ": effect dict must have exactly one key (the effect kind)")},
      {effect(R"({"explode":5})"), ctx(kE, " 'explode': expected a JSON object")},
      {effect(R"({"set":"p"})"), ctx(kE, " 'set': expected a JSON object")},
      {effect(R"({"explode":{}})"),
       ctx(kE, ": unknown effect kind 'explode', expected one of: create, transition, set, increment, relate")},
      {handler(R"("effects":["create",{"set":{"value":1}}])"),
       "Entity 'X' state 'S' handler 'paid' effect 1 'set': missing required string field 'property'"},

      // set
      {effect(R"({"set":{"property":"p","value":1,"compute":"x"}})"),
       ctx(kE, ": set effect for 'p' has multiple value sources (use only one of 'from', 'value', 'compute')")},
      {effect(R"({"set":{"property":"p","from":"a","value":null}})"),
       ctx(kE, ": set effect for 'p' has multiple value sources (use only one of 'from', 'value', 'compute')")},
      {effect(R"({"set":{"property":"p","from":null,"compute":null}})"),
       ctx(kE, ": set effect for 'p' has multiple value sources (use only one of 'from', 'value', 'compute')")},
      {effect(R"({"set":{"property":"p","condition":"true"}})"),
       ctx(kE, ": set effect for 'p' has no value source (need 'from', 'value', or 'compute')")},
      {effect(R"({"set":{"property":"p","compute":null}})"), ctx(kE, " 'set': missing required string field 'compute'")},
      {effect(R"({"set":{"property":"p","compute":5}})"), ctx(kE, " 'set': missing required string field 'compute'")},
      {effect(R"({"set":{"property":"p","from":5}})"), ctx(kE, " 'set': missing required string field 'from'")},
      {effect(R"({"set":{"property":"p","compute":"a +"}})"),
       ctx(kE, ": failed to parse compute expression 'a +': "), "a +"},
      {effect(R"({"set":{"property":"p","value":1,"condition":true}})"),
       ctx(kE, ": 'condition' must be a string expression, got true")},
      {effect(R"({"set":{"property":"p","value":1,"condition":"x >"}})"),
       ctx(kE, ": failed to parse condition expression 'x >': "), "x >"},
      // the body is checked before the condition
      {effect(R"({"set":{"property":5,"condition":5}})"), ctx(kE, " 'set': missing required string field 'property'")},

      // increment, transition, relate
      {effect(R"({"increment":{"by":2}})"), ctx(kE, " 'increment': missing required string field 'property'")},
      {effect(R"({"increment":{"property":"n","condition":[]}})"),
       ctx(kE, ": 'condition' must be a string expression, got []")},
      {effect(R"({"transition":{"condition":"true"}})"), ctx(kE, " 'transition': missing required string field 'to'")},
      {effect(R"({"relate":{"target":"y"}})"), ctx(kE, " 'relate': missing required string field 'type'")},
      {effect(R"({"relate":{"type":"t","hints":5}})"), ctx(kE, " 'relate': missing required string field 'target'")},

      // time rules
      {rule("5"), ctx(kR, ": expected a JSON object")},
      {rule(R"({"threshold":"1d"})"), ctx(kR, ": missing required string field 'type'")},
      {rule(R"({"type":"idle","threshold":"1d"})"),
       "Entity 'X' state 'S': unknown time rule type 'idle', expected 'inactivity', 'expiration', or 'state_duration'"},
      {rule(R"({"type":"inactivity"})"), ctx(kR, ": missing required string field 'threshold'")},
      {rule(R"({"type":"inactivity","threshold":90})"), ctx(kR, ": missing required string field 'threshold'")},
      {rule(R"({"type":"expiration","threshold":"1d","effects":["boom"]})"),
       "Entity 'X' state 'S' time rule 'expiration' effect 0: unknown string effect 'boom', expected 'create' or a dict"},
      {rule(R"({"type":"state_duration","threshold":"1d","effects":["create",{"transition":{}}]})"),
       "Entity 'X' state 'S' time rule 'state_duration' effect 1 'transition': missing required string field 'to'"},

      // thresholds
      {threshold("1"), ctx(kR, ": invalid duration '1' — expected format like '90d', '24h', '90m', '45s'")},
      {threshold(""), ctx(kR, ": invalid duration '' — expected format like '90d', '24h', '90m', '45s'")},
      {threshold("   "), ctx(kR, ": invalid duration '' — expected format like '90d', '24h', '90m', '45s'")},
      {threshold("\\u00a0d\\u3000"), ctx(kR, ": invalid duration 'd' — expected format like '90d', '24h', '90m', '45s'")},
      {threshold("1.5h"), ctx(kR, ": invalid duration '1.5h' — '1.5' is not a valid number")},
      {threshold("-5m"), ctx(kR, ": invalid duration '-5m' — '-5' is not a valid number")},
      {threshold("+m"), ctx(kR, ": invalid duration '+m' — '+' is not a valid number")},
      {threshold("++5m"), ctx(kR, ": invalid duration '++5m' — '++5' is not a valid number")},
      {threshold("1h30m"), ctx(kR, ": invalid duration '1h30m' — '1h30' is not a valid number")},
      {threshold("5 m"), ctx(kR, ": invalid duration '5 m' — '5 ' is not a valid number")},
      {threshold("xyz"), ctx(kR, ": invalid duration 'xyz' — 'xy' is not a valid number")},
      {threshold("18446744073709551616s"),
       ctx(kR, ": invalid duration '18446744073709551616s' — '18446744073709551616' is not a valid number")},
      // a count that fits but whose seconds would not
      {threshold("213503982334602d"),
       ctx(kR, ": invalid duration '213503982334602d' — '213503982334602' is not a valid number")},
      {threshold("18446744073709551615m"),
       ctx(kR, ": invalid duration '18446744073709551615m' — '18446744073709551615' is not a valid number")},
      {threshold("90x"), ctx(kR, ": invalid duration unit 'x' in '90x' — expected 'd', 'h', 'm', or 's'")},
      {threshold("90D"), ctx(kR, ": invalid duration unit 'D' in '90D' — expected 'd', 'h', 'm', or 's'")},
      {threshold("18446744073709551615x"),
       ctx(kR, ": invalid duration unit 'x' in '18446744073709551615x' — expected 'd', 'h', 'm', or 's'")},
      {threshold("5é"), ctx(kR, ": invalid duration unit 'é' in '5é' — expected 'd', 'h', 'm', or 's'")},
      {threshold("5\\u6642"), ctx(kR, ": invalid duration unit '時' in '5時' — expected 'd', 'h', 'm', or 's'")},
      {threshold("é"), ctx(kR, ": invalid duration 'é' — '' is not a valid number")},
      {threshold(" \\u00a0 7q\\u3000\\n"), ctx(kR, ": invalid duration unit 'q' in '7q' — expected 'd', 'h', 'm', or 's'")},

      // relationships
      {ent(R"("starts":"a","identity":{},"states":{},"relationships":["owns"])"),
       "Entity 'X' relationship: expected a JSON object"},
      {ent(R"("starts":"a","identity":{},"states":{},"relationships":[{}])"),
       "Entity 'X' relationship: missing required string field 'type'"},
      {ent(R"("starts":"a","identity":{},"states":{},"relationships":[{"type":"owns","cardinality":"one"}])"),
       "Entity 'X' relationship: missing required string field 'target'"},
      {ent(R"("starts":"a","identity":{},"states":{},"relationships":[{"type":"owns","target":"Y"}])"),
       "Entity 'X' relationship: missing required string field 'cardinality'"},
      {ent(R"("starts":"a","identity":{},"states":{},"relationships":[{"type":"owns","target":"Y","cardinality":"one","properties":[]}])"),
       "Entity 'X' relationship properties: expected a JSON object"},
      {ent(R"("starts":"a","identity":{},"states":{},"relationships":[{"type":"owns","target":"Y","cardinality":"one","properties":{"since":1}}])"),
       "Entity 'X' relationship 'owns' property 'since': expected a JSON object"},
      {ent(R"("starts":"a","identity":{},"states":{},"relationships":[{"type":"owns","target":"Y","cardinality":"one","properties":{"since":{}}}])"),
       "Entity 'X' relationship 'owns' property 'since': missing required string field 'type'"},

      // always
      {ent(R"("starts":"a","identity":{},"states":{},"always":[])"), "Entity 'X' always: expected a JSON object"},
      {ent(R"("starts":"a","identity":{},"states":{},"always":{"ping":[]})"),
       "Entity 'X' always handler 'ping': expected a JSON object"},
      {ent(R"("starts":"a","identity":{},"states":{},"always":{"ping":{"effects":[{"set":{"property":"p"}}]}})"),
       "Entity 'X' always handler 'ping' effect 0: set effect for 'p' has no value source (need 'from', 'value', or 'compute')"},

      // first fault: the fixed order of an entity's checks, not its key order
      {ent(R"("starts":"a","identity":{},"always":[],"states":5)"), "Entity 'X' states: expected a JSON object"},
      {ent(R"("starts":"a","identity":{},"states":{},"always":[],"relationships":[5])"),
       "Entity 'X' relationship: expected a JSON object"},
      {ent(R"("starts":"a","identity":{"f":5},"properties":5)"), "Entity 'X' identity field 'f': expected a JSON object"},
      {ent(R"("starts":"a","identity":{},"properties":{"p":{}},"states":5)"),
       "Entity 'X' property 'p': missing required string field 'type'"},
      // within a map, ascending key bytes
      {ent(R"("starts":"a","identity":{},"states":{"b":5,"a":[]})"), "Entity 'X' state 'a': expected a JSON object"},
      {ent(R"("starts":"a","identity":{},"states":{"ab":5,"a":[]})"), "Entity 'X' state 'a': expected a JSON object"},
      {R"({"entities":{"b":{},"a":{}}})", "Entity 'a': missing required string field 'starts'"},
      {R"({"entities":{"a":{},"B":{}}})", "Entity 'B': missing required string field 'starts'"},
      // across sections: entities, then sources, then schemas
      {R"({"schemas":{"x":5},"sources":{"s":5},"entities":{"x":{}}})", "Entity 'x': missing required string field 'starts'"},
      {R"({"schemas":{"x":5},"sources":{"s":5},"entities":{}})", "source 's': expected a JSON object"},
      {R"({"schemas":{"x":5},"sources":[],"entities":{}})", "sources: expected a JSON object"},
      {R"({"schemas":{"x":5},"sources":{}})", "schema 'x': expected a JSON object"},

      // sources
      {R"({"sources":{"s":5}})", "source 's': expected a JSON object"},
      {source(R"("timestamp":"ts","events":{})"), "Source 's': missing required string field 'event_type'"},
      {source(R"("event_type":3,"timestamp":"ts","events":{})"), "Source 's': missing required string field 'event_type'"},
      {source(R"("event_type":"t","events":{})"), "Source 's': missing required string field 'timestamp'"},
      {source(R"("event_type":"t","timestamp":"ts")"), "Source 's': missing required field 'events'"},
      {source(R"("event_type":"t","timestamp":"ts","events":[])"), "Source 's' events: expected a JSON object"},
      {source(R"("event_type":"t","timestamp":"ts","events":{"e":5})"), "Source 's' event 'e': expected a JSON object"},
      {event(R"("mappings":5)"), "Source 's' event 'e' mappings: expected a JSON object"},
      {event(R"("mappings":{"f":"a.b"})"), "Source 's' event 'e' mapping 'f': expected a JSON object"},
      {event(R"("mappings":{"f":{"compute":5}})"),
       "Source 's' event 'e' mapping 'f': 'compute' must be a string expression, got 5"},
      {event(R"("mappings":{"f":{"from":"a","compute":"(a"}})"),
       "Source 's' event 'e' mapping 'f': failed to parse compute expression '(a': ", "(a"},
      {event(R"("mappings":{"g":{"compute":5},"f":5})"), "Source 's' event 'e' mapping 'f': expected a JSON object"},

      // schemas
      {R"({"schemas":{"x":5}})", "schema 'x': expected a JSON object"},
      {R"({"schemas":{"x":{}}})", "Schema 'x': missing required field 'fields'"},
      {R"({"schemas":{"x":{"fields":[]}}})", "Schema 'x' fields: expected a JSON object"},
      {R"({"schemas":{"x":{"fields":{"f":"string"}}}})", "Schema 'x' field 'f': expected a JSON object"},
      {R"({"schemas":{"x":{"fields":{"f":{"required":true}}}}})", "Schema 'x' field 'f': missing required string field 'type'"},
  };
  return r;
}

// For every row, the text is parsed as JSON, the expected message is built, and compile must fail
// with a Definition error whose message matches exactly.
TEST(CompileErrors, FirstFaultHasItsExactMessage) {
  for (const Row& row : rows()) {
    // Names the document in any failure report, since one test covers every row.
    SCOPED_TRACE(row.doc);
    auto doc = parse_json(row.doc);
    // Every row must be valid JSON, so a failure here points at the row, not the compiler.
    ASSERT_TRUE(doc.has_value()) << doc.error();
    // Copied so the parser suffix can be appended without touching the shared row.
    std::string expected = row.message;
    if (row.bad_expr != nullptr) {
      // The expression is parsed on its own, so the expected suffix is whatever the parser
      // displays; it must fail, or the row is wrong.
      auto parsed = parse(row.bad_expr);
      ASSERT_FALSE(parsed.has_value()) << row.bad_expr;
      expected += parsed.error().display();
      // The parser's own message travels inside the compiler's, displayed.
      EXPECT_NE(expected.find(std::string("Definition error: Parse error in '") + row.bad_expr + "'"),
                std::string::npos);
    }
    // compile reports only the first fault it meets, which is why each row holds a single fault in
    // an otherwise complete skeleton.
    auto compiled = CompiledDefinitions::compile(*doc);
    ASSERT_FALSE(compiled.has_value());
    // Every fault in these rows must be a Definition error, never another kind.
    EXPECT_EQ(compiled.error().kind(), TavelinError::Kind::Definition);
    // Compared whole, so any change of wording, quoting or the em dash in threshold messages
    // breaks this test.
    EXPECT_EQ(compiled.error().message(), expected);
  }
}

}  // namespace
}  // namespace tavelin
