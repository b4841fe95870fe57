/*
 * Checks the expression parser by rendering each parsed tree as an S-expression and comparing it
 * with the expected text, or by comparing the exact error message for text that must fail. The
 * helpers tree and failure turn both outcomes into strings, so a wrong outcome still shows up as a
 * readable mismatch instead of a crash. The cases cover operator precedence and associativity,
 * literal forms and their limits, keyword boundaries, call and field resolution, very deep
 * nesting, and the set of event fields an expression reads.
 */
#include "engine/expression/parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tavelin {
namespace {

// The tree of a text that must parse, as an S-expression.
std::string tree(std::string_view text) {
  auto e = parse(text);
  // A failed parse comes back as text instead of being asserted, so the caller's EXPECT_EQ prints
  // the parser's own message next to the expected tree.
  if (!e) return "PARSE FAILED: " + e.error().message();
  return to_sexpr(*e);
}

// The message of a text that must not parse (checked to be a Definition error).
std::string failure(std::string_view text) {
  auto e = parse(text);
  // An unexpected success is turned into text carrying the tree, so the comparison fails visibly;
  // the kind check below only runs for real failures.
  if (e) return "PARSED: " + to_sexpr(*e);
  EXPECT_EQ(e.error().kind(), TavelinError::Kind::Definition) << text;
  return e.error().message();
}

// One input and the S-expression its tree must print as; both point at string literals.
struct ShapeCase {
  const char* text;
  const char* sexpr;
};

TEST(ParserTest, Precedence) {
  // Unary minus and not bind tighter than **, so -2 ** 2 is (neg 2) squared, while ** is
  // right-associative and accepts a prefixed right operand. Comparisons chain left to right like
  // arithmetic, and binds tighter than or, and the else branch of an if takes the rest of the
  // operand, so c + 1 and c * 2 fall inside it unless parentheses close the if first.
  const ShapeCase cases[] = {
      {"1 + 2 * 3", "(+ 1 (* 2 3))"},
      {"(1 + 2) * 3", "(* (+ 1 2) 3)"},
      {"1 - 2 - 3", "(- (- 1 2) 3)"},
      {"8 / 4 / 2", "(/ (/ 8 4) 2)"},
      {"-2 ** 2", "(** (neg 2) 2)"},
      {"2 ** -1", "(** 2 (neg 1))"},
      {"2 ** 3 ** 2", "(** 2 (** 3 2))"},
      {"2 * 3 ** 2", "(* 2 (** 3 2))"},
      {"!x == y", "(== (not x) y)"},
      {"not x == y", "(== (not x) y)"},
      {"- - x", "(neg (neg x))"},
      {"not not x", "(not (not x))"},
      {"-a[0]", "(neg (index a 0))"},
      {"a && b || c", "(or (and a b) c)"},
      {"a and b or c", "(or (and a b) c)"},
      {"a or b and c", "(or a (and b c))"},
      {"a < b < c", "(< (< a b) c)"},
      {"a == b != c", "(!= (== a b) c)"},
      {"a + 1 > b * 2 and c", "(and (> (+ a 1) (* b 2)) c)"},
      {"a != b", "(!= a b)"},
      {"!a", "(not a)"},
      {"a>=b", "(>= a b)"},
      {"a<=b", "(<= a b)"},
      {"a>b", "(> a b)"},
      {"a<b", "(< a b)"},
      {"a-1", "(- a 1)"},
      {"a - -1", "(- a (neg 1))"},
      {"a**b", "(** a b)"},
      {"not(a)", "(not a)"},
      {"a and(b)", "(and a b)"},
      {"if a then b else c + 1", "(if a b (+ c 1))"},
      {"1 + if a then b else c * 2", "(+ 1 (if a b (* c 2)))"},
      {"(if a then b else c) + 1", "(+ (if a b c) 1)"},
      {"if a or b then if c then 1 else 2 else 3", "(if (or a b) (if c 1 2) 3)"},
      {"if(a)then(b)else(c)", "(if a b c)"},
  };
  // Streaming the text names the failing case, since the array has no other label.
  for (const auto& c : cases) EXPECT_EQ(tree(c.text), c.sexpr) << c.text;
}

TEST(ParserTest, LiteralsNamesCallsAndIndexes) {
  // Duration suffixes are normalized to seconds: 90d is 90 × 86400 = 7776000s, and 30m is 1800s.
  // Strings in either quote style print double-quoted with escapes. Words that only start with a
  // keyword (notes, iffy, true_value) stay names, and a keyword after a dot is a field segment. A
  // call may have a space before its parenthesis and a trailing comma. Indexing applies to any
  // operand, including a string literal or a parenthesized one.
  const ShapeCase cases[] = {
      {"10", "10"},
      {"10.0", "10.0"},
      {"0.25", "0.25"},
      {"9223372036854775807", "9223372036854775807"},
      {"90d", "7776000s"},
      {"24h", "86400s"},
      {"30m", "1800s"},
      {"45s", "45s"},
      {"0d", "0s"},
      {"true", "true"},
      {"false", "false"},
      {"null", "null"},
      {R"("it\'s")", R"("it's")"},
      {R"('say "hi"')", R"("say \"hi\"")"},
      {R"("a\\b\n\r\t\"")", R"("a\\b\n\r\t\"")"},
      {"'multi\nline'", R"("multi\nline")"},
      {"\"h\xC3\xA9llo\"", "\"h\xC3\xA9llo\""},
      {"amount", "amount"},
      {"   amount   ", "amount"},
      {"orders.total", "orders.total"},
      {"notes", "notes"},
      {"order", "order"},
      {"android", "android"},
      {"true_value", "true_value"},
      {"iffy", "iffy"},
      {"nullable.x", "nullable.x"},
      {"event.if", "event.if"},
      {"event.customer.name", "event.customer.name"},
      {"_x1.y_2", "_x1.y_2"},
      {"str::trim(event.name)", "(call str::trim event.name)"},
      {"len (x)", "(call len x)"},
      {"f(a, b,)", "(call f a b)"},
      {"f( a , b , )", "(call f a b)"},
      {"now()", "(call now)"},
      {"now( )", "(call now)"},
      {"f(g(1), h())", "(call f (call g 1) (call h))"},
      {"split(event.tags, \",\")[0]", "(index (call split event.tags \",\") 0)"},
      {"a[0][1]", "(index (index a 0) 1)"},
      {"a [ 0 ]", "(index a 0)"},
      {"(a)[0]", "(index a 0)"},
      {"\"abc\"[1]", "(index \"abc\" 1)"},
      {"x[-1]", "(index x (neg 1))"},
      // Unicode white space between tokens: U+00A0, U+2003, U+3000, U+0085.
      {"a\xC2\xA0+\xE2\x80\x83" "b\xE3\x80\x80*\xC2\x85" "c", "(+ a (* b c))"},
      {"\t\r\na\n", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(tree(c.text), c.sexpr) << c.text;
}

TEST(ParserTest, KeywordBoundaryIsUnicodeAware) {
  // A letter or digit of any script right after a keyword makes the word a
  // name; the ASCII part of that name is then a reserved word.
  EXPECT_EQ(failure("not\xC3\xA9"), "Parse error in 'not\xC3\xA9': at position 0: 'not' is a reserved keyword");
  // The reported position is 0, the start of the whole word, not the character that turned it into
  // a name.
  EXPECT_EQ(failure("true\xD9\xA1"), "Parse error in 'true\xD9\xA1': at position 0: 'true' is a reserved keyword");
  // Unicode white space or punctuation ends the keyword.
  EXPECT_EQ(tree("not\xC2\xA0x"), "(not x)");
  EXPECT_EQ(tree("true\xE2\x80\xA8"), "true");
}

TEST(ParserTest, BothWrittenFormsGiveTheSameTree) {
  // Only the to_sexpr output is compared, so the two spellings must produce identical trees.
  EXPECT_EQ(tree("a and b"), tree("a && b"));
  EXPECT_EQ(tree("a or b"), tree("a || b"));
  EXPECT_EQ(tree("not a"), tree("!a"));
}

TEST(ParserTest, CallNamesResolveAtParseTime) {
  // str::trim is a known name, so parsing fills call.builtin; std::get throws if the root is not a
  // Call, which fails the test.
  auto known = parse("str::trim(x)");
  ASSERT_TRUE(known);
  const auto& call = std::get<Call>(known->root().kind);
  EXPECT_EQ(call.name, "str::trim");
  ASSERT_TRUE(call.builtin.has_value());
  EXPECT_EQ(*call.builtin, Builtin::StrTrim);

  // An unknown name still parses and keeps its name with no builtin, so parse itself does not
  // reject unknown functions.
  auto unknown = parse("foo(1)");
  ASSERT_TRUE(unknown);
  const auto& foo = std::get<Call>(unknown->root().kind);
  EXPECT_EQ(foo.name, "foo");
  EXPECT_FALSE(foo.builtin.has_value());
}

TEST(ParserTest, FieldSegmentsAreInterned) {
  // Segments are interned Names, so they compare equal to a freshly interned Name of the same
  // text.
  auto e = parse("event.amount");
  ASSERT_TRUE(e);
  const auto& f = std::get<Field>(e->root().kind);
  ASSERT_EQ(f.segments.size(), 2u);
  EXPECT_EQ(f.segments[0], Name::intern("event"));
  EXPECT_EQ(f.segments[1], Name::intern("amount"));
}

struct ErrorCase {
  const char* text;
  const char* message;
};

// Every token the parser accepts after a complete operand at top level, in the order the messages
// list them; after_name prepends what may also follow a bare name.
constexpr const char* kAfterOperand =
    "'[', '**', '*', '/', '+', '-', '>=', '<=', '!=', '==', '>', '<', 'and', '&&', 'or', '||', end of input";

TEST(ParserTest, ErrorMessages) {
  const std::string after_operand = kAfterOperand;
  const std::string after_name = "'::', '(', '.', " + after_operand;
  // Messages give the input, a zero-based byte position, what was found and what was expected; for
  // "5 d" the position is 2, the d after the space. Where end of input is not allowed, as inside
  // parentheses or before then or else, the shared lists drop their trailing ", end of input" and
  // append the token being waited for, such as ')' or 'then'. After a number the lists also offer
  // 'd', 'h', 'm', 's' and '.', since a duration suffix or a fraction could still follow.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "Parse error in '': at position 0: found end of expression, expected 'not', '!', '-', expression"},
      {"   ", "Parse error in '   ': at position 3: found end of expression, expected 'not', '!', '-', expression"},
      {"amount >",
       "Parse error in 'amount >': at position 8: found end of expression, expected 'not', '!', '-', expression"},
      {"5 d", "Parse error in '5 d': at position 2: found 'd', expected " + after_operand},
      {"1.5d", "Parse error in '1.5d': at position 3: found 'd', expected " + after_operand},
      {"a b", "Parse error in 'a b': at position 2: found 'b', expected '(', " + after_operand},
      {"str :: trim(x)", "Parse error in 'str :: trim(x)': at position 4: found ':', expected '(', " + after_operand},
      {"event.items[0].name",
       "Parse error in 'event.items[0].name': at position 14: found '.', expected " + after_operand},
      {"event .x", "Parse error in 'event .x': at position 6: found '.', expected '(', " + after_operand},
      {"a.", "Parse error in 'a.': at position 2: found end of expression, expected identifier"},
      {"a.1", "Parse error in 'a.1': at position 2: found '1', expected identifier"},
      {"f(,)", "Parse error in 'f(,)': at position 2: found ',', expected ')', 'not', '!', '-', expression"},
      {"f(a b)", "Parse error in 'f(a b)': at position 4: found 'b', expected '(', '[', '**', '*', '/', '+', '-', "
                 "'>=', '<=', '!=', '==', '>', '<', 'and', '&&', 'or', '||', ',', ')'"},
      {"(a", "Parse error in '(a': at position 2: found end of expression, expected " +
                 after_name.substr(0, after_name.size() - std::string(", end of input").size()) + ", ')'"},
      {"a[0", "Parse error in 'a[0': at position 3: found end of expression, expected 'd', 'h', 'm', 's', '.', "
              "'[', '**', '*', '/', '+', '-', '>=', '<=', '!=', '==', '>', '<', 'and', '&&', 'or', '||', ']'"},
      {R"("a\qb")", R"(Parse error in '"a\qb"': at position 3: found 'q', expected '\', '"', ''', 'n', 'r', 't')"},
      {R"("abc)", R"(Parse error in '"abc': at position 4: found end of expression, expected '\', '"', any)"},
      {"'abc", R"(Parse error in ''abc': at position 4: found end of expression, expected '\', ''', any)"},
      {"1 + 2)", "Parse error in '1 + 2)': at position 5: found ')', expected 'd', 'h', 'm', 's', '.', " +
                     after_operand},
      {"10.", "Parse error in '10.': at position 3: found end of expression, expected digit"},
      {".5", "Parse error in '.5': at position 0: found '.', expected 'not', '!', '-', expression"},
      {"1e3", "Parse error in '1e3': at position 1: found 'e', expected 'd', 'h', 'm', 's', '.', " +
                  after_operand},
      {"a = b", "Parse error in 'a = b': at position 2: found '=', expected '(', " + after_operand},
      {"a % b", "Parse error in 'a % b': at position 2: found '%', expected '(', " + after_operand},
      {"a \xC3\xA9", "Parse error in 'a \xC3\xA9': at position 2: found '\xC3\xA9', expected '(', " + after_operand},
      {"if x then y", "Parse error in 'if x then y': at position 11: found end of expression, expected " +
                          after_name.substr(0, after_name.size() - std::string(", end of input").size()) +
                          ", 'else'"},
      {"if x else y", "Parse error in 'if x else y': at position 5: found 'e', expected '(', " +
                          after_operand.substr(0, after_operand.size() - std::string(", end of input").size()) +
                          ", 'then'"},
      // Reserved words, where a name path or call name would start.
      {"or", "Parse error in 'or': at position 0: 'or' is a reserved keyword"},
      {"then + 1", "Parse error in 'then + 1': at position 0: 'then' is a reserved keyword"},
      {"x == else", "Parse error in 'x == else': at position 5: 'else' is a reserved keyword"},
      {"and.x", "Parse error in 'and.x': at position 0: 'and' is a reserved keyword"},
      // The prefix reading gets further than the name reading.
      {"not", "Parse error in 'not': at position 3: found end of expression, expected 'not', '!', '-', expression"},
      {"if(1)", "Parse error in 'if(1)': at position 5: found end of expression, expected '[', '**', '*', '/', '+', '-', '>=', '<=', '!=', '==', '>', '<', 'and', '&&', 'or', '||', "
                "'then'"},
      {"str::if(x)", "Parse error in 'str::if(x)': at position 5: 'if' is a reserved keyword"},
      {"null::f(x)", "Parse error in 'null::f(x)': at position 4: found ':', expected " + after_operand},
      // Literals beyond their range.
      {"9223372036854775808", "Parse error in '9223372036854775808': at position 0: integer literal "
                              "'9223372036854775808' is out of range for a 64-bit signed integer"},
      {"1 + 99999999999999999999999", "Parse error in '1 + 99999999999999999999999': at position 4: integer "
                                      "literal '99999999999999999999999' is out of range for a 64-bit signed "
                                      "integer"},
      {"213503982334602d", "Parse error in '213503982334602d': at position 0: duration literal '213503982334602d' "
                           "is out of range"},
      {"18446744073709551616s", "Parse error in '18446744073709551616s': at position 0: duration literal "
                                "'18446744073709551616s' is out of range"},
  };
  // failure also checks that each of these errors is of kind Definition.
  for (const auto& c : cases) EXPECT_EQ(failure(c.text), c.message) << c.text;
}

TEST(ParserTest, LiteralLimits) {
  // 213503982334601 days × 86400 = 18446744073709526400 seconds, which fits below 2^64 − 1 =
  // 18446744073709551615; one more day passes that bound and is rejected in ErrorMessages, as is
  // 18446744073709551616s.
  EXPECT_EQ(tree("213503982334601d"), "18446744073709526400s");
  EXPECT_EQ(tree("18446744073709551615s"), "18446744073709551615s");
  // Float literals too large for a double read as infinity, too small as 0.
  EXPECT_EQ(tree(std::string(400, '9') + ".0"), "inf");
  EXPECT_EQ(tree("0." + std::string(400, '0') + "1"), "0.0");
}

// Deep inputs: parsing, copying, evaluating (elsewhere) and destroying must
// not exhaust the stack.
TEST(ParserTest, DeepNestingParsesCopiesAndDestroys) {
  // At this depth, recursing once per level in parsing, copying, to_sexpr or destruction risks
  // overflowing the stack. Each shape nests through a different rule: parentheses,
  // left-associative +, right-associative **, prefix minus and postfix indexing.
  constexpr int kDepth = 100000;
  const std::string parens = std::string(kDepth, '(') + "1" + std::string(kDepth, ')');
  std::string chain = "1";
  std::string power = "2";
  for (int i = 0; i < kDepth; ++i) {
    chain += " + 1";
    power += "**1";
  }
  const std::string negations = std::string(kDepth, '-') + "1";
  std::string indexes = "x";
  for (int i = 0; i < kDepth; ++i) indexes += "[0]";
  const std::string* texts[] = {&parens, &chain, &power, &negations, &indexes};
  for (const std::string* text : texts) {
    auto e = parse(*text);
    ASSERT_TRUE(e) << text->substr(0, 40);
    // Copy construction and copy assignment both run on the deep tree, and both copies are
    // destroyed at the end of each iteration.
    Expression copy = *e;
    Expression assigned;
    assigned = copy;
    // Only the sizes are compared, but producing them still walks both full trees through
    // to_sexpr.
    EXPECT_EQ(to_sexpr(assigned).size(), to_sexpr(*e).size());
  }
  // Unbalanced: a clean error at the end.
  auto open = parse(std::string(kDepth, '('));
  ASSERT_FALSE(open);
  // The input is 100000 bytes of '(', so the error sits at position 100000, the end of input.
  EXPECT_NE(open.error().message().find("at position 100000: found end of expression"), std::string::npos);
}

}  // namespace
}  // namespace tavelin

namespace tavelin {
namespace {

// The normalizer converts only the raw fields a compute expression can read.
TEST(EventFieldsRead, EveryEventPathOnceAndNothingElse) {
  // event.a appears twice, event.b.c has three segments, event.d is indexed and event.e is
  // negated, while entity.x and y have other roots. The expected list has one entry per field, the
  // segment right after event, with duplicates removed.
  auto e = parse("if event.a then event.b.c else f(event.a, entity.x, y, event.d[0], -event.e)");
  ASSERT_TRUE(e);
  std::vector<std::string> names;
  for (Name n : event_fields_read(e->root())) names.emplace_back(n.view());
  // Sorted because only the set of names is checked, not the order they come back in.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "d", "e"}));
}

}  // namespace
}  // namespace tavelin
