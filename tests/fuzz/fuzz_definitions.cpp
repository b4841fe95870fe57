// The definitions compiler on arbitrary JSON text, and then the whole engine
// on what it accepts. A document either compiles or fails with a
// Definition-kind message; a compiled version has three 64-digit digests that
// a second compile reproduces. Every source of the version then normalizes
// one event of each of its kinds, the normalized events are interpreted
// against every entity type, and the store is ticked far ahead: nothing may
// fail as a whole, and every failure is a per-item record.
#include <memory>
#include <string>
#include <vector>

#include "engine/base/datetime.h"
#include "engine/base/json.h"
#include "engine/definitions/compile.h"
#include "engine/interpret/interpreter.h"
#include "engine/interpret/tick.h"
#include "engine/normalize/normalizer.h"
#include "engine/parallel/pool.h"
#include "engine/store/store.h"
#include "tests/fuzz/fuzz_check.h"

using namespace tavelin;

namespace {

Pool& pool() {
  static std::unique_ptr<Pool> p = std::move(*Pool::create(1));
  return *p;
}

void check_digest(const std::string& h) {
  FUZZ_CHECK(h.size() == 64 && fuzz::is_lower_hex(h), "bad digest %s", h.c_str());
}

// One raw event per source event: the raw type and a timestamp, plus a few
// fields under every mapping's first path segment.
std::vector<Json> raw_events_for(const CompiledSource& source) {
  std::vector<Json> out;
  for (const auto& [name, event] : source.events) {
    Json::Object members;
    members.emplace_back(source.event_type, Json::string(event.raw_type.value_or(name)));
    members.emplace_back(source.timestamp, Json::string("2024-01-01T00:00:00Z"));
    for (const auto& [field, mapping] : event.mappings) {
      if (!mapping.from_segments.empty() && mapping.from_segments[0] != source.event_type &&
          mapping.from_segments[0] != source.timestamp) {
        members.emplace_back(mapping.from_segments[0], Json::string("Value-1"));
      }
    }
    out.push_back(Json::object(std::move(members)));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto document = parse_json(fuzz::as_text(data, size));
  if (!document) return 0;
  auto defs = CompiledDefinitions::compile(*document);
  if (!defs) {
    FUZZ_CHECK(defs.error().kind() == TavelinError::Kind::Definition, "compile error of another kind: %s",
               defs.error().display().c_str());
    FUZZ_CHECK(!defs.error().message().empty(), "compile error without a message");
    return 0;
  }
  check_digest(defs->definition_hash);
  check_digest(defs->source_hash);
  check_digest(defs->identity_hash);
  auto again = CompiledDefinitions::compile(*document);
  FUZZ_CHECK(again.has_value(), "second compile failed: %s", again.error().display().c_str());
  FUZZ_CHECK(again->definition_hash == defs->definition_hash && again->source_hash == defs->source_hash &&
                 again->identity_hash == defs->identity_hash,
             "digests differ between two compiles");

  Store store;
  Instant t0 = *parse_rfc3339("2024-01-01T00:00:00Z");
  for (const auto& [source_name, source] : defs->sources) {
    std::vector<Json> raws = raw_events_for(source);
    NormalizeBatch batch = normalize(source, defs->entities, raws, pool());
    FUZZ_CHECK(batch.events.size() + batch.failures.size() == raws.size(), "events lost in normalization");
    FUZZ_CHECK(batch.events.size() == batch.ledger_rows.size(), "events and rows disagree");
    std::vector<MappingEntry> mapping;
    for (std::size_t i = 0; i < batch.events.size(); ++i) {
      FUZZ_CHECK(batch.events[i].event_id.size() == 66, "bad event id %s", batch.events[i].event_id.c_str());
      for (const auto& [type_name, entity] : defs->entities) {
        mapping.push_back({i, "id-" + type_name, type_name});
      }
    }
    mapping.push_back({batch.events.size(), "out-of-range", "nothing"});
    InterpretResult result = interpret(batch.events, mapping, store, *defs, pool());
    for (const auto& f : result.failures) {
      FUZZ_CHECK(f.error.starts_with("Build error: "), "interpret failure of another kind: %s", f.error.c_str());
    }
  }
  Instant later = *add(t0, Duration{86400ull * 365 * 1000, 0});
  auto ticked = tick(later, store, *defs, pool());
  if (!ticked) {
    FUZZ_CHECK(ticked.error().kind() == TavelinError::Kind::Build, "tick error of another kind: %s",
               ticked.error().display().c_str());
  }
  return 0;
}
