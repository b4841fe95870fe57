// Effects one at a time against a working state, and the recomputation of
// computed properties.
#include "engine/interpret/effects.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "engine/store/store.h"
#include "tests/engine/interpret/fixture.h"

namespace tavelin::testing {
namespace {

// One entity type whose single state handles event e with every effect under test. The effects are
// never run as a list; each one is picked by index through Fx. Property a computes from b and b is
// a constant, which the recomputation test relies on. note has no default, and x and fresh are not
// declared properties.
constexpr std::string_view kDefs = R"({"entities": {"order": {
  "starts": "open",
  "identity": {},
  "properties": {
    "total": {"type": "int", "default": 5},
    "note": {"type": "string"},
    "a": {"type": "int", "default": 0, "compute": "entity.b + 1"},
    "b": {"type": "int", "default": 0, "compute": "1"}
  },
  "states": {"open": {"when": {"e": {"effects": [
    "create",
    {"transition": {"to": "nowhere"}},
    {"set": {"property": "x", "from": "event.amount"}},
    {"set": {"property": "x", "from": "entity.total"}},
    {"set": {"property": "x", "from": "amount"}},
    {"set": {"property": "x", "from": "other.total"}},
    {"set": {"property": "x", "from": "event.amount.deep"}},
    {"set": {"property": "x", "from": "event.missing"}},
    {"set": {"property": "x", "value": [1, "two"]}},
    {"set": {"property": "x", "compute": "event.amount + entity.total"}},
    {"set": {"property": "x", "compute": "1 / 0"}},
    {"increment": {"property": "total", "by": 2}},
    {"increment": {"property": "note"}},
    {"increment": {"property": "fresh"}},
    {"relate": {"type": "placed_by", "target": "customer",
                "hints": {"contact": ["count", "email", "alt_email"]}}}
  ]}}}}
}}})";

// Indexes into the effects array of kDefs; the order here must match the order there, since run
// uses the value directly as an index.
enum Fx : std::size_t {
  kCreate, kTransition, kFromEvent, kFromEntity, kFromOneSegment, kFromOtherRoot, kFromDeep, kFromMissing,
  kLiteral, kCompute, kComputeFails, kIncTotal, kIncNote, kIncFresh, kRelate
};

class EffectsTest : public ::testing::Test {
 protected:
  // def_ is a reference into defs_, which works because defs_ is declared first and so is built
  // first. The entity id is set up front because create takes it from the working state.
  EffectsTest() : defs_(compile_text(kDefs)), def_(defs_.entities.at("order")) {
    ws_.entity_id = "o-1";
  }

  Result<void> run(Fx i, const NormalizedEvent& ev) {
    const auto& effects = def_.states.at(Name::intern("open")).when.at(Name::intern("e")).effects;
    // Every call works on the same ws_ and store_, so effects run in one test build on each other.
    return run_effect(effects[i].spec, ws_, def_, ev, store_);
  }

  CompiledDefinitions defs_;
  const CompiledEntity& def_;
  Store store_;
  WorkingState ws_;
  // The default event carries amount 7, the value the set and compute cases expect.
  NormalizedEvent ev_ = event("e", "2024-03-01T10:00:00Z", values({{"amount", Value::of_int(7)}}));
};

TEST_F(EffectsTest, CreateMakesTheEntityOnceFromInitialProperties) {
  ASSERT_TRUE(run(kCreate, ev_));
  ASSERT_TRUE(ws_.entity);
  EXPECT_TRUE(ws_.changed);
  const EntityState& e = *ws_.entity;
  EXPECT_EQ(e.entity_id, "o-1");
  EXPECT_EQ(e.entity_type.view(), "order");
  EXPECT_EQ(e.state.view(), "open");
  EXPECT_EQ(e.properties, values({{"total", Value::of_int(5)}, {"note", Value::null()},
                                  {"a", Value::of_int(0)}, {"b", Value::of_int(0)}}));
  // Both times come from the event; create leaves the last event time unset.
  EXPECT_EQ(e.created_time, OptInstant(ev_.timestamp));
  EXPECT_EQ(e.state_entered_time, OptInstant(ev_.timestamp));
  EXPECT_FALSE(e.last_event_time);

  // A second create on the existing entity changes nothing, not even the flag.
  ws_.changed = false;
  // Changing total first proves that the second create keeps the existing properties instead of
  // resetting them to defaults.
  ws_.entity->properties.set(Name::intern("total"), Value::of_int(99));
  const EntityState before = *ws_.entity;
  ASSERT_TRUE(run(kCreate, event("e", "2024-03-02T00:00:00Z")));
  EXPECT_FALSE(ws_.changed);
  EXPECT_EQ(*ws_.entity, before);
}

TEST_F(EffectsTest, EffectsOnAMissingEntityFailWithTheirMessages) {
  struct Case {
    Fx effect;
    const char* message;
  };
  // ws_ never gets an entity in this test, so each case meets the missing-entity path, and every
  // failure must leave changed false.
  const Case cases[] = {
      {kTransition,
       "Entity 'order': transition to 'nowhere' but entity doesn't exist (missing 'create' effect before transition?)"},
      {kFromEvent, "Entity 'order': set property 'x' but entity doesn't exist"},
      {kIncTotal, "Entity 'order': increment 'total' but entity doesn't exist"},
  };
  for (const Case& c : cases) {
    auto r = run(c.effect, ev_);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error(), TavelinError::build(c.message));
    EXPECT_FALSE(ws_.changed);
  }
}

TEST_F(EffectsTest, TransitionMovesToAnyStateAndStampsEntry) {
  ASSERT_TRUE(run(kCreate, ev_));
  ws_.changed = false;
  const auto later = event("e", "2024-03-01T11:00:00Z");
  // nowhere is not one of the declared states, yet the transition succeeds; only the state and its
  // entry time change.
  ASSERT_TRUE(run(kTransition, later));
  EXPECT_TRUE(ws_.changed);
  EXPECT_EQ(ws_.entity->state.view(), "nowhere");
  EXPECT_EQ(ws_.entity->state_entered_time, OptInstant(later.timestamp));
  EXPECT_EQ(ws_.entity->created_time, OptInstant(ev_.timestamp));
}

TEST_F(EffectsTest, SetReadsItsSource) {
  ASSERT_TRUE(run(kCreate, ev_));
  struct Case {
    Fx effect;
    Value expected;
  };
  // amount alone has one segment and other.total has an unknown root, so both give Null without
  // failing, as does an absent event field. 12 is amount 7 plus the default total 5.
  const Case cases[] = {
      {kFromEvent, Value::of_int(7)},
      {kFromEntity, Value::of_int(5)},
      {kFromOneSegment, Value::null()},
      {kFromOtherRoot, Value::null()},
      {kFromDeep, Value::of_int(7)},  // segments after the second are ignored
      {kFromMissing, Value::null()},
      {kLiteral, Value::of_array({Value::of_int(1), Value::of_string("two")})},
      {kCompute, Value::of_int(12)},
  };
  for (const Case& c : cases) {
    // x is reset to a String and changed is cleared before each case, so a Null result still shows
    // as a write and a stale value cannot pass.
    ws_.entity->properties.set(Name::intern("x"), Value::of_string("old"));
    ws_.changed = false;
    ASSERT_TRUE(run(c.effect, ev_)) << c.effect;
    EXPECT_TRUE(ws_.changed);
    EXPECT_EQ(prop(*ws_.entity, "x"), c.expected) << c.effect;
  }
}

TEST_F(EffectsTest, SetComputeFailureEmbedsTheInnerError) {
  ASSERT_TRUE(run(kCreate, ev_));
  auto r = run(kComputeFails, ev_);
  ASSERT_FALSE(r);
  // The display of the inner error is nested whole inside the outer message.
  EXPECT_EQ(r.error().display(),
            "Build error: Entity 'order': compute expression failed: Build error: Division by zero");
}

TEST_F(EffectsTest, IncrementStartsAbsentAtZeroButRejectsNull) {
  ASSERT_TRUE(run(kCreate, ev_));
  ASSERT_TRUE(run(kIncTotal, ev_));
  // total starts at its default 5, and the effect adds 2.
  EXPECT_EQ(prop(*ws_.entity, "total"), Value::of_int(7));
  ASSERT_TRUE(run(kIncFresh, ev_));
  // fresh is absent, so it counts from zero; with no by given, the step is 1.
  EXPECT_EQ(prop(*ws_.entity, "fresh"), Value::of_int(1));

  // "note" was created with Null since it has no default.
  auto r = run(kIncNote, ev_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Entity 'order': increment 'note' failed: cannot add Null and Int \u2014 increment requires numeric values");
}

TEST(IncrementSum, Table) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    Value current, by, expected;
  };
  // Int overflow wraps around instead of failing: max + 1 gives min and min − 1 gives max. Mixing
  // Int and Float yields a Float.
  const Case ok[] = {
      {Value::of_int(2), Value::of_int(3), Value::of_int(5)},
      {Value::of_int(kMax), Value::of_int(1), Value::of_int(kMin)},
      {Value::of_int(kMin), Value::of_int(-1), Value::of_int(kMax)},
      {Value::of_int(2), Value::of_float(0.5), Value::of_float(2.5)},
      {Value::of_float(1.5), Value::of_int(2), Value::of_float(3.5)},
      {Value::of_float(1.5), Value::of_float(0.25), Value::of_float(1.75)},
  };
  for (const Case& c : ok) {
    auto r = increment_sum(c.current, c.by);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.expected);
  }
  struct Bad {
    Value current, by;
    const char* message;
  };
  // Only Int and Float are accepted on either side; Null, String, Bool and Duration all fail, and
  // the message names the types of both operands.
  const Bad bad[] = {
      {Value::null(), Value::of_int(1), "cannot add Null and Int \u2014 increment requires numeric values"},
      {Value::of_int(1), Value::of_string("1"), "cannot add Int and String \u2014 increment requires numeric values"},
      {Value::of_float(1), Value::of_bool(true), "cannot add Float and Bool \u2014 increment requires numeric values"},
      {Value::of_duration({1, 0}), Value::of_duration({1, 0}),
       "cannot add Duration and Duration \u2014 increment requires numeric values"},
  };
  for (const Bad& b : bad) {
    auto r = increment_sum(b.current, b.by);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), b.message);
  }
}

TEST_F(EffectsTest, RelateLinksTheFirstStringHintFoundInTheCache) {
  // Entries are type, key and id. The key a@x is registered only for order, so a customer lookup
  // on it misses.
  store_.bulk_load_identity({{"customer", "b@x", "c-2"}, {"customer", "7", "c-int"}, {"order", "a@x", "wrong-type"}});
  struct Case {
    const char* name;
    ValueMap data;
    const char* expected;  // nullptr: no link
  };
  // Hints are tried in the definition's order (count, email, alt_email), and the first String that
  // resolves wins. A miss on every hint is not an error; it just adds no relationship.
  const Case cases[] = {
      // count holds an Int that would match "7" as text; it is skipped.
      {"int hint never resolves", values({{"count", Value::of_int(7)}}), nullptr},
      {"first misses, second hits",
       values({{"count", Value::of_int(7)}, {"email", Value::of_string("a@x")}, {"alt_email", Value::of_string("b@x")}}),
       "c-2"},
      {"no hint field present", values({{"other", Value::of_string("b@x")}}), nullptr},
      {"empty data", ValueMap{}, nullptr},
  };
  for (const Case& c : cases) {
    // Reset before each case so that relationships and the changed flag from an earlier case
    // cannot carry over.
    ws_ = WorkingState{};  // relate needs no entity
    auto r = run(kRelate, event("e", "2024-03-01T10:00:00Z", c.data));
    ASSERT_TRUE(r) << c.name;
    if (!c.expected) {
      EXPECT_FALSE(ws_.changed) << c.name;
      EXPECT_TRUE(ws_.relationships.empty()) << c.name;
      continue;
    }
    EXPECT_TRUE(ws_.changed) << c.name;
    ASSERT_EQ(ws_.relationships.size(), 1u) << c.name;
    EXPECT_EQ(ws_.relationships[0].relationship_type.view(), "placed_by");
    EXPECT_EQ(ws_.relationships[0].target_entity_id, c.expected);
    EXPECT_TRUE(ws_.relationships[0].properties.empty());
  }
}

TEST_F(EffectsTest, ComputedPropertiesSeeTheValuesFromBeforeTheRecomputation) {
  ASSERT_TRUE(run(kCreate, ev_));
  EntityState& e = *ws_.entity;
  // Every compute reads the property values as they were before the pass: a sees b's old 0 and
  // becomes 1, while b becomes 1.
  ASSERT_TRUE(recompute_computed_properties(e, def_));
  EXPECT_EQ(prop(e, "a"), Value::of_int(1));  // saw b's default 0
  EXPECT_EQ(prop(e, "b"), Value::of_int(1));
  ASSERT_TRUE(recompute_computed_properties(e, def_));
  // The second pass now sees b = 1, so a becomes 2; a value written in one pass only shows in the
  // next.
  EXPECT_EQ(prop(e, "a"), Value::of_int(2));
  EXPECT_EQ(prop(e, "b"), Value::of_int(1));
}

TEST(ComputedProperties, AFailureNamesTheEntityTypeAndStoresNothing) {
  const auto defs = compile_text(R"({"entities": {"acct": {"starts": "s", "identity": {}, "states": {},
    "properties": {"ok": {"type": "int", "compute": "41 + 1"},
                   "ratio": {"type": "int", "compute": "entity.n / entity.d"}}}}})");
  // d is 0, so ratio divides by zero.
  auto e = entity("a-1", "acct", "s", values({{"n", Value::of_int(1)}, {"d", Value::of_int(0)}}), {}, {}, {});
  const EntityState before = e;
  auto r = recompute_computed_properties(e, defs.entities.at("acct"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Build error: Entity 'acct': computed property 'ratio' failed: Build error: Division by zero");
  // The whole entity is unchanged, so the 42 that ok computes is not stored either when another
  // property fails.
  EXPECT_EQ(e, before);
}

}  // namespace
}  // namespace tavelin::testing
