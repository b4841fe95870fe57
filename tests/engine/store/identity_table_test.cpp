#include "engine/store/identity_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <utility>

namespace tavelin {
namespace {

using Pair = std::pair<std::string, std::string>;

// Drives a table and a std::map side by side with random puts and erases,
// checking every key ever used after each step. When `crowded`, keys get one
// of seven hashes whose homes are the last slots of any table, so probe runs
// are long, wrap around the end of the slot array, compare texts under equal
// hashes, and removals must shift entries whose home is before the hole.
void churn(bool crowded, int steps, std::uint32_t seed) {
  std::mt19937 rng(seed);
  IdentityTable table;
  std::map<Pair, std::string> model;
  auto key_of = [&](const Pair& p) {
    IdentityKey k(p.first, p.second);
    if (crowded) k.hash = ~std::uint64_t{0} - k.hash % 7;
    return k;
  };
  std::vector<Pair> used;
  for (int step = 0; step < steps; ++step) {
    Pair p{std::to_string(rng() % 3), "hint-" + std::to_string(rng() % 300)};
    const IdentityKey key = key_of(p);
    if (rng() % 3 == 0) {
      auto removed = table.erase(key);
      EXPECT_EQ(removed != nullptr, model.erase(p) == 1) << p.first << "/" << p.second;
    } else {
      const std::string id = "id-" + std::to_string(step);
      auto replaced = table.put(key, IdentityTable::make(key, id));
      EXPECT_EQ(replaced != nullptr, model.contains(p));
      model[p] = id;
    }
    used.push_back(p);
    ASSERT_EQ(table.size(), model.size());
    if (step % 50 != 0) continue;
    for (const Pair& q : used) {
      auto found = table.find(key_of(q));
      auto it = model.find(q);
      ASSERT_EQ(found.has_value(), it != model.end()) << "step " << step << ": " << q.first << "/" << q.second;
      if (found) {
        EXPECT_EQ(*found, it->second);
      }
    }
  }
}

TEST(IdentityTableTest, AgreesWithAMapThroughGrowthAndRemoval) {
  for (bool crowded : {false, true})
    for (std::uint32_t seed : {1u, 2u, 3u}) churn(crowded, 3000, seed);
}

TEST(IdentityTableTest, TextsAreKeptWhole) {
  IdentityTable table;
  const std::string nul_type("a\0b", 3), long_hint(1000, 'h');
  const struct {
    std::string type, hint, id;
  } cases[] = {{"", "", ""}, {nul_type, "c", "id-1"}, {"a", long_hint, std::string(500, 'i')}, {"ab", "c", "id-2"},
               {"a", "bc", "id-3"}};
  for (const auto& c : cases) {
    const IdentityKey key(c.type, c.hint);
    EXPECT_EQ(table.put(key, IdentityTable::make(key, c.id)), nullptr);
  }
  for (const auto& c : cases) EXPECT_EQ(table.find(IdentityKey(c.type, c.hint)), c.id) << c.type << "/" << c.hint;
  EXPECT_EQ(table.find(IdentityKey("a", "b")), std::nullopt);

  IdentityTable moved(std::move(table));
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.find(IdentityKey("ab", "c")), std::nullopt);
  EXPECT_EQ(moved.find(IdentityKey("ab", "c")), "id-2");
}

}  // namespace
}  // namespace tavelin
