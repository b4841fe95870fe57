// The JSON reader on arbitrary bytes. Whatever it accepts must write back to
// compact text that reads as the same value and writes the same text again;
// the conversions to and from Value and the tagged serialization must take
// any accepted document.
#include <string>

#include "engine/base/json.h"
#include "engine/base/value.h"
#include "tests/fuzz/fuzz_check.h"

using namespace tavelin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = parse_json(fuzz::as_text(data, size));
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().message().empty(), "a rejection carries a description");
    return 0;
  }
  const Json& j = *parsed;
  std::string text = to_json_text(j);
  auto again = parse_json(text);
  FUZZ_CHECK(again.has_value(), "written text does not read back: %s", again.error().message().c_str());
  FUZZ_CHECK(*again == j, "value changed on a round trip through %s", text.c_str());
  FUZZ_CHECK(to_json_text(*again) == text, "text not stable: %s", text.c_str());

  Json copy = j;
  FUZZ_CHECK(copy == j, "a copy differs from its original");

  Value v = json_to_value(j);
  Json back = value_to_json(v);
  std::string tagged;
  write_tagged(v, tagged);
  FUZZ_CHECK(!tagged.empty(), "empty tagged serialization");
  std::string back_text = to_json_text(back);
  FUZZ_CHECK(parse_json(back_text).has_value(), "value_to_json wrote unreadable text: %s", back_text.c_str());
  FUZZ_CHECK(parse_json(tagged).has_value(), "tagged serialization is not JSON: %s", tagged.c_str());
  return 0;
}
