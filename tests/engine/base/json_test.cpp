/*
 * Tests the Json value type, its text reader and writer, and conversion between Json and the
 * engine's Value. parse_json turns text into a Json or an error with a message, and to_json_text
 * writes compact text in which objects have sorted keys. write_float and write_json_string are the
 * scalar writers under it. json_to_value and value_to_json map between the two trees, and
 * write_tagged writes a Value in a form that names each kind. One test nests 100,000 levels to
 * check that parsing, writing, copying, comparing and destroying all cope with depth.
 */
#include "engine/base/json.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tavelin {
namespace {

// These helpers wrap the append-style writers, which add to an output string, so each result can
// be compared directly with a literal.
std::string float_text(double d) {
  std::string out;
  write_float(d, out);
  return out;
}

std::string string_text(std::string_view s) {
  std::string out;
  write_json_string(s, out);
  return out;
}

// On a parse failure this records a test failure and returns a null Json, so the caller keeps
// running and also reports any later mismatch.
Json parse_ok(std::string_view text) {
  auto r = parse_json(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message());
  return r ? std::move(*r) : Json();
}

std::string tagged(const Value& v) {
  std::string out;
  write_tagged(v, out);
  return out;
}

Value arr(std::vector<Value> items) { return Value::of_array(std::move(items)); }

// The result is dereferenced without a check, so this is only for literals that are known to
// parse.
Instant at(std::string_view rfc3339) { return *parse_rfc3339(rfc3339); }

// Finite doubles always print with a fraction or an exponent, so they read back as floats. Whole
// values gain .0, and magnitudes from 1e-5 up to below 1e16 print plainly. Anything smaller or
// larger uses exponent notation with an unpadded exponent, for example 1e-6 or 1e+16. Digits are
// the shortest that round-trip, which is why 0.1+0.2 shows 17 of them. NaN and both infinities
// become null.
TEST(JsonWriterTest, FloatRule) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {5.0, "5.0"},
      {2.5, "2.5"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.00001, "0.00001"},
      {0.000015, "0.000015"},
      {0.000001, "1e-6"},
      {-0.000001, "-1e-6"},
      {1.5e-7, "1.5e-7"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1.5e15, "1500000000000000.0"},
      {123456789012345.6, "123456789012345.6"},
      {1e16, "1e+16"},
      {1.25e20, "1.25e+20"},
      {9.223372036854776e18, "9.223372036854776e+18"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-1.7976931348623157e308, "-1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_text(c.value), c.text) << c.text;
}

TEST(JsonWriterTest, FloatTextReadsBackAsTheSameDouble) {
  // Plain and exponent notation both round-trip, across the exponent range.
  for (double d : {3.141592653589793, 1e-5, 9.999999999999999e15, 1e21, 4.9406564584124654e-324, 1.0 / 3.0}) {
    for (double v : {d, -d}) {
      const std::string text = float_text(v);
      double back = 0;
      // from_chars must consume every character and give back the identical double, negatives
      // included.
      auto r = std::from_chars(text.data(), text.data() + text.size(), back);
      EXPECT_EQ(r.ptr, text.data() + text.size()) << text;
      EXPECT_EQ(back, v) << text;
    }
  }
}

TEST(JsonWriterTest, StringEscapes) {
  const char* control[] = {"\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
                           "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
                           "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
                           "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f"};
  for (int c = 0; c < 0x20; ++c) {
    EXPECT_EQ(string_text(std::string(1, static_cast<char>(c))), std::string("\"") + control[c] + "\"") << c;
  }
  // Only quote, backslash and control bytes are escaped, so DEL, slash and multi-byte UTF-8 pass
  // through as raw bytes.
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\x7f", "\"\x7f\""},
      {"a/b", "\"a/b\""},
      {"\u00e9\u2014\U0001F600", "\"\u00e9\u2014\U0001F600\""},
      {"x\ny\tz", "\"x\\ny\\tz\""},
  };
  for (const auto& c : cases) EXPECT_EQ(string_text(c.in), c.out) << c.out;
}

// When written, keys come out sorted and a repeated key keeps its last value. int64 minimum and
// uint64 maximum print exactly, and an unsigned value small enough for int64 reports type Int.
TEST(JsonWriterTest, CompactStructure) {
  Json::Object members;
  members.emplace_back("b", Json::integer(std::numeric_limits<std::int64_t>::min()));
  members.emplace_back("a", Json::array({Json(), Json::boolean(true), Json::boolean(false), Json::number(1.0)}));
  members.emplace_back("ab", Json::unsigned_integer(UINT64_MAX));
  members.emplace_back("b", Json::string("later"));  // later duplicate wins
  members.emplace_back("", Json::object({}));
  const Json j = Json::object(std::move(members));
  EXPECT_EQ(to_json_text(j), R"({"":{},"a":[null,true,false,1.0],"ab":18446744073709551615,"b":"later"})");
  EXPECT_EQ(to_json_text(Json::array({})), "[]");
  EXPECT_EQ(Json::unsigned_integer(5).type(), Json::Type::Int);
}

TEST(JsonValueTest, FindSetAndKindNames) {
  Json j = Json::object({});
  j.set("m", Json::integer(1));
  j.set("a", Json::integer(2));
  j.set("z", Json::integer(3));
  // set on an existing key replaces its value in place instead of adding a second member, as the
  // text below shows.
  j.set("m", Json::string("x"));
  EXPECT_EQ(to_json_text(j), R"({"a":2,"m":"x","z":3})");
  ASSERT_NE(j.find("m"), nullptr);
  EXPECT_EQ(j.find("m")->as_string(), "x");
  EXPECT_EQ(j.find("q"), nullptr);
  // find on a value that is not an object returns null rather than failing.
  EXPECT_EQ(Json::integer(1).find("a"), nullptr);
  // Keys sort by unsigned bytes; a prefix sorts first.
  Json k = Json::object({{"\u00e9", Json()}, {"z", Json()}, {"za", Json()}, {"Z", Json()}});
  // 'Z' is byte 0x5A and 'z' is 0x7A. é starts with byte 0xC3, which sorts after all ASCII only
  // when bytes compare unsigned.
  EXPECT_EQ(to_json_text(k), "{\"Z\":null,\"z\":null,\"za\":null,\"\u00e9\":null}");
  EXPECT_NE(k.find("\u00e9"), nullptr);

  EXPECT_STREQ(Json().kind_name(), "null");
  EXPECT_STREQ(Json::boolean(true).kind_name(), "boolean");
  EXPECT_STREQ(Json::unsigned_integer(UINT64_MAX).kind_name(), "number");
  EXPECT_STREQ(Json::number(1).kind_name(), "number");
  EXPECT_STREQ(Json::string("").kind_name(), "string");
  EXPECT_STREQ(Json::array({}).kind_name(), "array");
  EXPECT_STREQ(Json::object({}).kind_name(), "object");
  // UINT64_MAX is 2^64 - 1, which has no exact double and rounds up to 2^64.
  EXPECT_EQ(Json::unsigned_integer(UINT64_MAX).to_double(), 18446744073709551616.0);
}

TEST(JsonValueTest, EqualityCopyAndAssignmentFromOwnChild) {
  // Int and Double values never compare equal, even when they are numerically the same.
  EXPECT_NE(Json::integer(1), Json::number(1.0));
  EXPECT_NE(Json::array({Json::integer(1)}), Json::array({Json::integer(2)}));
  EXPECT_NE(Json::object({{"a", Json()}}), Json::object({{"b", Json()}}));

  Json j = parse_ok(R"({"k":[1,{"x":"long enough to live on the heap"}],"n":null})");
  // The copy is deep: setting n on it leaves the original's text unchanged.
  Json copy = j;
  EXPECT_EQ(copy, j);
  copy.set("n", Json::integer(0));
  EXPECT_NE(copy, j);
  EXPECT_EQ(to_json_text(j), R"({"k":[1,{"x":"long enough to live on the heap"}],"n":null})");

  Json tree = parse_ok(R"([[["inner", 2]], 3])");
  // The source lives inside the target, so assignment must take the child before the old tree is
  // released. The result is the child's content.
  tree = tree.as_array()[0];  // copy from a child
  EXPECT_EQ(to_json_text(tree), R"([["inner",2]])");
  tree = std::move(tree.as_array()[0]);  // move from a child
  EXPECT_EQ(to_json_text(tree), R"(["inner",2])");
  Json moved = std::move(tree);
  EXPECT_EQ(to_json_text(moved), R"(["inner",2])");
}

TEST(JsonReaderTest, NumbersAndDuplicates) {
  const struct {
    const char* in;
    const char* out;
    Json::Type type;
  } cases[] = {
      {"9223372036854775807", "9223372036854775807", Json::Type::Int},
      {"9223372036854775808", "9223372036854775808", Json::Type::UInt},
      {"18446744073709551615", "18446744073709551615", Json::Type::UInt},
      {"18446744073709551616", "1.8446744073709552e+19", Json::Type::Double},
      {"-9223372036854775808", "-9223372036854775808", Json::Type::Int},
      {"-9223372036854775809", "-9.223372036854776e+18", Json::Type::Double},
      {"0", "0", Json::Type::Int},
      {"-0", "0", Json::Type::Int},
      {"-0.0", "-0.0", Json::Type::Double},
      {"1.0", "1.0", Json::Type::Double},
      {"1e2", "100.0", Json::Type::Double},
      {"2.5E-7", "2.5e-7", Json::Type::Double},
      {" {\"b\" : 1 , \"a\":2, \"b\":3} ", R"({"a":2,"b":3})", Json::Type::Object},
      {R"({"a":{"x":1},"a":{"y":2}})", R"({"a":{"y":2}})", Json::Type::Object},
      {R"(["\u00e9\ud83d\ude00\/\u0001"])", "[\"\u00e9\U0001F600/\\u0001\"]", Json::Type::Array},
      {"\"\xe2\x80\x94\"", "\"\u2014\"", Json::Type::String},
      {"null", "null", Json::Type::Null},
  };
  for (const auto& c : cases) {
    Json j = parse_ok(c.in);
    EXPECT_EQ(to_json_text(j), c.out) << c.in;
    EXPECT_EQ(j.type(), c.type) << c.in;
  }
}

TEST(JsonReaderTest, RejectsWhatIsNotJson) {
  // Besides malformed structure, the reader rejects non-finite literals, numbers out of double
  // range such as 1e400, lone or unpaired surrogate escapes, invalid UTF-8, raw control bytes,
  // trailing text and comments. Each rejection carries a non-empty message.
  const std::string cases[] = {
      "",
      "NaN",
      "[NaN]",
      "Infinity",
      "-Infinity",
      "1e400",
      "\"\\ud800\"",
      "\"\\udc00\"",
      "\"\\ud800x\"",
      "\"\xff\"",
      "\"\xc0\xaf\"",      // overlong encoding
      "\"\xe2\x82\"",      // truncated sequence
      "\"\xed\xa0\x80\"",  // encoded surrogate
      "[1,]",
      "{\"a\":1,}",
      "{\"a\"}",
      "[1] 2",
      "\"unterminated",
      "\"a\x01b\"",  // raw control character
      "[1, 2",
      "// comment\n1",
  };
  for (const std::string& text : cases) {
    auto r = parse_json(text);
    EXPECT_FALSE(r.has_value()) << text;
    if (!r) {
      EXPECT_FALSE(r.error().message().empty()) << text;
    }
  }
}

TEST(JsonReaderTest, DescriptionsQuotingBadBytesAreValidText) {
  // When a message quotes the offending input, invalid bytes are replaced with U+FFFD, so the
  // message itself stays valid UTF-8.
  auto r = parse_json("[\"ok \u00e9\", \"bad \xff\xc3\"]");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().find('\xff'), std::string::npos) << r.error();
  EXPECT_NE(r.error().message().find("\uFFFD"), std::string::npos) << r.error();
}

TEST(JsonReaderTest, DeepNestingParsesWritesCopiesAndDestroys) {
  constexpr std::size_t kDepth = 100'000;
  // This builds 100,000 opening brackets followed by as many closing ones; the objects below use
  // the same depth.
  const std::string arrays = std::string(kDepth, '[') + std::string(kDepth, ']');
  Json a = parse_ok(arrays);
  EXPECT_EQ(to_json_text(a), arrays);
  Json b = a;
  EXPECT_EQ(a, b);

  std::string objects;
  for (std::size_t i = 0; i < kDepth; ++i) objects += "{\"a\":";
  objects += "1";
  objects += std::string(kDepth, '}');
  Json o = parse_ok(objects);
  EXPECT_EQ(to_json_text(o), objects);
  Json other = parse_ok(objects);
  EXPECT_EQ(o, other);

  // An unterminated deep text fails cleanly, releasing what was built.
  EXPECT_FALSE(parse_json(std::string(kDepth, '[')).has_value());

  // Deep JSON arrays become deep Values and back.
  Value v = json_to_value(a);
  // json_to_value keeps arrays as arrays, so the deep array stays a deep Value, and value_to_json
  // gives back an equal Json.
  EXPECT_TRUE(v.is_array());
  EXPECT_EQ(value_to_json(v), a);
  std::string t = tagged(v);
  // Each level adds exactly the 12 characters of {"Array":[]} around its child, so the total is 12
  // × 100,000 = 1,200,000 characters.
  EXPECT_EQ(t.size(), kDepth * std::string("{\"Array\":[]}").size());
}

TEST(JsonConversionTest, JsonToValue) {
  const struct {
    const char* json;
    Value value;
  } cases[] = {
      {"null", Value()},
      {"true", Value::of_bool(true)},
      {"9223372036854775807", Value::of_int(std::numeric_limits<std::int64_t>::max())},
      {"9223372036854775808", Value::of_float(9.223372036854776e18)},
      {"18446744073709551616", Value::of_float(18446744073709551616.0)},
      {"-9223372036854775808", Value::of_int(std::numeric_limits<std::int64_t>::min())},
      {"1.0", Value::of_float(1.0)},
      {"\"x\"", Value::of_string("x")},
      {R"({"a":1})", Value()},
      {R"([1,{"a":1},"x"])", arr({Value::of_int(1), Value(), Value::of_string("x")})},
      {"[]", arr({})},
  };
  for (const auto& c : cases) {
    Value v = json_to_value(parse_ok(c.json));
    EXPECT_EQ(v.kind(), c.value.kind()) << c.json;
    EXPECT_EQ(v, c.value) << c.json;
  }
}

TEST(JsonConversionTest, ValueToJson) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    Value value;
    const char* json;
  } cases[] = {
      {Value::of_string("a\"b"), R"("a\"b")"},
      {Value::of_float(5.0), "5.0"},
      {Value::of_float(inf), "null"},
      {Value::of_float(std::numeric_limits<double>::quiet_NaN()), "null"},
      {Value::of_int(-7), "-7"},
      {Value::of_bool(false), "false"},
      {Value::of_datetime(at("2024-03-01T12:00:00.5Z")), R"("2024-03-01T12:00:00.500+00:00")"},
      {Value::of_datetime(at("2024-03-01T12:00:00.0000015Z")), R"("2024-03-01T12:00:00.000001500+00:00")"},
      {Value::of_datetime(at("2024-03-01T12:00:00Z")), R"("2024-03-01T12:00:00+00:00")"},
      {Value::of_duration({90, 250'000'000}), "90.25"},
      {Value::of_duration({0, 1}), "1e-9"},
      {arr({Value::of_int(1), Value(), arr({})}), "[1,null,[]]"},
      {Value(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json_text(value_to_json(c.value)), c.json) << c.json;
  // Integer Values map to Int, not Double, so they print without .0.
  EXPECT_EQ(value_to_json(Value::of_int(1)).type(), Json::Type::Int);
}

TEST(JsonConversionTest, TaggedSerialization) {
  const struct {
    Value value;
    const char* text;
  } cases[] = {
      {Value::of_string(""), R"({"String":""})"},
      {Value::of_string("\u00e9\n"), "{\"String\":\"\u00e9\\n\"}"},
      {Value::of_float(5.0), R"({"Float":5.0})"},
      {Value::of_float(1e16), R"({"Float":1e+16})"},
      {Value::of_float(std::numeric_limits<double>::infinity()), R"({"Float":null})"},
      {Value::of_int(std::numeric_limits<std::int64_t>::min()), R"({"Int":-9223372036854775808})"},
      {Value::of_bool(true), R"({"Bool":true})"},
      {Value::of_datetime(at("2024-03-01T12:00:00.5Z")), R"({"DateTime":"2024-03-01T12:00:00.500Z"})"},
      {Value::of_datetime(at("2024-03-01T12:00:00Z")), R"({"DateTime":"2024-03-01T12:00:00Z"})"},
      {Value::of_duration({90, 250'000'000}), R"({"Duration":{"secs":90,"nanos":250000000}})"},
      {Value::of_duration({UINT64_MAX, 0}), R"({"Duration":{"secs":18446744073709551615,"nanos":0}})"},
      {arr({}), R"({"Array":[]})"},
      {arr({Value::of_int(1), Value(), arr({Value::of_bool(false)})}),
       R"({"Array":[{"Int":1},"Null",{"Array":[{"Bool":false}]}]})"},
      {Value(), R"("Null")"},
  };
  for (const auto& c : cases) EXPECT_EQ(tagged(c.value), c.text) << c.text;
}

}  // namespace
}  // namespace tavelin
