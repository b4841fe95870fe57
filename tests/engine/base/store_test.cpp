/*
 * Tests Store, which holds two independent maps: entity states keyed by entity id, and identity
 * ids keyed by a (type, hint) pair. get_entity returns a copy, load_entity and update_entity
 * replace by id, and remove_entity hands back the removed state. Identities are written and
 * removed in batches. clear and clear_identity_cache each empty only their own map. A stress test
 * runs every operation from eight threads at once.
 */
#include "engine/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tavelin {
namespace {

// This builds an order entity whose only property n holds the given number, with a fixed creation
// time, so two calls with the same arguments compare equal.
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
  store.load_entity(entity("o-1", "paid", 2));  // same id: only the second is kept
  store.load_entity(entity("o-2"));
  EXPECT_EQ(store.entity_count(), 2u);
  std::optional<EntityState> got = store.get_entity("o-1");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, entity("o-1", "paid", 2));

  // A copy changed by the caller leaves the stored state alone until it is stored.
  got->state = Name::intern("closed");
  EXPECT_EQ(store.get_entity("o-1")->state, Name::intern("paid"));
  // update_entity writes the whole copy back; the count stays at 2 because the id already exists.
  store.update_entity(*got);
  EXPECT_EQ(store.get_entity("o-1")->state, Name::intern("closed"));
  EXPECT_EQ(store.entity_count(), 2u);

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
  EXPECT_TRUE(store.get_entity(std::string_view("a\0b", 3)));
  // "a" does not match "a\0b", so lookups use the id's full length rather than stopping at a NUL.
  EXPECT_FALSE(store.get_entity("a"));
}

TEST(StoreTest, ForEachVisitsEveryEntityOnce) {
  Store store;
  for (int i = 0; i < 1000; ++i) store.load_entity(entity("e" + std::to_string(i)));
  std::multiset<std::string> seen;
  // A multiset keeps repeats, so an entity visited twice would make the set of distinct ids
  // smaller than the total count.
  store.for_each_entity([&](const EntityState& e) { seen.insert(e.entity_id); });
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1000u);
  EXPECT_EQ(seen.count("e999"), 1u);
}

TEST(StoreTest, IdentityKeysAreTheWholePair) {
  Store store;
  // Pairs whose texts run together the same way, such as ab+c and a+bc, and pairs that differ only
  // after a NUL must stay distinct keys. An empty type with an empty hint is a valid key too.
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
  // Eight triples with one repeated pair leave seven entries.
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
  // A pair that is absent is ignored: only the two present pairs go, leaving 7 - 2 = 5.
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
  // clear empties only the entities, so the identity written above is still found.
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
  // Each thread adds 2000 entities and identities, rewrites each entity once, and removes every
  // even one. All threads also overwrite one shared entity.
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
        // Each kept entity ends with n = i + 1, so id t-1 ends with n = 2, which is checked after
        // the join.
        e->properties.set(Name::intern("n"), Value::of_int(i + 1));
        store.update_entity(std::move(*e));
        store.bulk_load_identity({{"order", id, id}});
        ASSERT_EQ(store.get_identity("order", id), id);
        // Even values of i are removed, so each thread keeps 1000 of its 2000 entities and
        // identities.
        if (i % 2 == 0) {
          ASSERT_TRUE(store.remove_entity(id));
          store.remove_identity_batch({{"order", id}});
        }
        if (i % 500 == 0) {
          std::size_t seen = 0;
          store.for_each_entity([&](const EntityState&) { ++seen; });
          // This holds because the shared entity was written earlier in this same iteration.
          EXPECT_GT(seen, 0u);
          (void)store.entity_count();
        }
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();

  // 8 × 2000 / 2 = 8000 kept entities plus the one shared entity gives 8001. Identities have no
  // shared key, so there are 8000.
  EXPECT_EQ(store.entity_count(), kThreads * kPerThread / 2 + 1);
  EXPECT_EQ(store.identity_count(), static_cast<std::size_t>(kThreads * kPerThread / 2));
  for (int t = 0; t < kThreads; ++t) {
    std::optional<EntityState> e = store.get_entity("t" + std::to_string(t) + "-1");
    ASSERT_TRUE(e);
    EXPECT_EQ(*e->properties.find("n"), Value::of_int(2));
  }
  ASSERT_TRUE(store.get_entity("shared"));
}

}  // namespace
}  // namespace tavelin
