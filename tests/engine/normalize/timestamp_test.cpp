// The event time: RFC 3339 texts, epoch integers and epoch floats (floor of
// the value for the whole seconds, saturation), range limits and wrong kinds.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine/normalize/normalizer_fixture.h"

namespace tavelin::testing {
namespace {

// One source "src" whose event type is read from field "type" and whose time is read from "ts",
// with a single event "tick" and no mappings; every raw event below is {"type":"tick"} plus one
// "ts" value.
constexpr std::string_view kDefs =
    R"({"sources":{"src":{"event_type":"type","timestamp":"ts","events":{"tick":{}}}}})";

// One row of the table: a raw "ts" value and what it must produce, either a timestamp or an exact
// failure message.
struct TimeCase {
  Json ts;
  std::string expected;  // offset form, or the complete failure message
  bool fails = false;
};

TimeCase at(std::string_view ts, std::string expected) { return {json(ts), std::move(expected)}; }
// Takes a Json rather than text so that values JSON text cannot spell, such as infinities, can
// still be tested.
TimeCase bad(Json ts, std::string message) { return {std::move(ts), std::move(message), true}; }
TimeCase bad(std::string_view ts, std::string message) { return bad(json(ts), std::move(message)); }

TEST(Timestamp, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  // Failure messages print the number as it is held, so 18446744073709551615 shows as
  // 18446744073709552000 and 1e300 is written out in full digits.
  const std::vector<TimeCase> cases = {
      at(R"("2024-03-01T10:00:00+02:00")", "2024-03-01T08:00:00+00:00"),
      at(R"("2024-03-01 10:00:00Z")", "2024-03-01T10:00:00+00:00"),
      at(R"("2024-03-01t10:00:00.123456789-01:30")", "2024-03-01T11:30:00.123456789+00:00"),
      at("1700000000", "2023-11-14T22:13:20+00:00"),
      at("1700000000.0", "2023-11-14T22:13:20+00:00"),
      // Seconds, never milliseconds.
      at("1700000000000", "+55840-11-08T22:13:20+00:00"),
      at("0", "1970-01-01T00:00:00+00:00"),
      at("-1", "1969-12-31T23:59:59+00:00"),
      at("1.5", "1970-01-01T00:00:01.500+00:00"),
      // A negative fraction is kept: the whole seconds are the floor.
      at("-1.5", "1969-12-31T23:59:58.500+00:00"),
      at("-0.25", "1969-12-31T23:59:59.750+00:00"),
      // Just below zero: the last nanosecond before the epoch, not a full second.
      at("-1e-20", "1969-12-31T23:59:59.999999999+00:00"),
      at("1e-3", "1970-01-01T00:00:00.001+00:00"),
      // NaN saturates to zero seconds.
      {Json::number(std::numeric_limits<double>::quiet_NaN()), "1970-01-01T00:00:00+00:00"},
      bad("9223372036854775807", "Invalid Unix timestamp: 9223372036854775807"),
      bad("-9223372036854775808", "Invalid Unix timestamp: -9223372036854775808"),
      bad("18446744073709551615", "Invalid Unix timestamp: 18446744073709552000"),
      bad("1e300", "Invalid Unix timestamp: 1" + std::string(300, '0')),
      bad("-1e300", "Invalid Unix timestamp: -1" + std::string(300, '0')),
      bad("9.5e18", "Invalid Unix timestamp: 9500000000000000000"),
      bad(Json::number(inf), "Invalid Unix timestamp: inf"),
      bad(Json::number(-inf), "Invalid Unix timestamp: -inf"),
      bad("true", "Timestamp field 'ts' must be an ISO 8601 string or Unix epoch number, got boolean"),
      bad("null", "Timestamp field 'ts' must be an ISO 8601 string or Unix epoch number, got null"),
      bad(R"({"s":1})", "Timestamp field 'ts' must be an ISO 8601 string or Unix epoch number, got object"),
      bad("[1]", "Timestamp field 'ts' must be an ISO 8601 string or Unix epoch number, got array"),
  };
  const Normalizer n(kDefs);
  // Each case starts from a fresh raw event, so a "ts" set by an earlier case never carries over.
  for (const TimeCase& c : cases) {
    Json raw = json(R"({"type":"tick"})");
    raw.set("ts", c.ts);
    // Every expectation is labelled with the case's "ts" text, so a failing row can be told apart
    // from the others.
    const std::string what = to_json_text(c.ts);
    NormalizeOutcome r = n.run(raw);
    if (c.fails) {
      auto* f = (r ? nullptr : &r.error());
      // ASSERT returns from the whole test, so the first case that unexpectedly succeeds ends the
      // loop.
      ASSERT_NE(f, nullptr) << what;
      EXPECT_EQ(f->error, c.expected) << what;
      // A failure names both the event handler, "tick", and the offending field.
      EXPECT_EQ(f->handler, "tick") << what;
      EXPECT_EQ(f->field, "ts") << what;
    } else {
      auto* ok = (r ? &*r : nullptr);
      // The streamed r.error() is evaluated only when the assertion fails, that is, only when r
      // holds an error.
      ASSERT_NE(ok, nullptr) << what << ": " << r.error().error;
      EXPECT_EQ(offset_form(ok->event.timestamp), c.expected) << what;
      // The ledger row carries the same timestamp text as the event, in offset form.
      EXPECT_EQ(ok->ledger_row.find("timestamp")->as_string(), c.expected) << what;
    }
  }
}

TEST(Timestamp, RangeLimitsAreThoseOfTheInstantType) {
  const Normalizer n(kDefs);
  // Both ends of the Instant range must be accepted exactly, and one second further out must be
  // refused.
  for (Instant edge : {min_instant(), max_instant()}) {
    Json raw = json(R"({"type":"tick"})");
    raw.set("ts", Json::integer(edge.secs));
    auto [event, row] = n.ok(raw);
    // An integer epoch has no fraction, so nanoseconds are always zero.
    EXPECT_EQ(event.timestamp, (Instant{edge.secs, 0}));
    // Steps outward: one second below the minimum, or one second above the maximum.
    const std::int64_t beyond = edge.secs < 0 ? edge.secs - 1 : edge.secs + 1;
    raw.set("ts", Json::integer(beyond));
    EXPECT_EQ(n.fail(raw).error, fmt::format("Invalid Unix timestamp: {}", beyond));
  }
}

TEST(Timestamp, UnparsableTextsNameTheTextAndSuggestParseDatetime) {
  const Normalizer n(kDefs);
  // Covers a time without an offset, a bare date, plain words and an impossible calendar day.
  for (std::string_view text : {"2024-03-01T10:00:00", "2024-03-01", "yesterday", "2024-02-30T10:00:00Z"}) {
    Json raw = json(R"({"type":"tick"})");
    raw.set("ts", Json::string(std::string(text)));
    const NormalizeFailure f = n.fail(raw);
    // The parser's own reason in the middle of the message is not checked; only the fixed head and
    // tail are compared.
    const std::string head = fmt::format("Failed to parse timestamp '{}' as ISO 8601: ", text);
    const std::string tail = ". Use a compute mapping with parse_datetime() for custom formats.";
    // Requires text between head and tail, so the two substring checks cannot overlap.
    ASSERT_GT(f.error.size(), head.size() + tail.size()) << text;
    EXPECT_EQ(f.error.substr(0, head.size()), head) << text;
    EXPECT_EQ(f.error.substr(f.error.size() - tail.size()), tail) << text;
    EXPECT_EQ(f.handler, "tick");
    EXPECT_EQ(f.field, "ts");
  }
}

}  // namespace
}  // namespace tavelin::testing
