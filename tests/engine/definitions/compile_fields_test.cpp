// Documents that compile, and the compiled fields they give: defaults,
// silent fallbacks of optional keys, and the fields derived for consumers.
#include <stdexcept>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "engine/base/json.h"
#include "engine/base/sha256.h"
#include "engine/definitions/compile.h"
#include "engine/definitions/compile_parts.h"
#include "engine/definitions/hash.h"
#include "engine/expression/ast.h"

namespace tavelin {
namespace {

// Parses and compiles the text. If either step fails, it records a non-fatal failure and returns
// an empty CompiledDefinitions, so callers go on to their own checks.
CompiledDefinitions compile_text(std::string_view text) {
  auto doc = parse_json(text);
  EXPECT_TRUE(doc.has_value()) << doc.error();
  if (!doc) return {};
  auto compiled = CompiledDefinitions::compile(*doc);
  EXPECT_TRUE(compiled.has_value()) << compiled.error().message();
  if (!compiled) return {};
  return std::move(*compiled);
}

// Turns a list of Names into their strings so that paths and hints compare against plain string
// vectors.
std::vector<std::string> texts(const std::vector<Name>& names) {
  std::vector<std::string> out;
  for (Name n : names) out.push_back(n.str());
  return out;
}

const char* const kOrder = R"json({"entities": {"order": {
  "starts": "open",
  "identity": {"number": {"normalize": "upper(value)"}, "email": {"match": "fuzzy"}, "Zip": {"match": 5}},
  "properties": {
    "total": {"type": "number", "default": 0, "min": 0, "max": "big", "sensitive": 5, "treatment": "hash",
              "allowed": "x"},
    "tags": {"type": "array", "default": {"a": 1}, "allowed": [1, "a", null, 2.5], "min": 18446744073709551615},
    "note": {"type": "string", "default": null, "sensitive": "pii", "compute": null},
    "doubled": {"type": "number", "compute": "total * 2"}
  },
  "states": {
    "open": {
      "when": {
        "paid": {"guard": "event.amount > 0", "effects": [
          {"set": {"property": "total", "from": "event..amount", "condition": "true"}},
          {"set": {"property": "note", "value": null}},
          {"set": {"property": "tags", "compute": "split(event.tags, \",\")"}},
          {"increment": {"property": "count"}},
          {"increment": {"property": "weight", "by": 2.5, "condition": null}},
          {"transition": {"to": "closed"}},
          {"relate": {"type": "bought_by", "target": "customer",
                      "hints": {"phone": ["phone", 5, "mobile"], "email": ["email"], "bad": "x"}}}
        ]},
        "touched": {"effects": []}
      },
      "after": [
        {"type": "inactivity", "threshold": " \u00a090m\t", "effects": ["create", {"transition": {"to": "stale"}}]},
        {"type": "expiration", "threshold": "+2h", "effects": "none"},
        {"type": "state_duration", "threshold": "213503982334601d"},
        {"type": "inactivity", "threshold": "45s", "effects": []}
      ]
    },
    "closed": null,
    "archived": {},
    "stale": {"after": "soon"}
  },
  "relationships": [
    {"type": "bought_by", "target": "customer", "cardinality": "many_to_one",
     "properties": {"since": {"type": "datetime", "default": "2024-01-01T00:00:00Z"}}},
    {"type": "ships_to", "target": "address", "cardinality": "one"}
  ],
  "always": {"ping": {"effects": [{"create": {"condition": "false"}}]}, "noop": {"effects": []}}
}}})json";

// With no sections every map is empty. All three digests still equal one and the same non-empty
// constant, so each is derived from an empty section rather than left blank.
TEST(CompileFields, EmptyDocumentGivesEmptySectionsAndEmptyDigests) {
  CompiledDefinitions defs = compile_text("{}");
  EXPECT_TRUE(defs.entities.empty());
  EXPECT_TRUE(defs.sources.empty());
  EXPECT_TRUE(defs.schemas.empty());
  const std::string empty = "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a";
  EXPECT_EQ(defs.definition_hash, empty);
  EXPECT_EQ(defs.source_hash, empty);
  EXPECT_EQ(defs.identity_hash, empty);
}

TEST(CompileFields, EntityIdentityAndProperties) {
  CompiledDefinitions defs = compile_text(kOrder);
  ASSERT_EQ(defs.entities.size(), 1u);
  // Entities are looked up by a plain string, while properties and states below need Name::intern.
  const CompiledEntity& e = defs.entities.at("order");
  EXPECT_EQ(e.name.str(), "order");
  EXPECT_EQ(e.starts.str(), "open");

  // Identity fields in ascending byte order; "match" falls back to "exact".
  ASSERT_EQ(e.identity.size(), 3u);
  // Uppercase bytes sort before lowercase ones, so Zip precedes email and number.
  EXPECT_EQ(e.identity[0].name, "Zip");
  EXPECT_EQ(e.identity[0].match, "exact");
  EXPECT_FALSE(e.identity[0].normalize.has_value());
  EXPECT_EQ(e.identity[1].name, "email");
  EXPECT_EQ(e.identity[1].match, "fuzzy");
  EXPECT_EQ(e.identity[2].name, "number");
  ASSERT_TRUE(e.identity[2].normalize.has_value());
  // normalize is parsed into an expression, and to_sexpr shows its call form.
  EXPECT_EQ(to_sexpr(*e.identity[2].normalize), "(call upper value)");

  ASSERT_EQ(e.properties.size(), 4u);
  const CompiledProperty& total = e.properties.at(Name::intern("total"));
  EXPECT_EQ(total.type, "number");
  // A document integer 0 becomes an Int value, while min is stored as the double 0.0.
  EXPECT_EQ(total.default_value, Value::of_int(0));
  EXPECT_EQ(total.min, 0.0);
  EXPECT_FALSE(total.max.has_value());        // not a number
  EXPECT_FALSE(total.sensitive.has_value());  // not a string
  EXPECT_EQ(total.treatment, "hash");
  EXPECT_FALSE(total.allowed.has_value());    // not an array
  EXPECT_FALSE(total.compute.has_value());

  const CompiledProperty& tags = e.properties.at(Name::intern("tags"));
  EXPECT_EQ(tags.default_value, Value::null());  // an object converts to Null
  ASSERT_TRUE(tags.allowed.has_value());
  // allowed converts each element by its own kind, keeping null and mixing int, string and float.
  EXPECT_EQ(*tags.allowed, (std::vector<Value>{Value::of_int(1), Value::of_string("a"), Value::null(),
                                                Value::of_float(2.5)}));
  // A min beyond the int64 range is still read, as a double.
  EXPECT_EQ(tags.min, 18446744073709551615.0);

  const CompiledProperty& note = e.properties.at(Name::intern("note"));
  ASSERT_TRUE(note.default_value.has_value());  // a document null is a present Null
  EXPECT_TRUE(note.default_value->is_null());
  EXPECT_EQ(note.sensitive, "pii");
  EXPECT_FALSE(note.compute.has_value());  // null counts as absent

  const CompiledProperty& doubled = e.properties.at(Name::intern("doubled"));
  // Without a default the optional stays empty; initial_properties below turns that into Null.
  EXPECT_FALSE(doubled.default_value.has_value());
  ASSERT_TRUE(doubled.compute.has_value());
  EXPECT_EQ(to_sexpr(*doubled.compute), "(* total 2)");
}

TEST(CompileFields, DerivedPropertiesPointIntoTheStoredEntity) {
  CompiledDefinitions defs = compile_text(kOrder);
  const CompiledEntity& e = defs.entities.at("order");

  // initial_properties lists every property in ascending name order with its default, or Null
  // where there is none. note's explicit null, tags' object default and doubled's missing default
  // all come out Null.
  ASSERT_EQ(e.initial_properties.size(), 4u);
  std::vector<std::string> names;
  for (const auto& [name, value] : e.initial_properties) names.push_back(name.str());
  EXPECT_EQ(names, (std::vector<std::string>{"doubled", "note", "tags", "total"}));
  EXPECT_TRUE(e.initial_properties[0].second.is_null());  // no default
  EXPECT_TRUE(e.initial_properties[1].second.is_null());
  EXPECT_TRUE(e.initial_properties[2].second.is_null());
  EXPECT_EQ(e.initial_properties[3].second, Value::of_int(0));

  // The pointers survive every move from compile_entity into the map.
  ASSERT_EQ(e.computed.size(), 1u);
  EXPECT_EQ(e.computed[0].first.str(), "doubled");
  // computed holds a pointer to the compute expression stored in properties, compared by address,
  // so any step that copied the expression away from that storage would break the match.
  EXPECT_EQ(e.computed[0].second, &*e.properties.at(Name::intern("doubled")).compute);

  // And moving the whole version keeps them valid.
  CompiledDefinitions moved = std::move(defs);
  const CompiledEntity& m = moved.entities.at("order");
  EXPECT_EQ(m.computed[0].second, &*m.properties.at(Name::intern("doubled")).compute);
}

TEST(CompileFields, HandlersAndEffects) {
  CompiledDefinitions defs = compile_text(kOrder);
  const CompiledEntity& e = defs.entities.at("order");
  const CompiledState& open = e.states.at(Name::intern("open"));
  ASSERT_EQ(open.when.size(), 2u);

  // A handler with an empty effects list keeps no guard and reports has_create false.
  const CompiledHandler& touched = open.when.at(Name::intern("touched"));
  EXPECT_FALSE(touched.guard.has_value());
  EXPECT_TRUE(touched.effects.empty());
  EXPECT_FALSE(touched.has_create);

  const CompiledHandler& paid = open.when.at(Name::intern("paid"));
  ASSERT_TRUE(paid.guard.has_value());
  EXPECT_EQ(to_sexpr(*paid.guard), "(> event.amount 0)");
  // has_create is false because none of paid's seven effects is a create.
  EXPECT_FALSE(paid.has_create);
  ASSERT_EQ(paid.effects.size(), 7u);

  const auto& set_from = std::get<EffectSpec::Set>(paid.effects[0].spec.v);
  EXPECT_EQ(set_from.property.str(), "total");
  // from is split on dots with nothing dropped, so the double dot in event..amount gives an empty
  // middle segment.
  EXPECT_EQ(texts(std::get<CompiledSetSource::FromPath>(set_from.source.v).segments),
            (std::vector<std::string>{"event", "", "amount"}));
  ASSERT_TRUE(paid.effects[0].condition.has_value());
  // A condition written "true" is still parsed and stored, not folded away.
  EXPECT_EQ(to_sexpr(*paid.effects[0].condition), "true");

  const auto& set_value = std::get<EffectSpec::Set>(paid.effects[1].spec.v);
  EXPECT_TRUE(std::get<CompiledSetSource::LiteralValue>(set_value.source.v).value.is_null());
  // value:null gives a Null literal, which is a present source rather than a missing one; this
  // effect has no condition.
  EXPECT_FALSE(paid.effects[1].condition.has_value());

  const auto& set_compute = std::get<EffectSpec::Set>(paid.effects[2].spec.v);
  EXPECT_EQ(to_sexpr(std::get<CompiledSetSource::Computed>(set_compute.source.v).expr),
            R"x((call split event.tags ","))x");

  const auto& inc = std::get<EffectSpec::Increment>(paid.effects[3].spec.v);
  EXPECT_EQ(inc.property.str(), "count");
  // Without by, increment steps by Int 1, and a written 2.5 stays a Float.
  EXPECT_EQ(inc.by, Value::of_int(1));
  const auto& inc_by = std::get<EffectSpec::Increment>(paid.effects[4].spec.v);
  EXPECT_EQ(inc_by.by, Value::of_float(2.5));
  // A null condition counts as absent, whereas a non-string, non-null one is a compile error.
  EXPECT_FALSE(paid.effects[4].condition.has_value());

  EXPECT_EQ(std::get<EffectSpec::Transition>(paid.effects[5].spec.v).to.str(), "closed");

  const auto& relate = std::get<EffectSpec::Relate>(paid.effects[6].spec.v);
  EXPECT_EQ(relate.type.str(), "bought_by");
  EXPECT_EQ(relate.target, "customer");
  ASSERT_EQ(relate.hints.size(), 2u);  // "bad" is not an array: skipped
  // Hint keys come out in byte order, and non-string entries such as 5 are dropped from a hint's
  // list.
  EXPECT_EQ(relate.hints[0].first, "email");
  EXPECT_EQ(texts(relate.hints[0].second), (std::vector<std::string>{"email"}));
  EXPECT_EQ(relate.hints[1].first, "phone");
  EXPECT_EQ(texts(relate.hints[1].second), (std::vector<std::string>{"phone", "mobile"}));

  // A create effect never has a condition; its body is not examined.
  const CompiledHandler& ping = e.always.at(Name::intern("ping"));
  ASSERT_EQ(ping.effects.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<EffectSpec::Create>(ping.effects[0].spec.v));
  EXPECT_FALSE(ping.effects[0].condition.has_value());
  // A single create among the effects is enough to set has_create.
  EXPECT_TRUE(ping.has_create);
  EXPECT_TRUE(e.always.at(Name::intern("noop")).effects.empty());
}

TEST(CompileFields, StatesAndTimeRules) {
  CompiledDefinitions defs = compile_text(kOrder);
  const CompiledEntity& e = defs.entities.at("order");
  ASSERT_EQ(e.states.size(), 4u);
  for (const char* empty : {"closed", "archived", "stale"}) {  // null, {}, "after" not an array
    const CompiledState& s = e.states.at(Name::intern(empty));
    EXPECT_TRUE(s.when.empty()) << empty;
    EXPECT_TRUE(s.after.empty()) << empty;
  }

  const auto& after = e.states.at(Name::intern("open")).after;
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[0].kind, TimeRuleKind::Inactivity);
  EXPECT_EQ(after[0].kind_text, "inactivity");
  // Surrounding whitespace, here the decoded no-break space and a tab, is trimmed, then 90m gives
  // 90 × 60 = 5400 seconds.
  EXPECT_EQ(after[0].threshold, (Duration{5400, 0}));
  ASSERT_EQ(after[0].effects.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<EffectSpec::Create>(after[0].effects[0].spec.v));
  EXPECT_EQ(std::get<EffectSpec::Transition>(after[0].effects[1].spec.v).to.str(), "stale");

  EXPECT_EQ(after[1].kind, TimeRuleKind::Expiration);
  // A leading plus is accepted: +2h gives 2 × 3600 = 7200 seconds.
  EXPECT_EQ(after[1].threshold, (Duration{7200, 0}));
  EXPECT_TRUE(after[1].effects.empty());  // "effects" not an array

  // 213503982334601 days × 86400 = 18446744073709526400 seconds; one more day would exceed
  // UINT64_MAX and is rejected.
  EXPECT_EQ(after[2].kind, TimeRuleKind::StateDuration);
  EXPECT_EQ(after[2].kind_text, "state_duration");
  EXPECT_EQ(after[2].threshold, (Duration{18446744073709526400ull, 0}));  // the largest day count
  EXPECT_TRUE(after[2].effects.empty());

  EXPECT_EQ(after[3].threshold, (Duration{45, 0}));
}

TEST(CompileFields, Relationships) {
  CompiledDefinitions defs = compile_text(kOrder);
  const auto& rels = defs.entities.at("order").relationships;
  ASSERT_EQ(rels.size(), 2u);  // document order
  EXPECT_EQ(rels[0].type, "bought_by");
  EXPECT_EQ(rels[0].target, "customer");
  EXPECT_EQ(rels[0].cardinality, "many_to_one");
  ASSERT_EQ(rels[0].properties.size(), 1u);
  EXPECT_EQ(rels[0].properties.at("since").type, "datetime");
  // A relationship property's default is converted like any value, so the date text stays a
  // String.
  EXPECT_EQ(rels[0].properties.at("since").default_value, Value::of_string("2024-01-01T00:00:00Z"));
  EXPECT_EQ(rels[1].type, "ships_to");
  EXPECT_TRUE(rels[1].properties.empty());

  // A relationships value that is not an array gives no relationships and no error. The other
  // sections of this entity are empty, so every derived list is empty too.
  CompiledDefinitions none = compile_text(
      R"({"entities":{"x":{"starts":"a","identity":{},"states":{},"relationships":"none"}}})");
  const CompiledEntity& x = none.entities.at("x");
  EXPECT_TRUE(x.relationships.empty());
  EXPECT_TRUE(x.states.empty());
  EXPECT_TRUE(x.identity.empty());
  EXPECT_TRUE(x.properties.empty());
  EXPECT_TRUE(x.always.empty());
  EXPECT_TRUE(x.initial_properties.empty());
  EXPECT_TRUE(x.computed.empty());
}

TEST(CompileFields, SourcesEventsAndMappings) {
  CompiledDefinitions defs = compile_text(R"json({"sources": {
    "shop": {"event_type": "kind", "timestamp": "at", "event_id": ["order", 5, "line"], "events": {
      "order_paid": {"raw_type": "paid", "mappings": {
          "amount": {"from": "payload.amount", "type": "number", "default": null},
          "when": {"from": "at", "type": "datetime"},
          "tag": {"compute": "upper(kind)", "from": "a..b", "type": "money", "default": [1]},
          "plain": {"from": 5, "type": 7},
          "n": {"type": "integer"}, "s": {"type": "string"}, "b": {"type": "boolean"}
        },
        "hints": {"order": ["number", 1, "ref"], "customer": "email", "payer": []}},
      "bare": {"raw_type": 5}
    }},
    "crm": {"event_type": "t", "timestamp": "ts", "event_id": "id", "events": {}}
  }})json");
  ASSERT_EQ(defs.sources.size(), 2u);
  const CompiledSource& crm = defs.sources.at("crm");
  EXPECT_EQ(crm.name.str(), "crm");
  EXPECT_FALSE(crm.event_id.has_value());  // not an array: every field counts
  EXPECT_TRUE(crm.events.empty());

  const CompiledSource& shop = defs.sources.at("shop");
  EXPECT_EQ(shop.event_type, "kind");
  EXPECT_EQ(shop.timestamp, "at");
  // event_id keeps only the string elements of its array, in their written order.
  EXPECT_EQ(shop.event_id, (std::vector<std::string>{"order", "line"}));
  ASSERT_EQ(shop.events.size(), 2u);

  const CompiledSourceEvent& bare = shop.events.at("bare");
  EXPECT_EQ(bare.name.str(), "bare");
  // raw_type 5 is not a string and is dropped without an error.
  EXPECT_FALSE(bare.raw_type.has_value());
  EXPECT_TRUE(bare.mappings.empty());
  EXPECT_TRUE(bare.hints.empty());

  const CompiledSourceEvent& paid = shop.events.at("order_paid");
  EXPECT_EQ(paid.raw_type, "paid");
  std::vector<std::string> fields;
  for (const auto& [name, m] : paid.mappings) fields.push_back(name.str());
  // Mappings come out as name/value pairs in ascending byte order. The lambda below therefore
  // finds one by linear search and throws out_of_range for a missing name.
  EXPECT_EQ(fields, (std::vector<std::string>{"amount", "b", "n", "plain", "s", "tag", "when"}));
  auto mapping = [&](const char* name) -> const CompiledFieldMapping& {
    for (const auto& [n, m] : paid.mappings)
      if (n.str() == name) return m;
    throw std::out_of_range(name);
  };

  const CompiledFieldMapping& amount = mapping("amount");
  EXPECT_EQ(amount.from, "payload.amount");
  // from is kept as written and is also split into segments on dots.
  EXPECT_EQ(amount.from_segments, (std::vector<std::string>{"payload", "amount"}));
  EXPECT_EQ(amount.type, "number");
  // The type text maps to a CoercionKind. The texts number, datetime, integer, string and boolean
  // each have their own kind, and any other text gives Unknown.
  EXPECT_EQ(amount.coercion, CoercionKind::Number);
  ASSERT_TRUE(amount.default_value.has_value());
  // A null default is present as Null, whereas the when mapping, which has no default, leaves it
  // empty.
  EXPECT_TRUE(amount.default_value->is_null());
  EXPECT_FALSE(amount.compute.has_value());

  EXPECT_EQ(mapping("when").coercion, CoercionKind::DateTime);
  EXPECT_FALSE(mapping("when").default_value.has_value());
  EXPECT_EQ(mapping("n").coercion, CoercionKind::Integer);
  EXPECT_EQ(mapping("s").coercion, CoercionKind::String);
  EXPECT_EQ(mapping("b").coercion, CoercionKind::Boolean);

  // "from" and "compute" are both kept; an unknown type is kept as text.
  const CompiledFieldMapping& tag = mapping("tag");
  EXPECT_EQ(tag.from, "a..b");
  EXPECT_EQ(tag.from_segments, (std::vector<std::string>{"a", "", "b"}));
  ASSERT_TRUE(tag.compute.has_value());
  EXPECT_EQ(to_sexpr(*tag.compute), "(call upper kind)");
  EXPECT_EQ(tag.type, "money");
  EXPECT_EQ(tag.coercion, CoercionKind::Unknown);
  EXPECT_EQ(tag.default_value, Value::of_array({Value::of_int(1)}));

  const CompiledFieldMapping& plain = mapping("plain");  // wrong types fall back silently
  EXPECT_FALSE(plain.from.has_value());
  EXPECT_TRUE(plain.from_segments.empty());
  // A non-string from leaves both from and from_segments empty.
  EXPECT_FALSE(plain.type.has_value());

  ASSERT_EQ(paid.hints.size(), 2u);  // "customer" is not an array
  EXPECT_EQ(paid.hints[0].first, "order");
  // Non-string elements are dropped, and an empty list is still kept as a hint with no fields.
  EXPECT_EQ(texts(paid.hints[0].second), (std::vector<std::string>{"number", "ref"}));
  EXPECT_EQ(paid.hints[1].first, "payer");
  EXPECT_TRUE(paid.hints[1].second.empty());
}

TEST(CompileFields, SchemaFieldsFallBackSilently) {
  CompiledDefinitions defs = compile_text(R"({"schemas": {"person": {"fields": {
    "a": {"type": "string", "required": true, "regex": "(", "allowed": ["x", 1], "min": -1, "max": 2.5,
          "min_length": 3},
    "b": {"type": "string", "required": "yes", "regex": 5, "allowed": "x", "min": "0", "min_length": 3.0},
    "c": {"type": "int", "min_length": -1},
    "d": {"type": "int", "min_length": 3e0},
    "e": {"type": "int", "min_length": 18446744073709551615},
    "f": {"type": "int", "min_length": "3"}
  }}, "empty": {"fields": {}}}})");
  ASSERT_EQ(defs.schemas.size(), 2u);
  EXPECT_TRUE(defs.schemas.at("empty").fields.empty());
  const CompiledSchema& person = defs.schemas.at("person");
  EXPECT_EQ(person.name, "person");
  ASSERT_EQ(person.fields.size(), 6u);

  const CompiledSchemaField& a = person.fields.at("a");
  EXPECT_EQ(a.type, "string");
  EXPECT_TRUE(a.required);
  EXPECT_EQ(a.regex, "(");  // stored, never compiled
  EXPECT_EQ(a.allowed, (std::vector<Value>{Value::of_string("x"), Value::of_int(1)}));
  EXPECT_EQ(a.min, -1.0);
  EXPECT_EQ(a.max, 2.5);
  // min and max become doubles, while min_length stays an unsigned count.
  EXPECT_EQ(a.min_length, 3u);

  const CompiledSchemaField& b = person.fields.at("b");
  // required is true only for a JSON true; the string yes reads as false.
  EXPECT_FALSE(b.required);
  EXPECT_FALSE(b.regex.has_value());
  EXPECT_FALSE(b.allowed.has_value());
  EXPECT_FALSE(b.min.has_value());
  EXPECT_FALSE(b.max.has_value());
  EXPECT_FALSE(b.min_length.has_value());  // written with a fraction

  // min_length takes only an unsigned integer token. The values -1, the exponent form 3e0 and the
  // string "3" are all dropped, while the full UINT64_MAX is kept.
  EXPECT_FALSE(person.fields.at("c").min_length.has_value());
  EXPECT_FALSE(person.fields.at("d").min_length.has_value());
  EXPECT_EQ(person.fields.at("e").min_length, 18446744073709551615ull);
  EXPECT_FALSE(person.fields.at("f").min_length.has_value());
}

TEST(CompileFields, ThresholdTexts) {
  struct Case {
    const char* text;
    std::uint64_t secs;
  };
  // Worked values: 90d is 90 × 86400 = 7776000, and the leading zeros in 007h give 7 × 3600 =
  // 25200. 0s is allowed, and the Unicode spaces around 1d are trimmed. 307445734561825860m × 60 =
  // 18446744073709551600 fits just under UINT64_MAX.
  for (const Case& c : std::initializer_list<Case>{{"90d", 7776000},
                                                   {"24h", 86400},
                                                   {"90m", 5400},
                                                   {"45s", 45},
                                                   {"+5m", 300},
                                                   {"0s", 0},
                                                   {"007h", 25200},
                                                   {"\u2003\u00851d\u2029", 86400},
                                                   {"18446744073709551615s", 18446744073709551615ull},
                                                   {"307445734561825860m", 18446744073709551600ull}}) {
    // parse_threshold is called directly, with a context string that prefixes any error message.
    auto d = parse_threshold(c.text, "ctx");
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().message();
    // Each text must give the whole seconds shown and zero nanoseconds.
    EXPECT_EQ(*d, (Duration{c.secs, 0})) << c.text;
  }
  // A text that does not end in whole UTF-8 never reads past its end.
  auto cut = parse_threshold(std::string_view("5\xC3", 2), "ctx");
  ASSERT_FALSE(cut.has_value());
  // The dangling lead byte is reported alone as the unit.
  EXPECT_EQ(cut.error().message(),
            "ctx: invalid duration unit '\xC3' in '5\xC3' — expected 'd', 'h', 'm', or 's'");
}

TEST(CompileFields, DeeplyNestedValuesCompileAndHash) {
  // 100000 nested arrays sit both inside an unknown identity member and inside a property default.
  constexpr int kDepth = 100000;
  const std::string deep = std::string(kDepth, '[') + std::string(kDepth, ']');
  auto doc = parse_json(R"({"entities":{"x":{"starts":"a","identity":{"f":{"why":)" + deep +
                        R"(}},"properties":{"p":{"type":"t","default":)" + deep +
                        R"(}},"states":{}}}})");
  ASSERT_TRUE(doc.has_value()) << doc.error();
  auto compiled = CompiledDefinitions::compile(*doc);
  ASSERT_TRUE(compiled.has_value()) << compiled.error().message();
  EXPECT_TRUE(compiled->entities.at("x").properties.at(Name::intern("p")).default_value->is_array());
  // identity_hash equals SHA-256 of the compact text holding the entity's identity under its name,
  // with the unknown member why included. Hashing must therefore serialize all 100000 levels.
  EXPECT_EQ(compiled->identity_hash,
            sha256_hex(R"({"x":{"f":{"why":)" + deep + "}}}"));

  // A non-string expression is echoed whole in the message.
  auto bad = parse_json(R"({"entities":{"x":{"starts":"a","identity":{"f":{"normalize":)" + deep +
                        "}},\"states\":{}}}}");
  ASSERT_TRUE(bad.has_value()) << bad.error();
  auto failed = CompiledDefinitions::compile(*bad);
  ASSERT_FALSE(failed.has_value());
  // The message holds the whole value serialized, all 200000 brackets.
  EXPECT_EQ(failed.error().message(),
            "Entity 'x' identity field 'f': 'normalize' must be a string expression, got " + deep);
}

}  // namespace
}  // namespace tavelin
