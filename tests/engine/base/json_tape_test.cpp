/*
 * Tests JsonTape, a flat token buffer to which several documents are appended one after another
 * and later rebuilt into Json trees. A writer opens a container with begin_array or begin_object,
 * which return a Mark. It then adds keys and scalars and closes the container with end, passing
 * that mark and a count. build(at) reads one value starting at at and moves at past it, and
 * truncate cuts the buffer back to a saved size.
 */
#include "engine/base/json_tape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/base/tape_writer.h"

namespace tavelin {
namespace {

using testing::write_tape;

TEST(JsonTapeTest, BuildsEachValueWrittenOneAfterAnother) {
  const std::vector<std::string> docs = {
      "null", "true", "false", "-42", "2.5", R"("")", R"("a\u0000b")", "[]", "{}",
      R"([[],{},[[]],{"":{}}])",
      R"({"a":1,"b":[true,null,"x"],"c":{"d":{"e":[1,[2,[3]]]}},"long":"a text well past any inline size"})",
      R"([{"k":"v"},{"k":"w","l":[]},0])",
  };
  JsonTape tape;
  std::vector<std::size_t> starts;
  std::vector<Json> expected;
  for (const std::string& text : docs) {
    auto parsed = parse_json(text);
    ASSERT_TRUE(parsed) << text;
    // Each document's start is recorded before it is written, so that build can later be aimed at
    // exactly that document.
    starts.push_back(tape.size());
    write_tape(*parsed, tape);
    expected.push_back(std::move(*parsed));
  }
  // Built in any order, each from its own start, each is its document.
  for (std::size_t i = docs.size(); i-- > 0;) {
    std::size_t at = starts[i];
    EXPECT_EQ(tape.build(at), expected[i]) << docs[i];
    // build must stop exactly where the next document begins, or at the tape's end for the last
    // one, so it reads no more and no fewer tokens than were written.
    EXPECT_EQ(at, i + 1 < docs.size() ? starts[i + 1] : tape.size()) << docs[i];
  }
}

TEST(JsonTapeTest, ATruncatedMemberValueIsReplaced) {
  // A producer that meets a key twice drops the first value's tokens.
  JsonTape tape;
  const JsonTape::Mark m = tape.begin_object();
  tape.key("k");
  const std::size_t value_start = tape.size();
  const JsonTape::Mark inner = tape.begin_array();
  tape.string("dropped");
  tape.end(inner, 1);
  // Cutting back to the size taken after the key removes the whole inner array, its opening token
  // included, and leaves the key waiting for a new value.
  tape.truncate(value_start);
  tape.integer(7);
  tape.end(m, 1);
  std::size_t at = 0;
  EXPECT_EQ(tape.build(at), *parse_json(R"({"k":7})"));
}

TEST(JsonTapeTest, DeepNestingBuildsWithoutRecursion) {
  // A million alternating levels is deep enough that building must not spend a stack frame on each
  // level.
  constexpr std::size_t kDepth = 1'000'000;
  JsonTape tape;
  std::vector<JsonTape::Mark> marks;
  for (std::size_t i = 0; i < kDepth; ++i) {
    if (i % 2 == 0) {
      marks.push_back(tape.begin_array());
    } else {
      marks.push_back(tape.begin_object());
      tape.key("k");
    }
  }
  tape.string("leaf");
  // Marks are closed innermost first, each with one child: the next level down or, at the bottom,
  // the leaf string.
  for (std::size_t i = kDepth; i-- > 0;) tape.end(marks[i], 1);
  std::size_t at = 0;
  Json built = tape.build(at);
  EXPECT_EQ(at, tape.size());
  const Json* j = &built;
  for (std::size_t i = 0; i < kDepth; ++i) {
    ASSERT_EQ(j->type(), i % 2 == 0 ? Json::Type::Array : Json::Type::Object);
    // The walk enters arrays through element 0 and objects through key k, which is the same
    // pattern used to write them.
    j = i % 2 == 0 ? &j->as_array()[0] : j->find("k");
    ASSERT_NE(j, nullptr);
  }
  EXPECT_EQ(j->as_string(), "leaf");
}

}  // namespace
}  // namespace tavelin
