// Batches of events through entity state machines: grouping, handler
// selection, guards and conditions, snapshots, per-entity failures and the
// store write-back.
#include "engine/interpret/interpreter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>

#include "engine/store/store.h"
#include "tests/engine/interpret/fixture.h"

namespace tavelin::testing {
namespace {

// Each order handler targets one path: "opened", "broken" and "checked" divide by zero in a guard
// or an effect condition, "numbered" has an Int guard, and "paid" compares the event amount with
// the stored total. "bumped" exists both in state "open" and under "always", so the order in which
// they run shows in the result. "doubled" is computed as total * 2, "open" has a one-hour
// inactivity rule and "paid" has no handlers. "invoice" only sets a tag through its always
// handler.
constexpr std::string_view kDefs = R"({"entities": {
  "order": {
    "starts": "open",
    "identity": {"order_id": {}},
    "properties": {
      "total": {"type": "int", "default": 0},
      "note": {"type": "string"},
      "doubled": {"type": "int", "default": 0, "compute": "entity.total * 2"}
    },
    "states": {
      "open": {
        "when": {
          "placed": {"effects": ["create", {"transition": {"to": "open"}},
                                 {"set": {"property": "total", "from": "event.amount"}}]},
          "opened": {"guard": "event.amount / 0 > 1", "effects": ["create"]},
          "paid": {"guard": "event.amount >= entity.total", "effects": [{"transition": {"to": "paid"}}]},
          "noted": {"effects": [{"set": {"property": "note", "from": "event.note", "condition": "event.flag"}}]},
          "numbered": {"guard": "event.amount", "effects": [{"set": {"property": "note", "value": "x"}}]},
          "broken": {"guard": "event.amount / 0 > 1", "effects": []},
          "checked": {"effects": [{"set": {"property": "note", "value": "c", "condition": "event.amount / 0 > 1"}}]},
          "bumped": {"effects": [{"set": {"property": "note", "value": "state"}}]},
          "moved": {"effects": [{"transition": {"to": "paid"}}]}
        },
        "after": [{"type": "inactivity", "threshold": "1h",
                   "effects": [{"set": {"property": "note", "value": "stale"}}]}]
      },
      "paid": null
    },
    "always": {
      "bumped": {"effects": [{"set": {"property": "note", "value": "always"}}]},
      "linked": {"effects": [{"relate": {"type": "placed_by", "target": "customer",
                                         "hints": {"customer": ["email"]}}}]},
      "counted": {"effects": [{"increment": {"property": "visits"}}]}
    }
  },
  "invoice": {
    "starts": "draft",
    "identity": {},
    "states": {"draft": {"when": {"billed": {"effects": ["create"]}}}},
    "always": {"tagged": {"effects": [{"set": {"property": "tag", "value": "inv"}}]}}
  }
}})";

// Each test gets freshly compiled definitions, its own pool and an empty store, so stored entities
// never carry over between tests.
class InterpretTest : public ::testing::Test {
 protected:
  InterpretTest() : defs_(compile_text(kDefs)), pool_(make_pool()) {}

  // An existing order: open, total 10, last changed at 10:00.
  EntityState stored_order(std::string_view id) {
    // doubled is 20, the compute of total 10, so a recompute on this entity leaves it unchanged
    // unless a test seeds a stale value.
    return entity(id, "order", "open",
                  values({{"total", Value::of_int(10)}, {"note", Value::of_string("n")}, {"doubled", Value::of_int(20)}}),
                  at("2024-03-01T10:00:00Z"), at("2024-03-01T10:00:00Z"), at("2024-03-01T09:00:00Z"));
  }

  // Runs against the fixture's store, so whatever a test loaded beforehand is the starting state,
  // and the store after the call holds the write-back.
  InterpretResult run(const std::vector<NormalizedEvent>& events, const std::vector<MappingEntry>& mapping) {
    return interpret(events, mapping, store_, defs_, *pool_);
  }

  // Failures by entity id.
  static std::map<std::string, std::string> failures_by_id(const InterpretResult& r) {
    // Keyed by id, so comparisons ignore the order of failures; a second failure for the same id
    // would replace the first.
    std::map<std::string, std::string> out;
    for (const auto& f : r.failures) out[f.entity_id] = f.error;
    return out;
  }

  CompiledDefinitions defs_;
  std::unique_ptr<Pool> pool_;
  Store store_;
};

TEST_F(InterpretTest, CreateThenTransitionYieldsOneSnapshotStampedWithTheEvent) {
  const std::vector events{event("placed", "2024-03-01T10:00:00Z", values({{"amount", Value::of_int(21)}}))};
  const auto r = run(events, {{0, "o-1", "order"}});
  ASSERT_TRUE(r.failures.empty());
  ASSERT_EQ(r.snapshots.size(), 1u);
  const EntitySnapshot& s = r.snapshots[0];
  const OptInstant t = events[0].timestamp;
  EXPECT_EQ(s.entity_id, "o-1");
  EXPECT_EQ(s.entity_type.view(), "order");
  EXPECT_EQ(s.state.view(), "open");
  // Create and the transition back into "open" stamp all three instants with the event's own
  // timestamp.
  EXPECT_EQ(s.created_time, t);
  EXPECT_EQ(s.state_entered_time, t);
  EXPECT_EQ(s.last_event_time, t);
  // 21 * 2 = 42 for the computed property; note has no default, so create leaves it null.
  EXPECT_EQ(s.properties, values({{"total", Value::of_int(21)}, {"note", Value::null()}, {"doubled", Value::of_int(42)}}));
  EXPECT_TRUE(s.relationships.empty());

  const auto stored = store_.get_entity("o-1");
  ASSERT_TRUE(stored);
  // The stored entity, rebuilt without relationships, equals the emitted snapshot, so what is
  // written back is exactly what was reported.
  EXPECT_EQ(build_snapshot(*stored, {}), s);
}

TEST_F(InterpretTest, NewEntityRunsOnlyACreatingStartHandler) {
  const std::vector events{event("bumped", "2024-03-01T10:00:00Z"), event("moved", "2024-03-01T10:00:00Z"),
                           event("unknown", "2024-03-01T10:00:00Z")};
  // The start state's handlers for "bumped" and "moved" have no create, so
  // they do not run: "bumped" runs only the always handler, whose set needs
  // an entity; "moved" and "unknown" run nothing at all.
  const auto r = run(events, {{0, "n-1", "order"}, {1, "n-2", "order"}, {2, "n-3", "order"}});
  EXPECT_TRUE(r.snapshots.empty());
  // Only the always handler's set reports a failure; the skipped start handlers and the unknown
  // event stay silent.
  EXPECT_EQ(failures_by_id(r), (std::map<std::string, std::string>{
                                   {"n-1", "Build error: Entity 'order': set property 'note' but entity doesn't exist"}}));
  EXPECT_EQ(r.failures.at(0).entity_type, "order");
  // No new entity is created by a failing or skipped handler.
  EXPECT_EQ(store_.entity_count(), 0u);
}

TEST_F(InterpretTest, StateHandlerRunsBeforeTheAlwaysHandler) {
  store_.load_entity(stored_order("o-1"));
  const auto r = run({event("bumped", "2024-03-01T10:30:00Z")}, {{0, "o-1", "order"}});
  ASSERT_EQ(r.snapshots.size(), 1u);
  // The state handler writes "state" and the always handler writes "always"; the final "always"
  // shows that the always handler ran second on the same event.
  EXPECT_EQ(prop(r.snapshots[0], "note"), Value::of_string("always"));
}

TEST_F(InterpretTest, GuardAndConditionFailuresAreReportedPerEntity) {
  struct Case {
    const char* id;
    bool stored;
    NormalizedEvent ev;
    const char* error;  // nullptr: no failure
  };
  // In guard-false, 5 < total 10, so the handler is skipped without error. Non-boolean guards
  // fail, Int and Null alike, while a string condition ("yes") and a false one only skip the
  // effect. A failing guard names the state, shown as "(new)" for an entity not yet stored; a
  // failing condition names only the entity type.
  const Case cases[] = {
      {"guard-false", true, event("paid", "2024-03-01T10:30:00Z", values({{"amount", Value::of_int(5)}})), nullptr},
      {"guard-int", true, event("numbered", "2024-03-01T10:30:00Z", values({{"amount", Value::of_int(1)}})),
       "Build error: Entity 'order' handler 'numbered': guard must evaluate to boolean, got Int"},
      {"guard-null", true, event("numbered", "2024-03-01T10:30:00Z"),
       "Build error: Entity 'order' handler 'numbered': guard must evaluate to boolean, got Null"},
      {"guard-error", true, event("broken", "2024-03-01T10:30:00Z", values({{"amount", Value::of_int(1)}})),
       "Build error: Entity 'order' state 'open' handler 'broken': guard evaluation failed: Build error: Division by zero"},
      {"guard-error-new", false, event("opened", "2024-03-01T10:30:00Z", values({{"amount", Value::of_int(1)}})),
       "Build error: Entity 'order' state '(new)' handler 'opened': guard evaluation failed: Build error: Division by zero"},
      {"condition-error", true, event("checked", "2024-03-01T10:30:00Z", values({{"amount", Value::of_int(1)}})),
       "Build error: Entity 'order' effect condition failed: Build error: Division by zero"},
      {"condition-string", true,
       event("noted", "2024-03-01T10:30:00Z", values({{"flag", Value::of_string("yes")}, {"note", Value::of_string("z")}})),
       nullptr},
      {"condition-false", true,
       event("noted", "2024-03-01T10:30:00Z", values({{"flag", Value::of_bool(false)}, {"note", Value::of_string("z")}})),
       nullptr},
  };
  std::vector<NormalizedEvent> events;
  std::vector<MappingEntry> mapping;
  std::map<std::string, std::string> expected;
  // Each case takes its own entity id and the event at the index it is pushed to, so every case
  // runs as its own group and fails or succeeds alone.
  for (const Case& c : cases) {
    if (c.stored) store_.load_entity(stored_order(c.id));
    mapping.push_back({events.size(), c.id, "order"});
    events.push_back(c.ev);
    if (c.error) expected[c.id] = c.error;
  }
  const auto r = run(events, mapping);
  EXPECT_EQ(failures_by_id(r), expected);
  // Skipped handlers and effects change nothing: no snapshot, no stored change.
  EXPECT_TRUE(r.snapshots.empty());
  for (const Case& c : cases) {
    if (c.stored) {
      EXPECT_EQ(store_.get_entity(c.id), stored_order(c.id)) << c.id;
    }
  }
  // A new entity whose creating handler's guard failed is not created.
  EXPECT_FALSE(store_.get_entity("guard-error-new"));
}

TEST_F(InterpretTest, TrueConditionRunsTheEffectAndMovesLastEventTime) {
  store_.load_entity(stored_order("o-1"));
  const auto ev = event("noted", "2024-03-01T10:30:00Z",
                        values({{"flag", Value::of_bool(true)}, {"note", Value::of_string("z")}}));
  const auto r = run({ev}, {{0, "o-1", "order"}});
  ASSERT_EQ(r.snapshots.size(), 1u);
  EXPECT_EQ(prop(r.snapshots[0], "note"), Value::of_string("z"));
  EXPECT_EQ(r.snapshots[0].last_event_time, OptInstant(ev.timestamp));
  // No transition ran, so state entry keeps the stored time while last_event_time follows the
  // event.
  EXPECT_EQ(r.snapshots[0].state_entered_time, stored_order("o-1").state_entered_time);
}

TEST_F(InterpretTest, AFailingEntityKeepsItsStoredStateWhileOthersProceed) {
  store_.load_entity(stored_order("o-1"));
  const std::vector events{
      event("noted", "2024-03-01T10:10:00Z",
            values({{"flag", Value::of_bool(true)}, {"note", Value::of_string("z")}})),  // changes o-1 ...
      event("numbered", "2024-03-01T10:20:00Z", values({{"amount", Value::of_int(1)}})),  // ... then fails it
      event("placed", "2024-03-01T10:00:00Z", values({{"amount", Value::of_int(3)}})),
  };
  // The mapping order is 0, 2, 1. o-1's two entries still run together as one group, noted and
  // then numbered. The numbered failure discards the whole group, including the snapshot and the
  // change that noted had already made.
  const auto r = run(events, {{0, "o-1", "order"}, {2, "o-2", "order"}, {1, "o-1", "order"}});
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_EQ(r.failures[0].entity_id, "o-1");
  EXPECT_EQ(r.failures[0].error, "Build error: Entity 'order' handler 'numbered': guard must evaluate to boolean, got Int");
  EXPECT_EQ(store_.get_entity("o-1"), stored_order("o-1"));
  ASSERT_EQ(r.snapshots.size(), 1u);
  EXPECT_EQ(r.snapshots[0].entity_id, "o-2");
  // o-2, created by placed, is reported and stored despite o-1's failure.
  EXPECT_TRUE(store_.get_entity("o-2"));
}

TEST_F(InterpretTest, OverdueTimeRuleSnapshotsBeforeTheEventsOwn) {
  auto seeded = stored_order("o-1");
  seeded.properties.set(Name::intern("doubled"), Value::of_int(0));  // stale computed value
  store_.load_entity(seeded);
  // 11:30 is an hour and a half after the 10:00 last change, past the one-hour inactivity
  // threshold, so the rule fires before the paid handler runs.
  const auto paid = event("paid", "2024-03-01T11:30:00Z", values({{"amount", Value::of_int(10)}}));
  const auto r = run({paid}, {{0, "o-1", "order"}});
  ASSERT_TRUE(r.failures.empty());
  // One snapshot comes after the time rule and one after the event.
  ASSERT_EQ(r.snapshots.size(), 2u);

  const EntitySnapshot& rule = r.snapshots[0];
  EXPECT_EQ(rule.state.view(), "open");
  EXPECT_EQ(prop(rule, "note"), Value::of_string("stale"));
  EXPECT_EQ(prop(rule, "doubled"), Value::of_int(0));  // time rules do not recompute
  // A time rule is not an event, so last_event_time keeps the stored value.
  EXPECT_EQ(rule.last_event_time, seeded.last_event_time);

  const EntitySnapshot& handled = r.snapshots[1];
  EXPECT_EQ(handled.state.view(), "paid");
  EXPECT_EQ(prop(handled, "note"), Value::of_string("stale"));
  // The event's recompute turns the seeded 0 into 20 = 10 * 2. The guard 10 >= 10 passes, so the
  // transition to "paid" stamps state entry with the event's time.
  EXPECT_EQ(prop(handled, "doubled"), Value::of_int(20));
  EXPECT_EQ(handled.last_event_time, OptInstant(paid.timestamp));
  EXPECT_EQ(handled.state_entered_time, OptInstant(paid.timestamp));
  // The store ends with the last of the two snapshots.
  EXPECT_EQ(build_snapshot(*store_.get_entity("o-1"), {}), handled);
}

TEST_F(InterpretTest, TimeRuleAloneIsWrittenBackWithoutMovingLastEventTime) {
  store_.load_entity(stored_order("o-1"));
  // Amount 1 fails the guard 1 >= 10, so only the overdue inactivity rule changes the entity.
  const auto r = run({event("paid", "2024-03-01T11:30:00Z", values({{"amount", Value::of_int(1)}}))},
                     {{0, "o-1", "order"}});
  ASSERT_EQ(r.snapshots.size(), 1u);  // the guard rejected the event itself
  auto expected = stored_order("o-1");
  expected.properties.set(Name::intern("note"), Value::of_string("stale"));
  // Apart from note, the stored entity equals the seeded one, so last_event_time and the other
  // instants keep their stored values.
  EXPECT_EQ(store_.get_entity("o-1"), expected);
}

TEST_F(InterpretTest, RelationshipsComeFromTheIdentityCacheAndStayWithTheirEvent) {
  // The cache maps a@x to c-9 under customer and b@x to o-99 under order; the relate hint looks up
  // email under customer only.
  store_.bulk_load_identity({{"customer", "a@x", "c-9"}, {"order", "b@x", "o-99"}});
  const std::vector events{
      event("placed", "2024-03-01T10:00:00Z", values({{"amount", Value::of_int(1)}})),
      event("linked", "2024-03-01T10:05:00Z", values({{"email", Value::of_string("a@x")}})),
      event("linked", "2024-03-01T10:06:00Z", values({{"email", Value::of_string("b@x")}})),  // other type's hint
      event("noted", "2024-03-01T10:07:00Z", values({{"flag", Value::of_bool(true)}, {"note", Value::of_string("q")}})),
  };
  // All four events go to o-1 in listed order; event 1 is also given to new-1, which has no
  // entity.
  const auto r = run(events, {{0, "o-1", "order"}, {1, "o-1", "order"}, {2, "o-1", "order"}, {3, "o-1", "order"},
                              {1, "new-1", "order"}});
  ASSERT_TRUE(r.failures.empty());
  // The three snapshots come from placed, the first linked and noted. The second linked resolves
  // nothing, since b@x is cached under order, and yields no snapshot.
  ASSERT_EQ(r.snapshots.size(), 3u);
  EXPECT_TRUE(r.snapshots[0].relationships.empty());
  ASSERT_EQ(r.snapshots[1].relationships.size(), 1u);
  EXPECT_EQ(r.snapshots[1].relationships[0].relationship_type.view(), "placed_by");
  EXPECT_EQ(r.snapshots[1].relationships[0].target_entity_id, "c-9");
  EXPECT_EQ(r.snapshots[1].last_event_time, OptInstant(events[1].timestamp));
  // The relationship belongs only to the linked event's snapshot; the later noted snapshot does
  // not carry it.
  EXPECT_TRUE(r.snapshots[2].relationships.empty());
  EXPECT_EQ(r.snapshots[2].last_event_time, OptInstant(events[3].timestamp));
  // A relate on an entity that does not exist links nothing and stores nothing.
  EXPECT_FALSE(store_.get_entity("new-1"));
}

TEST_F(InterpretTest, MappingIsWalkedInOrderAndOutOfRangeIndexesAreIgnored) {
  store_.load_entity(stored_order("o-1"));
  const std::vector events{
      event("noted", "2024-03-01T10:40:00Z", values({{"flag", Value::of_bool(true)}, {"note", Value::of_string("late")}})),
      event("noted", "2024-03-01T10:20:00Z", values({{"flag", Value::of_bool(true)}, {"note", Value::of_string("early")}})),
      event("counted", "2024-03-01T10:30:00Z"),
  };
  // With an empty mapping nothing runs and the store is untouched.
  EXPECT_TRUE(run(events, {}).snapshots.empty());
  EXPECT_EQ(store_.get_entity("o-1"), stored_order("o-1"));

  // Listed in reverse time order, applied in listed order; one event twice.
  const auto r = run(events, {{0, "o-1", "order"}, {3, "o-1", "order"}, {2, "o-1", "order"}, {2, "o-1", "order"},
                              {1, "o-1", "order"}, {~0ULL, "o-1", "order"}});
  ASSERT_TRUE(r.failures.empty());
  // Indexes 3 and ~0ULL lie past the three events and are skipped. That leaves noted, counted,
  // counted and noted: four snapshots.
  ASSERT_EQ(r.snapshots.size(), 4u);
  const auto stored = store_.get_entity("o-1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(prop(*stored, "note"), Value::of_string("early"));
  // Two increments of the absent visits property give 2.
  EXPECT_EQ(prop(*stored, "visits"), Value::of_int(2));
  // The last applied event is the 10:20 one, so last_event_time goes back from 10:40 to 10:20: it
  // follows application order, not the latest timestamp.
  EXPECT_EQ(stored->last_event_time, OptInstant(events[1].timestamp));
  EXPECT_EQ(build_snapshot(*stored, {}), r.snapshots.back());
}

TEST_F(InterpretTest, UnknownEntityTypeFailsItsGroupOnly) {
  // One event is mapped both to a type absent from the definitions and to order; only the ghost
  // group fails.
  const auto r = run({event("placed", "2024-03-01T10:00:00Z", values({{"amount", Value::of_int(1)}}))},
                     {{0, "g-1", "ghost"}, {0, "o-1", "order"}});
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_EQ(r.failures[0].entity_id, "g-1");
  EXPECT_EQ(r.failures[0].entity_type, "ghost");
  EXPECT_EQ(r.failures[0].error, "Build error: Entity type 'ghost' not found in compiled definitions");
  // o-1's placed event still creates its snapshot.
  EXPECT_EQ(r.snapshots.size(), 1u);
}

TEST_F(InterpretTest, OneIdUnderTwoTypesKeepsBothGroupsWrites) {
  const std::vector events{
      event("placed", "2024-03-01T10:00:00Z", values({{"amount", Value::of_int(4)}})),
      event("noted", "2024-03-01T10:02:00Z", values({{"flag", Value::of_bool(true)}, {"note", Value::of_string("n")}})),
      event("tagged", "2024-03-01T10:01:00Z"),
  };
  // Every order group is long and listed before every invoice group, so an
  // invoice group running beside its order group would find no entity yet or
  // have its write overwritten.
  constexpr int kIds = 8;
  constexpr int kNotes = 300;
  std::vector<MappingEntry> mapping;
  for (int i = 0; i < kIds; ++i) {
    const std::string id = "x-" + std::to_string(i);
    mapping.push_back({0, id, "order"});
    for (int n = 0; n < kNotes; ++n) mapping.push_back({1, id, "order"});
  }
  for (int i = 0; i < kIds; ++i) mapping.push_back({2, "x-" + std::to_string(i), "invoice"});

  const auto r = run(events, mapping);
  ASSERT_TRUE(r.failures.empty()) << r.failures[0].error;
  // Each id yields 1 placed + 300 noted + 1 tagged = 302 snapshots, so 8 ids give 2416. Every
  // repeated noted entry counts even though it writes the same note.
  ASSERT_EQ(r.snapshots.size(), std::size_t{kIds * (kNotes + 2)});
  for (int i = 0; i < kIds; ++i) {
    const auto stored = store_.get_entity("x-" + std::to_string(i));
    ASSERT_TRUE(stored);
    // The invoice group ran after the order group and saw its entity.
    EXPECT_EQ(stored->entity_type.view(), "order");
    EXPECT_EQ(prop(*stored, "note"), Value::of_string("n"));
    EXPECT_EQ(prop(*stored, "tag"), Value::of_string("inv"));
    // events[2] is 10:01, earlier than noted's 10:02, yet it was applied last, so it sets
    // last_event_time.
    EXPECT_EQ(stored->last_event_time, OptInstant(events[2].timestamp));
  }
  // Within the batch, each id's order snapshots come before its invoice one.
  for (std::size_t k = 0; k < r.snapshots.size(); k += kNotes + 2) {
    // Per id, placed is at k, the noted snapshots at k+1..k+300 and tagged at k+301, so k+300 is
    // the last order snapshot, still without a tag.
    EXPECT_EQ(prop(r.snapshots[k + kNotes], "tag"), Value::of_string("<absent>"));
    EXPECT_EQ(prop(r.snapshots[k + kNotes + 1], "tag"), Value::of_string("inv"));
  }
}

TEST_F(InterpretTest, ManyInterleavedIdsKeepFirstAppearanceOrderAndTheirOwnEvents) {
  // Enough ids that their lookups collide, listed round-robin, some of them
  // also under a second type: the snapshots come per id in order of first
  // appearance, each group with exactly its own events in mapping order (the
  // invoice group finds the order entity of its id and tags it).
  const std::vector events{
      event("placed", "2024-03-01T10:00:00Z", values({{"amount", Value::of_int(4)}})),
      event("counted", "2024-03-01T10:01:00Z"),
      event("tagged", "2024-03-01T10:02:00Z"),
  };
  constexpr int kIds = 500;
  // 7919 and 500 share no factor, so i -> i * 7919 % 500 is a permutation of 0..499. Every i gets
  // a distinct id, listed in scrambled order: for example, i = 1 gives m-419 and i = 2 gives
  // m-338.
  auto id = [](int i) { return "m-" + std::to_string(i * 7919 % kIds); };
  std::vector<MappingEntry> mapping;
  // The first pass creates every id with placed. The second adds one counted per id, plus tagged
  // for every fifth i. The third adds a second counted for even i.
  for (int i = 0; i < kIds; ++i) mapping.push_back({0, id(i), "order"});
  for (int i = 0; i < kIds; ++i) {
    mapping.push_back({1, id(i), "order"});
    if (i % 5 == 0) mapping.push_back({2, id(i), "invoice"});
  }
  for (int i = 0; i < kIds; i += 2) mapping.push_back({1, id(i), "order"});

  const auto r = run(events, mapping);
  ASSERT_TRUE(r.failures.empty()) << r.failures[0].error;
  std::size_t k = 0;
  for (int i = 0; i < kIds; ++i) {
    // Even i received two counted entries, odd i one.
    const int counts = i % 2 == 0 ? 2 : 1;
    // created, then one snapshot per counted event; then the invoice, if any.
    for (int c = 0; c <= counts; ++c, ++k) {
      ASSERT_LT(k, r.snapshots.size());
      EXPECT_EQ(r.snapshots[k].entity_id, id(i));
      EXPECT_EQ(r.snapshots[k].entity_type.view(), "order");
      // Snapshot c of the group shows visits c: absent after placed, then 1 and 2 after the
      // counted events.
      EXPECT_EQ(prop(r.snapshots[k], "visits"), c == 0 ? Value::of_string("<absent>") : Value::of_int(c));
    }
    // The invoice entry was listed between counted entries, yet its snapshot follows all of the
    // id's order snapshots.
    if (i % 5 == 0) {
      ASSERT_LT(k, r.snapshots.size());
      EXPECT_EQ(r.snapshots[k].entity_id, id(i));
      EXPECT_EQ(prop(r.snapshots[k], "tag"), Value::of_string("inv"));
      ++k;
    }
  }
  EXPECT_EQ(k, r.snapshots.size());
  // Invoice groups reuse each id's order entity, so there are exactly 500 entities.
  EXPECT_EQ(store_.entity_count(), std::size_t{kIds});
}

TEST_F(InterpretTest, PiecesTakenInOrderGiveTheOneCallResult) {
  // Interleaved ids, some under a second type, some failing (the "opened"
  // guard divides by zero), some with stored state: however the tasks are
  // cut into pieces, the pieces' results in order are the one call's, and
  // the store ends the same.
  const std::vector events{
      event("placed", "2024-03-01T10:00:00Z", values({{"amount", Value::of_int(4)}})),
      event("counted", "2024-03-01T10:01:00Z"),
      event("tagged", "2024-03-01T10:02:00Z"),
      event("opened", "2024-03-01T10:03:00Z", values({{"amount", Value::of_int(1)}})),
      event("paid", "2024-03-01T12:00:00Z", values({{"amount", Value::of_int(50)}})),
  };
  // There are three rounds over a permutation of 300 ids (37 and 300 share no factor). Round 0
  // gives placed, or opened for every seventh i, whose guard divides by zero. Round 1 gives
  // counted and round 2 gives paid at 12:00. Every eleventh i also gets tagged under invoice.
  std::vector<MappingEntry> mapping;
  for (int r = 0; r < 3; ++r) {
    for (int i = 0; i < 300; ++i) {
      const std::string id = "p-" + std::to_string(i * 37 % 300);
      mapping.push_back({static_cast<std::uint64_t>(r == 0 ? (i % 7 == 0 ? 3 : 0) : r == 1 ? 1 : 4), id, "order"});
      if (i % 11 == 0) mapping.push_back({2, id, "invoice"});
    }
  }
  auto fill = [&](Store& s) {
    // Seeds 24 stored orders, ids 0, 13, ..., 299 (300 / 13 + 1), into the given store, so each
    // run starts alike.
    for (int i = 0; i < 300; i += 13) s.update_entity(stored_order("p-" + std::to_string(i)));
  };
  Store one;
  fill(one);
  // The one-call result, computed with the fixture's pool, is the reference for every split.
  const InterpretResult expected = interpret(events, mapping, one, defs_, *pool_);
  // Failures are present, so their order across pieces is checked too.
  ASSERT_FALSE(expected.failures.empty());
  for (std::size_t workers : {1u, 2u, 3u}) {
    auto pool = Pool::create(workers);
    ASSERT_TRUE(pool);
    // Piece counts range from one to far more than there are tasks, and each stream is either
    // built whole or fed.
    for (const auto& [pieces, fed] : {std::pair{1u, false}, {3u, false}, {8u, false}, {10'000u, false}, {1u, true},
                                      {8u, true}, {10'000u, true}}) {
      Store store;
      fill(store);
      InterpretResult got;
      {
        // Fed: the mapping handed over while it is "read", a few entries at a time.
        std::optional<InterpretStream> built;
        if (fed) {
          // The fed stream is sized to the mapping. add hands out one slot at a time, and publish
          // is called after every seventh entry.
          built.emplace(events, mapping.size(), store, defs_, **pool);
          for (std::size_t i = 0; i < mapping.size(); ++i) {
            MappingEntry* entry = built->add();
            ASSERT_NE(entry, nullptr);
            *entry = mapping[i];
            if (i % 7 == 6) built->publish();
          }
          EXPECT_EQ(built->add(), nullptr);  // no room beyond the capacity
          // close takes the piece count that the whole-mapping constructor takes directly.
          built->close(pieces);
        } else {
          built.emplace(events, mapping, store, defs_, **pool, pieces);
        }
        InterpretStream& stream = *built;
        EXPECT_EQ(stream.size(), Pool::piece_bounds(300, pieces).size() - 1);  // 300 ids: 300 tasks
        for (std::size_t k = 0; k < stream.size(); ++k) {
          // Only even pieces are waited on first; odd pieces go straight to visit, and both must
          // give the one-call results.
          if (k % 2 == 0) stream.wait(k);
          // Each callback appends and returns true, so visit goes on to the end of the piece and
          // reports true.
          ASSERT_TRUE(stream.visit(
              k, [&](const EntitySnapshot& s) { return got.snapshots.push_back(s), true; },
              [&](const InterpretFailure& f) { return got.failures.push_back(f), true; }));
        }
      }
      ASSERT_EQ(got.snapshots.size(), expected.snapshots.size()) << workers << " " << pieces << " " << fed;
      for (std::size_t i = 0; i < got.snapshots.size(); ++i)
        ASSERT_EQ(got.snapshots[i], expected.snapshots[i]) << workers << " " << pieces << " " << fed << " " << i;
      ASSERT_EQ(got.failures.size(), expected.failures.size());
      // Failures are compared field by field, in order.
      for (std::size_t i = 0; i < got.failures.size(); ++i) {
        EXPECT_EQ(got.failures[i].entity_id, expected.failures[i].entity_id);
        EXPECT_EQ(got.failures[i].entity_type, expected.failures[i].entity_type);
        EXPECT_EQ(got.failures[i].error, expected.failures[i].error);
      }
      // The store is checked by entity count only.
      EXPECT_EQ(store.entity_count(), one.entity_count());
    }
  }
  // A callback that answers false ends the visit there.
  Store store;
  fill(store);
  {
    // One piece holds every task. The first callback answers false, so visit stops after one call,
    // whether the first item is a snapshot or a failure.
    InterpretStream stream(events, mapping, store, defs_, *pool_, 1);
    int calls = 0;
    EXPECT_FALSE(stream.visit(
        0, [&](const EntitySnapshot&) { return ++calls, false; },
        [&](const InterpretFailure&) { return ++calls, false; }));
    EXPECT_EQ(calls, 1);
  }
  // A feed given up halfway (or never closed) runs nothing: no pieces, the
  // store as it was.
  for (const bool abandon : {true, false}) {
    Store untouched;
    fill(untouched);
    // Half the mapping is added and published, but close is never called.
    InterpretStream stream(events, mapping.size(), untouched, defs_, *pool_);
    for (std::size_t i = 0; i < mapping.size() / 2; ++i) *stream.add() = mapping[i];
    stream.publish();
    if (abandon) {
      stream.abandon();
      // An abandoned feed has no pieces.
      EXPECT_EQ(stream.size(), 0u);
    }
    // Either way the store keeps exactly the 24 seeded entities.
    EXPECT_EQ(untouched.entity_count(), 300u / 13 + 1);
  }
}

}  // namespace
}  // namespace tavelin::testing
