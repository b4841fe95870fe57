/*
 * Checks the behaviour of Value and ValueMap that callers rely on. Equality separates kinds: an
 * int never equals a float, and a datetime never equals a duration. It treats NaN as unequal and
 * signed zeros as equal, and it looks through nested arrays. Copies outlive their source, moves
 * leave the source null, and payloads keep their extreme values. Nesting a million levels deep
 * destroys and compares without recursion, and ValueMap equality ignores insertion order.
 */
#include "engine/base/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tavelin {
namespace {

Value arr(std::vector<Value> items) { return Value::of_array(std::move(items)); }

// Nested arrays [[[...[leaf]...]]] of the given depth, built without recursion.
Value nested(std::size_t depth, Value leaf) {
  // Each pass moves the current value into a fresh one-element array, so depth 0 returns the leaf
  // itself and depth 2 gives [[leaf]].
  Value v = std::move(leaf);
  for (std::size_t i = 0; i < depth; ++i) {
    std::vector<Value> one;
    one.push_back(std::move(v));
    v = Value::of_array(std::move(one));
  }
  return v;
}

TEST(ValueTest, EqualityTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string s14(14, 'a');  // longest inline string
  const std::string s15(15, 'a');  // shortest heap string
  struct Case {
    const char* what;
    Value a, b;
    bool equal;
  };
  // Each row names two values and whether they must compare equal. The 14 and 15 character strings
  // sit on either side of the inline/heap boundary, so both storage forms and the mixed case are
  // covered.
  const Case cases[] = {
      {"null", Value(), Value::null(), true},
      {"int", Value::of_int(5), Value::of_int(5), true},
      {"int differs", Value::of_int(5), Value::of_int(-5), false},
      {"int vs float", Value::of_int(5), Value::of_float(5.0), false},
      {"int 1 vs float 1", Value::of_int(1), Value::of_float(1.0), false},
      {"string vs int", Value::of_string("1"), Value::of_int(1), false},
      {"null vs empty string", Value(), Value::of_string(""), false},
      {"float", Value::of_float(2.5), Value::of_float(2.5), true},
      {"zero signs", Value::of_float(0.0), Value::of_float(-0.0), true},
      {"nan", Value::of_float(nan), Value::of_float(nan), false},
      {"bool", Value::of_bool(true), Value::of_bool(true), true},
      {"bool differs", Value::of_bool(true), Value::of_bool(false), false},
      {"inline strings", Value::of_string(s14), Value::of_string(s14), true},
      {"heap strings", Value::of_string(s15), Value::of_string(s15), true},
      {"inline vs heap", Value::of_string(s14), Value::of_string(s15), false},
      {"embedded nul", Value::of_string(std::string("a\0b", 3)), Value::of_string(std::string("a\0c", 3)), false},
      {"datetime", Value::of_datetime({100, 5}), Value::of_datetime({100, 5}), true},
      {"datetime nanos", Value::of_datetime({100, 5}), Value::of_datetime({100, 6}), false},
      {"duration", Value::of_duration({90, 1}), Value::of_duration({90, 1}), true},
      {"duration nanos", Value::of_duration({90, 1}), Value::of_duration({90, 2}), false},
      {"datetime vs duration", Value::of_datetime({90, 1}), Value::of_duration({90, 1}), false},
      {"empty arrays", arr({}), arr({}), true},
      {"arrays", arr({Value::of_int(1), Value::of_string(s15)}), arr({Value::of_int(1), Value::of_string(s15)}),
       true},
      {"array lengths", arr({Value::of_int(1)}), arr({Value::of_int(1), Value::of_int(1)}), false},
      {"array order", arr({Value::of_int(1), Value::of_int(2)}), arr({Value::of_int(2), Value::of_int(1)}), false},
      {"array holding nan", arr({Value::of_float(nan)}), arr({Value::of_float(nan)}), false},
      {"nested arrays", arr({arr({Value()})}), arr({arr({Value()})}), true},
      {"nested differ", arr({arr({Value()})}), arr({arr({Value::of_int(0)})}), false},
  };
  // Both orders are checked, so equality must be symmetric, including the mixed inline/heap and
  // int/float rows.
  for (const Case& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.what;
    EXPECT_EQ(c.b == c.a, c.equal) << c.what << " (swapped)";
  }
}

TEST(ValueTest, ArrayHoldingNanIsUnequalToItself) {
  Value v = arr({Value::of_float(std::numeric_limits<double>::quiet_NaN())});
  // Comparing a value with itself still reaches the NaN inside, so an equality shortcut that
  // returned true for the same object would fail here.
  EXPECT_FALSE(v == v);
}

TEST(ValueTest, CopiesOutliveTheOriginal) {
  const std::string text(100, 'x');
  Value copy;
  Value array_copy;
  {
    Value s = Value::of_string(text);
    Value a = arr({s, Value::of_string("short")});
    // copy and array_copy must keep their contents after s and a are destroyed at the closing
    // brace.
    copy = s;
    array_copy = a;
    a = Value::of_int(1);  // drops the array's last reference but one
  }
  EXPECT_EQ(copy.as_string(), text);
  ASSERT_TRUE(array_copy.is_array());
  ASSERT_EQ(array_copy.as_array().size(), 2u);
  EXPECT_EQ(array_copy.as_array()[0].as_string(), text);
  EXPECT_EQ(array_copy.as_array()[1].as_string(), "short");

  Value self = Value::of_string(text);
  self = *&self;
  EXPECT_EQ(self.as_string(), text);
  Value moved = std::move(self);
  // A moved-from Value is expected to be null, not merely valid; the self-assignment through *&
  // above must have left the string intact.
  EXPECT_TRUE(self.is_null());
  EXPECT_EQ(moved.as_string(), text);
}

TEST(ValueTest, PayloadsRoundTrip) {
  // These are the extremes of each payload: the most negative int64, a duration with UINT64_MAX
  // seconds and 999999999 nanoseconds, and a datetime with negative seconds.
  EXPECT_EQ(Value::of_int(std::numeric_limits<std::int64_t>::min()).as_int(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(Value::of_duration({UINT64_MAX, 999999999}).as_duration(), (Duration{UINT64_MAX, 999999999}));
  EXPECT_EQ(Value::of_datetime({-62135596800, 7}).as_datetime(), (Instant{-62135596800, 7}));
  EXPECT_EQ(Value::of_string("").as_string(), "");
  // Kind names come from two functions with different spellings, as these two cases show.
  EXPECT_EQ(variant_name(ValueKind::DateTime), std::string("DateTime"));
  EXPECT_EQ(type_name(ValueKind::Int), std::string("integer"));
}

TEST(ValueTest, DeepArraysCompareAndDestroyWithoutExhaustingTheStack) {
  {
    // Destroying a million levels would overflow the stack if destruction recursed once per level,
    // and leaving this block destroys it.
    Value deep = nested(1'000'000, Value::of_int(1));
    EXPECT_TRUE(deep.is_array());
  }  // destroyed here
  Value a = nested(200'000, Value::of_int(1));
  Value b = nested(200'000, Value::of_int(1));
  // c differs from a only at its innermost leaf, so comparison must walk all 200000 levels to tell
  // them apart.
  Value c = nested(200'000, Value::of_int(2));
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == c);
}

TEST(ValueMapTest, SetFindEraseAndOrderFreeEquality) {
  const Name a = Name::intern("a");
  const Name b = Name::intern("b");
  ValueMap m;
  m.set(a, Value::of_int(1));
  m.set(b, Value::of_int(2));
  // set on an existing name replaces the value rather than adding a second entry, so the size
  // stays 2.
  m.set(a, Value::of_int(3));  // replaces
  EXPECT_EQ(m.size(), 2u);
  // find accepts a plain string as well as a Name; a string that names no entry gives nullptr.
  ASSERT_NE(m.find("a"), nullptr);
  EXPECT_EQ(*m.find(a), Value::of_int(3));
  EXPECT_EQ(m.find("zz-not-a-name"), nullptr);

  ValueMap n;
  n.add_new(b, Value::of_int(2));
  n.add_new(a, Value::of_int(3));
  // n was filled in the other order with add_new, so map equality must ignore insertion order; the
  // float 2.0 set next then breaks it by kind.
  EXPECT_TRUE(m == n);
  n.set(b, Value::of_float(2.0));
  EXPECT_FALSE(m == n);
  // erase reports whether an entry was removed: true the first time, false once b is gone.
  EXPECT_TRUE(n.erase(b));
  EXPECT_FALSE(n.erase(b));
  EXPECT_FALSE(m == n);
}

}  // namespace
}  // namespace tavelin
