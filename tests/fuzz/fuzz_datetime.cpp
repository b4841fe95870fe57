// RFC 3339 instants and time-rule threshold texts on arbitrary bytes. An
// accepted instant lies in the supported range and, within four-digit years,
// reads back unchanged from both of its written forms (a leap second at the
// end of 9999 is accepted and lands in year 10000, whose written form has a
// sign); arithmetic on it never leaves the range unannounced. An accepted
// threshold is whole seconds.
#include <string>

#include "engine/base/datetime.h"
#include "engine/definitions/compile_parts.h"
#include "tests/fuzz/fuzz_check.h"

using namespace tavelin;

namespace {

void check_instant(Instant t, std::string_view input) {
  FUZZ_CHECK(in_range(t), "accepted an instant out of range: %.*s", static_cast<int>(input.size()), input.data());
  FUZZ_CHECK(t.nanos < kNanosPerSecond, "nanoseconds out of range");
  Civil c = to_civil(t);
  for (const std::string& form : {offset_form(t), z_form(t)}) {
    if (c.year < 0 || c.year > 9999) {
      // Outside four-digit years the written form is the expanded one
      // (sign and five or more digits), which RFC 3339 text cannot carry.
      FUZZ_CHECK(form[0] == '+' || form[0] == '-', "year %lld written without a sign: %s",
                 static_cast<long long>(c.year), form.c_str());
      continue;
    }
    auto back = parse_rfc3339(form);
    FUZZ_CHECK(back.has_value(), "written form %s does not parse: %s", form.c_str(), back.error().message().c_str());
    FUZZ_CHECK(*back == t, "written form %s reads back as another instant", form.c_str());
  }
  (void)display_form(t);
  FUZZ_CHECK(c.month >= 1 && c.month <= 12 && c.day >= 1 && c.day <= 31 && c.hour < 24 && c.minute < 60 &&
                 c.second < 60 && c.weekday < 7,
             "civil fields out of range");

  // Arithmetic with a few spans, the largest ones included.
  for (Duration d : {Duration{0, 0}, Duration{1, 999999999}, Duration{86400ull * 366 * 400, 5},
                     Duration{~0ull, 999999999}, Duration{9223372036854775807ull, 0}}) {
    for (auto r : {add(t, d), sub(t, d)}) {
      if (r) FUZZ_CHECK(in_range(*r) && r->nanos < kNanosPerSecond, "arithmetic left the range");
    }
  }
  for (Instant other : {min_instant(), max_instant(), Instant{0, 0}}) {
    Duration a = abs_diff(t, other);
    FUZZ_CHECK(a.nanos < kNanosPerSecond, "difference has bad nanoseconds");
    auto b = between(other, t);
    if (t >= other) {
      FUZZ_CHECK(b.has_value() && *b == a, "between disagrees with abs_diff");
    } else {
      FUZZ_CHECK(!b.has_value(), "between of a later start succeeded");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  auto t = parse_rfc3339(text);
  if (t) {
    check_instant(*t, text);
  } else {
    FUZZ_CHECK(!t.error().message().empty(), "a rejection carries a description");
  }

  auto threshold = parse_threshold(text, "Entity 'e' state 's' time rule 0");
  if (threshold) {
    FUZZ_CHECK(threshold->nanos == 0, "a threshold with nanoseconds");
  } else {
    FUZZ_CHECK(threshold.error().kind() == TavelinError::Kind::Definition, "threshold error of another kind");
    FUZZ_CHECK(threshold.error().message().starts_with("Entity 'e' state 's' time rule 0"),
               "threshold error without its context: %s", threshold.error().message().c_str());
  }
  return 0;
}
