// One raw event through normalization: field mapping (paths, computed values,
// defaults), failures with their handler and field, event ids, resolution
// hints and the ledger row.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "tests/engine/normalize/normalizer_fixture.h"

namespace tavelin::testing {
namespace {

// SHA-256 of bytes as lowercase hex, computed here without the engine's helpers.
std::string sha256_of(std::string_view bytes) {
  // SHA256_DIGEST_LENGTH is 32, so the text will be 64 hex digits.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  // Each byte becomes two digits, high nibble first: 0xa5 gives "a5".
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// The id is "e_" followed by the hash of the event name, a "|" and the pairs text; an event with
// no pairs hashes "empty|[]".
std::string expected_id(std::string_view event_name, std::string_view pairs_json) {
  return "e_" + sha256_of(std::string(event_name) + "|" + std::string(pairs_json));
}

TEST(FromPath, WalksObjectsAndArrays) {
  struct PathCase {
    std::string path;
    std::string expected;  // tagged value
  };
  const std::vector<PathCase> cases = {
      {"items.0.sku", R"({"String":"A"})"},
      {"items.+1.sku", R"({"String":"B"})"},
      {"items.01.sku", R"({"String":"B"})"},
      {"items.-1.sku", R"("Null")"},
      {"items.x", R"("Null")"},
      {"items.2.sku", R"("Null")"},
      {"items.18446744073709551616.sku", R"("Null")"},
      {"items.+", R"("Null")"},
      {"items.", R"("Null")"},
      {"items.0", R"("Null")"},  // an object is no value
      {"items", R"({"Array":["Null","Null"]})"},
      {"grid.1", R"({"Array":[{"Int":3}]})"},
      {"grid.0.1", R"({"Int":2})"},
      {"a.b.c", R"({"Float":5.5})"},
      {"a.b", R"("Null")"},
      {"a.b.c.d", R"("Null")"},
      {"s.0", R"("Null")"},
      {"n.x", R"("Null")"},
      {"missing.x", R"("Null")"},
      {"dotted.key", R"("Null")"},  // keys are never joined across dots
      {"", R"({"Bool":true})"},
      {"big", R"({"Float":1.8446744073709552e+19})"},
  };
  std::string mappings;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string from;
    write_json_string(cases[i].path, from);
    // Two-digit names such as "m07"; no mapping has a "type", so each value is kept as read from
    // the path.
    mappings += fmt::format(R"({}"m{:02}":{{"from":{}}})", i ? "," : "", i, from);
  }
  const Normalizer n(fmt::format(
      R"({{"sources":{{"src":{{"event_type":"type","timestamp":"ts","events":{{"e":{{"mappings":{{{}}}}}}}}}}}}})",
      mappings));
  // "items" holds objects, so taking an element itself yields Null, while a path that ends at a
  // scalar yields it. The index cases show that a leading "+" or zero still parses, while "-1",
  // out-of-range and overflowing indices yield Null.
  auto [event, row] = n.ok(R"({"type":"e","ts":0,"items":[{"sku":"A"},{"sku":"B"}],"grid":[[1,2],[3]],
      "a":{"b":{"c":5.5}},"s":"str","n":null,"dotted.key":1,"":true,"big":18446744073709551615})");
  // The path is printed with any failed check.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(data_tagged(event, fmt::format("m{:02}", i)), cases[i].expected) << cases[i].path;
  }
}

TEST(Mapping, ComputeDefaultsAndPrecedence) {
  const Normalizer n(R"~({"sources":{"src":{"event_type":"type","timestamp":"ts","events":{"e":{"mappings":{
      "doubled":{"compute":"event.amount * 2"},
      "sees_raw_only":{"compute":"event.doubled"},
      "obj_is_null":{"compute":"event.obj == null"},
      "arr_len":{"compute":"len(event.tags)"},
      "both":{"from":"amount","compute":"999"},
      "kept":{"from":"amount","default":7},
      "filled":{"from":"absent","default":"7","type":"integer"},
      "nulled":{"from":"nothing"},
      "neither":{"default":[1,"x"]},
      "null_default":{"from":"absent","default":null,"type":"string"},
      "compute_null":{"compute":"event.nope","default":false}
  }}}}}})~");
  auto [event, row] = n.ok(R"({"type":"e","ts":0,"amount":21,"obj":{"k":1},"tags":["a","b","c"]})");
  EXPECT_EQ(data_tagged(event, "doubled"), R"({"Int":42})");
  // A compute expression sees the raw event only, not mappings computed before it, so
  // event.doubled is Null.
  EXPECT_EQ(data_tagged(event, "sees_raw_only"), R"("Null")");
  EXPECT_EQ(data_tagged(event, "obj_is_null"), R"({"Bool":true})");
  EXPECT_EQ(data_tagged(event, "arr_len"), R"({"Int":3})");
  // When both "from" and "compute" are present, the path value (21) wins over the expression
  // (999).
  EXPECT_EQ(data_tagged(event, "both"), R"({"Int":21})");
  EXPECT_EQ(data_tagged(event, "kept"), R"({"Int":21})");
  // Defaults are not coerced.
  EXPECT_EQ(data_tagged(event, "filled"), R"({"String":"7"})");
  // A missing path with no default yields Null rather than a failure.
  EXPECT_EQ(data_tagged(event, "nulled"), R"("Null")");
  EXPECT_EQ(data_tagged(event, "neither"), R"({"Array":[{"Int":1},{"String":"x"}]})");
  EXPECT_EQ(data_tagged(event, "null_default"), R"("Null")");
  EXPECT_EQ(data_tagged(event, "compute_null"), R"({"Bool":false})");
  // All 11 mappings produce an entry, including those whose value is Null.
  EXPECT_EQ(event.data.size(), 11u);

  // A raw event that is no object offers no fields to compute mappings; it
  // fails earlier anyway, at the event type.
  EXPECT_EQ(n.fail("[1]").error, "Missing or non-string event type field 'type'");
}

TEST(Mapping, DeeplyNestedRawValues) {
  const Normalizer n(R"~({"sources":{"src":{"event_type":"type","timestamp":"ts","events":{"e":{"mappings":{
      "copied":{"from":"deep"},"computed":{"compute":"len(event.deep)"}}}}}}})~");
  // Nesting 100000 arrays deep; n.ok requires that normalization succeeds at this depth.
  constexpr int kDepth = 100000;
  const std::string deep = std::string(kDepth, '[') + std::string(kDepth, ']');
  auto [event, row] = n.ok(R"({"type":"e","ts":0,"deep":)" + deep + "}");
  // The outermost array holds one element, the next array, so its length is 1.
  EXPECT_EQ(data_tagged(event, "computed"), R"({"Int":1})");
  // The stored raw puts keys in sorted order around the deep text: {"deep": is 8 characters,
  // ,"ts":0 is 7, ,"type":"e" is 11 and the closing brace is 1, giving 27.
  EXPECT_EQ(event.raw.size(), deep.size() + 27);
  EXPECT_TRUE(event.data.find("copied")->is_array());
}

TEST(Failure, EachKindNamesItsHandlerAndField) {
  const Normalizer n(R"({"sources":{"src":{"event_type":"kind","timestamp":"at","events":{
      "placed":{"raw_type":"order.placed","mappings":{"total":{"compute":"event.amount > 100"}}},
      "paid":{"mappings":{"amount":{"from":"amount","type":"number"},"zz":{"compute":"1/0"}}}
  }}}})");
  struct FailCase {
    std::string raw;
    std::string error;
    std::optional<std::string> handler;
    std::string field;
  };
  const std::vector<FailCase> cases = {
      {"[1,2]", "Missing or non-string event type field 'kind'", std::nullopt, "kind"},
      {R"("paid")", "Missing or non-string event type field 'kind'", std::nullopt, "kind"},
      {R"({"kind":7,"at":0})", "Missing or non-string event type field 'kind'", std::nullopt, "kind"},
      {R"({"kind":null,"at":0})", "Missing or non-string event type field 'kind'", std::nullopt, "kind"},
      {R"({"at":0})", "Missing or non-string event type field 'kind'", std::nullopt, "kind"},
      {R"({"kind":"refunded","at":0})", "Unknown event type 'refunded' \u2014 not defined in source 'src'",
       std::nullopt, "kind"},
      // An event with a raw_type is reachable only under it.
      {R"({"kind":"placed","at":0})", "Unknown event type 'placed' \u2014 not defined in source 'src'", std::nullopt,
       "kind"},
      {R"({"kind":"order.placed"})", "Missing timestamp field 'at'", "placed", "at"},
      {R"({"kind":"order.placed","at":"soon"})", "", "placed", "at"},  // message checked by the timestamp tests
      {R"({"kind":"order.placed","at":0})",
       "Compute expression failed for field 'total': Build error: Cannot compare Null with Int \u2014 both sides "
       "must be the same type",
       "placed", "total"},
      {R"({"kind":"paid","at":0,"amount":"lots"})",
       "Type coercion failed for field 'amount' to 'number': cannot parse 'lots' as number", "paid", "amount"},
      {R"({"kind":"paid","at":0,"amount":"5"})", "Compute expression failed for field 'zz': Build error: Division by zero",
       "paid", "zz"},
  };
  for (const FailCase& c : cases) {
    const Json raw = json(c.raw);
    const NormalizeFailure f = n.fail(raw);
    // An empty expected message skips the message check and still checks handler, field, source
    // and raw.
    if (!c.error.empty()) {
      EXPECT_EQ(f.error, c.error) << c.raw;
    }
    EXPECT_EQ(f.handler, c.handler) << c.raw;
    EXPECT_EQ(f.field, c.field) << c.raw;
    // Every failure names its source, even when no handler was found.
    EXPECT_EQ(f.source.view(), "src") << c.raw;
    EXPECT_EQ(f.raw, raw) << c.raw;
  }
}

// "all" and "other" define the same "order" event under different type and timestamp field names.
// "picked" lists its id fields explicitly, including a name with no mapping and a number.
constexpr std::string_view kIdDefs = R"({"sources":{
  "all":{"event_type":"type","timestamp":"ts","events":{
      "order":{"raw_type":"order.v1","mappings":{
          "when":{"from":"when","type":"datetime"},
          "amount":{"from":"amount","type":"number"},
          "customer":{"from":"customer.name"},
          "Zed":{"from":"zed"},
          "tags":{"from":"tags"},
          "vip":{"from":"vip"},
          "count":{"from":"count"},
          "note":{"from":"note"}}},
      "empty":{}}},
  "other":{"event_type":"t","timestamp":"time","events":{
      "order":{"raw_type":"order.v1","mappings":{
          "when":{"from":"when","type":"datetime"},
          "amount":{"from":"amount","type":"number"},
          "customer":{"from":"customer.name"},
          "Zed":{"from":"zed"},
          "tags":{"from":"tags"},
          "vip":{"from":"vip"},
          "count":{"from":"count"},
          "note":{"from":"note"}}}}},
  "picked":{"event_type":"type","timestamp":"ts","event_id":["customer","nonexistent",5,"amount"],"events":{
      "order":{"mappings":{
          "amount":{"from":"amount","type":"number"},
          "customer":{"from":"customer.name"},
          "note":{"from":"note"}}}}}
}})";

TEST(EventId, HashesNameAndSortedTaggedPairs) {
  const Normalizer all(kIdDefs, "all");
  const std::string raw = R"({"type":"order.v1","ts":"2024-03-01T10:00:00Z","when":"2024-03-01T12:00:00.5+01:00",
      "amount":5,"customer":{"name":"Zoë \"Z\""},"zed":-3,"tags":["a",1.5,null],"vip":false,"count":-9007199254740993})";
  // ok requires success and returns the event with its ledger row.
  auto [event, row] = all.ok(raw);
  // Pairs sorted by name bytes (upper case first); the event name, not the raw type.
  const std::string pairs =
      R"([["Zed",{"Int":-3}],["amount",{"Float":5.0}],["count",{"Int":-9007199254740993}],)"
      R"(["customer",{"String":"Zoë \"Z\""}],["note","Null"],["tags",{"Array":[{"String":"a"},{"Float":1.5},"Null"]}],)"
      R"(["vip",{"Bool":false}],["when",{"DateTime":"2024-03-01T11:00:00.500Z"}]])";
  // "amount" becomes Float 5.0 by its number type, "count" stays an exact Int beyond 2^53, the
  // unmapped "note" enters as Null, and "when" is shifted to UTC with milliseconds.
  EXPECT_EQ(std::string_view(event.event_id), expected_id("order", pairs));
  EXPECT_EQ(row.find("event_id")->as_string(), event.event_id);

  // Independent of raw key order, of the timestamp and of the source.
  auto [reordered, r2] = all.ok(R"({"vip":false,"count":-9007199254740993,"tags":["a",1.5,null],"zed":-3,
      "customer":{"name":"Zoë \"Z\""},"amount":5.0,"when":"2024-03-01T11:00:00.500Z","ts":99,"type":"order.v1"})");
  // Amount written 5.0 and "when" written directly in UTC give the same tagged data, so the id
  // matches despite the new key order and timestamp.
  EXPECT_EQ(reordered.event_id, event.event_id);
  const Normalizer other(kIdDefs, "other");
  auto [elsewhere, r3] = other.ok(R"({"t":"order.v1","time":5,"when":"2024-03-01T11:00:00.5Z","amount":5,
      "customer":{"name":"Zoë \"Z\""},"zed":-3,"tags":["a",1.5,null],"vip":false,"count":-9007199254740993})");
  // The other source reads its type and time from "t" and "time", but the mapped data is equal, so
  // the id is too.
  EXPECT_EQ(elsewhere.event_id, event.event_id);

  // Any data change changes the id.
  auto [changed, r4] = all.ok(R"({"type":"order.v1","ts":0,"when":"2024-03-01T11:00:00.5Z","amount":5,
      "customer":{"name":"Zoë \"Z\""},"zed":-3,"tags":["a",1.5,null],"vip":true,"count":-9007199254740993})");
  EXPECT_NE(changed.event_id, event.event_id);

  // The event "empty" has no mappings, so "amount" in the raw adds nothing and the pairs are "[]".
  auto [empty, r5] = all.ok(R"({"type":"empty","ts":0,"amount":1})");
  EXPECT_EQ(std::string_view(empty.event_id), expected_id("empty", "[]"));
}

TEST(EventId, ConfiguredFieldsOnly) {
  const Normalizer n(kIdDefs, "picked");
  auto [a, ra] = n.ok(R"({"type":"order","ts":0,"amount":2,"customer":{"name":"ann"},"note":"first"})");
  auto [b, rb] = n.ok(R"({"type":"order","ts":7,"amount":2,"customer":{"name":"ann"},"note":"second"})");
  // Only "amount" and "customer" enter the pairs; "nonexistent" and 5 contribute nothing, and
  // neither "note" nor the timestamp is hashed.
  EXPECT_EQ(std::string_view(a.event_id), expected_id("order", R"([["amount",{"Float":2.0}],["customer",{"String":"ann"}]])"));
  // b differs from a only in "note" and "ts", which are outside the configured fields.
  EXPECT_EQ(b.event_id, a.event_id);
  auto [c, rc] = n.ok(R"({"type":"order","ts":0,"amount":3,"customer":{"name":"ann"},"note":"first"})");
  EXPECT_NE(c.event_id, a.event_id);
}

// Identity normalizers: "code" yields an Int and "ref" adds 1 to a text, while "score" has none.
// The hints list a name twice, names with no mapping, a boolean and a datetime, and entity types
// that have no definition.
constexpr std::string_view kHintDefs = R"~({
  "entities":{
    "customer":{"starts":"active","states":{"active":null},"identity":{
        "email":{"normalize":"str::to_lowercase(str::trim(value))"},
        "phone":{"normalize":"replace(value, \"-\", \"\")"},
        "code":{"normalize":"len(value)"},
        "ref":{"normalize":"value + 1"},
        "score":{}}},
    "order":{"starts":"open","states":{"open":null},"identity":{"number":{"normalize":"str::to_uppercase(value)"}}}},
  "sources":{"src":{"event_type":"type","timestamp":"ts","events":{
    "signup":{"mappings":{
        "email":{"from":"email"},"phone":{"from":"phone"},"code":{"from":"code"},"ref":{"from":"ref"},
        "score":{"from":"score"},"flag":{"from":"flag"},"number":{"from":"number"},"when":{"from":"when","type":"datetime"}},
      "hints":{
        "customer":["email","phone","code","ref","score","flag","missing","email"],
        "order":["number","phone"],
        "nobody":["flag","when","missing"],
        "unknown_type":["email","number"]}}}}}
})~";

TEST(Hints, ValuesNormalizersAndSkips) {
  const Normalizer n(kHintDefs);
  auto [event, row] = n.ok(R"({"type":"signup","ts":0,"email":"  Ann@Example.COM ","phone":"555-12-34",
      "code":"abc","ref":"r7","score":2.0,"flag":true,"number":"ab-1","when":"2024-01-01T00:00:00Z"})");
  // "flag" (boolean) and "missing" add nothing, and "nobody" gets no entry because none of its
  // three fields gives a hint. A repeated name appears twice in the list.
  const ResolutionHints expected = {
      {"customer",
       {{"email", "ann@example.com"},
        {"phone", "5551234"},
        {"code", "abc"},   // normalizer gives an Int: hint kept
        {"ref", "r7"},     // normalizer fails: hint kept
        {"score", "2"},    // Float display text; no normalizer
        {"email", "ann@example.com"}}},
      // Identity fields are those of the hinted entity type only.
      {"order", {{"number", "AB-1"}, {"phone", "555-12-34"}}},
      // An unknown entity type has no normalizers.
      {"unknown_type", {{"email", "  Ann@Example.COM "}, {"number", "ab-1"}}},
  };
  EXPECT_EQ(event.resolution_hints, expected);
  // In the row the hints become objects keyed by field in sorted order, so the two "email" entries
  // collapse into one key.
  EXPECT_EQ(to_json_text(*row.find("resolution_hints")),
            R"({"customer":{"code":"abc","email":"ann@example.com","phone":"5551234","ref":"r7","score":"2"},)"
            R"("order":{"number":"AB-1","phone":"555-12-34"},"unknown_type":{"email":"  Ann@Example.COM ","number":"ab-1"}})");

  // Int hints in decimal; nothing left for an entity type gives no entry.
  auto [sparse, r2] = n.ok(R"({"type":"signup","ts":0,"phone":-42,"flag":false})");
  const ResolutionHints only_phone = {{"customer", {{"phone", "42"}}}, {"order", {{"phone", "-42"}}}};
  EXPECT_EQ(sparse.resolution_hints, only_phone);
  EXPECT_EQ(to_json_text(*r2.find("resolution_hints")), R"({"customer":{"phone":"42"},"order":{"phone":"-42"}})");
}

TEST(Hints, ValueToHintString) {
  EXPECT_EQ(value_to_hint_string(Value::of_string("x y")), "x y");
  EXPECT_EQ(value_to_hint_string(Value::of_float(2.0)), "2");
  EXPECT_EQ(value_to_hint_string(Value::of_float(0.1)), "0.1");
  EXPECT_EQ(value_to_hint_string(Value::of_int(-9223372036854775807 - 1)), "-9223372036854775808");
  // Booleans, Null and arrays have no hint text and yield an empty string.
  EXPECT_EQ(value_to_hint_string(Value::of_bool(true)), "");
  EXPECT_EQ(value_to_hint_string(Value::null()), "");
  EXPECT_EQ(value_to_hint_string(Value::of_array({Value::of_int(1)})), "");
}

TEST(LedgerRow, AllKeysSortedAndRawKept) {
  const Normalizer n(R"~({"sources":{"shop":{"event_type":"type","timestamp":"ts","events":{
      "paid":{"raw_type":"payment","mappings":{
          "when":{"from":"meta.when","type":"datetime"},"amount":{"from":"amount"},"big":{"from":"big"},
          "inf":{"compute":"to_float(\"inf\")"},"d":{"compute":"90s"},"list":{"from":"list"},"none":{"from":"x"}},
        "hints":{"customer":["amount"]}}}}}})~",
                     "shop");
  // Timestamp 1.25 seconds, nested keys out of order, a control character, and an integer above
  // the int64 range.
  const Json raw = json(R"({"type":"payment","ts":1.25,"b":[1,{"z":1,"a":2}],"a":"é\u0001",
      "amount":12.5,"big":18446744073709551615,"meta":{"when":"2024-03-01T12:00:00.0000015Z"},"list":[1,"x",null]})");
  auto [event, row] = n.ok(raw);
  const std::string raw_text =
      R"({"a":"é\u0001","amount":12.5,"b":[1,{"a":2,"z":1}],"big":18446744073709551615,"list":[1,"x",null],)"
      R"("meta":{"when":"2024-03-01T12:00:00.0000015Z"},"ts":1.25,"type":"payment"})";
  EXPECT_EQ(std::string_view(event.raw), raw_text);
  EXPECT_EQ(event.source.view(), "shop");
  EXPECT_EQ(event.event_type.view(), "paid");
  // 1.25 seconds splits into 1 second and 250000000 nanoseconds.
  EXPECT_EQ(event.timestamp, (Instant{1, 250000000}));
  // Row data is untagged: the large integer becomes a float, the 90s duration becomes 90.0 and the
  // infinite float becomes null. "when" keeps its nanosecond digits with a +00:00 offset, the
  // timestamp shows milliseconds, and the hint for Float 12.5 is "12.5".
  EXPECT_EQ(to_json_text(row),
            R"({"data":{"amount":12.5,"big":1.8446744073709552e+19,"d":90.0,"inf":null,"list":[1,"x",null],)"
            R"("none":null,"when":"2024-03-01T12:00:00.000001500+00:00"},"event_id":")" +
                std::string(event.event_id) + R"(","event_type":"paid","raw":)" + raw_text +
                R"(,"resolution_hints":{"customer":{"amount":"12.5"}},"source":"shop",)"
                R"("timestamp":"1970-01-01T00:00:01.250+00:00"})");
  // The row's "raw" member equals the raw Json it was built from.
  EXPECT_EQ(*row.find("raw"), raw);
  // The storage text spliced from the raw event's text is the row's text.
  EXPECT_EQ(ledger_row_text(row, std::string_view(event.raw)), to_json_text(row));
}

}  // namespace
}  // namespace tavelin::testing
