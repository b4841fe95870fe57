// Shared helpers for the expression tests: a context with one field of each
// kind, and a runner that renders a result as a comparable string.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/expression/evaluator.h"
#include "engine/expression/functions.h"
#include "engine/expression/parser.h"

namespace tavelin::testing_support {

inline Instant at(std::string_view rfc3339) {
  auto t = parse_rfc3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : Instant{};
}

inline Value arr(std::vector<Value> items) { return Value::of_array(std::move(items)); }
inline Value str(std::string_view s) { return Value::of_string(s); }

// Event fields and entity properties used across the tables.
struct Fields {
  ValueMap event;
  ValueMap entity;

  Fields() {
    auto e = [&](const char* k, Value v) { event.set(Name::intern(k), std::move(v)); };
    e("amount", Value::of_int(150));
    e("price", Value::of_float(2.5));
    e("name", str("Widget"));
    e("customer", str("c-1"));
    e("flag", Value::of_bool(true));
    e("count", Value::of_int(3));
    e("nan", Value::of_float(std::numeric_limits<double>::quiet_NaN()));
    e("big", Value::of_int(std::numeric_limits<std::int64_t>::max()));
    e("min", Value::of_int(std::numeric_limits<std::int64_t>::min()));
    e("tags", arr({str("a"), str("b")}));
    e("ids", arr({Value::of_int(1), Value::of_int(2)}));
    e("mixed", arr({Value::of_int(1), Value::null(), Value::of_bool(true)}));
    e("empty", arr({}));
    e("various", arr({Value::of_float(1.5), Value::of_float(2.0), Value::of_duration({3600, 0}),
                      Value::of_datetime(at("2024-03-01T09:30:00Z")), arr({str("x")})}));
    e("ts", Value::of_datetime(at("2024-03-01T09:30:00Z")));
    e("frac", Value::of_datetime(at("2024-03-01T09:30:00.5Z")));
    e("start", Value::of_datetime(at("2024-03-01T09:00:00Z")));
    e("end", Value::of_datetime(at("2024-03-01T10:00:00Z")));
    e("d", Value::of_datetime(at("2024-03-15T10:20:30.5Z")));
    e("eoy", Value::of_datetime(at("2024-12-31T23:59:59Z")));
    e("monday", Value::of_datetime(at("2024-01-01T00:00:00Z")));
    e("sunday", Value::of_datetime(at("2024-01-07T12:00:00Z")));
    e("a", Value::of_datetime(at("2024-01-01T00:00:00Z")));
    e("b", Value::of_datetime(at("2024-01-02T23:59:59Z")));
    e("half", Value::of_datetime(at("2024-01-01T00:00:00.5Z")));
    e("next", Value::of_datetime(at("2024-01-02T00:00:00Z")));
    entity.set(Name::intern("status"), str("open"));
  }
};

// The result of evaluating text: the value in diagnostic form (Int(3),
// String("x"), ...) or "error: " and the message of a Build error.
inline std::string run(std::string_view text, const EvalContext& ctx) {
  auto e = parse(text);
  if (!e) return "parse error: " + e.error().message();
  auto v = evaluate(*e, ctx);
  if (!v) {
    EXPECT_EQ(v.error().kind(), TavelinError::Kind::Build) << text;
    return "error: " + v.error().message();
  }
  return diagnostic_text(*v);
}

struct Case {
  const char* text;
  const char* expected;
};

// A fixture evaluating tables of cases against the Fields above.
class TableTest : public ::testing::Test {
 protected:
  Fields fields;
  EvalContext ctx = EvalContext::full(fields.event, fields.entity);

  void check(std::initializer_list<Case> cases) {
    for (const auto& c : cases) EXPECT_EQ(run(c.text, ctx), c.expected) << c.text;
  }
};

}  // namespace tavelin::testing_support
