// The expression parser and evaluator on arbitrary text. A text either parses
// or fails with the positioned Definition-kind message; a parsed tree copies,
// renders and evaluates (against an event and an entity holding values of
// every kind, and in a value-only context) to a value or a Build-kind error.
// When the text is valid UTF-8, so is every string made from it: results,
// the strings inside them and error messages.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/base/datetime.h"
#include "engine/base/utf8.h"
#include "engine/base/value.h"
#include "engine/expression/ast.h"
#include "engine/expression/evaluator.h"
#include "engine/expression/parser.h"
#include "tests/fuzz/fuzz_check.h"

using namespace tavelin;

namespace {

struct Maps {
  ValueMap event;
  ValueMap entity;
};

const Maps& maps() {
  static const Maps m = [] {
    Maps m;
    auto add = [](ValueMap& map, const char* k, Value v) { map.set(Name::intern(k), std::move(v)); };
    Instant t = *from_civil(2024, 3, 1, 9, 30, 0, 500000000);
    add(m.event, "amount", Value::of_int(150));
    add(m.event, "big", Value::of_int(std::numeric_limits<std::int64_t>::min()));
    add(m.event, "price", Value::of_float(2.5));
    add(m.event, "nan", Value::of_float(std::nan("")));
    add(m.event, "inf", Value::of_float(INFINITY));
    add(m.event, "name", Value::of_string("  Héllo Wörld ß Σ  "));
    add(m.event, "email", Value::of_string("Someone@Example.COM"));
    add(m.event, "flag", Value::of_bool(true));
    add(m.event, "at", Value::of_datetime(t));
    add(m.event, "min_at", Value::of_datetime(min_instant()));
    add(m.event, "max_at", Value::of_datetime(max_instant()));
    add(m.event, "wait", Value::of_duration(Duration{5400, 0}));
    add(m.event, "huge", Value::of_duration(Duration{~0ull, 999999999}));
    add(m.event, "tags", Value::of_array({Value::of_string("a"), Value::of_int(1), Value::null(),
                                          Value::of_array({Value::of_float(1.0)})}));
    add(m.event, "none", Value::null());
    add(m.entity, "total", Value::of_float(99.5));
    add(m.entity, "count", Value::of_int(std::numeric_limits<std::int64_t>::max()));
    add(m.entity, "status", Value::of_string("open"));
    add(m.entity, "created", Value::of_datetime(t));
    return m;
  }();
  return m;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    ScalarAt sc = scalar_at(s, i);
    if (sc.c < 0) return false;
    i += sc.len;
  }
  return true;
}

// Whether every String in v (Array elements included) is valid UTF-8.
bool strings_valid(const Value& v) {
  if (v.is_string()) return valid_utf8(v.as_string());
  if (v.is_array()) {
    for (const Value& e : v.as_array())
      if (!strings_valid(e)) return false;
  }
  return true;
}

bool g_utf8_input = false;

void check_error(const TavelinError& e, TavelinError::Kind kind) {
  FUZZ_CHECK(e.kind() == kind, "error of kind %d: %s", static_cast<int>(e.kind()), e.message().c_str());
  FUZZ_CHECK(!e.message().empty(), "error without a message");
  FUZZ_CHECK(!g_utf8_input || valid_utf8(e.message()), "a message that is not UTF-8: %s", e.message().c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  g_utf8_input = valid_utf8(text);
  auto parsed = parse(text);
  if (!parsed) {
    check_error(parsed.error(), TavelinError::Kind::Definition);
    FUZZ_CHECK(parsed.error().message().starts_with("Parse error in '"), "unexpected frame: %s",
               parsed.error().message().c_str());
    return 0;
  }
  const Expression& e = *parsed;
  Expression copy = e;
  std::string rendering = to_sexpr(e);
  FUZZ_CHECK(to_sexpr(copy) == rendering, "a copy renders differently");

  const Maps& m = maps();
  for (const EvalContext& ctx : {EvalContext::full(m.event, m.entity), EvalContext::value_only(Value::of_string(text)),
                                 EvalContext::value_only(Value::of_int(-1))}) {
    auto r = evaluate(e, ctx);
    if (!r) check_error(r.error(), TavelinError::Kind::Build);
    if (r && g_utf8_input) FUZZ_CHECK(strings_valid(*r), "a result string that is not UTF-8");
    auto r2 = evaluate(copy, ctx);
    FUZZ_CHECK(r.has_value() == r2.has_value(), "a copy evaluates differently");
  }
  return 0;
}
