/*
 * Table-driven tests of the expression language's built-in functions. Most cases go through the
 * fixture's check or run, which parse and evaluate an expression text against ctx and compare the
 * rendered result, or the full error message, as a string. Values such as event.tags, event.d or
 * event.nan come from that fixture context. Other tests call the C++ side directly: find_builtin
 * and call_builtin for name lookup, the parsed Call node for compiled regex patterns, and
 * float_display, diagnostic_text and plain_text for how values are rendered.
 */
#include "engine/expression/functions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "engine/expression/ast.h"
#include "engine/expression/parser.h"
#include "engine/expression/regex.h"
#include "eval_fixture.h"

namespace tavelin {
namespace {

using testing_support::arr;
using testing_support::Case;
using testing_support::run;
using testing_support::str;

using FunctionsTest = testing_support::TableTest;

// Names are matched exactly: a different case ("Len") or an unrelated namespace ("str::len") is
// unknown. Arity is checked against a fixed count, or a minimum for coalesce.
TEST_F(FunctionsTest, NamesAndArgumentCounts) {
  check({
      {"foo(1)", "error: Unknown function 'foo' — see the expression language reference for available functions"},
      {"Len(\"a\")", "error: Unknown function 'Len' — see the expression language reference for available functions"},
      {"str::len(\"a\")",
       "error: Unknown function 'str::len' — see the expression language reference for available functions"},
      {"now(1)", "error: 'now' expects 0 arguments, got 1"},
      {"len(\"a\", \"b\")", "error: 'len' expects 1 argument, got 2"},
      {"len()", "error: 'len' expects 1 argument, got 0"},
      {"split(\"a\")", "error: 'split' expects 2 arguments, got 1"},
      // The count is checked before the types.
      {"str::substring(1)", "error: 'str::substring' expects 3 arguments, got 1"},
      {"coalesce()", "error: 'coalesce' expects at least 1 argument, got 0"},
  });
  // By name, with the values given directly, as the evaluator resolves a call.
  auto call_builtin = [](std::string_view name, std::vector<Value> args) -> Result<Value> {
    // Mirrors how a call is resolved: the name maps to a Builtin id, and an unknown name yields
    // unknown_function's error instead of a call.
    std::optional<Builtin> id = find_builtin(name);
    if (!id) return unknown_function(name);
    // Qualified with tavelin:: because the local lambda of the same name would otherwise shadow
    // the library function.
    return tavelin::call_builtin(*id, std::move(args));
  };
  EXPECT_EQ(call_builtin("max", {Value::of_int(3), Value::of_int(2)}), Value::of_int(3));
  // The whole error must equal one built from exactly this message, so unknown_function adds
  // nothing beyond the message text.
  EXPECT_EQ(call_builtin("nope", {}).error(),
            TavelinError::build("Unknown function 'nope' — see the expression language reference for available "
                                "functions"));
  // The arity check also runs on a direct call_builtin, not only in the parser, because the bad
  // count reaches the function here without parsing.
  EXPECT_EQ(call_builtin("now", {Value::of_int(1)}).error().message(), "'now' expects 0 arguments, got 1");
  // Every name resolves, and back.
  for (std::size_t i = 0; i < kBuiltinCount; ++i) {
    // The ids must run densely from 0 to kBuiltinCount - 1 for this cast to be valid.
    auto b = static_cast<Builtin>(i);
    // Each name maps back to the id it came from, so two builtins sharing a name would fail here.
    EXPECT_EQ(find_builtin(builtin_name(b)), b) << builtin_name(b);
  }
}

// In the table, len counts the bytes of the escaped literal (one letter, two escaped bytes, three
// letters give 6). Yet substring at (1, 1) on that same text returns both escaped bytes together,
// so substring never splits that sequence.
TEST_F(FunctionsTest, Strings) {
  // substring takes (text, start, count): start 1 with count 3 gives "ell", a count past the end
  // stops at the end ((3, 10) gives "lo"), count -1 takes the rest, and a start past the end or
  // below zero gives "". contains is type-strict (1.0 is not found among Ints) and compares arrays
  // by value. replace works left to right without overlap ("aaa" gives "ba"), and an empty needle
  // inserts between every character and at both ends. to_string renders null as "" and other
  // non-scalars in their diagnostic form.
  check({
      {"len(\"h\xC3\xA9llo\")", "Int(6)"},
      {"len(event.tags)", "Int(2)"},
      {"len(event.empty)", "Int(0)"},
      {"len(5)", "error: 'len' expects String or Array, got Int"},
      {"str::trim(\"  hi \\t\\n\")", "String(\"hi\")"},
      {"str::trim(\"\xC2\xA0\xE3\x80\x80x y\xE2\x80\x83\")", "String(\"x y\")"},
      {"str::trim(\"   \")", "String(\"\")"},
      {"str::trim(1)", "error: 'str::trim' expects String, got Int"},
      {"str::to_lowercase(\"\xC3\x80" "B\")", "String(\"\xC3\xA0" "b\")"},
      // Final sigma: ΟΔΟΣ -> οδος.
      {"str::to_lowercase(\"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3\")", "String(\"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82\")"},
      {"str::to_uppercase(\"stra\xC3\x9F" "e\")", "String(\"STRASSE\")"},
      {"str::to_uppercase(null)", "error: 'str::to_uppercase' expects String, got Null"},
      {"str::to_lowercase(true)", "error: 'str::to_lowercase' expects String, got Bool"},
      {"str::substring(\"h\xC3\xA9llo\", 1, 1)", "String(\"\xC3\xA9\")"},
      {"str::substring(\"hello\", 1, 3)", "String(\"ell\")"},
      {"str::substring(\"hello\", 3, 10)", "String(\"lo\")"},
      {"str::substring(\"hello\", 9, 2)", "String(\"\")"},
      {"str::substring(\"hello\", 1, -1)", "String(\"ello\")"},
      {"str::substring(\"hello\", -1, 2)", "String(\"\")"},
      {"str::substring(\"hello\", 0, 0)", "String(\"\")"},
      {"str::substring(\"hello\", 1.0, 1)", "error: 'str::substring' expects (String, Int, Int), got (String, Float, Int)"},
      {"str::substring(1, 2, null)", "error: 'str::substring' expects (String, Int, Int), got (Int, Int, Null)"},
      {"contains(\"abc\", \"b\")", "Bool(true)"},
      {"contains(\"abc\", \"\")", "Bool(true)"},
      {"contains(\"abc\", \"d\")", "Bool(false)"},
      {"contains(event.ids, 1)", "Bool(true)"},
      {"contains(event.ids, 1.0)", "Bool(false)"},
      {"contains(event.mixed, null)", "Bool(true)"},
      {"contains(event.various, split(\"x\", \",\"))", "Bool(true)"},
      {"contains(event.empty, 1)", "Bool(false)"},
      {"contains(1, 2)", "error: 'contains' expects (String, String) or (Array, value), got (Int, Int)"},
      {"contains(\"abc\", 1)", "error: 'contains' expects (String, String) or (Array, value), got (String, Int)"},
      {"starts_with(\"hello\", \"he\")", "Bool(true)"},
      {"starts_with(\"hello\", \"lo\")", "Bool(false)"},
      {"starts_with(\"hello\", \"\")", "Bool(true)"},
      {"ends_with(\"hello\", \"lo\")", "Bool(true)"},
      {"ends_with(\"lo\", \"hello\")", "Bool(false)"},
      {"starts_with(1, \"a\")", "error: 'starts_with' expects (String, String), got (Int, String)"},
      {"ends_with(\"a\", null)", "error: 'ends_with' expects (String, String), got (String, Null)"},
      {"replace(\"a-b-c\", \"-\", \"+\")", "String(\"a+b+c\")"},
      {"replace(\"aaa\", \"aa\", \"b\")", "String(\"ba\")"},
      {"replace(\"abc\", \"x\", \"y\")", "String(\"abc\")"},
      {"replace(\"abc\", \"\", \"-\")", "String(\"-a-b-c-\")"},
      {"replace(\"h\xC3\xA9\", \"\", \".\")", "String(\".h.\xC3\xA9.\")"},
      {"replace(\"\", \"\", \"-\")", "String(\"-\")"},
      {"replace(\"a\", \"a\", 1)", "error: 'replace' expects (String, String, String), got (String, String, Int)"},
      {"to_string(3.0)", "String(\"3\")"},
      {"to_string(2.5)", "String(\"2.5\")"},
      {"to_string(-7)", "String(\"-7\")"},
      {"to_string(true)", "String(\"true\")"},
      {"to_string(null)", "String(\"\")"},
      {"to_string(\"x\")", "String(\"x\")"},
      {"to_string(0.1 + 0.2)", "String(\"0.30000000000000004\")"},
      {"to_string(1000000000000000000000.0)", "String(\"1000000000000000000000\")"},
      {"to_string(90m)", "String(\"Duration(5400s)\")"},
      {"to_string(event.d)", "String(\"DateTime(2024-03-15T10:20:30.500Z)\")"},
      {"to_string(split(\"a,b\", \",\"))", "String(\"Array([String(\\\"a\\\"), String(\\\"b\\\")])\")"},
  });
}

// regex_match searches anywhere in the text and is case-sensitive unless (?i) is given. ^ does not
// match after a newline and . does not match a newline.
TEST_F(FunctionsTest, RegularExpressions) {
  // regex_extract returns group 1 when it took part in the match and the whole match otherwise
  // ("a|(b)" on "ab" gives "a", "(y)?b" gives "b"), and Null when nothing matches. Alternation is
  // leftmost-first rather than longest ("ab|abcd" gives "ab"), and only the first match is taken
  // ("[0-9]+" on "a1b22" gives "1").
  check({
      {R"x(regex_match("order-123", "\\d+"))x", "Bool(true)"},
      {R"x(regex_match("abc", "^b"))x", "Bool(false)"},
      {R"x(regex_match("abc", "B"))x", "Bool(false)"},
      {R"x(regex_match("abc", "(?i)B"))x", "Bool(true)"},
      {"regex_match(\"a\\nb\", \"^b\")", "Bool(false)"},
      {"regex_match(\"a\\nb\", \"a.b\")", "Bool(false)"},
      {"regex_match(\"\xC3\xA9\", \"^.$\")", "Bool(true)"},
      {"regex_match(\"\xC3\xA9\", \"^\\\\pL$\")", "Bool(true)"},
      {R"x(regex_extract("order-123", "order-(\\d+)"))x", "String(\"123\")"},
      {R"x(regex_extract("abc", "b"))x", "String(\"b\")"},
      {R"x(regex_extract("abc", "x"))x", "Null"},
      {R"x(regex_extract("ab", "a|(b)"))x", "String(\"a\")"},
      {R"x(regex_extract("xb", "(y)?b"))x", "String(\"b\")"},
      {R"x(regex_extract("abcd", "ab|abcd"))x", "String(\"ab\")"},
      {R"x(regex_extract("a1b22", "[0-9]+"))x", "String(\"1\")"},
      {R"x(regex_match(1, "a"))x", "error: 'regex_match' expects (String, String), got (Int, String)"},
      {R"x(regex_extract("a", null))x", "error: 'regex_extract' expects (String, String), got (String, Null)"},
  });
  // Patterns that do not compile, including the look-around and
  // back-references that this engine does not offer.
  for (const char* text : {R"x(regex_match("x", "("))x", R"x(regex_extract("aa", "(a)\\1"))x",
                           R"x(regex_match("ab", "a(?=b)"))x"}) {
    // The three patterns fail in different ways: an unclosed group, a back-reference and a
    // look-ahead, and all three must produce the same message form.
    std::string got = run(text, ctx);
    // rfind at position 0 tests only for a prefix: the message must begin with this text.
    EXPECT_EQ(got.rfind("error: Invalid regex pattern '", 0), 0u) << got;
    // find("': ") + 3 is the index just past the separator; the size must exceed it, so a
    // non-empty reason follows the quoted pattern.
    EXPECT_GT(got.size(), got.find("': ") + 3) << got;
  }
  // The quoted part is the pattern as written, "(", not some rewritten form.
  EXPECT_EQ(run(R"x(regex_match("x", "("))x", ctx).rfind("error: Invalid regex pattern '(': ", 0), 0u);
}

// \d, \w, \s and their negations are Unicode classes, inside and outside
// brackets, for literal patterns (compiled with the expression) and for
// patterns computed at run time (the bounded cache) alike.
TEST_F(FunctionsTest, RegexClassesAreUnicode) {
  // Each row is a subject, a pattern and whether it must match. Inside brackets a class can't be a
  // range endpoint, so "-" next to \s, \W or \d is literal: [\s-z] accepts "-" and "z" but not
  // "y". [a\W] rejects the accented letter because that is a word character. A leading "]" is a
  // literal member, and \Q...\E quotes \d as plain text.
  const struct {
    const char* subject;
    const char* pattern;
    bool match;
  } cases[] = {
      {"٣", "^\\d$", true},          {"é", "^\\w$", true},          {"\u00a0", "^\\s$", true},
      {"\u3000", "^\\s$", true},     {"_", "^\\w$", true},          {"\u203f", "^\\w$", true},  // Pc
      {"e\u0301", "^\\w+$", true},  // a combining mark
      {"٣", "^\\D$", false},         {"é", "^\\W$", false},         {"\u00a0", "^\\S$", false},
      {"-", "^\\W$", true},          {"x", "^\\S$", true},          {"٣", "^[\\d]$", true},
      {"é", "^[\\w]$", true},        {"\u2003", "^[\\s]$", true},   {"٣", "^[^\\d]$", false},
      {"é", "^[a\\W]$", false},      {"a", "^[a\\W]$", true},       {"!", "^[a\\W]$", true},
      {"\u00a0", "^[x\\S]$", false}, {"y", "^[x\\S]$", true},       {"\\d", "^\\Q\\d\\E$", true},
      {"]", "^[]\\d]$", true},       {"a", "^[[:alpha:]\\d]$", true},
      {"-", "^[\\s-z]$", true},      {"z", "^[\\s-z]$", true},      {"y", "^[\\s-z]$", false},
      {"-", "^[\\W-z]$", true},      {"y", "^[\\W-z]$", false},     {"-", "^[\\d-]$", true},
  };
  // A string literal of the expression language holding s.
  auto lit = [](std::string_view s) {
    // Escapes backslash and double quote so the expression's string literal holds s unchanged: the
    // pattern ^\d$ becomes the literal "^\\d$".
    std::string out = "\"";
    for (char ch : s) {
      if (ch == '\\' || ch == '"') out += '\\';
      out += ch;
    }
    return out + '"';
  };
  for (const auto& c : cases) {
    const std::string want = c.match ? "Bool(true)" : "Bool(false)";
    std::string literal = fmt::format("regex_match({}, {})", lit(c.subject), lit(c.pattern));
    // Wrapping the pattern in coalesce(null, ...) keeps it from being a literal, so it is compiled
    // at run time rather than at parse time, which is the second path this loop covers.
    std::string computed = fmt::format("regex_match({}, coalesce(null, {}))", lit(c.subject), lit(c.pattern));
    EXPECT_EQ(run(literal, ctx), want) << literal;
    EXPECT_EQ(run(computed, ctx), want) << computed;
  }
  // Leftmost-first and capture groups are as before.
  check({
      {R"x(regex_extract("x é1 b2", "(\\w)(\\d)"))x", "String(\"é\")"},
      {R"x(regex_extract("٣٤ 12", "\\d+"))x", "String(\"٣٤\")"},
      {R"x(regex_extract("ab", "\\w|(\\w\\w)"))x", "String(\"a\")"},
  });
}

// A pattern that can match part of a character is refused; every extracted
// text is whole characters.
TEST_F(FunctionsTest, RegexRefusesSingleByteMatches) {
  // \C is refused whether it stands alone, sits in an alternation, or arrives in a computed
  // pattern, and the refusal is a pattern error carrying this reason.
  for (const char* text : {R"x(regex_extract("é", "\\C"))x", R"x(regex_match("é", "a|\\C+"))x",
                           R"x(regex_extract("é", coalesce(null, "[a]\\C")))x"}) {
    std::string got = run(text, ctx);
    EXPECT_EQ(got.rfind("error: Invalid regex pattern '", 0), 0u) << got;
    EXPECT_NE(got.find("\\C matches a single byte"), std::string::npos) << got;
  }
  // An escaped backslash followed by C is the two characters.
  EXPECT_EQ(run(R"x(regex_extract("a\\C", "\\\\C"))x", ctx), "String(\"\\\\C\")");
}

// A literal pattern is compiled when the expression is parsed, yet a bad one
// fails only when evaluated, and only after the argument types are checked.
TEST_F(FunctionsTest, LiteralPatternsCompileOnceAndFailAtEvaluation) {
  // Parsing succeeds even though the literal pattern is invalid; the compile error is stored on
  // the Call node.
  auto parsed = parse(R"x(regex_match(event.name, "("))x");
  ASSERT_TRUE(parsed.has_value());
  // The root of this expression is the regex_match call itself.
  const Call& call = std::get<Call>(parsed->root().kind);
  ASSERT_NE(call.pattern, nullptr);
  // A non-null error() means the pattern was compiled while parsing and failed there.
  ASSERT_NE(call.pattern->error(), nullptr);
  Expression copy = *parsed;
  // Copying the Expression shares the compiled pattern pointer instead of compiling again.
  EXPECT_EQ(std::get<Call>(copy.root().kind).pattern, call.pattern);  // shared, not compiled again
  // The Int subject is reported before the bad pattern, so the argument types are checked before
  // the stored compile error is raised.
  EXPECT_EQ(run(R"x(regex_match(1, "("))x", ctx), "error: 'regex_match' expects (String, String), got (Int, String)");
  EXPECT_EQ(run(R"x(regex_match("x", "("))x", ctx).rfind("error: Invalid regex pattern '(': ", 0), 0u);
  // Computed patterns go through the bounded cache: more distinct patterns
  // than it holds all still answer correctly, the repeated ones too.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 200; ++i) {
      // For i = 7 this gives regex_match("k7", coalesce(null, "^k7$")), so each pattern matches
      // only its own subject.
      std::string text = fmt::format(R"(regex_match("k{}", coalesce(null, "^k{}$")))", i, i);
      EXPECT_EQ(run(text, ctx), "Bool(true)") << text;
    }
  }
  // A pattern reached through coalesce is not a literal, so nothing is compiled at parse time and
  // the Call's pattern stays null.
  auto computed = parse(R"x(regex_match(event.name, coalesce(null, "(")))x");
  ASSERT_TRUE(computed.has_value());
  EXPECT_EQ(std::get<Call>(computed->root().kind).pattern, nullptr);
}

// to_int on text accepts an optional sign and leading zeros over the full 64-bit range; one past
// the maximum, surrounding space, a decimal point, an empty text, a lone sign or non-ASCII digits
// fail. Floats truncate toward zero (3.99 gives 3, -3.99 gives -3), clamp to the 64-bit bounds,
// and NaN gives 0. to_float accepts exponents, a bare leading or trailing point, and inf, Infinity
// or NaN in either case; it turns overflow into ±inf and underflow into 0.0, and rejects hex or a
// partial word. Bool is accepted by to_int but not by to_float.
TEST_F(FunctionsTest, Conversions) {
  check({
      {"to_int(\"42\")", "Int(42)"},
      {"to_int(\"+7\")", "Int(7)"},
      {"to_int(\"-7\")", "Int(-7)"},
      {"to_int(\"007\")", "Int(7)"},
      {"to_int(\"9223372036854775807\")", "Int(9223372036854775807)"},
      {"to_int(\"-9223372036854775808\")", "Int(-9223372036854775808)"},
      {"to_int(\"9223372036854775808\")", "error: 'to_int' cannot parse '9223372036854775808' as an integer"},
      {"to_int(\" 42\")", "error: 'to_int' cannot parse ' 42' as an integer"},
      {"to_int(\"4.2\")", "error: 'to_int' cannot parse '4.2' as an integer"},
      {"to_int(\"\")", "error: 'to_int' cannot parse '' as an integer"},
      {"to_int(\"-\")", "error: 'to_int' cannot parse '-' as an integer"},
      {"to_int(\"\xD9\xA1\")", "error: 'to_int' cannot parse '\xD9\xA1' as an integer"},
      {"to_int(3.99)", "Int(3)"},
      {"to_int(-3.99)", "Int(-3)"},
      {"to_int(10.0 ** 300)", "Int(9223372036854775807)"},
      {"to_int(-(10.0 ** 300))", "Int(-9223372036854775808)"},
      {"to_int(9223372036854775807 * 1.0)", "Int(9223372036854775807)"},
      {"to_int(event.nan)", "Int(0)"},
      {"to_int(true)", "Int(1)"},
      {"to_int(false)", "Int(0)"},
      {"to_int(5)", "Int(5)"},
      {"to_int(null)", "error: 'to_int' expects Int, Float, Bool, or String, got Null"},
      {"to_int(1h)", "error: 'to_int' expects Int, Float, Bool, or String, got Duration"},
      {"to_float(\"2.5\")", "Float(2.5)"},
      {"to_float(\"1e3\")", "Float(1000.0)"},
      {"to_float(\"-1E-2\")", "Float(-0.01)"},
      {"to_float(\"+.5\")", "Float(0.5)"},
      {"to_float(\"5.\")", "Float(5.0)"},
      {"to_float(\"inf\")", "Float(inf)"},
      {"to_float(\"-Infinity\")", "Float(-inf)"},
      {"to_float(\"NaN\")", "Float(NaN)"},
      {"to_float(\"1e400\")", "Float(inf)"},
      {"to_float(\"-1e400\")", "Float(-inf)"},
      {"to_float(\"1e-400\")", "Float(0.0)"},
      {"to_float(\"0.000001e-400\")", "Float(0.0)"},
      {"to_float(\"abc\")", "error: 'to_float' cannot parse 'abc' as a float"},
      {"to_float(\"\")", "error: 'to_float' cannot parse '' as a float"},
      {"to_float(\" 1\")", "error: 'to_float' cannot parse ' 1' as a float"},
      {"to_float(\"1e\")", "error: 'to_float' cannot parse '1e' as a float"},
      {"to_float(\".\")", "error: 'to_float' cannot parse '.' as a float"},
      {"to_float(\"0x10\")", "error: 'to_float' cannot parse '0x10' as a float"},
      {"to_float(\"infinit\")", "error: 'to_float' cannot parse 'infinit' as a float"},
      {"to_float(3)", "Float(3.0)"},
      {"to_float(1.5)", "Float(1.5)"},
      {"to_float(true)", "error: 'to_float' expects Float, Int, or String, got Bool"},
  });
}

// split keeps every empty field: "a,,b" gives three parts, "" gives one empty string, a trailing
// separator gives a trailing "", and an empty separator gives "" then each character then "". join
// writes scalars as plain text (null as "null", 2.0 as "2") and other values in diagnostic form.
// coalesce returns the first non-null argument, so false is kept even when true follows.
TEST_F(FunctionsTest, ArraysAndCoalesce) {
  check({
      {"split(\"a,,b\", \",\")", "Array([String(\"a\"), String(\"\"), String(\"b\")])"},
      {"split(\"\", \",\")", "Array([String(\"\")])"},
      {"split(\"abc\", \",\")", "Array([String(\"abc\")])"},
      {"split(\"ab\", \"\")", "Array([String(\"\"), String(\"a\"), String(\"b\"), String(\"\")])"},
      {"split(\"a::b::\", \"::\")", "Array([String(\"a\"), String(\"b\"), String(\"\")])"},
      {"split(\"\xC3\xA9\", \"\")", "Array([String(\"\"), String(\"\xC3\xA9\"), String(\"\")])"},
      {"split(1, \",\")", "error: 'split' expects (String, String), got (Int, String)"},
      {"join(split(\"a b\", \" \"), \"-\")", "String(\"a-b\")"},
      {"join(event.mixed, \",\")", "String(\"1,null,true\")"},
      {"join(event.empty, \",\")", "String(\"\")"},
      {"join(event.various, \";\")",
       "String(\"1.5;2;Duration(3600s);DateTime(2024-03-01T09:30:00Z);Array([String(\\\"x\\\")])\")"},
      {"join(\"a\", \",\")", "error: 'join' expects (Array, String), got (String, String)"},
      {"join(event.tags, 1)", "error: 'join' expects (Array, String), got (Array, Int)"},
      {"coalesce(null, null, 5, 6)", "Int(5)"},
      {"coalesce(null)", "Null"},
      {"coalesce(event.missing, \"d\")", "String(\"d\")"},
      {"coalesce(false, true)", "Bool(false)"},
  });
}

// min and max of an Int and a Float return a Float (min(1, 2.5) gives Float(1.0)). A NaN is
// skipped when the other side is a number, and two NaNs give NaN. With equal signed zeros the
// first argument is returned: min(0.0, -0.0) keeps 0.0 and max(-0.0, 0.0) keeps -0.0. round goes
// half away from zero (2.5 gives 3, -2.5 gives -3). round, floor and ceil return Int, clamp to the
// 64-bit bounds, map NaN to 0 and pass an Int through.
TEST_F(FunctionsTest, Numbers) {
  check({
      {"math::abs(-5)", "Int(5)"},
      {"math::abs(-2.5)", "Float(2.5)"},
      {"math::abs(-0.0)", "Float(0.0)"},
      {"math::abs(event.min)", "Int(-9223372036854775808)"},
      {"math::abs(\"a\")", "error: 'math::abs' expects Int or Float, got String"},
      {"min(1, 2.5)", "Float(1.0)"},
      {"min(2, 1)", "Int(1)"},
      {"max(3, 2)", "Int(3)"},
      {"max(1.5, 2)", "Float(2.0)"},
      {"min(event.nan, 1)", "Float(1.0)"},
      {"max(1, event.nan)", "Float(1.0)"},
      {"min(event.nan, event.nan)", "Float(NaN)"},
      {"min(0.0, -0.0)", "Float(0.0)"},
      {"max(-0.0, 0.0)", "Float(-0.0)"},
      {"min(\"a\", 1)", "error: 'min' expects two numbers, got (String, Int)"},
      {"max(null, 1)", "error: 'max' expects two numbers, got (Null, Int)"},
      {"round(2.5)", "Int(3)"},
      {"round(-2.5)", "Int(-3)"},
      {"round(2.4999)", "Int(2)"},
      {"floor(-1.5)", "Int(-2)"},
      {"ceil(1.2)", "Int(2)"},
      {"ceil(-1.2)", "Int(-1)"},
      {"ceil(7)", "Int(7)"},
      {"floor(event.nan)", "Int(0)"},
      {"round(10.0 ** 300)", "Int(9223372036854775807)"},
      {"ceil(-(10.0 ** 300))", "Int(-9223372036854775808)"},
      {"floor(10.0 ** 400)", "Int(9223372036854775807)"},
      {"ceil(\"a\")", "error: 'ceil' expects Float or Int, got String"},
      {"floor(null)", "error: 'floor' expects Float or Int, got Null"},
      {"round(true)", "error: 'round' expects Float or Int, got Bool"},
  });
}

// day_of_week counts Monday as 0 through Sunday as 6. The *_between functions ignore argument
// order and count whole units only: 47 hours is 1 day, and 23 hours is 0 days. days_since also
// counts forward, so now() + 3d + 1h gives 3. date_trunc takes only the five lowercase unit names,
// so "Day" and "second" are refused.
TEST_F(FunctionsTest, DateTimes) {
  check({
      {"year_of(event.d)", "Int(2024)"},
      {"month_of(event.eoy)", "Int(12)"},
      {"day_of(event.d)", "Int(15)"},
      {"hour_of(event.d)", "Int(10)"},
      {"minute_of(event.d)", "Int(20)"},
      {"day_of_week(event.monday)", "Int(0)"},
      {"day_of_week(event.sunday)", "Int(6)"},
      {"year_of(\"x\")", "error: 'year_of' expects DateTime, got String"},
      {"day_of_week(1)", "error: 'day_of_week' expects DateTime, got Int"},
      {"days_since(null)", "error: 'days_since' expects DateTime, got Null"},
      {"days_between(event.a, event.b)", "Int(1)"},
      {"days_between(event.b, event.a)", "Int(1)"},
      {"hours_between(event.a, event.b)", "Int(47)"},
      {"minutes_between(event.b, event.a)", "Int(2879)"},
      {"days_between(event.half, event.next)", "Int(0)"},
      {"hours_between(event.next, event.half)", "Int(23)"},
      {"days_between(event.a, 1)", "error: 'days_between' expects (DateTime, DateTime), got (DateTime, Int)"},
      {"minutes_between(1h, event.a)", "error: 'minutes_between' expects (DateTime, DateTime), got (Duration, DateTime)"},
      {"days_since(now() - 2d - 1h)", "Int(2)"},
      {"days_since(now() + 3d + 1h)", "Int(3)"},
      {"now() > event.d", "Bool(true)"},
      {"date_trunc(event.d, \"year\")", "DateTime(2024-01-01T00:00:00Z)"},
      {"date_trunc(event.d, \"month\")", "DateTime(2024-03-01T00:00:00Z)"},
      {"date_trunc(event.d, \"day\")", "DateTime(2024-03-15T00:00:00Z)"},
      {"date_trunc(event.d, \"hour\")", "DateTime(2024-03-15T10:00:00Z)"},
      {"date_trunc(event.d, \"minute\")", "DateTime(2024-03-15T10:20:00Z)"},
      {"date_trunc(event.d, \"Day\")",
       "error: 'date_trunc' unit must be 'year', 'month', 'day', 'hour', or 'minute', got 'Day'"},
      {"date_trunc(event.d, \"second\")",
       "error: 'date_trunc' unit must be 'year', 'month', 'day', 'hour', or 'minute', got 'second'"},
      {"date_trunc(\"x\", \"day\")", "error: 'date_trunc' expects (DateTime, String), got (String, String)"},
  });
}

TEST_F(FunctionsTest, ParseDatetime) {
  check({
      {"parse_datetime(\"2024-03-01 09:30\", \"%Y-%m-%d %H:%M\")", "DateTime(2024-03-01T09:30:00Z)"},
      {"parse_datetime(\"2024-03-01T09:30:15\", \"%Y-%m-%dT%H:%M:%S\")", "DateTime(2024-03-01T09:30:15Z)"},
      {"parse_datetime(\"15/03/24 02:05 PM\", \"%d/%m/%y %I:%M %p\")", "DateTime(2024-03-15T14:05:00Z)"},
      {"parse_datetime(\"12:00 AM 1999-12-31\", \"%I:%M %p %Y-%m-%d\")", "DateTime(1999-12-31T00:00:00Z)"},
      {"parse_datetime(\"Mar  5 2024 07:08:09\", \"%b %e %Y %H:%M:%S\")", "DateTime(2024-03-05T07:08:09Z)"},
      {"parse_datetime(\"March 05, 2024 23:59\", \"%B %d, %Y %H:%M\")", "DateTime(2024-03-05T23:59:00Z)"},
      {"parse_datetime(\"2024 060 12:00\", \"%Y %j %H:%M\")", "DateTime(2024-02-29T12:00:00Z)"},
      {"parse_datetime(\"2024-03-01 09:30:00.123456\", \"%Y-%m-%d %H:%M:%S.%f\")",
       "DateTime(2024-03-01T09:30:00.123456Z)"},
      {"parse_datetime(\"at 09:30 on 2024-03-01\", \"at %H:%M on %Y-%m-%d\")", "DateTime(2024-03-01T09:30:00Z)"},
      {"parse_datetime(\"2024-03-01\", \"%Y-%m-%d\")",
       "error: 'parse_datetime' failed to parse '2024-03-01' with format '%Y-%m-%d': the format does not give a "
       "complete date and time of day"},
      {"parse_datetime(\"2024-03-01 09\", \"%Y-%m-%d %H\")",
       "error: 'parse_datetime' failed to parse '2024-03-01 09' with format '%Y-%m-%d %H': the format does not "
       "give a complete date and time of day"},
      {"parse_datetime(\"03-01 09:30\", \"%m-%d %H:%M\")",
       "error: 'parse_datetime' failed to parse '03-01 09:30' with format '%m-%d %H:%M': the format does not give "
       "a complete date and time of day"},
      {"parse_datetime(\"2024-03-01 09:30x\", \"%Y-%m-%d %H:%M\")",
       "error: 'parse_datetime' failed to parse '2024-03-01 09:30x' with format '%Y-%m-%d %H:%M': text is left "
       "over after the format"},
      {"parse_datetime(\"yesterday\", \"%Y-%m-%d %H:%M\")",
       "error: 'parse_datetime' failed to parse 'yesterday' with format '%Y-%m-%d %H:%M': the text does not "
       "match the format"},
      {"parse_datetime(\"2024-13-01 00:00\", \"%Y-%m-%d %H:%M\")",
       "error: 'parse_datetime' failed to parse '2024-13-01 00:00' with format '%Y-%m-%d %H:%M': the date is "
       "not a valid calendar date"},
      {"parse_datetime(\"2024-02-30 10:00\", \"%Y-%m-%d %H:%M\")",
       "error: 'parse_datetime' failed to parse '2024-02-30 10:00' with format '%Y-%m-%d %H:%M': the date is "
       "not a valid calendar date"},
      {"parse_datetime(\"2024-03-01 25:00\", \"%Y-%m-%d %H:%M\")",
       "error: 'parse_datetime' failed to parse '2024-03-01 25:00' with format '%Y-%m-%d %H:%M': the time of "
       "day is out of range"},
      {"parse_datetime(\"03:04 2024-03-01\", \"%I:%M %Y-%m-%d\")",
       "error: 'parse_datetime' failed to parse '03:04 2024-03-01' with format '%I:%M %Y-%m-%d': the format does "
       "not give a complete date and time of day"},
      {"parse_datetime(\"2024-03-01 09:30\", \"%Y-%m-%d %H:%M%\")",
       "error: 'parse_datetime' failed to parse '2024-03-01 09:30' with format '%Y-%m-%d %H:%M%': the format "
       "ends with a lone '%'"},
      {"parse_datetime(1, \"%Y\")", "error: 'parse_datetime' expects (String, String), got (Int, String)"},
  });
}

// Every numeric field is checked against its range: the date library itself
// would roll an out-of-range number into a neighbouring year or day.
TEST_F(FunctionsTest, ParseDatetimeFieldRanges) {
  // Day-of-year limits follow the year (365 in 2023, 366 in 2024), and %y 24 becomes 2024. ISO
  // week 53 is refused for 2024 but exists in 2020, where day 7 of it falls on 2021-01-03. Weekday
  // digits outside their set, and 13 with PM, are mismatches rather than range errors. %U week 10
  // with %w 6 gives 2024-03-16, a %u that agrees with the date is accepted, and %S takes a
  // fractional second (09.5 gives .500).
  const struct {
    const char* text;
    const char* format;
    const char* expected;  // the DateTime, or the reason of the failure
  } cases[] = {
      {"2023-366 00:00", "%Y-%j %H:%M", "day of year 366 is out of range (1 to 365)"},
      {"2024-000 00:00", "%Y-%j %H:%M", "day of year 0 is out of range (1 to 366)"},
      {"2024-366 10:00", "%Y-%j %H:%M", "DateTime(2024-12-31T10:00:00Z)"},
      {"24-366 10:00", "%y-%j %H:%M", "DateTime(2024-12-31T10:00:00Z)"},
      {"2024-W53-7 00:00", "%G-W%V-%u %H:%M", "ISO week 53 is out of range (1 to 52)"},
      {"2024-W99-1 00:00", "%G-W%V-%u %H:%M", "ISO week 99 is out of range (1 to 52)"},
      {"2020-W53-7 08:00", "%G-W%V-%u %H:%M", "DateTime(2021-01-03T08:00:00Z)"},
      {"2024-W01-8 00:00", "%G-W%V-%u %H:%M", "the text does not match the format"},
      {"2024-W01-0 00:00", "%G-W%V-%u %H:%M", "the text does not match the format"},
      {"2024-03-01 09:60", "%Y-%m-%d %H:%M", "minute 60 is out of range (0 to 59)"},
      {"2024-03-01 09:30:60", "%F %T", "second 60 is out of range (0 to 59)"},
      {"2024-03-01 13:30 PM", "%F %I:%M %p", "the text does not match the format"},
      {"2024-03-01 09:30 +2400", "%F %R %z", "offset hours 24 is out of range (0 to 23)"},
      {"2024-03-01 09:30 -0260", "%F %R %z", "offset minutes 60 is out of range (0 to 59)"},
      {"2024-03-01 09:30 -0230", "%F %R %z", "DateTime(2024-03-01T09:30:00Z)"},
      {"2024 10 6 12:00", "%Y %U %w %H:%M", "DateTime(2024-03-16T12:00:00Z)"},
      {"2024 10 7 12:00", "%Y %U %w %H:%M", "the text does not match the format"},
      {"2024 54 1 12:00", "%Y %W %u %H:%M", "the text does not match the format"},
      {"2024-12-31 00:00 2", "%F %R %u", "DateTime(2024-12-31T00:00:00Z)"},
      {"2024-12-31 00:00 9", "%F %R %u", "the text does not match the format"},
      {"Mar 05 2024 07:08:09.5", "%b %d %Y %H:%M:%S", "DateTime(2024-03-05T07:08:09.500Z)"},
  };
  for (const auto& c : cases) {
    // Builds the call text: "2024-366 10:00" with "%Y-%j %H:%M" becomes parse_datetime("2024-366
    // 10:00", "%Y-%j %H:%M").
    std::string text = std::string("parse_datetime(\"") + c.text + "\", \"" + c.format + "\")";
    std::string expected = c.expected;
    // A row not naming a DateTime holds only the failure reason, so it is wrapped in the message
    // prefix that repeats the text and the format.
    if (!expected.starts_with("DateTime("))
      expected = std::string("error: 'parse_datetime' failed to parse '") + c.text + "' with format '" + c.format +
                 "': " + c.expected;
    EXPECT_EQ(run(text.c_str(), ctx), expected) << text;
  }
}

// float_display writes the shortest digits that round-trip, always in plain notation: integral
// values lose ".0", 1e21 is spelled out, 5e-324 needs 323 zeros after the point, and the largest
// double is 17 digits followed by 292 zeros. The sign of -0 is kept. The literal
// 9007199254740993.0 is already rounded to 2^53 by the compiler, so 9007199254740992 is expected.
TEST(FloatDisplayTest, PlainShortestDigits) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double d;
    std::string text;
  } cases[] = {
      {2.0, "2"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {100.0, "100"},
      {1e21, "1000000000000000000000"},
      {123456.789, "123456.789"},
      {1.5e-7, "0.00000015"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0, "0"},
      {-0.0, "-0"},
      {nan, "NaN"},
      {inf, "inf"},
      {-inf, "-inf"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {1.7976931348623157e308, "17976931348623157" + std::string(292, '0')},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_display(c.d), c.text) << c.text;
}

// A Duration is written in whole seconds when it has at least one, with the fraction trimmed
// (1.5s, or 1.000000001s when every digit counts), and below a second in ms, µs or ns. Unlike
// float_display, diagnostic Floats keep ".0" and switch to exponents for 1e16 and 1e-7. Strings
// inside arrays are quoted with quote, backslash and newline escaped.
TEST(DiagnosticTextTest, Forms) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    Value v;
    std::string text;
  } cases[] = {
      {Value::of_duration({3600, 0}), "Duration(3600s)"},
      {Value::of_duration({1, 500000000}), "Duration(1.5s)"},
      {Value::of_duration({1, 1}), "Duration(1.000000001s)"},
      {Value::of_duration({0, 500000000}), "Duration(500ms)"},
      {Value::of_duration({0, 1500000}), "Duration(1.5ms)"},
      {Value::of_duration({0, 1000}), "Duration(1\xC2\xB5s)"},
      {Value::of_duration({0, 1}), "Duration(1ns)"},
      {Value::of_duration({0, 0}), "Duration(0ns)"},
      {Value::of_datetime(testing_support::at("2024-03-01T09:30:00Z")), "DateTime(2024-03-01T09:30:00Z)"},
      {Value::of_datetime(testing_support::at("2024-03-01T09:30:00.000000001Z")),
       "DateTime(2024-03-01T09:30:00.000000001Z)"},
      {arr({}), "Array([])"},
      {arr({Value::of_int(5), Value::null(), Value::of_bool(true), str("a\"b\\c\n")}),
       "Array([Int(5), Null, Bool(true), String(\"a\\\"b\\\\c\\n\")])"},
      {arr({Value::of_float(1.0), Value::of_float(0.1), Value::of_float(1e16), Value::of_float(1e-7),
            Value::of_float(-2.5e20), Value::of_float(nan), Value::of_float(-inf), Value::of_float(-0.0)}),
       "Array([Float(1.0), Float(0.1), Float(1e16), Float(1e-7), Float(-2.5e20), Float(NaN), Float(-inf), "
       "Float(-0.0)])"},
      {arr({arr({Value::of_duration({0, 0})}), Value::of_datetime(testing_support::at("2024-01-01T00:00:00Z"))}),
       "Array([Array([Duration(0ns)]), DateTime(2024-01-01T00:00:00Z)])"},
  };
  for (const auto& c : cases) EXPECT_EQ(diagnostic_text(c.v), c.text);
  // plain_text writes null as "null", whereas to_string(null) gives "".
  EXPECT_EQ(plain_text(Value::null()), "null");
  EXPECT_EQ(plain_text(str("x")), "x");
  EXPECT_EQ(plain_text(Value::of_float(3.0)), "3");

  // Deeply nested arrays render without exhausting the stack.
  Value deep = Value::of_int(1);
  // Each pass wraps the previous value in a one-element array, moving it in, for 100000 levels of
  // nesting.
  for (int i = 0; i < 100000; ++i) deep = arr({std::move(deep)});
  std::string text = diagnostic_text(deep);
  // Each level adds the 9 characters of "Array([])" and the innermost value adds 6, so the text is
  // 900006 characters.
  EXPECT_EQ(text.size(), 100000 * std::string("Array([])").size() + std::string("Int(1)").size());
}

}  // namespace
}  // namespace tavelin
