/*
 * Round-trips entity states through an EntityRecord and checks that every field comes back bit for
 * bit. expect_round_trip builds a record under shape number 7 and checks the header accessors. It
 * then rebuilds the state with to_state, giving it a RecordShape that shape_of derives from the
 * original's type, state and key order, and compares each value with same(). One parameterized
 * suite places each edge value alone and between neighbours of different encoded sizes. The other
 * varies the three optional instants, from absent and pre-epoch to beyond 64-bit nanoseconds, and
 * also runs each case with an empty id.
 */
#include "engine/store/entity_record.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tavelin {
namespace {

// Strict equality, with float bits compared (so NaN and -0.0 count).
bool same(const Value& a, const Value& b) {
  // Values of different kinds are unequal before any payload is looked at.
  if (a.kind() != b.kind()) return false;
  // Comparing the bit patterns makes a NaN equal to itself and tells -0.0 from 0.0, which == on
  // doubles would not do.
  if (a.is_float()) return std::bit_cast<std::uint64_t>(a.as_float()) == std::bit_cast<std::uint64_t>(b.as_float());
  // Arrays are compared element by element through same() itself, so floats nested at any depth
  // get the same bitwise rule.
  if (a.is_array()) {
    auto x = a.as_array();
    auto y = b.as_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (!same(x[i], y[i])) return false;
    return true;
  }
  // Every other kind uses Value's own operator==.
  return a == b;
}

// The key list follows the iteration order of s.properties, so to_state gets the same type, state
// and key sequence the record was written from.
RecordShape shape_of(const EntityState& s) {
  RecordShape shape{s.entity_type, s.state, {}};
  for (const auto& e : s.properties) shape.keys.push_back(e.first);
  return shape;
}

// Stores s in a record and reads it back, checking every field.
void expect_round_trip(const EntityState& s) {
  // The 7 is read back through shape() below, and the property count is handed to OwnedRecord
  // along with the new record.
  OwnedRecord r(EntityRecord::create(s, 7), s.properties.size());
  EXPECT_EQ(r.get()->shape(), 7u);
  EXPECT_EQ(r.get()->id(), s.entity_id);
  EXPECT_EQ(r.get()->last_event_time(), s.last_event_time);
  EXPECT_EQ(r.get()->state_entered_time(), s.state_entered_time);
  EXPECT_EQ(r.get()->created_time(), s.created_time);
  // The record's values are read back with the shape supplied from outside, so shape_of(s) must
  // match what create was given.
  const EntityState back = r.get()->to_state(shape_of(s));
  EXPECT_EQ(back.entity_id, s.entity_id);
  EXPECT_EQ(back.entity_type, s.entity_type);
  EXPECT_EQ(back.state, s.state);
  EXPECT_EQ(back.last_event_time, s.last_event_time);
  EXPECT_EQ(back.state_entered_time, s.state_entered_time);
  EXPECT_EQ(back.created_time, s.created_time);
  // ASSERT ends the test on a size mismatch, so the pointer walk below cannot run past the end of
  // back.properties.
  ASSERT_EQ(back.properties.size(), s.properties.size());
  const auto* a = s.properties.begin();
  const auto* b = back.properties.begin();
  // Both maps are walked in step, so keys must come back in the same order, not merely as the same
  // set.
  for (; a != s.properties.end(); ++a, ++b) {
    EXPECT_EQ(a->first, b->first);
    // The key's text is streamed on failure to name the property that differed.
    EXPECT_TRUE(same(a->second, b->second)) << a->first.view();
  }
}

// Keys are "p" plus one character '0' + i, so they stay distinct single digits only for up to ten
// values; callers here pass at most four.
EntityState entity_with(std::string id, std::vector<Value> values) {
  EntityState s;
  s.entity_id = std::move(id);
  s.entity_type = Name::intern("order");
  s.state = Name::intern("open");
  for (std::size_t i = 0; i < values.size(); ++i) {
    const char key[] = {'p', static_cast<char>('0' + i), '\0'};
    s.properties.add_new(Name::intern(key), std::move(values[i]));
  }
  // Only created_time is set; the other two instants keep EntityState's defaults unless a test
  // overwrites them.
  s.created_time = Instant{1'700'000'000, 5};
  return s;
}

struct ValueCase {
  const char* name;
  Value value;
};

// GetParam() yields one ValueCase; the name field becomes the generated test's suffix.
class RecordValueTest : public ::testing::TestWithParam<ValueCase> {};

// Each value alone, and between neighbours whose encoding shifts its offset
// (arrays are aligned inside the record).
TEST_P(RecordValueTest, ValuesComeBackExactly) {
  const Value& v = GetParam().value;
  expect_round_trip(entity_with("e-1", {v}));
  // v appears twice, after a bool and a one-character string and again after another string, so it
  // is encoded at different offsets in the record.
  expect_round_trip(entity_with("e-12", {Value::of_bool(true), v, Value::of_string("x"), v}));
  // An int and a null before v give yet another starting offset.
  expect_round_trip(entity_with("e-123", {Value::of_int(1), Value::null(), v}));
}

// Mostly 'a', with every seventh character set by its index, so a truncated or shifted copy reads
// differently: for n = 14, positions 0 and 7 become 'a' and 'h', giving "aaaaaaahaaaaaa".
std::string long_string(std::size_t n) {
  std::string s(n, 'a');
  for (std::size_t i = 0; i < n; i += 7) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Cases sit on both sides of size boundaries: ints just past the 8-bit and 32-bit ranges and the
// 64-bit ends, strings of 14, 255 and 256 characters, special floats that only a bitwise compare
// tells apart, and nested and empty arrays.
INSTANTIATE_TEST_SUITE_P(
    Edges, RecordValueTest,
    ::testing::Values(
        ValueCase{"null", Value::null()}, ValueCase{"false", Value::of_bool(false)},
        ValueCase{"true", Value::of_bool(true)}, ValueCase{"zero", Value::of_int(0)},
        ValueCase{"int8_min", Value::of_int(-128)}, ValueCase{"int8_over", Value::of_int(128)},
        ValueCase{"int32_min", Value::of_int(std::numeric_limits<std::int32_t>::min())},
        ValueCase{"int32_over", Value::of_int(std::int64_t{1} << 31)},
        ValueCase{"int64_min", Value::of_int(std::numeric_limits<std::int64_t>::min())},
        ValueCase{"int64_max", Value::of_int(std::numeric_limits<std::int64_t>::max())},
        ValueCase{"float", Value::of_float(2066.18)}, ValueCase{"negative_zero", Value::of_float(-0.0)},
        ValueCase{"nan", Value::of_float(std::numeric_limits<double>::quiet_NaN())},
        ValueCase{"infinity", Value::of_float(-std::numeric_limits<double>::infinity())},
        ValueCase{"denormal", Value::of_float(std::numeric_limits<double>::denorm_min())},
        ValueCase{"empty_string", Value::of_string("")},
        ValueCase{"nul_and_non_ascii", Value::of_string(std::string("a\0b\xc3\xa9\xe2\x80\x94", 8))},
        ValueCase{"inline_limit", Value::of_string(long_string(14))},
        ValueCase{"heap_string", Value::of_string("user123456@example.com")},
        ValueCase{"length_255", Value::of_string(long_string(255))},
        ValueCase{"length_256", Value::of_string(long_string(256))},
        ValueCase{"long_string", Value::of_string(long_string(70'000))},
        ValueCase{"datetime_far", Value::of_datetime(Instant{253'402'300'800 * 40, 999'999'999})},
        ValueCase{"datetime_before_1970", Value::of_datetime(Instant{-86'400, 1})},
        ValueCase{"duration", Value::of_duration(Duration{std::numeric_limits<std::uint64_t>::max(), 7})},
        ValueCase{"array", Value::of_array({Value::of_int(1), Value::of_string(long_string(40)),
                                            Value::of_array({Value::null()})})},
        ValueCase{"empty_array", Value::of_array({})}),
    [](const ::testing::TestParamInfo<ValueCase>& info) { return std::string(info.param.name); });

struct InstantCase {
  const char* name;
  OptInstant last_event, state_entered, created;
};

class RecordInstantTest : public ::testing::TestWithParam<InstantCase> {};

// The two property values, a string and an array, are placed so that the instants are stored next
// to variable-length data.
TEST_P(RecordInstantTest, InstantsComeBackExactly) {
  EntityState s = entity_with("i-1", {Value::of_string("v"), Value::of_array({Value::of_int(3)})});
  s.last_event_time = GetParam().last_event;
  s.state_entered_time = GetParam().state_entered;
  s.created_time = GetParam().created;
  expect_round_trip(s);
  // Running the same instants again with an empty id covers a record with no id bytes.
  s.entity_id.clear();  // an empty id too
  expect_round_trip(s);
}

// 9999-12-31T23:59:59Z and year 1'000'000 lie beyond 64-bit nanoseconds.
constexpr std::int64_t kYear9999End = 253'402'300'799;

// The first edge_of_nanoseconds instant is exactly 2^63 - 1 nanoseconds after the epoch, the
// largest count a signed 64-bit integer holds. The cases mix absent and present instants in every
// position.
INSTANTIATE_TEST_SUITE_P(
    Edges, RecordInstantTest,
    ::testing::Values(
        InstantCase{"all_absent", {}, {}, {}},
        InstantCase{"usual", Instant{1'717'200'000, 385'000'000}, Instant{1'717'000'000, 0}, Instant{1'600'000'000, 1}},
        InstantCase{"epoch_and_before", Instant{0, 0}, Instant{-1, 999'999'999}, Instant{-5'000'000'000, 3}},
        InstantCase{"edge_of_nanoseconds", Instant{9'223'372'036, 854'775'807}, Instant{-9'223'372'037, 0},
                    Instant{-9'223'372'036, 854'775'809}},
        InstantCase{"year_9999", Instant{kYear9999End, 999'999'999}, {}, Instant{1'000'000'000, 0}},
        InstantCase{"far_past_absent_rest", {}, Instant{-62'135'596'800 * 10, 0}, {}},
        InstantCase{"marker_value", Instant{-9'223'372'037, 145'224'192}, {}, {}}),
    [](const ::testing::TestParamInfo<InstantCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavelin
