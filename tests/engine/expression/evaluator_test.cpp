/*
 * Evaluation semantics are checked through tables: each text is parsed, evaluated against the
 * fixture's event and entity fields, and the result is rendered in diagnostic form, or as "error:
 * " plus a Build error message, then compared as a string. The cases fix how missing fields
 * resolve, how Int and Float mix in comparisons and arithmetic, where integers wrap and where
 * Duration and DateTime instead report errors, and in which order subexpressions run. Logic
 * operators and calls evaluate every operand, while if evaluates only the chosen branch. A final
 * test evaluates trees nested 100000 deep.
 */
#include "engine/expression/evaluator.h"

#include <gtest/gtest.h>

#include "eval_fixture.h"

namespace tavelin {
namespace {

using testing_support::Case;
using testing_support::run;

using EvaluatorTest = testing_support::TableTest;

// Missing fields, and paths that continue past a scalar such as event.customer.name, yield Null
// rather than an error. A bare "value" or "event" also yields Null in a full context. Only an
// unknown first segment fails, and its message quotes the whole path.
TEST_F(EvaluatorTest, FieldsAndContexts) {
  check({
      {"event.amount", "Int(150)"},
      {"event.missing", "Null"},
      {"entity.status", "String(\"open\")"},
      {"entity.amount", "Null"},
      {"event.customer.name", "Null"},
      {"event.tags", "Array([String(\"a\"), String(\"b\")])"},
      {"value", "Null"},
      {"event", "Null"},
      {"foo.bar", "error: Unknown context 'foo' in 'foo.bar' — expected 'event' or 'entity'"},
      {"foo.bar.baz", "error: Unknown context 'foo' in 'foo.bar.baz' — expected 'event' or 'entity'"},
  });

  // A value-only context resolves "value"; its event and entity point at the shared empty map, so
  // event lookups give Null instead of failing.
  EvalContext only = EvalContext::value_only(Value::of_string("v"));
  EXPECT_EQ(run("value", only), "String(\"v\")");
  EXPECT_EQ(run("event.amount", only), "Null");
  EXPECT_EQ(run("other", only), "Null");
  EXPECT_EQ(only.event, &empty_value_map());
  EXPECT_EQ(only.entity, &empty_value_map());
  EXPECT_TRUE(empty_value_map().empty());

  // The parser never produces a field with no path segments, so the node is built directly; the
  // evaluator rejects it with a Build error.
  Expression empty_path(make_node(Field{}));
  auto r = evaluate(empty_path, ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TavelinError::build("Empty field path"));
}

// Int and Float compare by numeric value: 9007199254740993 equals 9007199254740992.0 because the
// integer side rounds to the nearest double. Values of different types are simply unequal, not an
// error. Arrays are never equal, even to themselves, and NaN is unequal to itself.
TEST_F(EvaluatorTest, Equality) {
  check({
      {"1 == 1.0", "Bool(true)"},
      {"1 != 1.0", "Bool(false)"},
      {"1.0 == 1", "Bool(true)"},
      {"9007199254740993 == 9007199254740992.0", "Bool(true)"},
      {"0.0 == -0.0", "Bool(true)"},
      {"\"a\" == \"a\"", "Bool(true)"},
      {"\"a\" == \"A\"", "Bool(false)"},
      {"\"1\" == 1", "Bool(false)"},
      {"true == true", "Bool(true)"},
      {"true == 1", "Bool(false)"},
      {"null == null", "Bool(true)"},
      {"null == 0", "Bool(false)"},
      {"null != false", "Bool(true)"},
      {"event.tags == event.tags", "Bool(false)"},
      {"event.nan == event.nan", "Bool(false)"},
      {"event.nan != event.nan", "Bool(true)"},
      {"event.ts == event.ts", "Bool(true)"},
      {"event.ts == event.frac", "Bool(false)"},
      {"1h == 3600s", "Bool(true)"},
      {"1h == 3600", "Bool(false)"},
      {"event.amount == null", "Bool(false)"},
      {"event.missing == null", "Bool(true)"},
      {"entity.status != \"open\"", "Bool(false)"},
      {"entity.missing != \"open\"", "Bool(true)"},
  });
}

// Ordering accepts Int against Float. Strings compare bytewise, so "B" (0x42) sorts before "a"
// (0x61), and é's lead byte 0xC3 sorts after "z" (0x7A). Null, Bool, Array and mismatched types
// all error, and any NaN operand errors.
TEST_F(EvaluatorTest, Ordering) {
  check({
      {"event.amount > 100", "Bool(true)"},
      {"1 < 1.5", "Bool(true)"},
      {"1.5 >= 1", "Bool(true)"},
      {"2 >= 2", "Bool(true)"},
      {"2 <= 1", "Bool(false)"},
      {"-0.0 < 0.0", "Bool(false)"},
      {"\"abc\" < \"abd\"", "Bool(true)"},
      {"\"ab\" < \"abc\"", "Bool(true)"},
      {"\"B\" < \"a\"", "Bool(true)"},
      {"\"\xC3\xA9\" > \"z\"", "Bool(true)"},
      {"1h < 2h", "Bool(true)"},
      {"3600s >= 1h", "Bool(true)"},
      {"event.start < event.end", "Bool(true)"},
      {"event.frac > event.ts", "Bool(true)"},
      {"event.missing > 100", "error: Cannot compare Null with Int — both sides must be the same type"},
      {"true < false", "error: Cannot compare Bool with Bool — both sides must be the same type"},
      {"null <= null", "error: Cannot compare Null with Null — both sides must be the same type"},
      {"event.tags < event.tags", "error: Cannot compare Array with Array — both sides must be the same type"},
      {"\"1\" < 1", "error: Cannot compare String with Int — both sides must be the same type"},
      {"1h > 3600", "error: Cannot compare Duration with Int — both sides must be the same type"},
      {"event.ts > 1h", "error: Cannot compare DateTime with Duration — both sides must be the same type"},
      {"event.nan < 1", "error: Cannot compare NaN values"},
      {"1 >= event.nan", "error: Cannot compare NaN values"},
  });
}

// Both operands are evaluated before either is checked. So "false and event.x > 0" fails on its
// right side, and "true or foo(1)" reports the unknown function.
TEST_F(EvaluatorTest, LogicHasNoShortCircuit) {
  check({
      {"true and false", "Bool(false)"},
      {"true && true", "Bool(true)"},
      {"true or false", "Bool(true)"},
      {"false || false", "Bool(false)"},
      {"true and 1", "error: 'and' requires Bool on both sides, got Bool and Int"},
      {"null && true", "error: 'and' requires Bool on both sides, got Null and Bool"},
      {"1 || true", "error: 'or' requires Bool on both sides, got Int and Bool"},
      {"false and event.x > 0", "error: Cannot compare Null with Int — both sides must be the same type"},
      {"true or foo(1)",
       "error: Unknown function 'foo' — see the expression language reference for available functions"},
  });
}

// Negation wraps: negating the Int minimum gives the minimum back. Durations cannot be negated at
// all.
TEST_F(EvaluatorTest, Unary) {
  check({
      {"-5", "Int(-5)"},
      {"-2.5", "Float(-2.5)"},
      {"-0.0", "Float(-0.0)"},
      {"-event.min", "Int(-9223372036854775808)"},
      {"-event.big", "Int(-9223372036854775807)"},
      {"-\"a\"", "error: '-' (negate) requires Int or Float, got String"},
      {"-1h", "error: '-' (negate) requires Int or Float, got Duration"},
      {"!true", "Bool(false)"},
      {"not false", "Bool(true)"},
      {"not 1", "error: 'not' requires Bool, got Int"},
      {"!null", "error: 'not' requires Bool, got Null"},
  });
}

// Integer division truncates toward zero. A zero divisor errors for Int and Float alike, including
// -0.0, but a NaN divisor yields NaN. Int +, -, * and ** wrap modulo 2^64: 2 ** 64 gives 0, 2 **
// 63 gives the minimum, and minimum / -1 gives the minimum. A negative integer exponent errors,
// while Float powers follow IEEE rules, giving inf or NaN.
TEST_F(EvaluatorTest, NumberArithmetic) {
  check({
      {"1 + 2 * 3", "Int(7)"},
      {"7 / 2", "Int(3)"},
      {"-7 / 2", "Int(-3)"},
      {"7 / -2", "Int(-3)"},
      {"7.0 / 2", "Float(3.5)"},
      {"7 / 2.0", "Float(3.5)"},
      {"1 + 2.5", "Float(3.5)"},
      {"2.5 - 1", "Float(1.5)"},
      {"1.5 * 2", "Float(3.0)"},
      {"1 / 0", "error: Division by zero"},
      {"1.0 / 0.0", "error: Division by zero"},
      {"1.0 / -0.0", "error: Division by zero"},
      {"1 / 0.0", "error: Division by zero"},
      {"1.0 / event.nan", "Float(NaN)"},
      {"event.big * 1.0 * 10.0 ** 300 * 10.0 ** 300", "Float(inf)"},
      {"2 ** 10", "Int(1024)"},
      {"0 ** 0", "Int(1)"},
      {"2 ** 64", "Int(0)"},
      {"2 ** 63", "Int(-9223372036854775808)"},
      {"(-1) ** 9223372036854775807", "Int(-1)"},
      {"3 ** 9223372036854775807", "Int(-6148914691236517205)"},
      {"2 ** -1", "error: Cannot raise integer to negative power -1 — use floats for fractional results"},
      {"2.0 ** -1", "Float(0.5)"},
      {"2 ** 0.5", "Float(1.4142135623730951)"},
      {"(-8.0) ** (1.0 / 3.0)", "Float(NaN)"},
      {"event.big + 1", "Int(-9223372036854775808)"},
      {"event.min - 1", "Int(9223372036854775807)"},
      {"event.big * 2", "Int(-2)"},
      {"event.min / -1", "Int(-9223372036854775808)"},
      {"event.min * -1", "Int(-9223372036854775808)"},
  });
}

// + concatenates two strings; every other operator on strings, and any arithmetic on Bool, Null or
// Array, reports both operand types.
TEST_F(EvaluatorTest, StringAndUnsupportedArithmetic) {
  check({
      {"\"a\" + \"b\"", "String(\"ab\")"},
      {"\"\" + \"\"", "String(\"\")"},
      {"\"a\" + 1", "error: Cannot apply '+' to String and Int"},
      {"\"a\" * 2", "error: Cannot apply '*' to String and Int"},
      {"\"a\" - \"a\"", "error: Cannot apply '-' to String and String"},
      {"true + true", "error: Cannot apply '+' to Bool and Bool"},
      {"null + 1", "error: Cannot apply '+' to Null and Int"},
      {"event.tags + event.tags", "error: Cannot apply '+' to Array and Array"},
      {"2 ** \"a\"", "error: Cannot apply '**' to Int and String"},
      {"1 / null", "error: Cannot apply '/' to Int and Null"},
  });
}

// A Duration multiplies by an Int on either side. Unlike Int, it errors rather than wrapping on
// overflow, on a negative product, or on a negative difference. DateTime minus DateTime gives a
// Duration, and a negative result names both times. Only DateTime + Duration is accepted, not
// Duration + DateTime.
TEST_F(EvaluatorTest, DurationAndDateTimeArithmetic) {
  check({
      {"3 * 1h", "Duration(10800s)"},
      {"1h * 3", "Duration(10800s)"},
      {"1h * 0", "Duration(0ns)"},
      {"1h + 30m", "Duration(5400s)"},
      {"2h - 30m", "Duration(5400s)"},
      {"1h - 1h", "Duration(0ns)"},
      {"1h - 2h", "error: Duration subtraction would produce a negative result"},
      {"1h * -1", "error: Cannot multiply a Duration by the negative number -1"},
      {"18446744073709551615s + 1s", "error: Duration overflow: the sum does not fit in a Duration"},
      {"18446744073709551615s * 2", "error: Duration overflow: the product does not fit in a Duration"},
      {"1h * 1.5", "error: Cannot apply '*' to Duration and Float"},
      {"1h / 2", "error: Cannot apply '/' to Duration and Int"},
      {"1h + 1", "error: Cannot apply '+' to Duration and Int"},
      {"event.ts + 24h", "DateTime(2024-03-02T09:30:00Z)"},
      {"event.ts - 1d", "DateTime(2024-02-29T09:30:00Z)"},
      {"event.frac + 0s", "DateTime(2024-03-01T09:30:00.500Z)"},
      {"event.end - event.start", "Duration(3600s)"},
      {"event.frac - event.ts", "Duration(500ms)"},
      {"event.ts - event.ts", "Duration(0ns)"},
      {"event.start - event.end",
       "error: Negative duration: the first datetime (2024-03-01 09:00:00 UTC) is before the second "
       "(2024-03-01 10:00:00 UTC)"},
      {"event.ts - event.frac",
       "error: Negative duration: the first datetime (2024-03-01 09:30:00 UTC) is before the second "
       "(2024-03-01 09:30:00.500 UTC)"},
      {"24h + event.ts", "error: Cannot apply '+' to Duration and DateTime"},
      {"event.ts + event.ts", "error: Cannot apply '+' to DateTime and DateTime"},
      {"event.ts * 2", "error: Cannot apply '*' to DateTime and Int"},
      // The longest accepted span is 9223372036854775.807 s; beyond the
      // supported years the result is an error too.
      {"event.ts - 9223372036854776s", "error: Duration too large for datetime arithmetic"},
      {"event.ts + 9223372036854775s",
       "error: DateTime out of range: the result of '+' lies outside the supported years"},
      {"event.ts - 9223372036854775s",
       "error: DateTime out of range: the result of '-' lies outside the supported years"},
  });
}

// Only the chosen branch runs, so foo(1) and 1 / 0 in the branch not taken never error. The
// condition must be Bool, and an error inside it propagates.
TEST_F(EvaluatorTest, IfEvaluatesOnlyTheChosenBranch) {
  check({
      {"if true then 1 else 2", "Int(1)"},
      {"if event.flag then \"y\" else \"n\"", "String(\"y\")"},
      {"if false then foo(1) else 2", "Int(2)"},
      {"if true then 1 else 1 / 0", "Int(1)"},
      {"if event.count then 1 else 0",
       "error: 'if' condition must be Bool, got Int — wrap in a comparison like '> 0' or '!= null'"},
      {"if event.missing then 1 else 0",
       "error: 'if' condition must be Bool, got Null — wrap in a comparison like '> 0' or '!= null'"},
      {"if 1 / 0 > 1 then 1 else 0", "error: Division by zero"},
  });
}

// Negative indexes count from the end, so -1 is the last item and -length the first. Anything
// further out, including the Int extremes, yields Null. Strings index by UTF-8 character: "héllo"
// has five, so [1] and [-4] both give é. The target is evaluated before the index type is checked.
TEST_F(EvaluatorTest, Indexing) {
  check({
      {"split(\"a,b,c\", \",\")[0]", "String(\"a\")"},
      {"split(\"a,b,c\", \",\")[-1]", "String(\"c\")"},
      {"split(\"a,b,c\", \",\")[-3]", "String(\"a\")"},
      {"split(\"a,b,c\", \",\")[3]", "Null"},
      {"split(\"a,b,c\", \",\")[-4]", "Null"},
      {"event.tags[event.min]", "Null"},
      {"event.tags[event.big]", "Null"},
      {"event.empty[0]", "Null"},
      {"\"h\xC3\xA9llo\"[1]", "String(\"\xC3\xA9\")"},
      {"\"h\xC3\xA9llo\"[-4]", "String(\"\xC3\xA9\")"},
      {"\"abc\"[-1]", "String(\"c\")"},
      {"\"abc\"[5]", "Null"},
      {"\"abc\"[-4]", "Null"},
      {"\"abc\"[event.min]", "Null"},
      {"\"\"[0]", "Null"},
      {"event.various[4][0]", "String(\"x\")"},
      {"5[0]", "error: Cannot index into Int, expected Array or String"},
      {"null[0]", "error: Cannot index into Null, expected Array or String"},
      {"\"abc\"[\"x\"]", "error: Index must be Int, got String"},
      {"5[1.0]", "error: Index must be Int, got Float"},
      {"(1 / 0)[\"x\"]", "error: Division by zero"},
  });
}

// All arguments are evaluated before the function name and the argument count are checked. So
// foo(1 / 0) reports the division, and len("a", 1 / 0) fails on the division before its arity
// error.
TEST_F(EvaluatorTest, CallsEvaluateArgumentsFirst) {
  check({
      {"coalesce(event.missing, event.amount)", "Int(150)"},
      {"foo(1)", "error: Unknown function 'foo' — see the expression language reference for available functions"},
      {"foo(1 / 0)", "error: Division by zero"},
      {"len(\"a\", 1 / 0)", "error: Division by zero"},
      {"len(1 / 0, foo(1))", "error: Division by zero"},
      {"len(\"a\", \"b\")", "error: 'len' expects 1 argument, got 2"},
  });
}

TEST(EvaluatorDepthTest, DeepTreesEvaluate) {
  // At depth 100000 the chain 1+1+…+1 sums to 100001.
  constexpr int kDepth = 100000;
  std::string chain = "1";
  for (int i = 0; i < kDepth; ++i) chain += "+1";
  const std::string parens = std::string(kDepth, '(') + "2" + std::string(kDepth, ')');
  // 100001 minus signs is an odd count, so the result is -3.
  const std::string negations = std::string(kDepth + 1, '-') + "3";
  std::string ifs;
  // Each "if true then" picks its then-branch, so the innermost 4 is returned through every level.
  for (int i = 0; i < kDepth; ++i) ifs += "if true then ";
  ifs += "4";
  for (int i = 0; i < kDepth; ++i) ifs += " else 0";
  const struct {
    const std::string* text;
    const char* value;
  } cases[] = {{&chain, "Int(100001)"}, {&parens, "Int(2)"}, {&negations, "Int(-3)"}, {&ifs, "Int(4)"}};
  // A default context suffices because none of these texts read fields.
  EvalContext ctx;
  // Only the first 30 characters are printed, to keep failure output short.
  for (const auto& c : cases) EXPECT_EQ(testing_support::run(*c.text, ctx), c.value) << c.text->substr(0, 30);
}

}  // namespace
}  // namespace tavelin
