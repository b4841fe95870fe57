// Helpers shared by the interpreter tests: compiled definitions from JSON
// text, instants from RFC 3339 text, hand-built events and entities.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "engine/base/datetime.h"
#include "engine/base/json.h"
#include "engine/base/records.h"
#include "engine/base/value.h"
#include "engine/definitions/compile.h"
#include "engine/parallel/pool.h"

namespace tavelin {

// Readable values in assertion messages.
inline void PrintTo(const Value& v, std::ostream* os) {
  // Hooks found by gtest through argument lookup in namespace tavelin. Failing comparisons print
  // values in their tagged text form, and instants in offset form or as none when empty.
  std::string out;
  write_tagged(v, out);
  *os << out;
}
inline void PrintTo(const OptInstant& t, std::ostream* os) { *os << (t ? offset_form(*t) : std::string("none")); }

}  // namespace tavelin

namespace tavelin::testing {

// Throws on bad JSON or bad definitions, so a broken fixture fails the test loudly instead of
// yielding empty definitions.
inline CompiledDefinitions compile_text(std::string_view text) {
  auto json = parse_json(text);
  if (!json) throw std::runtime_error("fixture JSON: " + json.error().message());
  auto defs = CompiledDefinitions::compile(*json);
  if (!defs) throw std::runtime_error("fixture definitions: " + defs.error().display());
  return std::move(*defs);
}

inline Instant at(std::string_view text) {
  auto t = parse_rfc3339(text);
  if (!t) throw std::runtime_error("fixture instant: " + t.error().message());
  return *t;
}

inline Instant plus_nanos(Instant t, std::uint32_t nanos) { return *add(t, Duration{0, nanos}); }

// Builds the map with one set call per pair, in the order given, keyed by interned names.
inline ValueMap values(std::initializer_list<std::pair<std::string_view, Value>> items) {
  ValueMap m;
  for (const auto& [k, v] : items) m.set(Name::intern(k), v);
  return m;
}

inline NormalizedEvent event(std::string_view type, std::string_view timestamp, ValueMap data = {}) {
  NormalizedEvent e;
  // The id comes from the type alone, so two events of the same type share an event_id; raw is
  // always the empty JSON object text.
  e.event_id = std::string("e_") + std::string(type);
  e.source = Name::intern("test");
  e.event_type = Name::intern(type);
  e.timestamp = at(timestamp);
  e.data = std::move(data);
  e.raw = "{}";
  return e;
}

// The three times are passed separately, so a test can leave any of them unset.
inline EntityState entity(std::string_view id, std::string_view type, std::string_view state, ValueMap properties,
                          OptInstant last_event, OptInstant entered, OptInstant created) {
  EntityState e;
  e.entity_id = std::string(id);
  e.entity_type = Name::intern(type);
  e.state = Name::intern(state);
  e.properties = std::move(properties);
  e.last_event_time = last_event;
  e.state_entered_time = entered;
  e.created_time = created;
  return e;
}

inline std::unique_ptr<Pool> make_pool() {
  // Throws if Pool::create fails, so tests never receive a null pool.
  auto p = Pool::create(2);
  if (!p) throw std::runtime_error("pool: " + p.error().message());
  return std::move(*p);
}

// The property's value, or a String marker when it is absent.
template <class Rec>
Value prop(const Rec& r, std::string_view name) {
  // An absent property returns a String marker, which keeps it distinct from a property stored as
  // Null.
  const Value* v = r.properties.find(name);
  return v ? *v : Value::of_string("<absent>");
}

}  // namespace tavelin::testing
