// Time rules at an instant: thresholds and their boundaries, reference
// instants, rule order, repeated firing, and tick over the store.
#include "engine/interpret/tick.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine/store/store.h"
#include "tests/engine/interpret/fixture.h"

namespace tavelin::testing {
namespace {

// Each type isolates one behaviour. wait moves to done after 90 minutes in w. two's state a holds
// a 1h transition and a 2h expiration, and b holds a 1m inactivity rule. ping's rule only sets,
// one of them under a false condition, and loop transitions back to its own state. inc's rule has
// only increment, create and relate, and bad's compute divides by zero.
constexpr std::string_view kDefs = R"({"entities": {
  "wait": {"starts": "w", "identity": {}, "states": {
    "w": {"after": [{"type": "state_duration", "threshold": "90m", "effects": [{"transition": {"to": "done"}}]}]},
    "done": null}},
  "two": {"starts": "a", "identity": {}, "states": {
    "a": {"after": [
      {"type": "state_duration", "threshold": "1h", "effects": [{"transition": {"to": "b"}}]},
      {"type": "expiration", "threshold": "2h", "effects": [{"set": {"property": "expired", "value": true}}]}]},
    "b": {"after": [{"type": "inactivity", "threshold": "1m", "effects": [{"set": {"property": "b_rule", "value": 1}}]}]}}},
  "ping": {"starts": "p", "identity": {}, "states": {
    "p": {"after": [{"type": "inactivity", "threshold": "30m", "effects": [
      {"set": {"property": "copy", "from": "entity.n"}},
      {"set": {"property": "n", "compute": "entity.n + 1", "condition": "false"}},
      {"set": {"property": "ev", "from": "event.n"}}]}]}}},
  "loop": {"starts": "l", "identity": {}, "states": {
    "l": {"after": [{"type": "state_duration", "threshold": "1h", "effects": [{"transition": {"to": "l"}}]}]}}},
  "inc": {"starts": "i", "identity": {}, "states": {
    "i": {"after": [{"type": "expiration", "threshold": "1s", "effects": [
      {"increment": {"property": "n"}}, "create",
      {"relate": {"type": "r", "target": "t", "hints": {"h": ["n"]}}}]}]}}},
  "bad": {"starts": "x", "identity": {}, "states": {
    "x": {"after": [{"type": "expiration", "threshold": "1h", "effects": [
      {"set": {"property": "q", "compute": "entity.n / 0"}}]}]}}}
}})";

// Each test compiles the definitions fresh and starts from an empty store; ten_ is the common
// reference instant.
class TickTest : public ::testing::Test {
 protected:
  TickTest() : defs_(compile_text(kDefs)), pool_(make_pool()) {}

  const CompiledEntity& def(std::string_view name) const { return defs_.entities.at(std::string(name)); }

  // An entity whose three instants are all `t`.
  static EntityState at_rest(std::string_view id, std::string_view type, std::string_view state, Instant t,
                             ValueMap props = {}) {
    return entity(id, type, state, std::move(props), t, t, t);
  }

  CompiledDefinitions defs_;
  std::unique_ptr<Pool> pool_;
  Store store_;
  const Instant ten_ = at("2024-03-01T10:00:00Z");
};

TEST_F(TickTest, FiresOnlyStrictlyAfterTheThresholdAndStampsTheCrossing) {
  // wait's 90-minute rule, measured from a 10:00 state entry, crosses at 11:30.
  const Instant crossing = at("2024-03-01T11:30:00Z");
  struct Case {
    const char* name;
    Instant when;
    bool fires;
  };
  const Case cases[] = {
      {"before the reference", at("2024-03-01T09:00:00Z"), false},
      {"at the reference", ten_, false},
      {"exactly the threshold", crossing, false},
      {"one nanosecond more", plus_nanos(crossing, 1), true},
      {"a day later", at("2024-03-02T11:30:00Z"), true},
  };
  for (const Case& c : cases) {
    EntityState e = at_rest("w-1", "wait", "w", ten_);
    // A successful result holds whether any rule fired; not firing is not an error.
    auto fired = evaluate_time_rules(e, c.when, def("wait"));
    ASSERT_TRUE(fired) << c.name;
    EXPECT_EQ(*fired, c.fires) << c.name;
    if (c.fires) {
      EXPECT_EQ(e.state.view(), "done") << c.name;
      EXPECT_EQ(e.state_entered_time, OptInstant(crossing)) << c.name;  // not the tick instant
      // A time rule is not an event, so last_event_time stays at 10:00.
      EXPECT_EQ(e.last_event_time, OptInstant(ten_)) << c.name;
    } else {
      // When no rule fires, every field stays as it was.
      EXPECT_EQ(e, at_rest("w-1", "wait", "w", ten_)) << c.name;
    }
  }
}

TEST_F(TickTest, RulesRunInListOrderOnTheStartingStatesList) {
  // Three hours after creation and entry: the 1h transition and the 2h
  // expiration both run; state b's rule does not, although it would be due.
  EntityState e = at_rest("t-1", "two", "a", ten_);
  auto fired = evaluate_time_rules(e, at("2024-03-01T13:00:00Z"), def("two"));
  ASSERT_TRUE(fired);
  EXPECT_TRUE(*fired);
  EXPECT_EQ(e.state.view(), "b");
  // The transition is stamped at its crossing, 10:00 + 1h = 11:00, not at 13:00.
  EXPECT_EQ(e.state_entered_time, OptInstant(at("2024-03-01T11:00:00Z")));
  // The 2h expiration is still taken from a's list after the transition to b.
  EXPECT_EQ(prop(e, "expired"), Value::of_bool(true));
  // b's 1m rule is not evaluated in this pass.
  EXPECT_EQ(prop(e, "b_rule"), Value::of_string("<absent>"));
}

TEST_F(TickTest, AbsentReferencesAndUnknownStatesSkipRules) {
  const Instant late = at("2030-01-01T00:00:00Z");
  // No state_entered_time: the transition is skipped, the expiration still runs.
  EntityState two = entity("t-1", "two", "a", {}, {}, {}, ten_);
  ASSERT_TRUE(*evaluate_time_rules(two, late, def("two")));
  EXPECT_EQ(two.state.view(), "a");
  EXPECT_EQ(prop(two, "expired"), Value::of_bool(true));

  // There is no last_event_time, so the inactivity rule has no reference and nothing fires.
  EntityState ping = entity("p-1", "ping", "p", {}, {}, ten_, ten_);
  EXPECT_FALSE(*evaluate_time_rules(ping, late, def("ping")));

  // A state the type does not define has no rules.
  EntityState lost = at_rest("w-1", "wait", "elsewhere", ten_);
  EXPECT_FALSE(*evaluate_time_rules(lost, late, def("wait")));
}

TEST_F(TickTest, SetOnlyRuleFiresAtEveryEvaluationIgnoringConditions) {
  // Ticks are not events, so last_event_time stays at 10:00. The 30m inactivity rule is therefore
  // overdue at every tick, even twice at the same instant.
  store_.load_entity(at_rest("p-1", "ping", "p", ten_, values({{"n", Value::of_int(4)}})));
  std::int64_t n = 4;
  for (const char* when : {"2024-03-01T11:00:00Z", "2024-03-01T11:00:00Z", "2024-03-01T12:00:00Z"}) {
    auto r = tick(at(when), store_, defs_, *pool_);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u) << when;
    const EntitySnapshot& s = (*r)[0];
    EXPECT_EQ(prop(s, "copy"), Value::of_int(n));    // read before the next effect changed n
    EXPECT_EQ(prop(s, "n"), Value::of_int(n + 1));   // its "false" condition is not evaluated
    EXPECT_EQ(prop(s, "ev"), Value::null());         // there is no event
    EXPECT_EQ(s.last_event_time, OptInstant(ten_));
    ++n;
  }
}

TEST_F(TickTest, ReturnToTheSameStateWaitsAnotherFullThreshold) {
  store_.load_entity(at_rest("l-1", "loop", "l", ten_));
  struct Step {
    const char* when;
    const char* entered;  // nullptr: no firing
  };
  // With entry at 10:00, the 11:30 tick fires and stamps 11:00. The next firing then needs
  // strictly more than 12:00, so 11:30 and 12:00 do nothing, and 12:00 plus one nanosecond fires,
  // stamped 12:00.
  const Step steps[] = {
      {"2024-03-01T11:30:00Z", "2024-03-01T11:00:00Z"},
      {"2024-03-01T11:30:00Z", nullptr},
      {"2024-03-01T12:00:00Z", nullptr},
      {"2024-03-01T12:00:00.000000001Z", "2024-03-01T12:00:00Z"},
  };
  for (const Step& s : steps) {
    auto r = tick_entities({"l-1"}, at(s.when), store_, defs_, *pool_);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), s.entered ? 1u : 0u) << s.when;
    if (s.entered) {
      EXPECT_EQ((*r)[0].state_entered_time, OptInstant(at(s.entered))) << s.when;
    }
  }
}

TEST_F(TickTest, FiringWithoutTransitionOrSetIsNoChange) {
  const EntityState e = at_rest("i-1", "inc", "i", ten_);
  store_.load_entity(e);
  // The rule is due a day later, but its increment, create and relate leave the entity as stored,
  // so there is no snapshot.
  auto r = tick(at("2024-03-02T00:00:00Z"), store_, defs_, *pool_);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(store_.get_entity("i-1"), e);
}

TEST_F(TickTest, TickWritesBackAndReportsOnlyChangedEntities) {
  // An empty store ticks to an empty result.
  auto empty = tick(ten_, store_, defs_, *pool_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  store_.load_entity(at_rest("w-1", "wait", "w", ten_));
  // w-2 entered at 11:00, so it is due only after 12:30; at 12:00 only w-1 fires.
  store_.load_entity(at_rest("w-2", "wait", "w", at("2024-03-01T11:00:00Z")));
  store_.load_entity(at_rest("g-1", "ghost", "w", ten_));  // type not in the version: skipped
  const Instant when = at("2024-03-01T12:00:00Z");
  for (int round = 0; round < 2; ++round) {
    auto r = tick(when, store_, defs_, *pool_);
    ASSERT_TRUE(r);
    if (round == 1) {
      EXPECT_TRUE(r->empty());  // the new state has no rules
      continue;
    }
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].entity_id, "w-1");
    EXPECT_TRUE((*r)[0].relationships.empty());
    // The write-back matches the reported snapshot.
    EXPECT_EQ(build_snapshot(*store_.get_entity("w-1"), {}), (*r)[0]);
    EXPECT_EQ(store_.get_entity("w-2")->state.view(), "w");
  }

  // Unknown ids and unknown types are skipped without error.
  auto none = tick_entities({"absent", "g-1"}, when, store_, defs_, *pool_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(TickTest, NothingDueFindsNothingAndChangesNothing) {
  // Many entities of every type, in states with and without rules, none due
  // yet (the earliest rule needs a minute of inactivity in "two"/"b").
  std::vector<EntityState> all;
  const struct {
    const char* type;
    const char* state;
  } groups[] = {{"wait", "w"}, {"wait", "done"}, {"two", "a"}, {"two", "b"}, {"ping", "p"},
                {"loop", "l"}, {"inc", "i"},     {"bad", "x"},  {"ghost", "w"}};
  // 900 entities, 100 per group, all with instants at 10:00 and n = i.
  for (int i = 0; i < 900; ++i) {
    const auto& g = groups[static_cast<std::size_t>(i) % std::size(groups)];
    all.push_back(at_rest(std::string(g.type) + "-" + std::to_string(i), g.type, g.state, ten_,
                          values({{"n", Value::of_int(i)}})));
  }
  for (const EntityState& e : all) store_.load_entity(e);
  // These instants are before the reference, at it, and at exactly one minute after; none is
  // strictly past a threshold.
  for (const char* when : {"2024-03-01T09:00:00Z", "2024-03-01T10:00:00Z", "2024-03-01T10:01:00Z"}) {
    auto r = tick(at(when), store_, defs_, *pool_);
    ASSERT_TRUE(r) << when;
    EXPECT_TRUE(r->empty()) << when;
  }
  // Every entity is still exactly as loaded.
  for (const EntityState& e : all) ASSERT_EQ(store_.get_entity(e.entity_id), e) << e.entity_id;
  EXPECT_EQ(store_.entity_count(), all.size());

  // One nanosecond later the inactivity rule of "two"/"b" is due, and only that.
  auto r = tick(plus_nanos(at("2024-03-01T10:01:00Z"), 1), store_, defs_, *pool_);
  ASSERT_TRUE(r);
  // 900 / 9 = 100 entities of two/b.
  EXPECT_EQ(r->size(), all.size() / std::size(groups));
  for (const EntitySnapshot& s : *r) EXPECT_EQ(s.state.view(), "b") << s.entity_id;
}

TEST_F(TickTest, AnEntityMovedIntoAWalkedGroupIsStillFound) {
  // Nearly every shard holds recent entities in "two"/"b", none due in the
  // first tick (which walks the shard where w-1 is due).
  const Instant noon = at("2024-03-01T12:00:00Z");
  // The reference for the b-* entities is noon, so their 1m rule is not due at 12:00:30.
  for (int i = 0; i < 300; ++i) store_.load_entity(at_rest("b-" + std::to_string(i), "two", "b", noon));
  store_.load_entity(at_rest("w-1", "wait", "w", ten_));
  auto first = tick(at("2024-03-01T12:00:30Z"), store_, defs_, *pool_);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].entity_id, "w-1");

  // An entity with old instants moves into "two"/"b" by a plain update, and
  // another by a tick's own transition: both are found when their rule is
  // due, though no other entity of the group is.
  store_.load_entity(at_rest("moved", "two", "a", ten_));
  // 11:00:00.5 is half a second past moved's 1h in a. The 2h expiration is not yet due, and b's
  // rule is not evaluated in the same pass.
  auto second = tick(at("2024-03-01T11:00:00.5Z"), store_, defs_, *pool_);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0].state.view(), "b");  // moved by its transition at 11:00
  // updated enters two/b with 10:00 instants through update_entity, not through a tick.
  store_.update_entity(at_rest("updated", "two", "b", ten_));

  // At 12:00:30 both are past b's 1m inactivity, counted from their 10:00 last event, while the
  // b-* entities are not. w-1 is in done, which has no rules.
  auto third = tick(at("2024-03-01T12:00:30Z"), store_, defs_, *pool_);
  ASSERT_TRUE(third);
  std::set<std::string> ids;
  for (const EntitySnapshot& s : *third) ids.insert(s.entity_id);
  EXPECT_EQ(ids, (std::set<std::string>{"moved", "updated"}));
}

TEST_F(TickTest, RemovedReplacedAndClearedEntitiesAreNotFound) {
  const Instant when = at("2024-03-01T12:00:00Z");
  const Instant recent = at("2024-03-01T11:59:00Z");
  auto ids_of = [](const std::vector<EntitySnapshot>& snaps) {
    std::set<std::string> ids;
    for (const EntitySnapshot& s : snaps) ids.insert(s.entity_id);
    return ids;
  };
  struct Step {
    const char* name;
    std::function<void(Store&)> change;
    std::set<std::string> found;
  };
  // The steps share store_ and run in order, each with a tick at 12:00; recent (11:59) is not due,
  // while ten_ is. In the third step w-2 fires and moves to done, which has no rules, so later
  // steps do not find it.
  const Step steps[] = {
      {"a due entity removed", [&](Store& s) { s.load_entity(at_rest("w-1", "wait", "w", ten_)); s.remove_entity("w-1"); },
       {}},
      {"a due entity replaced by a recent one",
       [&](Store& s) {
         s.load_entity(at_rest("w-2", "wait", "w", ten_));
         s.update_entity(at_rest("w-2", "wait", "w", recent));
       },
       {}},
      {"replaced back by a due one", [&](Store& s) { s.update_entity(at_rest("w-2", "wait", "w", ten_)); }, {"w-2"}},
      {"cleared", [&](Store& s) { s.load_entity(at_rest("w-3", "wait", "w", ten_)); s.clear(); }, {}},
      {"stored again after clearing",
       [&](Store& s) {
         // w-3 is stored again after the clear with a recent time, so only w-4 is due.
         s.load_entity(at_rest("w-3", "wait", "w", recent));
         s.load_entity(at_rest("w-4", "wait", "w", ten_));
       },
       {"w-4"}},
  };
  for (const Step& step : steps) {
    step.change(store_);
    auto r = tick(when, store_, defs_, *pool_);
    ASSERT_TRUE(r) << step.name;
    // Only the ids are compared, not the order of snapshots.
    EXPECT_EQ(ids_of(*r), step.found) << step.name;
  }
}

TEST_F(TickTest, TickEntitiesFollowsTheGivenOrderAndStoredTypes) {
  store_.load_entity(at_rest("w-1", "wait", "w", ten_));
  store_.load_entity(at_rest("l-1", "loop", "l", ten_));
  store_.load_entity(at_rest("w-2", "wait", "w", ten_));
  // The output follows the given order, and absent is skipped.
  auto r = tick_entities({"w-2", "absent", "l-1", "w-1"}, at("2024-03-01T12:00:00Z"), store_, defs_, *pool_);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].entity_id, "w-2");
  EXPECT_EQ((*r)[1].entity_id, "l-1");
  // loop's transition returns to l and is still reported as a change.
  EXPECT_EQ((*r)[1].state.view(), "l");
  EXPECT_EQ((*r)[2].entity_id, "w-1");
  EXPECT_EQ((*r)[2].state.view(), "done");
}

TEST_F(TickTest, AnErrorFailsTheWholeCallAndWritesNothing) {
  const EntityState due = at_rest("w-1", "wait", "w", ten_);
  // b-1 fails with division by zero and b-2 with a String operand; w-1 is due and succeeds on its
  // own.
  const EntityState zero = at_rest("b-1", "bad", "x", ten_, values({{"n", Value::of_int(1)}}));
  const EntityState text = at_rest("b-2", "bad", "x", ten_, values({{"n", Value::of_string("s")}}));
  for (const auto& e : {due, zero, text}) store_.load_entity(e);
  const Instant when = at("2024-03-01T12:00:00Z");
  const std::string zero_error =
      "Build error: Entity 'bad': time rule compute expression failed: Build error: Division by zero";
  const std::string text_error =
      "Build error: Entity 'bad': time rule compute expression failed: Build error: Cannot apply '/' to String and Int";

  auto all = tick(when, store_, defs_, *pool_);
  ASSERT_FALSE(all);
  // With both failing entities in the store, either error may be the one reported.
  EXPECT_TRUE(all.error().display() == zero_error || all.error().display() == text_error) << all.error().display();

  // With a list, the first failing entity in list order decides the error.
  auto listed = tick_entities({"w-1", "b-2", "b-1"}, when, store_, defs_, *pool_);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().display(), text_error);
  listed = tick_entities({"b-1", "w-1", "b-2"}, when, store_, defs_, *pool_);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().display(), zero_error);

  auto one = tick_one_entity("b-1", "bad", when, store_, defs_);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().display(), zero_error);

  // No failed call wrote anything, not even w-1's due transition.
  for (const auto& e : {due, zero, text}) EXPECT_EQ(store_.get_entity(e.entity_id), e) << e.entity_id;

  // w-1 alone succeeds and is written back.
  auto ok = tick_entities({"w-1"}, when, store_, defs_, *pool_);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 1u);
  EXPECT_EQ(store_.get_entity("w-1")->state.view(), "done");
}

TEST_F(TickTest, TickOneEntityLooksUpTheGivenType) {
  store_.load_entity(at_rest("w-1", "wait", "w", ten_));
  const Instant when = at("2024-03-01T12:00:00Z");
  // An absent id, an unknown type, and a type whose states do not include w-1's each succeed with
  // no result and no change.
  for (auto [id, type] : {std::pair{"absent", "wait"}, std::pair{"w-1", "ghost"}, std::pair{"w-1", "loop"}}) {
    auto r = tick_one_entity(id, type, when, store_, defs_);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << id << " as " << type;
  }
  EXPECT_EQ(store_.get_entity("w-1")->state.view(), "w");
  // With the stored type given, the rule fires, and the new state is returned and written back.
  auto r = tick_one_entity("w-1", "wait", when, store_, defs_);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->state.view(), "done");
  EXPECT_EQ(store_.get_entity("w-1")->state.view(), "done");
}

}  // namespace
}  // namespace tavelin::testing
