// normalize_one on arbitrary JSON against a fixed definitions version whose
// sources use every kind of mapping: paths into objects and arrays, every
// coercion, defaults, computed fields, hints with identity normalizers, with
// and without an event-id list. Every raw event gives either an event whose
// id and ledger row are well formed and the same on a second run, or a
// failure that keeps the raw event.
#include <string>

#include "engine/base/json.h"
#include "engine/definitions/compile.h"
#include "engine/normalize/normalizer.h"
#include "tests/fuzz/fuzz_check.h"

using namespace tavelin;

namespace {

// Definitions for the two sources under test; compile must accept them, or the first call to
// fixture() fails its check. They include a normalizer computing 1 / 0, a hint naming "ghost",
// which is not among the entities, a type written "Number", an empty "from" path, and an event
// with no mappings, so normalize_one meets these cases on every input.
constexpr const char* kDefinitions = R"JSON({
  "entities": {
    "customer": {"starts": "active", "states": {"active": null},
                 "identity": {"email": {"normalize": "str::to_lowercase(str::trim(value))"},
                              "id": {"normalize": "if len(value) > 3 then str::substring(value, 0, 3) else value"}}},
    "order": {"starts": "open", "states": {}, "identity": {"id": {}, "ref": {"normalize": "1 / 0"}}}
  },
  "sources": {
    "shop": {
      "event_type": "kind", "timestamp": "at", "event_id": ["id", "total", "missing"],
      "events": {
        "placed": {
          "raw_type": "order.placed",
          "mappings": {
            "id": {"from": "id", "type": "string"},
            "total": {"from": "amount", "type": "number", "default": 0},
            "qty": {"from": "items.0.qty", "type": "integer"},
            "last_sku": {"from": "items.+1.sku"},
            "paid": {"from": "paid", "type": "boolean"},
            "when": {"from": "when", "type": "datetime"},
            "email": {"from": "customer.email", "default": "nobody"},
            "ref": {"from": "customer.ref.0"},
            "note": {"compute": "str::trim(to_string(event.note))"},
            "loud": {"compute": "if event.flag == true then str::to_uppercase(to_string(event.name)) else null"},
            "parts": {"compute": "split(to_string(event.tags), \",\")"}
          },
          "hints": {"order": ["id", "ref", "qty", "total"], "customer": ["email", "id", "paid"], "ghost": ["id"]}
        },
        "calc": {
          "mappings": {
            "sum": {"compute": "event.a + event.b * 2 - event.c / 3", "type": "number"},
            "pow": {"compute": "event.a ** event.b"},
            "day": {"compute": "parse_datetime(to_string(event.d), \"%Y-%m-%d %H:%M\") + 24h", "type": "datetime"},
            "num": {"compute": "regex_extract(to_string(event.s), \"([0-9]+)\")", "type": "integer"},
            "int": {"compute": "to_int(event.s)"},
            "pick": {"compute": "event.list[event.i]"},
            "age": {"compute": "days_between(event.at, event.at2)"},
            "joined": {"compute": "join(event.list, \"-\")"}
          },
          "hints": {"order": ["num", "int", "sum"]}
        },
        "weird": {"mappings": {"x": {"from": "x", "type": "Number"}, "y": {"from": "", "type": "string"}}},
        "ping": {}
      }
    },
    "all": {
      "event_type": "kind", "timestamp": "at",
      "events": {"placed": {"raw_type": "order.placed", "mappings": {"id": {"from": "id"}, "any": {"from": "a.b.c.d"}}},
                 "ping": {"raw_type": "calc", "mappings": {"v": {"from": "v", "type": "string"}}}}
    }
  }
})JSON";

// The two arrays are matched by index: sources[s] points into defs.sources, and lookups[s] is
// built from that same source.
struct Fixture {
  CompiledDefinitions defs;
  const CompiledSource* sources[2];
  TypeLookup lookups[2];
};

// Builds the fixture once per process and returns the same instance on every later call.
const Fixture& fixture() {
  // The fixture is allocated with new and never freed, so its address, and the source pointers
  // into defs, stay valid for every input the fuzzer runs.
  static const Fixture* f = [] {
    auto doc = parse_json(kDefinitions);
    FUZZ_CHECK(doc.has_value(), "fixture JSON: %s", doc.error().message().c_str());
    auto defs = CompiledDefinitions::compile(*doc);
    FUZZ_CHECK(defs.has_value(), "fixture definitions: %s", defs.error().display().c_str());
    // The definitions are moved into place before the source pointers are taken, so those pointers
    // refer to fx->defs and not to the local defs, which is left moved-from.
    auto* fx = new Fixture{std::move(*defs), {}, {}};
    fx->sources[0] = &fx->defs.sources.at("shop");
    fx->sources[1] = &fx->defs.sources.at("all");
    fx->lookups[0] = build_type_lookup(*fx->sources[0]);
    fx->lookups[1] = build_type_lookup(*fx->sources[1]);
    return fx;
  }();
  return *f;
}

// Ledger-row keys in the order they must appear; the row check compares them by position, so a row
// holding the same keys in another order still fails.
const char* const kRowKeys[] = {"data", "event_id", "event_type", "raw", "resolution_hints", "source", "timestamp"};

}  // namespace

// Input that does not parse as JSON is dropped without checks; any JSON value, including a
// non-object, goes to normalize_one.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto raw = parse_json(fuzz::as_text(data, size));
  if (!raw) return 0;
  const Fixture& fx = fixture();
  // Each raw event is normalized against both sources, each with its own type lookup and the
  // shared entity definitions.
  for (int s = 0; s < 2; ++s) {
    const CompiledSource& source = *fx.sources[s];
    NormalizeOutcome first = normalize_one(*raw, source, fx.lookups[s], fx.defs.entities);
    // A failure is acceptable only if it carries a message, the unchanged raw event and the name
    // of the source it ran against.
    if (auto* failure = (first ? nullptr : &first.error())) {
      FUZZ_CHECK(!failure->error.empty(), "failure without a message");
      FUZZ_CHECK(failure->raw == *raw, "failure lost its raw event");
      FUZZ_CHECK(failure->source == source.name, "failure names another source");
      continue;
    }
    const auto& [event, row] = *first;
    // 66 characters are the "e_" prefix followed by 64 lowercase hex digits.
    FUZZ_CHECK(event.event_id.size() == 66 && event.event_id.starts_with("e_") &&
                   fuzz::is_lower_hex(std::string_view(event.event_id).substr(2)),
               "bad event id %s", event.event_id.c_str());
    FUZZ_CHECK(row.is_object() && row.as_object().size() == 7, "ledger row is not a seven-key object");
    for (std::size_t i = 0; i < 7; ++i) {
      FUZZ_CHECK(row.as_object()[i].first == kRowKeys[i], "ledger row key %zu is %s", i,
                 row.as_object()[i].first.c_str());
    }
    // The row's event_id must match the event's own id, so the two outputs of a single run cannot
    // drift apart.
    const Json* id = row.find("event_id");
    FUZZ_CHECK(id && id->is_string() && id->as_string() == event.event_id, "row and event ids differ");
    std::string row_text = to_json_text(row);
    auto reread = parse_json(row_text);
    FUZZ_CHECK(reread && *reread == row, "ledger row does not read back: %s", row_text.c_str());
    // event.raw holds text that must read back as a value equal to the parsed input.
    auto raw_again = parse_json(event.raw);
    FUZZ_CHECK(raw_again && *raw_again == *raw, "raw text does not read back as the raw event");

    // Normalizing the same input again must succeed, give the same id and write byte-identical row
    // text, so neither the id nor the row may depend on state left by an earlier call.
    NormalizeOutcome second = normalize_one(*raw, source, fx.lookups[s], fx.defs.entities);
    FUZZ_CHECK(second.has_value(), "second run failed");
    const auto& [event2, row2] = *second;
    FUZZ_CHECK(event2.event_id == event.event_id, "event id not stable");
    FUZZ_CHECK(to_json_text(row2) == row_text, "ledger row not stable");
  }
  return 0;
}
