// One raw event to a normalized event and its ledger row: event type, source
// event, timestamp, data fields, event id, resolution hints and assembly, in
// that order; the first step that fails ends the event.
#include "engine/normalize/normalizer.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "engine/base/sha256.h"
#include "engine/expression/evaluator.h"
#include "engine/base/value_text.h"
#include "engine/normalize/steps.h"

namespace tavelin {

const TypeLookup::Entry* TypeLookup::find(std::string_view raw_type) const noexcept {
  auto it = map_.find(raw_type);
  return it == map_.end() ? nullptr : &it->second;
}

// Keys each source event by its raw_type, or by its name when it has none; when two events share a
// key, the first in iteration order keeps it. Event-id membership, the context fields and the hint
// slots are worked out once here, so that normalize_one does no name searches per event.
TypeLookup build_type_lookup(const CompiledSource& source) {
  TypeLookup lookup;
  lookup.map_.reserve(source.events.size());
  for (const auto& [name, ev] : source.events) {
    const std::string_view key = ev.raw_type ? std::string_view(*ev.raw_type) : std::string_view(name);
    auto [it, inserted] = lookup.map_.try_emplace(key);
    if (!inserted) continue;
    TypeLookup::Entry& e = it->second;
    e.event = &ev;

    // Without a source event_id list every mapping takes part in the event id; with one, only the
    // mappings it names.
    e.in_event_id.resize(ev.mappings.size(), true);
    for (std::size_t i = 0; i < ev.mappings.size(); ++i) {
      const CompiledFieldMapping& m = ev.mappings[i].second;
      // Only compute mappings without from read the raw event; the fields they read are gathered
      // without duplicates, so raw_fields copies each field once.
      if (!m.from && m.compute) {
        e.needs_context = true;
        for (Name f : event_fields_read(m.compute->root())) {
          if (std::find(e.context_fields.begin(), e.context_fields.end(), f) == e.context_fields.end())
            e.context_fields.push_back(f);
        }
      }
      if (source.event_id) {
        const std::string_view field = ev.mappings[i].first.view();
        e.in_event_id[i] = std::find(source.event_id->begin(), source.event_id->end(), field) != source.event_id->end();
      }
    }

    e.hint_slots.reserve(ev.hints.size());
    for (const auto& [entity_type, fields] : ev.hints) {
      std::vector<std::int32_t> slots;
      slots.reserve(fields.size());
      for (Name f : fields) {
        // -1 marks a hint field that no mapping produces; hints_of skips it.
        std::int32_t slot = -1;
        for (std::size_t i = 0; i < ev.mappings.size(); ++i) {
          if (ev.mappings[i].first == f) {
            slot = static_cast<std::int32_t>(i);
            break;
          }
        }
        slots.push_back(slot);
      }
      e.hint_slots.push_back(std::move(slots));
    }
  }
  return lookup;
}

// Kinds other than string, float and int give empty text; hints_of filters them out before
// calling.
std::string value_to_hint_string(const Value& v) {
  switch (v.kind()) {
    case ValueKind::String:
      return std::string(v.as_string());
    case ValueKind::Float:
      return float_display(v.as_float());
    case ValueKind::Int:
      return fmt::format("{}", v.as_int());
    default:
      return {};
  }
}

// Keeps the row's own key order but splices raw_text verbatim under the raw key instead of
// serialising the stored raw value. A row that is not an object is written plainly.
std::string ledger_row_text(const Json& row, std::string_view raw_text) {
  if (!row.is_object()) return to_json_text(row);
  std::string out;
  out.reserve(raw_text.size() + 512);
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : row.as_object()) {
    if (!first) out.push_back(',');
    first = false;
    write_json_string(key, out);
    out.push_back(':');
    if (key == "raw") {
      out.append(raw_text);
    } else {
      write_json(value, out);
    }
  }
  out.push_back('}');
  return out;
}

namespace {

// Takes ownership of the raw event so the failure carries it. ev is null while the source event is
// still unknown.
std::unexpected<NormalizeFailure> failure(Json&& raw, const CompiledSource& source, const CompiledSourceEvent* ev,
                                          std::string_view field, std::string error) {
  return std::unexpected(NormalizeFailure{std::move(error), source.name,
                                          ev ? std::optional<std::string>(ev->name.str()) : std::nullopt,
                                          std::string(field), std::move(raw)});
}

// An array index segment: an optional '+', then digits only, fitting an
// unsigned 64-bit integer.
std::optional<std::uint64_t> parse_index(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  return parse_decimal_u64(s);
}

// Walks a dotted path through objects (segments are keys) and arrays
// (segments are indexes). Whatever is missing or malformed gives nullptr.
const Json* walk_path(const Json& raw, const std::vector<std::string>& segments) {
  // Example: the segments a, 0, b on {"a":[{"b":1}]} reach 1. Inside an object, '0' is an ordinary
  // key, never an index.
  const Json* cur = &raw;
  for (const std::string& seg : segments) {
    if (cur->is_object()) {
      cur = cur->find(seg);
      if (!cur) return nullptr;
    } else if (cur->is_array()) {
      const auto idx = parse_index(seg);
      const Json::Array& items = cur->as_array();
      if (!idx || *idx >= items.size()) return nullptr;
      cur = &items[static_cast<std::size_t>(*idx)];
    } else {
      return nullptr;
    }
  }
  return cur;
}

// The raw event's top-level fields that the compute expressions read, as
// event fields of their context: reading any other field gives Null anyway.
ValueMap raw_fields(const Json& raw, const std::vector<Name>& wanted) {
  ValueMap fields;
  if (!raw.is_object()) return fields;
  fields.reserve(wanted.size());
  for (Name name : wanted) {
    if (const Json* v = raw.find(name.view())) fields.add_new(name, json_to_value(*v));
  }
  return fields;
}

std::string event_id_of(const CompiledSourceEvent& ev, const TypeLookup::Entry& entry,
                        const std::vector<Value>& values) {
  // The buffer is name|[[field,value],...] over the mappings that take part, and the id is e_ plus
  // its SHA-256 hex digest, so equal names and values always give equal ids. When no mapping takes
  // part, the id depends on the event name alone.
  std::string buf;
  buf.reserve(ev.name.view().size() + 3 + values.size() * 32);
  buf.append(ev.name.view());
  buf.push_back('|');
  buf.push_back('[');
  bool first = true;
  // Mappings are in ascending byte order of their names, so the pairs are too.
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!entry.in_event_id[i]) continue;
    if (!first) buf.push_back(',');
    first = false;
    buf.push_back('[');
    write_json_string(ev.mappings[i].first.view(), buf);
    buf.push_back(',');
    write_tagged(values[i], buf);
    buf.push_back(']');
  }
  buf.push_back(']');
  return "e_" + sha256_hex(buf);
}

const CompiledIdentityField* identity_field(const CompiledEntity& entity, std::string_view name) {
  // The identity list is in ascending byte order of the names.
  auto it = std::lower_bound(entity.identity.begin(), entity.identity.end(), name,
                             [](const CompiledIdentityField& f, std::string_view n) { return f.name < n; });
  return (it != entity.identity.end() && it->name == name) ? &*it : nullptr;
}

// For each hinted entity type, pairs each hint field with its mapped value as text. The text goes
// through that field's identity normalize expression when there is one; a normalize that fails or
// gives a non-string keeps the original text. Null, boolean and other non-scalar values are left
// out, and a type with no pairs is dropped.
ResolutionHints hints_of(const CompiledSourceEvent& ev, const TypeLookup::Entry& entry,
                         const std::vector<Value>& values, const StrMap<CompiledEntity>& entities) {
  ResolutionHints hints;
  for (std::size_t h = 0; h < ev.hints.size(); ++h) {
    const auto& [entity_type, fields] = ev.hints[h];
    auto ent = entities.find(entity_type);
    const CompiledEntity* entity = ent == entities.end() ? nullptr : &ent->second;
    HintPairs pairs;
    for (std::size_t j = 0; j < fields.size(); ++j) {
      const std::int32_t slot = entry.hint_slots[h][j];
      if (slot < 0) continue;
      const Value& v = values[static_cast<std::size_t>(slot)];
      if (!v.is_string() && !v.is_float() && !v.is_int()) continue;
      std::string hint = value_to_hint_string(v);
      if (entity) {
        const CompiledIdentityField* idf = identity_field(*entity, fields[j].view());
        if (idf && idf->normalize) {
          auto r = evaluate(*idf->normalize, EvalContext::value_only(Value::of_string(hint)));
          if (r && r->is_string()) hint = std::string(r->as_string());
        }
      }
      pairs.emplace_back(fields[j].str(), std::move(hint));
    }
    if (!pairs.empty()) hints.emplace_back(entity_type, std::move(pairs));
  }
  return hints;
}

Json ledger_hints(const ResolutionHints& hints) {
  Json::Object outer;
  outer.reserve(hints.size());
  for (const auto& [entity_type, pairs] : hints) {
    Json::Object inner;
    inner.reserve(pairs.size());
    for (const auto& [field, hint] : pairs) inner.emplace_back(field, Json::string(hint));
    // Sorts by field name; of a field named twice the later pair stays.
    outer.emplace_back(entity_type, Json::object(std::move(inner)));
  }
  // Hint entries come in ascending byte order of the entity types.
  return Json::object_sorted(std::move(outer));
}

}  // namespace

NormalizeOutcome normalize_one(Json raw, const CompiledSource& source, const TypeLookup& lookup,
                               const StrMap<CompiledEntity>& entities, bool raw_text) {
  // 1. Event type.
  const Json* type_field = raw.find(source.event_type);
  if (!type_field || !type_field->is_string()) {
    return failure(std::move(raw), source, nullptr, source.event_type,
                   fmt::format("Missing or non-string event type field '{}'", source.event_type));
  }

  // 2. Source event.
  const TypeLookup::Entry* entry = lookup.find(type_field->as_string());
  if (!entry) {
    return failure(std::move(raw), source, nullptr, source.event_type,
                   fmt::format("Unknown event type '{}' \u2014 not defined in source '{}'", type_field->as_string(),
                               source.name.view()));
  }
  const CompiledSourceEvent& ev = *entry->event;

  // 3. Timestamp.
  const Json* ts_field = raw.find(source.timestamp);
  if (!ts_field) {
    return failure(std::move(raw), source, &ev, source.timestamp,
                   fmt::format("Missing timestamp field '{}'", source.timestamp));
  }
  // event_time parses the field's value; when it fails, its message becomes the failure text.
  auto timestamp = event_time(*ts_field, source.timestamp);
  if (!timestamp) return failure(std::move(raw), source, &ev, source.timestamp, timestamp.error().message());

  // 4. Data fields, in mapping order.
  std::vector<Value> values;
  values.reserve(ev.mappings.size());
  // Built at most once per event, on the first compute mapping, and shared by the compute mappings
  // that follow.
  std::optional<ValueMap> context_fields;
  for (const auto& [field, m] : ev.mappings) {
    Value v;
    if (m.from) {
      // A path that is missing or malformed leaves the value Null, so the default can fill it.
      if (const Json* j = walk_path(raw, m.from_segments)) v = json_to_value(*j);
    } else if (m.compute) {
      if (!context_fields) context_fields.emplace(raw_fields(raw, entry->context_fields));
      EvalContext ctx;
      // Compute expressions see only the wanted top-level raw fields as event data, not the values
      // mapped earlier.
      ctx.event = &*context_fields;
      auto r = evaluate(*m.compute, ctx);
      if (!r) {
        return failure(std::move(raw), source, &ev, field.view(),
                       fmt::format("Compute expression failed for field '{}': {}", field.view(), r.error().display()));
      }
      v = std::move(*r);
    }
    // A null value takes the default without coercion; any other value is coerced when the mapping
    // declares a type. Example: the string '42' with type integer becomes Int 42.
    if (v.is_null()) {
      if (m.default_value) v = *m.default_value;
    } else if (m.type) {
      auto c = coerce(std::move(v), m.coercion, *m.type);
      if (!c) {
        return failure(std::move(raw), source, &ev, field.view(),
                       fmt::format("Type coercion failed for field '{}' to '{}': {}", field.view(), *m.type, c.error().message()));
      }
      v = std::move(*c);
    }
    // values stays indexed like ev.mappings, which the event id, the hints and the assembly all
    // rely on.
    values.push_back(std::move(v));
  }

  // 5. Event id.
  std::string event_id = event_id_of(ev, *entry, values);

  // 6. Resolution hints.
  ResolutionHints hints = hints_of(ev, *entry, values, entities);

  // 7. Assembly: the ledger row first, while the values are still in place.
  Json::Object data_json;
  data_json.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Converted to JSON before values are moved into event.data below.
    data_json.emplace_back(ev.mappings[i].first.str(), value_to_json(values[i]));
  }
  Json::Object row;
  // Room for the seven keys, added in ascending key order.
  row.reserve(7);
  row.emplace_back("data", Json::object_sorted(std::move(data_json)));
  row.emplace_back("event_id", Json::string(event_id));
  row.emplace_back("event_type", Json::string(ev.name.str()));
  // The raw text is taken before raw is moved into the row.
  BlockString text = raw_text ? to_json_block_text(raw) : BlockString();
  row.emplace_back("raw", std::move(raw));
  row.emplace_back("resolution_hints", ledger_hints(hints));
  row.emplace_back("source", Json::string(source.name.str()));
  row.emplace_back("timestamp", Json::string(offset_form(*timestamp)));

  NormalizedEvent event;
  event.event_id.assign(event_id);
  event.source = source.name;
  event.event_type = ev.name;
  event.timestamp = *timestamp;
  event.data.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) event.data.add_new(ev.mappings[i].first, std::move(values[i]));
  event.raw = std::move(text);
  event.resolution_hints = std::move(hints);

  return Normalized{std::move(event), Json::object_sorted(std::move(row))};
}

}  // namespace tavelin
