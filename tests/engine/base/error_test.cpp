/*
 * Checks TavelinError's five kinds against their display prefixes, and checks that the error
 * helpers fill a brace template and return it as a failed Result of the matching kind.
 */
#include "engine/base/error.h"

#include <gtest/gtest.h>

namespace tavelin {
namespace {

TEST(TavelinErrorTest, DisplaysEachKindWithItsTemplate) {
  struct Case {
    TavelinError error;
    TavelinError::Kind kind;
    const char* display;
  };
  // The factories take the message as given: an empty message still keeps the space after the
  // colon, and braces passed to storage stay literal.
  const Case cases[] = {
      {TavelinError::definition("bad key"), TavelinError::Kind::Definition, "Definition error: bad key"},
      {TavelinError::ingest("x"), TavelinError::Kind::Ingest, "Ingest error: x"},
      {TavelinError::build(""), TavelinError::Kind::Build, "Build error: "},
      {TavelinError::storage("disk {} full"), TavelinError::Kind::Storage, "Storage error: disk {} full"},
      {TavelinError::identity("x"), TavelinError::Kind::Identity, "Identity error: x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.display;
    EXPECT_EQ(c.error.display(), c.display);
  }
}

TEST(TavelinErrorTest, HelpersFormatTheirTemplates) {
  Result<int> r = build_error("Cannot apply '{}' to {} and {}", "+", "Int", "String");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Build error: Cannot apply '+' to Int and String");
  // Placeholders are filled left to right, and non-string arguments such as 3 are formatted as
  // text.
  Result<int> d = definition_error("Entity '{}' \u2014 {}", "order", 3);
  EXPECT_EQ(d.error(), TavelinError::definition("Entity 'order' \u2014 3"));
}

}  // namespace
}  // namespace tavelin
