/*
 * Tests the Store's entity map and identity cache and, beneath them, EntityTable, mostly against
 * expectations the test keeps itself. Store cases cover load, get, update and remove with odd ids,
 * growth and mass removal, parallel selects and changes over a two-thread Pool, and ChangeWalk,
 * whose pieces store changes early and are committed or undone as a whole. EntityTable cases check
 * the per-shape GroupBounds: writes only lower them and a full select makes them exact, as
 * measured by check_bounds. They also check that shapes are shared by records with the same key
 * set and that a kept record is restored or released correctly. The entity() helper yields equal
 * states for equal arguments, so tests use it to build expected values.
 */
#include "engine/store/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/store/entity_table.h"

namespace tavelin {
namespace {

// Only property n and created_time are set, and the other instants keep their defaults, so two
// calls with the same arguments compare equal.
EntityState entity(std::string id, std::string_view state = "open", std::int64_t n = 0) {
  EntityState e;
  e.entity_id = std::move(id);
  e.entity_type = Name::intern("order");
  e.state = Name::intern(state);
  e.properties.set(Name::intern("n"), Value::of_int(n));
  e.created_time = Instant{1'700'000'000, 0};
  return e;
}

TEST(StoreTest, EntitiesAreStoredCopiedReplacedAndRemoved) {
  Store store;
  EXPECT_FALSE(store.get_entity("missing"));
  EXPECT_FALSE(store.remove_entity("missing"));
  EXPECT_EQ(store.entity_count(), 0u);

  store.load_entity(entity("o-1", "open", 1));
  // The store must now hold n = 2 and state paid, as the check against entity("o-1", "paid", 2)
  // confirms.
  store.load_entity(entity("o-1", "paid", 2));  // same id: only the second is kept
  store.load_entity(entity("o-2"));
  EXPECT_EQ(store.entity_count(), 2u);
  std::optional<EntityState> got = store.get_entity("o-1");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, entity("o-1", "paid", 2));

  // A copy changed by the caller leaves the stored state alone until it is stored.
  got->state = Name::intern("closed");
  EXPECT_EQ(store.get_entity("o-1")->state, Name::intern("paid"));
  // update_entity replaces the stored record from the caller's copy; the count stays at 2 because
  // the id already existed.
  store.update_entity(*got);
  EXPECT_EQ(store.get_entity("o-1")->state, Name::intern("closed"));
  EXPECT_EQ(store.entity_count(), 2u);

  // remove_entity hands back the removed state, so its state shows the last update, "closed".
  std::optional<EntityState> removed = store.remove_entity("o-1");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->state, Name::intern("closed"));
  EXPECT_FALSE(store.get_entity("o-1"));
  EXPECT_FALSE(store.remove_entity("o-1"));
  EXPECT_EQ(store.entity_count(), 1u);

  // Ids differing only after a NUL are different entities.
  store.load_entity(entity(std::string("a\0b", 3)));
  store.load_entity(entity(std::string("a\0c", 3)));
  EXPECT_EQ(store.entity_count(), 3u);
  // The string_view is built with an explicit length of 3, since a plain literal would stop at the
  // NUL.
  EXPECT_TRUE(store.get_entity(std::string_view("a\0b", 3)));
  // "a" equals both ids up to their NUL, yet it matches neither.
  EXPECT_FALSE(store.get_entity("a"));
}

// The keys of m in their stored order.
std::vector<std::string_view> keys_of(const ValueMap& m) {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : m) out.push_back(k.view());
  return out;
}

// Each case's name is stored as the entity's state, so the streamed state.view() labels any
// failure.
TEST(StoreTest, EveryFieldRoundTrips) {
  // Seconds at the int64 extremes, used alongside min_instant() and max_instant() as instant
  // values.
  const Instant late{std::numeric_limits<std::int64_t>::max(), 999'999'999};
  const Instant early{std::numeric_limits<std::int64_t>::min(), 0};
  ValueMap many;
  // Keys are inserted from k39 down to k0, against their sorted order, so keys_of shows whether
  // insertion order is kept.
  for (int i = 0; i < 40; ++i) many.set(Name::intern("k" + std::to_string(39 - i)), Value::of_int(i));
  ValueMap kinds;
  // 300 'x' plus two more bytes gives 302 bytes, the size checked at the end of the test.
  kinds.set(Name::intern("long"), Value::of_string(std::string(300, 'x') + "\xc3\xa9"));
  kinds.set(Name::intern("short"), Value::of_string("abc"));
  kinds.set(Name::intern("float"), Value::of_float(-0.5));
  kinds.set(Name::intern("bool"), Value::of_bool(true));
  kinds.set(Name::intern("when"), Value::of_datetime(Instant{-5, 7}));
  kinds.set(Name::intern("for"), Value::of_duration(Duration{3, 4}));
  kinds.set(Name::intern("list"), Value::of_array({Value::of_string(std::string(40, 'y')), Value::null()}));
  kinds.set(Name::intern("none"), Value::null());

  struct Case {
    const char* name;
    std::string id;
    ValueMap props;
    OptInstant last, entered, created;
  };
  const Case cases[] = {
      {"all instants absent, no properties", "plain", {}, {}, {}, {}},
      {"only the middle instant", "middle", {}, {}, Instant{1, 2}, {}},
      {"extreme instants", "extreme", {}, late, early, min_instant()},
      {"range ends", "ends", {}, max_instant(), min_instant(), Instant{0, 0}},
      {"every value kind", "kinds", kinds, Instant{10, 1}, Instant{9, 0}, Instant{8, 999'999'999}},
      {"many properties in their order", "many", many, {}, Instant{1, 0}, {}},
      {"empty id", "", kinds, {}, {}, {}},
      {"long id", std::string(5000, 'L') + "!", many, Instant{1, 0}, {}, {}},
      {"non-ASCII id", "\xc3\xbc-\xe2\x82\xac-\xf0\x9f\x98\x80", kinds, {}, {}, Instant{3, 0}},
      {"id with NUL", std::string("\0a\0", 3), {}, {}, {}, {}},
  };
  Store store;
  std::vector<EntityState> stored;
  for (const Case& c : cases) {
    EntityState e;
    e.entity_id = c.id;
    e.entity_type = Name::intern("t");
    e.state = Name::intern(c.name);
    e.properties = c.props;
    e.last_event_time = c.last;
    e.state_entered_time = c.entered;
    e.created_time = c.created;
    // load_entity takes e by copy here because e is then moved into stored as the expected value.
    store.load_entity(e);
    stored.push_back(std::move(e));
  }
  // One entity per case, ten in all, with no ids repeated.
  EXPECT_EQ(store.entity_count(), std::size(cases));
  for (const EntityState& e : stored) {
    std::optional<EntityState> got = store.get_entity(e.entity_id);
    ASSERT_TRUE(got) << e.state.view();
    EXPECT_EQ(*got, e) << e.state.view();
    // Beyond ==, keys_of compares the property order itself.
    EXPECT_EQ(keys_of(got->properties), keys_of(e.properties)) << e.state.view();
  }
  std::size_t seen = 0;
  // for_each_entity must visit exactly the stored entities: each visit matches one by id and
  // value, and the count equals their number.
  store.for_each_entity([&](const EntityState& e) {
    ++seen;
    auto it = std::find_if(stored.begin(), stored.end(), [&](const auto& s) { return s.entity_id == e.entity_id; });
    ASSERT_NE(it, stored.end());
    EXPECT_EQ(e, *it);
  });
  EXPECT_EQ(seen, stored.size());
  for (const EntityState& e : stored) {
    // Each removal returns the whole state, with property order kept.
    std::optional<EntityState> removed = store.remove_entity(e.entity_id);
    ASSERT_TRUE(removed) << e.state.view();
    EXPECT_EQ(*removed, e) << e.state.view();
    EXPECT_EQ(keys_of(removed->properties), keys_of(e.properties)) << e.state.view();
  }
  EXPECT_EQ(store.entity_count(), 0u);
  // A long string value outlives the store's copy and the caller's.
  EXPECT_EQ(stored[4].properties.find(Name::intern("long"))->as_string().size(), 302u);
}

TEST(StoreTest, ReplacingChangesTypeStateAndKeysFreely) {
  Store store;
  // ab and ba hold the same two keys in opposite order, and ab's b is a 20-character string, so
  // the two maps differ in key order and value kinds.
  const ValueMap ab = [] {
    ValueMap m;
    m.set(Name::intern("a"), Value::of_int(1));
    m.set(Name::intern("b"), Value::of_string(std::string(20, 'b')));
    return m;
  }();
  const ValueMap ba = [] {
    ValueMap m;
    m.set(Name::intern("b"), Value::of_int(2));
    m.set(Name::intern("a"), Value::of_int(3));
    return m;
  }();
  // Entities sharing type, state and keys next to ones that do not; the
  // stored one is replaced through every combination and back.
  for (int i = 0; i < 50; ++i) {
    EntityState e = entity("peer-" + std::to_string(i));
    e.properties = ab;
    store.load_entity(e);
  }
  // x is first stored by update_entity while no entity has that id; the final count of 51 (50
  // peers plus x) shows that such an update inserts it.
  EntityState e = entity("x");
  // Three rounds of 2 types × 2 states × 2 key orders give 24 replacements, each read back with
  // its own key order.
  for (int round = 0; round < 3; ++round) {
    for (const char* type : {"order", "invoice"}) {
      for (const char* state : {"open", "paid"}) {
        for (const ValueMap* props : {&ab, &ba}) {
          e.entity_type = Name::intern(type);
          e.state = Name::intern(state);
          e.properties = *props;
          store.update_entity(e);
          std::optional<EntityState> got = store.get_entity("x");
          ASSERT_TRUE(got);
          EXPECT_EQ(*got, e);
          EXPECT_EQ(keys_of(got->properties), keys_of(*props));
        }
      }
    }
  }
  EXPECT_EQ(store.entity_count(), 51u);
  std::optional<EntityState> peer = store.get_entity("peer-7");
  ASSERT_TRUE(peer);
  // The peers, which share their shape with some of x's versions, still hold ab's order and values
  // after x's churn.
  EXPECT_EQ(keys_of(peer->properties), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(*peer->properties.find(Name::intern("a")), Value::of_int(1));
}

TEST(StoreTest, ManyEntitiesThroughGrowthAndRemoval) {
  // Enough entities for every shard's table to double several times, then
  // removal of two thirds (the entries after each removed one move back),
  // then the same ids stored again.
  Store store;
  constexpr int kCount = 30000;
  auto id = [](int i) { return "entity-" + std::to_string(i); };
  // Entity i is stored with n = i, which the checks below rebuild through entity(id(i), "open",
  // i).
  for (int i = 0; i < kCount; ++i) store.load_entity(entity(id(i), "open", i));
  ASSERT_EQ(store.entity_count(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    std::optional<EntityState> e = store.get_entity(id(i));
    ASSERT_TRUE(e) << i;
    ASSERT_EQ(*e, entity(id(i), "open", i));
  }
  for (int i = 0; i < kCount; ++i) {
    // Every id not divisible by 3 is removed, 20000 of 30000, leaving kCount / 3 = 10000.
    if (i % 3 != 0) {
      ASSERT_TRUE(store.remove_entity(id(i))) << i;
    }
  }
  ASSERT_EQ(store.entity_count(), static_cast<std::size_t>(kCount / 3));
  for (int i = 0; i < kCount; ++i) {
    std::optional<EntityState> e = store.get_entity(id(i));
    ASSERT_EQ(e.has_value(), i % 3 == 0) << i;
    if (e) {
      ASSERT_EQ(e->properties, entity(id(i), "open", i).properties) << i;
    }
  }
  // Storing all ids again replaces the 10000 survivors and re-adds 20000, bringing the count back
  // to 30000, now with state paid and n = -i.
  for (int i = 0; i < kCount; ++i) store.load_entity(entity(id(i), "paid", -i));
  ASSERT_EQ(store.entity_count(), static_cast<std::size_t>(kCount));
  std::set<std::string> seen;
  store.for_each_entity([&](const EntityState& e) { seen.insert(e.entity_id); });
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kCount));
  // Every 97th id is sampled to check the replaced values.
  for (int i = 0; i < kCount; i += 97) EXPECT_EQ(store.get_entity(id(i)), entity(id(i), "paid", -i)) << i;
}

TEST(StoreTest, CutoffsPassAnInstantEarlierThanItsOwnCutoff) {
  const Name t = Name::intern("t");
  const Name st = Name::intern("s");
  // Wraps an Instant as a present OptInstant; ns defaults to 0.
  auto at = [](std::int64_t s, std::uint32_t ns = 0) { return OptInstant(Instant{s, ns}); };
  struct Case {
    const char* what;
    InstantCutoffs cutoffs;
    GroupBounds bounds;
    bool passes;
  };
  // Together the cases fix the rules: an empty cutoff set passes nothing, all passes even with no
  // instants, a cutoff passes only a strictly earlier present instant (nanoseconds included), each
  // cutoff reads only its own instant, and any one passing cutoff is enough.
  const Case cases[] = {
      {"no cutoff passes nothing", {}, {t, st, at(1), at(1), at(1)}, false},
      {"all passes without instants", {.all = true}, {t, st, {}, {}, {}}, true},
      {"earlier last event", {.last_event = at(10)}, {t, st, at(9), {}, {}}, true},
      {"equal is not earlier", {.last_event = at(10)}, {t, st, at(10), {}, {}}, false},
      {"nanoseconds count", {.last_event = at(10, 5)}, {t, st, at(10, 4), {}, {}}, true},
      {"absent instant never passes", {.state_entered = at(10)}, {t, st, at(1), {}, at(1)}, false},
      {"each cutoff tests its own instant", {.created = at(10)}, {t, st, at(1), at(1), at(11)}, false},
      {"any one passing is enough", {.last_event = at(5), .created = at(10)}, {t, st, at(6), {}, at(9)}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.cutoffs.passes(c.bounds), c.passes) << c.what;
}

TEST(StoreTest, SelectPassesOverShardsWhereNoGroupMayHold) {
  Store store;
  std::unique_ptr<Pool> pool = *Pool::create(2);
  const Name old_state = Name::intern("old");
  for (int i = 0; i < 500; ++i) {
    // Every 50th entity (i = 0, 50, ..., 450, ten in all) is "old" and created at 100; the rest
    // are created at 1000 + i.
    EntityState e = entity("e" + std::to_string(i), i % 50 == 0 ? "old" : "open", i);
    e.created_time = Instant{i % 50 == 0 ? 100 : 1000 + i, 0};
    store.load_entity(std::move(e));
  }
  std::atomic<int> kept_calls{0};
  auto keep_all = [&](const EntityState&) {
    ++kept_calls;
    return true;
  };
  // No group may hold: nothing is looked at.
  auto none = store.select_entities(keep_all, [](Name, Name) { return InstantCutoffs{}; }, *pool);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(kept_calls.load(), 0);

  // Only the entities that pass on their own bounds are copied and kept.
  auto early = [](Name, Name) { return InstantCutoffs{.created = Instant{500, 0}}; };
  // Created before 500 passes only the ten old entities, and keep is called for just those ten.
  auto got = store.select_entities(keep_all, early, *pool);
  EXPECT_EQ(got.size(), 10u);
  EXPECT_EQ(kept_calls.load(), 10);
  for (const EntityState& e : got) EXPECT_EQ(e.state, old_state);

  // keep still decides among those.
  auto odd = store.select_entities([](const EntityState& e) { return e.properties.find("n")->as_int() % 100 != 0; },
                                   early, *pool);
  EXPECT_EQ(odd.size(), 5u);

  // The order is that of for_each_entity.
  std::vector<std::string> walked;
  store.for_each_entity([&](const EntityState& e) { walked.push_back(e.entity_id); });
  // With all set, every entity is selected, in the same order as for_each_entity.
  auto all = store.select_entities([](const EntityState&) { return true; },
                                   [](Name, Name) { return InstantCutoffs{.all = true}; }, *pool);
  ASSERT_EQ(all.size(), walked.size());
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].entity_id, walked[i]);
}

TEST(StoreTest, ChangeSelectedWritesBackAllOrNothing) {
  Store store;
  std::unique_ptr<Pool> pool = *Pool::create(2);
  for (int i = 0; i < 500; ++i) {
    EntityState e = entity("e" + std::to_string(i), i % 50 == 0 ? "old" : "open", i);
    e.created_time = Instant{i % 50 == 0 ? 100 : 1000 + i, 0};
    store.load_entity(std::move(e));
  }
  const Name moved = Name::intern("moved");
  auto early = [](Name, Name) { return InstantCutoffs{.created = Instant{500, 0}}; };
  // Of the ten old entities, only the five with n % 100 == 0 are changed and reported true; the
  // rest return false.
  auto move_even = [&](EntityState& e) -> Result<bool> {
    if (e.properties.find("n")->as_int() % 100 != 0) return false;
    e.state = moved;
    e.properties.set(Name::intern("n"), Value::of_string(std::string(40, 'x')));  // longer than inline
    return true;
  };

  // A failure anywhere: nothing is written, the first error in walk order is returned.
  std::vector<std::string> walked;
  // walked lists the ten old ids in walk order, so walked[3] precedes walked[7].
  store.for_each_entity([&](const EntityState& e) {
    if (e.state == Name::intern("old")) walked.push_back(e.entity_id);
  });
  ASSERT_EQ(walked.size(), 10u);
  auto failing = store.change_selected(
      early,
      [&](EntityState& e) -> Result<bool> {
        if (e.entity_id == walked[3] || e.entity_id == walked[7]) return build_error("bad {}", e.entity_id);
        return move_even(e);
      },
      *pool);
  ASSERT_FALSE(failing);
  // Two entities fail, and the error of the one earlier in walk order is the one returned.
  EXPECT_EQ(failing.error().message(), "bad " + walked[3]);
  // No entity is left in state moved, so nothing from the failed call was kept.
  store.for_each_entity([&](const EntityState& e) { EXPECT_NE(e.state, moved) << e.entity_id; });

  // Otherwise the changed copies are stored and returned in walk order; the
  // unchanged selected ones stay as they were.
  auto changed = store.change_selected(early, move_even, *pool);
  ASSERT_TRUE(changed);
  ASSERT_EQ(changed->size(), 5u);
  std::size_t next = 0;
  // walked is in walk order, so matching changed one by one checks that the returned copies keep
  // that order too.
  for (const std::string& id : walked) {
    std::optional<EntityState> now = store.get_entity(id);
    ASSERT_TRUE(now);
    const bool was_moved = now->state == moved;
    if (was_moved) {
      ASSERT_LT(next, changed->size());
      EXPECT_EQ((*changed)[next++], *now);
      EXPECT_EQ(now->properties.find("n")->as_string(), std::string(40, 'x'));
    } else {
      EXPECT_EQ(now->state, Name::intern("old"));
    }
  }
  EXPECT_EQ(next, changed->size());
  EXPECT_EQ(store.entity_count(), 500u);
  // Nothing selected any more: the moved ones are in a state the filter
  // still lets through but no change applies.
  auto again = store.change_selected(early, [](EntityState&) -> Result<bool> { return false; }, *pool);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

TEST(StoreTest, ChangeWalkInPiecesGivesChangeSelectedsResult) {
  std::unique_ptr<Pool> pool = *Pool::create(2);
  auto fill = [](Store& store) {
    for (int i = 0; i < 2000; ++i) store.load_entity(entity("e" + std::to_string(i), "open", i));
  };
  auto any = [](Name, Name) { return InstantCutoffs{.all = true}; };
  auto every_third = [](EntityState& e) -> Result<bool> {
    if (e.properties.find("n")->as_int() % 3 != 0) return false;
    e.state = Name::intern("moved");
    return true;
  };
  Store reference;
  fill(reference);
  // n % 3 == 0 for n = 0..1999 holds for 0, 3, ..., 1998, which is 667 entities.
  auto expected = reference.change_selected(any, every_third, *pool);
  ASSERT_TRUE(expected);
  ASSERT_EQ(expected->size(), 667u);

  for (std::size_t pieces : {1u, 3u, 64u, 1000u}) {
    SCOPED_TRACE(pieces);
    Store store;
    fill(store);
    Store::ChangeWalk walk(store, any, every_third, *pool, pieces);
    // The pieces cover the shards in order, the first of them a single
    // shard (the caller waits for it before anything else).
    EXPECT_GE(walk.size(), Pool::piece_bounds(64, pieces).size() - 1);
    std::size_t shards = 0;
    // changed(k) holds one vector per shard in piece k, so summing their sizes over all pieces
    // counts the 64 shards.
    for (std::size_t k = 0; k < walk.size(); ++k) shards += walk.changed(k).size();
    EXPECT_EQ(shards, 64u);
    EXPECT_EQ(walk.changed(0).size(), 1u);
    // Pieces read in order while later ones may still run; a walked piece's
    // changes are already visible.
    std::vector<EntityState> seen;
    for (std::size_t k = 0; k < walk.size(); ++k) {
      walk.wait(k);
      ASSERT_TRUE(walk.ready(k));
      EXPECT_FALSE(walk.failed(k));
      for (const auto& shard : walk.changed(k))
        for (const EntityState& e : shard) {
          // Before commit, each changed entity is already what get_entity returns.
          EXPECT_EQ(store.get_entity(e.entity_id), e);
          seen.push_back(e);
        }
    }
    // Joined in piece and shard order, the pieces give exactly change_selected's result.
    EXPECT_EQ(seen, *expected);
    auto written = walk.commit();
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, expected->size());
    for (const EntityState& e : *expected) EXPECT_EQ(*store.get_entity(e.entity_id), e);
  }

  // A failing piece is told apart; commit undoes what the other pieces
  // stored and returns the first error in walk order.
  Store store;
  fill(store);
  std::vector<std::string> order;
  store.for_each_entity([&](const EntityState& e) { order.push_back(e.entity_id); });
  // The two failing ids lie far apart in walk order; with 8 pieces they may fall in one piece or
  // in two, hence 1 to 2 failed pieces.
  const std::string& first_bad = order[1200];
  const std::string& second_bad = order[1900];
  auto failing = [&](EntityState& e) -> Result<bool> {
    if (e.entity_id == first_bad || e.entity_id == second_bad) return build_error("bad {}", e.entity_id);
    return every_third(e);
  };
  Store::ChangeWalk walk(store, any, failing, *pool, 8);
  std::size_t failed_pieces = 0;
  for (std::size_t k = 0; k < walk.size(); ++k) {
    walk.wait(k);
    failed_pieces += walk.failed(k) ? 1 : 0;
  }
  EXPECT_GE(failed_pieces, 1u);
  EXPECT_LE(failed_pieces, 2u);
  auto written = walk.commit();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "bad " + first_bad);
  // After the failed commit, every entity is back in "open".
  store.for_each_entity([&](const EntityState& e) { EXPECT_EQ(e.state, Name::intern("open")) << e.entity_id; });
}

TEST(StoreTest, AWalkNotCommittedIsUndoneAroundOtherWriters) {
  // A walk moves every entity; meanwhile other writers replace one entity,
  // remove another and walk the store themselves (making its bounds exact
  // without the records the walk replaced). Destroying the walk uncommitted
  // puts back every replaced record the store still holds the walk's copy
  // for, leaves the other writers' changes, and leaves bounds under which a
  // later walk finds the restored entities again.
  std::unique_ptr<Pool> pool = *Pool::create(2);
  Store store;
  std::vector<EntityState> before;
  for (int i = 0; i < 300; ++i) {
    EntityState e = entity("e" + std::to_string(i), "open", i);
    // Created at 100 + i, all 300 entities are before the cutoff of 1000 and are selected by the
    // walk.
    e.created_time = Instant{100 + i, 0};
    before.push_back(e);
    store.load_entity(std::move(e));
  }
  const Name moved = Name::intern("moved");
  auto early = [](Name, Name) { return InstantCutoffs{.created = Instant{1000, 0}}; };
  {
    Store::ChangeWalk walk(store, early,
                           [&](EntityState& e) -> Result<bool> {
                             e.state = moved;
                             // Every changed copy is created at 5000, after the cutoff, so after
                             // the walk no record passes early.
                             e.created_time = Instant{5000, 0};
                             e.properties.set(Name::intern("x"), Value::of_string(std::string(40, 'x')));
                             return true;
                           },
                           *pool, 4);
    for (std::size_t k = 0; k < walk.size(); ++k) walk.wait(k);
    EXPECT_EQ(store.get_entity("e7")->state, moved);
    // entity() sets created to 1'700'000'000, so e1's new version is also too late for early.
    store.update_entity(entity("e1", "other", -1));
    ASSERT_TRUE(store.remove_entity("e2"));
    // This select finds nothing and walks the store while the walk's records are in place, which
    // is the case the restore must still handle.
    auto none = store.select_entities([](const EntityState&) { return true; }, early, *pool);
    EXPECT_TRUE(none.empty());
  }
  EXPECT_EQ(store.get_entity("e1"), entity("e1", "other", -1));
  EXPECT_FALSE(store.get_entity("e2"));
  // 300 entities minus e2 removed by the other writer.
  EXPECT_EQ(store.entity_count(), 299u);
  auto found = store.select_entities([](const EntityState&) { return true; }, early, *pool);
  std::map<std::string, EntityState> by_id;
  for (EntityState& e : found) by_id.emplace(e.entity_id, std::move(e));
  EXPECT_EQ(by_id.size(), 298u);  // all but e1, created too late
  for (const EntityState& e : before) {
    if (e.entity_id == "e1" || e.entity_id == "e2") continue;
    ASSERT_TRUE(by_id.count(e.entity_id)) << e.entity_id;
    EXPECT_EQ(by_id.at(e.entity_id), e);
  }
}

TEST(StoreTest, LoadEntitiesKeepsTheLastOfEachIdAndEmptiesTheBatch) {
  Store store;
  std::unique_ptr<Pool> pool = *Pool::create(2);
  store.load_entity(entity("kept", "open", 7));
  std::vector<EntityState> batch;
  // Each id e0..e999 appears three times with n = i; the last entry for e_j has n = 2000 + j,
  // which is the value that must remain.
  for (int i = 0; i < 3000; ++i) batch.push_back(entity("e" + std::to_string(i % 1000), "open", i));
  batch.push_back(entity("kept", "paid", 8));
  store.load_entities(batch, *pool);
  EXPECT_TRUE(batch.empty());
  // 1000 distinct batch ids plus "kept", which the batch's last entry replaced.
  EXPECT_EQ(store.entity_count(), 1001u);
  for (int i = 0; i < 1000; ++i) {
    std::optional<EntityState> e = store.get_entity("e" + std::to_string(i));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->properties.find("n")->as_int(), 2000 + i);
  }
  EXPECT_EQ(store.get_entity("kept"), entity("kept", "paid", 8));
}

// Whether bounds lie at or before every instant of the given entities of
// their type and state (absent only when none of those has that instant), and
// whether they equal the earliest exactly.
struct BoundsCheck {
  bool conservative = true;
  bool exact = true;
};

// For each bound, the earliest instant of each kind is rebuilt from the live entities of that type
// and state. A bound is conservative when no entity instant is earlier than it or present where it
// is absent. It is exact when it equals the earliest, absence included.
BoundsCheck check_bounds(const std::vector<GroupBounds>& bounds, const std::vector<EntityState>& entities) {
  BoundsCheck out;
  for (const GroupBounds& b : bounds) {
    // Starting with all three absent lets lower_to take the first present instant of each kind.
    GroupBounds earliest{b.entity_type, b.state, {}, {}, {}};
    for (const EntityState& e : entities)
      if (e.entity_type == b.entity_type && e.state == b.state) earliest.lower_to(GroupBounds::of(e));
    const std::pair<OptInstant, OptInstant> pairs[] = {{b.last_event, earliest.last_event},
                                                      {b.state_entered, earliest.state_entered},
                                                      {b.created, earliest.created}};
    for (const auto& [bound, first] : pairs) {
      if (first && (!bound || *first < *bound)) out.conservative = false;
      if (!(bound == first)) out.exact = false;
    }
  }
  return out;
}

TEST(EntityTableTest, BoundsAreLoweredByWritesAndMadeExactByAWalk) {
  EntityTable table;
  std::vector<EntityState> live;
  auto put = [&](EntityState e) {
    // The caller computes the id hash and passes it to put; live mirrors the table, with at most
    // one state per id.
    const std::uint64_t h = EntityTable::hash_id(e.entity_id);
    table.put(OwnedRecord(EntityRecord::create(e, 0), e.properties.size()), e, h);
    std::erase_if(live, [&](const EntityState& x) { return x.entity_id == e.entity_id; });
    live.push_back(std::move(e));
  };
  auto remove = [&](std::string_view id) {
    OwnedRecord removed;
    ASSERT_TRUE(table.remove(id, EntityTable::hash_id(id), removed));
    std::erase_if(live, [&](const EntityState& x) { return x.entity_id == id; });
  };
  auto walk = [&] {
    // select returns whether it walked the table; with all set it does, and the checks below show
    // such a walk leaves exact bounds.
    return table.select([](Name, Name) { return InstantCutoffs{.all = true}; }, [](const auto&, const auto&) {});
  };
  auto at = [](std::int64_t s) { return OptInstant(Instant{s, 0}); };
  auto make = [&](std::string id, const char* state, OptInstant last, OptInstant created) {
    EntityState e = entity(std::move(id), state);
    e.last_event_time = last;
    e.created_time = created;
    return e;
  };

  put(make("a", "open", at(50), {}));
  put(make("b", "open", at(20), at(5)));
  put(make("c", "paid", {}, at(7)));
  EXPECT_TRUE(check_bounds(table.bounds(), live).exact);
  // a and b share the open shape and c has paid, so there are two sets of bounds.
  EXPECT_EQ(table.bounds().size(), 2u);

  // Replacing b with later instants and moving it to another state leave
  // "open" early: conservative, no longer exact.
  put(make("b", "paid", at(60), at(9)));
  EXPECT_TRUE(check_bounds(table.bounds(), live).conservative);
  EXPECT_FALSE(check_bounds(table.bounds(), live).exact);
  EXPECT_TRUE(walk());
  EXPECT_TRUE(check_bounds(table.bounds(), live).exact);

  // Removing leaves bounds early; removing a shape's last entity drops it.
  remove("c");
  EXPECT_TRUE(check_bounds(table.bounds(), live).conservative);
  EXPECT_FALSE(check_bounds(table.bounds(), live).exact);
  // a was the last open entity, so that shape and its bounds go, leaving only paid.
  remove("a");
  EXPECT_EQ(table.bounds().size(), 1u);
  EXPECT_TRUE(walk());
  EXPECT_TRUE(check_bounds(table.bounds(), live).exact);

  // A write into a shape whose bounds a walk made exact lowers them again.
  put(make("d", "paid", at(1), {}));
  EXPECT_TRUE(check_bounds(table.bounds(), live).exact);

  // A select that passes over the table leaves its bounds as they were.
  put(make("d", "paid", at(70), {}));
  const std::vector<GroupBounds> before = table.bounds();
  int visits = 0;
  // With no cutoff, select visits nothing and returns false.
  EXPECT_FALSE(table.select([](Name, Name) { return InstantCutoffs{}; }, [&](const auto&, const auto&) { ++visits; }));
  EXPECT_EQ(visits, 0);
  ASSERT_EQ(table.bounds().size(), before.size());
  EXPECT_EQ(table.bounds()[0].last_event, before[0].last_event);
}

TEST(EntityTableTest, SelectTestsEachRecordsOwnInstants) {
  // Instants on both sides of where a record keeps them as nanoseconds
  // (1677 to 2262) and where it keeps them whole, absent among them: every
  // walk visits exactly the records whose own instants pass, and leaves
  // each shape's bounds exact, records of both kinds mixed in one shape.
  auto at = [](std::int64_t s, std::uint32_t ns = 0) { return OptInstant(Instant{s, ns}); };
  const OptInstant instants[] = {
      {},
      at(-5, 999'999'999),
      at(0),
      at(1'700'000'000, 1),
      at(9'223'372'036, 854'775'807),    // the last instant kept as nanoseconds
      at(9'223'372'036, 854'775'808),    // the first one after it
      at(-9'223'372'037, 145'224'193),   // the first instant kept as nanoseconds
      at(-9'223'372'037, 145'224'192),   // the one before it
      at(3'000'000'000'000),
      at(-3'000'000'000'000),
  };
  EntityTable table;
  std::vector<EntityState> live;
  int n = 0;
  // 10 × 10 combinations give 100 entities, alternating open and paid, with state_entered cycling
  // through the same list.
  for (const OptInstant& last : instants) {
    for (const OptInstant& created : instants) {
      EntityState e = entity("e" + std::to_string(n), n % 2 == 0 ? "open" : "paid");
      e.last_event_time = last;
      e.state_entered_time = instants[n % std::size(instants)];
      e.created_time = created;
      ++n;
      table.put(OwnedRecord(EntityRecord::create(e, 0), e.properties.size()), e, EntityTable::hash_id(e.entity_id));
      live.push_back(std::move(e));
    }
  }
  auto check = [&](const InstantCutoffs& cutoffs, const std::string& what) {
    std::set<std::string> expected;
    for (const EntityState& e : live)
      if (cutoffs.passes(GroupBounds::of(e))) expected.insert(e.entity_id);
    std::set<std::string> visited;
    const bool walked = table.select([&](Name, Name) { return cutoffs; },
                                     [&](const EntityRecord& r, const RecordShape&) {
                                       // insert returning false would mean a record was visited
                                       // twice.
                                       EXPECT_TRUE(visited.insert(std::string(r.id())).second) << what;
                                     });
    EXPECT_EQ(visited, expected) << what;
    // Exactness is checked only when select actually walked the table.
    if (walked) EXPECT_TRUE(check_bounds(table.bounds(), live).exact) << what;
  };
  for (const OptInstant& cutoff : instants) {
    const std::string at_text = cutoff ? std::to_string(cutoff->secs) + "." + std::to_string(cutoff->nanos) : "none";
    check({.last_event = cutoff}, "last event before " + at_text);
    check({.state_entered = cutoff}, "state entered before " + at_text);
    check({.created = cutoff}, "created before " + at_text);
    // Two cutoffs together select an entity if either passes.
    check({.last_event = cutoff, .created = at(0)}, "last event before " + at_text + " or created before 0");
  }
  check({.all = true}, "all");
}

TEST(EntityTableTest, ShapesAreSharedAndFreedWithTheirLastRecord) {
  // Shapes churn: entities move between many key sets and back, and each
  // freed shape's slot is reused; the table never holds more shapes than
  // key sets in use.
  EntityTable table;
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 40; ++i) {
      EntityState e = entity("e" + std::to_string(i));
      // Each entity has n plus k((i + round) % 8), so each round uses the same eight key sets,
      // with the entities moved between them.
      e.properties.set(Name::intern("k" + std::to_string((i + round) % 8)), Value::of_int(round));
      const std::uint64_t h = EntityTable::hash_id(e.entity_id);
      table.put(OwnedRecord(EntityRecord::create(e, 0), e.properties.size()), e, h);
    }
    EXPECT_EQ(table.bounds().size(), 8u) << round;
  }
  for (int i = 0; i < 40; ++i) {
    const std::string id = "e" + std::to_string(i);
    OwnedRecord removed;
    std::optional<EntityState> e = table.remove(id, EntityTable::hash_id(id), removed);
    ASSERT_TRUE(e);
    // The last round was 3, so entity i holds k((i + 3) % 8) with value 3.
    EXPECT_EQ(*e->properties.find(Name::intern("k" + std::to_string((i + 3) % 8))), Value::of_int(3));
  }
  EXPECT_TRUE(table.bounds().empty());
  EXPECT_EQ(table.size(), 0u);
}

TEST(EntityTableTest, AReplacedRecordKeepsItsShapeUntilReleasedOrRestored) {
  EntityTable table;
  std::vector<EntityState> live;
  auto at = [](std::int64_t s) { return OptInstant(Instant{s, 0}); };
  auto make = [&](std::string id, const char* state, std::int64_t created) {
    EntityState e = entity(std::move(id), state);
    e.created_time = at(created);
    return e;
  };
  for (const char* id : {"a", "b", "c"}) {
    EntityState e = make(id, "open", 10);
    table.put(OwnedRecord(EntityRecord::create(e, 0), e.properties.size()), e, EntityTable::hash_id(id));
  }
  struct Visited {
    std::size_t slot;
    std::uint32_t shape;
  };
  std::map<std::string, Visited> visited;
  // The three-argument callback also receives each record's slot, which replace_keeping_shape
  // needs below.
  table.select([](Name, Name) { return InstantCutoffs{.all = true}; },
               [&](const EntityRecord& r, const RecordShape&, std::size_t slot) {
                 visited[std::string(r.id())] = {slot, r.shape()};
               });
  ASSERT_EQ(visited.size(), 3u);
  // Each entity moves to "paid"; the replaced records keep "open" alive.
  std::map<std::string, OwnedRecord> kept;
  std::map<std::string, const EntityRecord*> fresh;
  for (const auto& [id, v] : visited) {
    EntityState e = make(id, "paid", 90);
    OwnedRecord record(EntityRecord::create(e, 0), e.properties.size());
    fresh[id] = record.get();
    // The returned record is the replaced one, and its shape stays counted while it is held.
    kept[id] = table.replace_keeping_shape(v.slot, v.shape, std::move(record), e);
    EXPECT_EQ(kept[id].get()->id(), id);
    EXPECT_EQ(table.find(id, EntityTable::hash_id(id)), fresh[id]);
    live.push_back(e);
  }
  // open is kept alive by the held records, next to the new paid.
  EXPECT_EQ(table.bounds().size(), 2u);
  // A walk meanwhile makes the bounds exact without the replaced records.
  EXPECT_TRUE(table.select([](Name, Name) { return InstantCutoffs{.all = true}; }, [](const auto&, const auto&) {}));
  // b is replaced again by another writer: restoring it leaves that write.
  EntityState b2 = make("b", "closed", 50);
  table.put(OwnedRecord(EntityRecord::create(b2, 0), b2.properties.size()), b2, EntityTable::hash_id("b"));
  std::erase_if(live, [](const EntityState& x) { return x.entity_id == "b"; });
  live.push_back(b2);
  const EntityRecord* kept_b = kept["b"].get();
  // The table no longer holds fresh["b"] but b2, so restore leaves b2 and returns the kept record
  // itself.
  EXPECT_EQ(table.restore(std::move(kept["b"]), fresh["b"], EntityTable::hash_id("b")).get(), kept_b);
  const EntityRecord* now_b = table.find("b", EntityTable::hash_id("b"));
  ASSERT_NE(now_b, nullptr);
  EXPECT_EQ(now_b->to_state(table.shape_of(*now_b)), b2);
  // a is restored: its record is back, under bounds lowered for it again.
  const EntityRecord* kept_a = kept["a"].get();
  // The table still holds fresh["a"], so the kept record goes back and the fresh one is returned.
  EXPECT_EQ(table.restore(std::move(kept["a"]), fresh["a"], EntityTable::hash_id("a")).get(), fresh["a"]);
  EXPECT_EQ(table.find("a", EntityTable::hash_id("a")), kept_a);
  std::erase_if(live, [](const EntityState& x) { return x.entity_id == "a"; });
  live.push_back(make("a", "open", 10));
  EXPECT_TRUE(check_bounds(table.bounds(), live).conservative);
  // c's change is final: "open" goes with a, its last record.
  table.release_kept_shape(visited["c"].shape);
  kept["c"] = OwnedRecord();
  EXPECT_EQ(table.bounds().size(), 3u);  // open (a), paid (c), closed (b)
  OwnedRecord removed;
  ASSERT_TRUE(table.remove("a", EntityTable::hash_id("a"), removed));
  // Removing a, open's last record, drops that shape.
  EXPECT_EQ(table.bounds().size(), 2u);
}

TEST(StoreTest, ForEachVisitsEveryEntityOnce) {
  Store store;
  for (int i = 0; i < 1000; ++i) store.load_entity(entity("e" + std::to_string(i)));
  // A multiset keeps duplicates, so the size of 1000 together with 1000 distinct ids shows each
  // entity was visited once.
  std::multiset<std::string> seen;
  store.for_each_entity([&](const EntityState& e) { seen.insert(e.entity_id); });
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1000u);
  EXPECT_EQ(seen.count("e999"), 1u);
}

TEST(StoreTest, IdentityKeysAreTheWholePair) {
  Store store;
  // Eight triples with one repeated pair give 7 entries. The pairs test that type and hint are
  // kept apart, with ab/c against a/bc, a NUL inside either text, and both empty.
  store.bulk_load_identity({
      {"customer", "x", "id-1"},
      {"customer", "x", "id-2"},  // later triple wins
      {"order", "x", "id-3"},
      {"ab", "c", "id-4"},
      {"a", "bc", "id-5"},
      {std::string("a\0b", 3), "c", "id-6"},
      {"a", std::string("b\0c", 3), "id-7"},
      {"", "", "id-8"},
  });
  EXPECT_EQ(store.identity_count(), 7u);
  const struct {
    std::string type, hint;
    std::optional<std::string> id;
  } cases[] = {
      {"customer", "x", "id-2"},
      {"order", "x", "id-3"},
      {"ab", "c", "id-4"},
      {"a", "bc", "id-5"},
      {std::string("a\0b", 3), "c", "id-6"},
      {"a", std::string("b\0c", 3), "id-7"},
      {"", "", "id-8"},
      {"customer", "y", std::nullopt},
      {"x", "customer", std::nullopt},
      {"a", "b", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(store.get_identity(c.type, c.hint), c.id) << c.type << "/" << c.hint;

  store.bulk_load_identity({{"customer", "x", "id-9"}});
  EXPECT_EQ(store.get_identity("customer", "x"), "id-9");
  // The missing pair is ignored, and two of 7 entries are removed, leaving 5.
  store.remove_identity_batch({{"customer", "x"}, {"nobody", "x"}, {"a", "bc"}});
  EXPECT_FALSE(store.get_identity("customer", "x"));
  EXPECT_FALSE(store.get_identity("a", "bc"));
  EXPECT_EQ(store.get_identity("ab", "c"), "id-4");
  EXPECT_EQ(store.identity_count(), 5u);
}

TEST(StoreTest, ClearingOneMapLeavesTheOther) {
  Store store;
  store.load_entity(entity("o-1"));
  store.bulk_load_identity({{"order", "k", "o-1"}});
  store.clear();
  EXPECT_EQ(store.entity_count(), 0u);
  EXPECT_EQ(store.get_identity("order", "k"), "o-1");

  store.load_entity(entity("o-2"));
  store.clear_identity_cache();
  EXPECT_EQ(store.identity_count(), 0u);
  EXPECT_TRUE(store.get_entity("o-2"));
}

TEST(StoreTest, ManyThreadsAtOnce) {
  Store store;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) {
        const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        store.load_entity(entity(id, "open", i));
        // Shared entity: every thread updates it; some update wins.
        store.update_entity(entity("shared", "open", t));
        std::optional<EntityState> e = store.get_entity(id);
        ASSERT_TRUE(e);
        e->properties.set(Name::intern("n"), Value::of_int(i + 1));
        // Each thread sets its own entity's n to i + 1 with a read-modify-write; only this thread
        // touches that id.
        store.update_entity(std::move(*e));
        store.bulk_load_identity({{"order", id, id}});
        ASSERT_EQ(store.get_identity("order", id), id);
        // Even i are removed along with their identity, so each thread keeps 1000 entities.
        if (i % 2 == 0) {
          ASSERT_TRUE(store.remove_entity(id));
          store.remove_identity_batch({{"order", id}});
        }
        if (i % 500 == 0) {
          std::size_t seen = 0;
          store.for_each_entity([&](const EntityState&) { ++seen; });
          EXPECT_GT(seen, 0u);
          (void)store.entity_count();
        }
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();

  // 8 threads × 1000 kept entities, plus "shared", gives 8001.
  EXPECT_EQ(store.entity_count(), kThreads * kPerThread / 2 + 1);
  EXPECT_EQ(store.identity_count(), static_cast<std::size_t>(kThreads * kPerThread / 2));
  for (int t = 0; t < kThreads; ++t) {
    // t-1 has an odd i, so it was kept, with n updated to 1 + 1 = 2.
    std::optional<EntityState> e = store.get_entity("t" + std::to_string(t) + "-1");
    ASSERT_TRUE(e);
    EXPECT_EQ(*e->properties.find("n"), Value::of_int(2));
  }
  ASSERT_TRUE(store.get_entity("shared"));
}

}  // namespace
}  // namespace tavelin
