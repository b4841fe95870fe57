// Coercion of mapped values to a mapping's declared type: every cell of the
// type table, parse rules of the string cases, and the failure record.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine/normalize/normalizer_fixture.h"

namespace tavelin::testing {
namespace {

// One case per event: the test builds an event "c<i>" whose single mapping "v" carries this case's
// type and either a compute expression or a "from" path.
struct CoercionCase {
  std::string type;     // the mapping's "type" text
  std::string compute;  // when set, the value comes from this expression
  Json input;           // otherwise raw field "v" holds this value
  std::string expected;  // tagged result, or the coercion message
  // When set, expected holds only the part of the message after the fixed "Type coercion failed
  // for field 'v' to '<type>': " lead.
  bool fails = false;
  bool prefix = false;  // expected is only the start of the message
};

// Parses input as JSON text, for values that JSON text can express.
CoercionCase from(std::string type, std::string_view input, std::string expected) {
  return {std::move(type), "", json(input), std::move(expected)};
}
// Takes an already-built Json, for values JSON text cannot write, such as NaN.
CoercionCase from_json(std::string type, Json input, std::string expected) {
  return {std::move(type), "", std::move(input), std::move(expected)};
}
// The Json input stays default and is never placed in the raw, since the value comes only from the
// expression.
CoercionCase computed(std::string type, std::string expr, std::string expected) {
  return {std::move(type), std::move(expr), Json(), std::move(expected)};
}
// Takes the case by value so it can be written inline around from, from_json or computed.
CoercionCase failing(CoercionCase c) {
  c.fails = true;
  return c;
}

TEST(Coercion, TypeTable) {
  // Datetime and duration values cannot appear in raw JSON, so those rows reach coercion only
  // through a compute expression such as this one.
  const std::string dt = R"(parse_datetime("2024-03-01 09:30", "%Y-%m-%d %H:%M"))";
  // Used for the integer case where a NaN float coerces to Int 0.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Among the expected results, numbers shown as strings use their shortest form (3.0 gives "3",
  // 1e21 gives all 22 digits), out-of-range or non-finite number strings become Float null, and
  // JSON numbers cast to integer truncate toward zero and saturate at the int64 bounds.
  std::vector<CoercionCase> cases = {
      // "string"
      from("string", R"("abc")", R"({"String":"abc"})"),
      from("string", "3.0", R"({"String":"3"})"),
      from("string", "0.1", R"({"String":"0.1"})"),
      from("string", "1e21", R"({"String":"1000000000000000000000"})"),
      from("string", "-12", R"({"String":"-12"})"),
      from("string", "true", R"({"String":"true"})"),
      from("string", "false", R"({"String":"false"})"),
      failing(from("string", "[1]", "cannot coerce array to string")),
      failing(computed("string", dt, "cannot coerce datetime to string")),
      failing(computed("string", "90s", "cannot coerce duration to string")),
      // "number"
      from("number", R"("1e3")", R"({"Float":1000.0})"),
      from("number", R"("-2.5")", R"({"Float":-2.5})"),
      from("number", R"("+.5")", R"({"Float":0.5})"),
      from("number", R"("7.")", R"({"Float":7.0})"),
      from("number", R"("1E-2")", R"({"Float":0.01})"),
      from("number", R"("-Infinity")", R"({"Float":null})"),
      from("number", R"("NaN")", R"({"Float":null})"),
      from("number", R"("1e400")", R"({"Float":null})"),
      from("number", R"("1e-400")", R"({"Float":0.0})"),
      failing(from("number", R"(" 1")", "cannot parse ' 1' as number")),
      failing(from("number", R"("1e")", "cannot parse '1e' as number")),
      failing(from("number", R"(".")", "cannot parse '.' as number")),
      failing(from("number", R"("0x10")", "cannot parse '0x10' as number")),
      failing(from("number", R"x("nan(1)")x", "cannot parse 'nan(1)' as number")),
      failing(from("number", R"("")", "cannot parse '' as number")),
      from("number", "7", R"({"Float":7.0})"),
      from("number", "2.5", R"({"Float":2.5})"),
      failing(from("number", "true", "cannot coerce boolean to number")),
      failing(from("number", R"(["1"])", "cannot coerce array to number")),
      failing(computed("number", dt, "cannot coerce datetime to number")),
      // "integer"
      from("integer", R"("+42")", R"({"Int":42})"),
      from("integer", R"("-9223372036854775808")", R"({"Int":-9223372036854775808})"),
      failing(from("integer", R"("9223372036854775808")", "cannot parse '9223372036854775808' as integer")),
      failing(from("integer", R"("12.0")", "cannot parse '12.0' as integer")),
      failing(from("integer", R"("-")", "cannot parse '-' as integer")),
      failing(from("integer", R"("+-1")", "cannot parse '+-1' as integer")),
      failing(from("integer", R"("1 ")", "cannot parse '1 ' as integer")),
      from("integer", "12.9", R"({"Int":12})"),
      from("integer", "-12.9", R"({"Int":-12})"),
      from("integer", "1e300", R"({"Int":9223372036854775807})"),
      from("integer", "-1e300", R"({"Int":-9223372036854775808})"),
      from_json("integer", Json::number(nan), R"({"Int":0})"),
      from("integer", "18446744073709551615", R"({"Int":9223372036854775807})"),
      from("integer", "-7", R"({"Int":-7})"),
      failing(from("integer", "false", "cannot coerce boolean to integer")),
      failing(computed("integer", "30m", "cannot coerce duration to integer")),
      // "boolean"
      from("boolean", R"("YES")", R"({"Bool":true})"),
      from("boolean", R"("True")", R"({"Bool":true})"),
      from("boolean", R"("1")", R"({"Bool":true})"),
      from("boolean", R"("No")", R"({"Bool":false})"),
      from("boolean", R"("FALSE")", R"({"Bool":false})"),
      from("boolean", R"("0")", R"({"Bool":false})"),
      failing(from("boolean", R"("maybe")", "cannot parse 'maybe' as boolean")),
      failing(from("boolean", R"(" yes")", "cannot parse ' yes' as boolean")),
      failing(from("boolean", "2.0", "cannot coerce float to boolean")),
      from("boolean", "0", R"({"Bool":false})"),
      from("boolean", "-3", R"({"Bool":true})"),
      from("boolean", "false", R"({"Bool":false})"),
      failing(from("boolean", "[true]", "cannot coerce array to boolean")),
      // "datetime"
      from("datetime", R"("2024-03-01T10:00:00+02:00")", R"({"DateTime":"2024-03-01T08:00:00Z"})"),
      from("datetime", R"("2024-03-01 10:00:00.25z")", R"({"DateTime":"2024-03-01T10:00:00.250Z"})"),
      computed("datetime", dt, R"({"DateTime":"2024-03-01T09:30:00Z"})"),
      failing(from("datetime", "5", "cannot coerce integer to datetime")),
      failing(from("datetime", "5.5", "cannot coerce float to datetime")),
      failing(from("datetime", "true", "cannot coerce boolean to datetime")),
      failing(computed("datetime", "1h", "cannot coerce duration to datetime")),
      // any other type text, whatever the value
      failing(from("Number", R"("1")", "unknown target type 'Number'")),
      failing(from("", "true", "unknown target type ''")),
  };
  // The message goes on with parser detail after the colon, so only its start is compared.
  CoercionCase no_offset =
      failing(from("datetime", R"("2024-03-01T10:00:00")", "cannot parse '2024-03-01T10:00:00' as datetime (ISO 8601): "));
  no_offset.prefix = true;
  cases.push_back(no_offset);

  // One event per case, its single mapping "v" typed by the case.
  std::string events;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string mapping = R"({"type":)";
    // write_json_string quotes and escapes the text, so empty type names and expressions with
    // quotes stay valid JSON.
    write_json_string(cases[i].type, mapping);
    // A case without an expression reads raw field "v".
    if (cases[i].compute.empty()) {
      mapping += R"(,"from":"v"})";
    } else {
      mapping += R"(,"compute":)";
      write_json_string(cases[i].compute, mapping);
      mapping += "}";
    }
    // Case 0 gives "c0":{"mappings":{"v":{"type":"string","from":"v"}}}; later ones are preceded
    // by a comma.
    events += (i ? "," : "") + fmt::format(R"("c{}":{{"mappings":{{"v":{}}}}})", i, mapping);
  }
  // Doubled braces are literal braces for fmt, so the event list is spliced into one source "src".
  const Normalizer n(fmt::format(R"({{"sources":{{"src":{{"event_type":"type","timestamp":"ts","events":{{{}}}}}}}}})",
                                 events));

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const CoercionCase& c = cases[i];
    // Label printed with every failed check, naming the case index, type, expression and input.
    const std::string what = fmt::format("case {}: {} {} {}", i, c.type, c.compute, to_json_text(c.input));
    Json raw = json(fmt::format(R"({{"type":"c{}","ts":0}})", i));
    // Computed cases leave "v" absent from the raw.
    if (c.compute.empty()) raw.set("v", c.input);
    NormalizeOutcome r = n.run(raw);
    if (c.fails) {
      // f stays null when the run succeeded, which the next line reports as a failure.
      auto* f = (r ? nullptr : &r.error());
      ASSERT_NE(f, nullptr) << what;
      // For the ' 1' number case the full text is "Type coercion failed for field 'v' to 'number':
      // cannot parse ' 1' as number".
      const std::string full = fmt::format("Type coercion failed for field 'v' to '{}': {}", c.type, c.expected);
      if (c.prefix) {
        // Compares only the first full.size() characters, leaving the parser detail that follows
        // unchecked.
        EXPECT_EQ(f->error.substr(0, full.size()), full) << what;
      } else {
        EXPECT_EQ(f->error, full) << what;
      }
      // The handler is the event name "c<i>", and the field is the mapping name.
      EXPECT_EQ(f->handler, fmt::format("c{}", i)) << what;
      EXPECT_EQ(f->field, "v") << what;
    } else {
      auto* ok = (r ? &*r : nullptr);
      // If the case fails unexpectedly, the engine's message is printed next to the label.
      ASSERT_NE(ok, nullptr) << what << ": " << r.error().error;
      EXPECT_EQ(data_tagged(ok->event, "v"), c.expected) << what;
    }
  }
}

}  // namespace
}  // namespace tavelin::testing
