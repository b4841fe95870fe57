// The engine alone, timed on a pool of 1 worker and on a pool of 2: the
// work a normalize, interpret or tick call of the module does with the
// interpreter lock released, without the Python side (reading the caller's
// objects, building the results) that the module overlaps with it. Inside a
// module call the two sides run at once, so how the engine's own work
// scales with workers cannot be read off the call; bench/run.py runs this
// program on the same inputs instead, and reports its figures beside the
// memory-bound probe of the same run.
//
//   engine_side events DEFINITIONS SOURCE EVENTS MAPPING CACHE REPEAT
//     normalize of the raw events, then interpret of the mapping over the
//     events normalized into a store with no entities and the identity
//     cache entries of CACHE (each in pieces, as the module's calls run
//     them).
//   engine_side tick DEFINITIONS ENTITIES DUE AS_OF REPEAT
//     tick as of AS_OF over a store of the entities (in pieces, as the
//     module's tick walks the store), with the due entities stored again
//     before each run.
//
// DEFINITIONS is a definitions document (JSON); EVENTS, MAPPING, CACHE,
// ENTITIES and DUE hold one JSON value per line: raw events; [event index,
// entity id, entity type] triples; [entity type, hint, entity id] triples;
// entity dicts as load_entities takes them (timestamps RFC 3339 text or
// null). Each figure is the fastest of REPEAT runs, the two pool sizes
// taking turns. Prints one JSON object on stdout: seconds per operation and
// pool size ("1", "2"), plus counts. Exits with 2 and a message on stderr
// when an input cannot be read.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "engine/base/datetime.h"
#include "engine/base/json.h"
#include "engine/base/json_tape.h"
#include "engine/base/records.h"
#include "engine/definitions/compile.h"
#include "engine/interpret/interpreter.h"
#include "engine/interpret/tick.h"
#include "engine/normalize/normalizer.h"
#include "engine/parallel/pool.h"
#include "engine/store/store.h"
#include "tests/engine/base/tape_writer.h"

namespace tavelin {
namespace {

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "engine_side: %s\n", message.c_str());
  std::exit(2);
}

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(fmt::format("cannot read {}", path));
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

// The JSON value of `text`, read from line `line` of `path` (0: the whole
// file).
Json parse(std::string_view text, std::string_view path, std::size_t line = 0) {
  auto json = parse_json(text);
  if (!json) {
    if (line == 0) fail(fmt::format("{}: {}", path, json.error().message()));
    fail(fmt::format("{} line {}: {}", path, line, json.error().message()));
  }
  return std::move(*json);
}

// Calls each(value) for the JSON value of every non-empty line of the file.
template <class Each>
void for_each_line(const char* path, Each&& each) {
  const std::string text = read_file(path);
  std::size_t at = 0, line = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    ++line;
    if (end > at) each(parse(std::string_view(text).substr(at, end - at), path, line));
    at = end + 1;
  }
}

std::vector<Json> read_lines(const char* path) {
  std::vector<Json> out;
  for_each_line(path, [&](Json j) { out.push_back(std::move(j)); });
  return out;
}

CompiledDefinitions compile_file(const char* path) {
  auto defs = CompiledDefinitions::compile(parse(read_file(path), path));
  if (!defs) fail(fmt::format("{}: {}", path, defs.error().message()));
  return std::move(*defs);
}

std::size_t count_arg(const char* text) {
  const long n = std::strtol(text, nullptr, 10);
  if (n < 1) fail(fmt::format("not a positive count: {}", text));
  return static_cast<std::size_t>(n);
}

std::string_view string_member(const Json& j, std::string_view key, std::string_view what) {
  const Json* v = j.find(key);
  if (v == nullptr || !v->is_string()) fail(fmt::format("{}: '{}' must be a string", what, key));
  return v->as_string();
}

OptInstant time_member(const Json& j, std::string_view key) {
  const Json* v = j.find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  auto t = parse_rfc3339(v->is_string() ? v->as_string() : "");
  if (!t) fail(fmt::format("entity '{}': bad '{}'", string_member(j, "entity_id", "entity"), key));
  return *t;
}

EntityState entity_from_json(const Json& j) {
  EntityState st;
  st.entity_id = std::string(string_member(j, "entity_id", "entity"));
  st.entity_type = Name::intern(string_member(j, "entity_type", st.entity_id));
  st.state = Name::intern(string_member(j, "state", st.entity_id));
  const Json* props = j.find("properties");
  if (props == nullptr || !props->is_object()) fail(fmt::format("entity '{}': no properties", st.entity_id));
  st.properties.reserve(props->as_object().size());
  for (const auto& [key, value] : props->as_object()) st.properties.add_new(Name::intern(key), json_to_value(value));
  st.last_event_time = time_member(j, "last_event_time");
  st.state_entered_time = time_member(j, "state_entered_time");
  st.created_time = time_member(j, "created_time");
  return st;
}

// A pool of `workers`, its threads started and watching for work, as the
// module's long-lived pool is when a call starts. Each timed run gets a
// fresh one, so that memory one run hands the pool to free in the
// background is freed (when the pool goes) before the next run starts.
std::unique_ptr<Pool> ready_pool(std::size_t workers) {
  auto pool = Pool::create(workers);
  if (!pool) fail(pool.error().message());
  (*pool)->wake();
  return std::move(*pool);
}

using Clock = std::chrono::steady_clock;

// The fastest of `repeat` runs of each pool size, the sizes taking turns.
// run(pool) returns the seconds it timed itself (leaving untimed set-up and
// clean-up out).
template <class Run>
std::map<std::size_t, double> fastest(std::size_t repeat, Run&& run) {
  std::map<std::size_t, double> best{{1, 1e300}, {2, 1e300}};
  for (std::size_t rep = 0; rep < repeat; ++rep) {
    for (auto& [workers, t] : best) {
      auto pool = ready_pool(workers);
      t = std::min(t, run(*pool));
    }
  }
  return best;
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

std::string figure(const std::map<std::size_t, double>& t) {
  return fmt::format(R"({{"1": {:.6f}, "2": {:.6f}}})", t.at(1), t.at(2));
}

// The module's normalize: the raw events written on tapes piece by piece
// (its Python side, untimed here), then the pieces submitted one after
// another and their outcomes taken in order.
struct TapePiece {
  JsonTape tape;
  std::vector<std::size_t> starts;
  std::size_t first = 0;
};

std::vector<TapePiece> tape_pieces(const std::vector<Json>& raws) {
  const std::size_t piece = std::clamp<std::size_t>((raws.size() + 7) / 8, 32, 512);  // as the binding cuts
  std::vector<TapePiece> out;
  for (std::size_t i = 0; i < raws.size(); ++i) {
    if (i % piece == 0) out.push_back(TapePiece{JsonTape(), {}, i});
    out.back().starts.push_back(out.back().tape.size());
    testing::write_tape(raws[i], out.back().tape);  // as the binding writes a Python object
  }
  return out;
}

double time_normalize(const CompiledSource& source, const CompiledDefinitions& defs, const std::vector<Json>& raws,
                      Pool& pool) {
  std::vector<TapePiece> pieces = tape_pieces(raws);
  std::vector<NormalizedEvent> events;
  events.reserve(raws.size());
  const auto t0 = Clock::now();
  {
    NormalizeStream stream(source, defs.entities, pool, false);
    for (TapePiece& p : pieces) stream.submit(std::move(p.tape), std::move(p.starts), p.first, pieces.size() == 1);
    for (std::size_t k = 0; k < stream.size(); ++k) {
      for (auto& outcome : stream.wait(k).outcomes)
        if (outcome && *outcome) events.push_back(std::move((*outcome)->event));
      stream.release(k, k + 1 == stream.size());
    }
    stream.finish();
  }
  return seconds(t0, Clock::now());
}

int run_events(char** argv) {
  const CompiledDefinitions defs = compile_file(argv[0]);
  auto source = defs.sources.find(std::string(argv[1]));
  if (source == defs.sources.end()) fail(fmt::format("no source '{}'", argv[1]));
  const std::vector<Json> raws = read_lines(argv[2]);
  std::vector<MappingEntry> mapping;
  for (const Json& m : read_lines(argv[3])) {
    const auto* a = m.is_array() ? &m.as_array() : nullptr;
    if (a == nullptr || a->size() != 3 || (*a)[0].type() != Json::Type::Int || (*a)[0].as_int() < 0 ||
        !(*a)[1].is_string() || !(*a)[2].is_string())
      fail("a mapping line must be [event index, entity id, entity type]");
    mapping.push_back({static_cast<std::uint64_t>((*a)[0].as_int()), std::string((*a)[1].as_string()),
                       std::string((*a)[2].as_string())});
  }
  std::vector<std::tuple<std::string, std::string, std::string>> cache;
  for (const Json& c : read_lines(argv[4])) {
    const auto* a = c.is_array() ? &c.as_array() : nullptr;
    if (a == nullptr || a->size() != 3 || !(*a)[0].is_string() || !(*a)[1].is_string() || !(*a)[2].is_string())
      fail("a cache line must be [entity type, hint, entity id]");
    cache.emplace_back((*a)[0].as_string(), (*a)[1].as_string(), (*a)[2].as_string());
  }
  const std::size_t repeat = count_arg(argv[5]);

  const auto normalize_t =
      fastest(repeat, [&](Pool& pool) { return time_normalize(source->second, defs, raws, pool); });

  std::vector<NormalizedEvent> events;
  {
    auto pool = ready_pool(2);
    events = normalize(source->second, defs.entities, raws, *pool).events;
  }
  std::size_t snapshots = 0, relationships = 0;
  const auto interpret_t = fastest(repeat, [&](Pool& pool) {
    Store store;
    store.bulk_load_identity(cache);
    const auto t0 = Clock::now();
    snapshots = relationships = 0;
    {
      // As the module runs a long mapping: grouped, then run in pieces of
      // about 256 entries (at least 16 pieces) whose results are taken in
      // order while later pieces run.
      InterpretStream stream(events, mapping, store, defs, pool, std::max<std::size_t>(16, mapping.size() / 256));
      for (std::size_t k = 0; k < stream.size(); ++k) {
        stream.visit(
            k,
            [&](const EntitySnapshot& s) {
              ++snapshots;
              relationships += s.relationships.size();
              return true;
            },
            [](const InterpretFailure&) { return true; });
      }
    }
    return seconds(t0, Clock::now());
  });
  std::printf(
      R"({"normalize": %s, "interpret": %s, "events": %zu, "normalized": %zu, "mapping": %zu, "snapshots": %zu, )"
      R"("relationships": %zu})"
      "\n",
      figure(normalize_t).c_str(), figure(interpret_t).c_str(), raws.size(), events.size(), mapping.size(), snapshots,
      relationships);
  return 0;
}

int run_tick(char** argv) {
  const CompiledDefinitions defs = compile_file(argv[0]);
  std::vector<EntityState> due;
  for_each_line(argv[2], [&](const Json& j) { due.push_back(entity_from_json(j)); });
  auto as_of = parse_rfc3339(argv[3]);
  if (!as_of) fail(fmt::format("AS_OF: {}", as_of.error().message()));
  const std::size_t repeat = count_arg(argv[4]);

  Store store;
  {
    // Read and stored a chunk at a time, as the module's load_entities
    // stores them: the whole file's values at once would need far more room.
    auto pool = ready_pool(2);
    std::vector<EntityState> chunk;
    for_each_line(argv[1], [&](const Json& j) {
      chunk.push_back(entity_from_json(j));
      if (chunk.size() == 10'000) store.load_entities(chunk, *pool);
    });
    store.load_entities(chunk, *pool);
  }
  std::size_t snapshots = 0;
  const auto tick_t = fastest(repeat, [&](Pool& pool) {
    std::vector<EntityState> again = due;
    store.load_entities(again, pool);
    const auto t0 = Clock::now();
    {
      // As the module's tick runs: the store walked in 16 pieces, the
      // changed entities of each taken in order while later pieces run,
      // then the changes committed.
      const DueChange fire = due_change(*as_of, defs);
      Store::ChangeWalk walk(store, fire.group_may_hold, fire.change, pool, 16);
      snapshots = 0;
      for (std::size_t k = 0; k < walk.size(); ++k) {
        walk.wait(k);
        for (const std::vector<EntityState>& shard : walk.changed(k)) snapshots += shard.size();
      }
      auto written = walk.commit();
      if (!written) fail(written.error().message());
    }
    return seconds(t0, Clock::now());
  });
  std::printf(R"({"tick": %s, "entities": %zu, "due": %zu, "snapshots": %zu})"
              "\n",
              figure(tick_t).c_str(), store.entity_count(), due.size(), snapshots);
  return 0;
}

}  // namespace
}  // namespace tavelin

int main(int argc, char** argv) {
  const std::string_view what = argc > 1 ? argv[1] : "";
  if (what == "events" && argc == 8) return tavelin::run_events(argv + 2);
  if (what == "tick" && argc == 7) return tavelin::run_tick(argv + 2);
  std::fprintf(stderr,
               "usage: engine_side events DEFINITIONS SOURCE EVENTS MAPPING CACHE REPEAT\n"
               "       engine_side tick DEFINITIONS ENTITIES DUE AS_OF REPEAT\n");
  return 2;
}
