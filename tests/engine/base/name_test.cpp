/*
 * Tests Name interning. Name::intern gives one shared handle per text, stored in the NameTable
 * that a NameTable::Scope has installed on the current thread. It resolves process-wide instead
 * when no scope is active or the text is already global. Scopes nest and are per thread, a table
 * can be cleared, and the release hook receives each pointer attached with set_cached when its
 * name is released.
 */
#include "engine/base/name.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tavelin {
namespace {

// This is created at static initialisation, before any table exists, so this text is process-wide.
const Name kBuiltIn = Name::global("name-test-built-in");

std::vector<void*> g_released;

TEST(NameTest, TablesOwnTheNamesMetInTheirScope) {
  NameTable table;
  Name outside = Name::intern("name-test-outside");
  Name a, b, built_in, again;
  {
    NameTable::Scope scope(table);
    a = Name::intern("name-test-a");
    b = Name::intern("name-test-a");
    built_in = Name::intern("name-test-built-in");
    // This text was interned before the scope existed, so it resolves to the process-wide name
    // instead of a new table entry.
    again = Name::intern("name-test-outside");
    EXPECT_EQ(Name::find("name-test-a"), a);
    EXPECT_FALSE(Name::find("name-test-never").has_value());
  }
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.view(), "name-test-a");
  EXPECT_EQ(built_in, kBuiltIn);  // the process-wide copy, not a second one
  EXPECT_EQ(again, outside);      // texts interned with no table are process-wide too
  // Only name-test-a landed in the table: the repeat, the built-in and the earlier text added
  // nothing to it.
  EXPECT_EQ(table.size(), 1u);
  EXPECT_FALSE(Name::find("name-test-a").has_value());  // not process-wide
  EXPECT_TRUE(Name::intern("").empty());
}

TEST(NameTest, ScopesNestAndAreThreadLocal) {
  NameTable outer, inner;
  NameTable::Scope a(outer);
  Name x = Name::intern("name-test-x");
  {
    NameTable::Scope b(inner);
    // The innermost scope wins, so the inner table gets its own entry for the same text, and it
    // differs from the outer table's name.
    EXPECT_NE(Name::intern("name-test-x"), x);
    // The new thread has no scope of its own, so what it interns is process-wide.
    std::thread([&] { EXPECT_EQ(Name::intern("name-test-thread"), Name::global("name-test-thread")); }).join();
  }
  EXPECT_EQ(Name::intern("name-test-x"), x);
  EXPECT_EQ(outer.size(), 1u);
  EXPECT_EQ(inner.size(), 1u);
}

TEST(NameTest, ClearingATableReleasesTheCachedSlots) {
  NameTable::set_release_hook([](void* p) { g_released.push_back(p); });
  int marker = 0;
  {
    NameTable table;
    NameTable::Scope scope(table);
    Name n = Name::intern("name-test-cached");
    n.set_cached(&marker);
    Name::intern("name-test-plain");
    table.clear();
    EXPECT_EQ(table.size(), 0u);
    // clear passes each cached pointer to the hook; the plain name had none, so only the marker
    // arrives.
    EXPECT_EQ(g_released, std::vector<void*>{&marker});
    // The table stays usable.
    EXPECT_EQ(Name::intern("name-test-cached").cached(), nullptr);
  }
  // The hook is global state, so it is removed here so that later code does not keep appending to
  // g_released.
  NameTable::set_release_hook(nullptr);
}

}  // namespace
}  // namespace tavelin
