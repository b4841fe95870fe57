#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/normalize/normalizer.h"

namespace tavelin {
namespace {

Json row(const char* event_id) {
  Json::Object members;
  if (event_id != nullptr) members.emplace_back("event_id", Json::string(event_id));
  members.emplace_back("source", Json::string("s"));
  return Json::object_sorted(std::move(members));
}

// The "duplicate_of" member of a marked row, as text: "null", a number, or
// "absent".
std::string mark(const Json& r) {
  const Json* d = r.find("duplicate_of");
  if (d == nullptr) return "absent";
  return to_json_text(*d);
}

TEST(Duplicates, LaterRowsPointAtTheFirstRowOfTheirId) {
  std::vector<std::pair<std::int64_t, Json>> rows = {
      {1, row("e_a")}, {2, row("e_b")}, {3, row("e_a")}, {4, row(nullptr)}, {5, row("e_a")},
      {6, row("e_b")}, {7, Json::string("not an object")},
  };
  mark_duplicates(rows);
  std::vector<std::string> marks;
  for (const auto& [sequence, r] : rows) marks.push_back(mark(r));
  EXPECT_EQ(marks, (std::vector<std::string>{"null", "null", "1", "null", "1", "2", "absent"}));
  // The rest of each row is kept, and the marked rows stay sorted by key.
  EXPECT_EQ(to_json_text(rows[2].second), R"({"duplicate_of":1,"event_id":"e_a","source":"s"})");
}

TEST(Duplicates, NoRows) {
  std::vector<std::pair<std::int64_t, Json>> rows;
  mark_duplicates(rows);
  EXPECT_TRUE(rows.empty());
}

}  // namespace
}  // namespace tavelin
