/*
 * Checks merge_entities, which folds a source entity into a target in the store. The returned
 * snapshot carries the target's id and properties, the later last_event_time of the two and the
 * earlier created_time, and the source is removed. A missing target, a missing source and an
 * entity merged into itself are covered too.
 */
#include "engine/interpret/merge.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavelin {
namespace {

OptInstant at(std::int64_t secs) { return Instant{secs, 0}; }

EntityState entity(std::string id, std::string_view type, OptInstant last, OptInstant created) {
  EntityState e;
  e.entity_id = std::move(id);
  e.entity_type = Name::intern(type);
  e.state = Name::intern("open");
  // n is the id's length, so "into" has 4 and "from-id" has 7, which shows whose properties
  // survive the merge.
  e.properties.set(Name::intern("n"), Value::of_int(static_cast<std::int64_t>(e.entity_id.size())));
  e.last_event_time = last;
  e.created_time = created;
  return e;
}

TEST(MergeTest, TimesCombineAndTheSourceGoes) {
  struct Case {
    const char* what;
    OptInstant into_last, into_created, from_last, from_created;
    OptInstant want_last, want_created;
  };
  // last takes the later time and created the earlier, and an absent time yields to a present one.
  // For example, last 10 against 20 gives 20, and created 5 against 1 gives 1.
  const Case cases[] = {
      {"later last, earlier created", at(10), at(5), at(20), at(1), at(20), at(1)},
      {"into already later/earlier", at(30), at(1), at(20), at(5), at(30), at(1)},
      {"absent times take the other", OptInstant(), OptInstant(), at(20), at(5), at(20), at(5)},
      {"absent in the source", at(10), at(5), OptInstant(), OptInstant(), at(10), at(5)},
  };
  for (const Case& c : cases) {
    Store store;
    store.load_entity(entity("into", "customer", c.into_last, c.into_created));
    store.load_entity(entity("from-id", "customer", c.from_last, c.from_created));
    EntitySnapshot s = merge_entities(store, "from-id", "into");
    EXPECT_EQ(s.entity_id, "into") << c.what;
    EXPECT_EQ(s.last_event_time, c.want_last) << c.what;
    EXPECT_EQ(s.created_time, c.want_created) << c.what;
    // into keeps its own state and properties; the source is gone.
    EXPECT_EQ(s.properties.find(Name::intern("n"))->as_int(), 4) << c.what;
    EXPECT_FALSE(store.get_entity("from-id")) << c.what;
    EXPECT_EQ(store.get_entity("into")->last_event_time, c.want_last) << c.what;
    EXPECT_EQ(store.entity_count(), 1u) << c.what;
  }
}

TEST(MergeTest, MissingEntitiesAndSelfMerge) {
  Store store;
  store.load_entity(entity("a", "customer", at(10), at(5)));

  // into missing: the source is still removed; the placeholder names its type.
  EntitySnapshot s = merge_entities(store, "a", "nobody");
  EXPECT_EQ(s.entity_id, "nobody");
  EXPECT_EQ(s.entity_type, Name::intern("customer"));
  // The placeholder has no state.
  EXPECT_TRUE(s.state.empty());
  EXPECT_EQ(store.entity_count(), 0u);

  // Neither exists: a bare placeholder.
  s = merge_entities(store, "ghost", "nobody");
  EXPECT_EQ(s.entity_id, "nobody");
  EXPECT_TRUE(s.entity_type.empty());

  // An entity merged into itself stays.
  store.load_entity(entity("b", "customer", at(10), at(5)));
  // Merging b into b removes nothing and keeps its times.
  s = merge_entities(store, "b", "b");
  EXPECT_EQ(s.entity_id, "b");
  EXPECT_EQ(s.last_event_time, at(10));
  EXPECT_EQ(store.entity_count(), 1u);
}

}  // namespace
}  // namespace tavelin
