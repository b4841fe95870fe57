// Event loading and interpretation methods: load_events and interpret.
#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "binding/convert.h"
#include "binding/core.h"
#include "binding/keys.h"
#include "engine/interpret/interpreter.h"
#include "engine/parallel/pool.h"

namespace tavelin::binding {
namespace {

// "resolution_hints": entity type -> {hint field name -> hint value}, all str.
bool read_hints(PyObject* hints, ResolutionHints& out) {
  Py_ssize_t pos = 0;
  PyObject* type_key = nullptr;
  PyObject* inner = nullptr;
  while (PyDict_Next(hints, &pos, &type_key, &inner)) {
    auto& [entity_type, pairs] = out.emplace_back();
    if (!item_str(type_key, entity_type)) return false;
    if (!PyDict_Check(inner)) {
      PyErr_Format(PyExc_TypeError, "resolution hints of an entity type must be dict, not %.200s", type_name(inner));
      return false;
    }
    Py_ssize_t inner_pos = 0;
    PyObject* field = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(inner, &inner_pos, &field, &value)) {
      auto& pair = pairs.emplace_back();
      if (!item_str(field, pair.first) || !item_str(value, pair.second)) return false;
    }
  }
  return true;
}

// One event dict as a NormalizedEvent; keys read in the documented order.
bool read_event(PyObject* item, NormalizedEvent& ev) {
  if (!item_dict(item)) return false;
  std::string event_id, event_type, timestamp, source;
  if (!required_str(item, keys.event_id, event_id) || !required_str(item, keys.event_type, event_type) ||
      !required_str(item, keys.timestamp, timestamp) || !required_str(item, keys.source, source))
    return false;
  ev.event_id.assign(event_id);
  if (!parse_instant(timestamp, ev.timestamp, "Invalid timestamp '{}': {}", timestamp)) return false;
  ev.event_type = Name::intern(event_type);
  ev.source = Name::intern(source);

  PyObject* data = required_dict(item, keys.data);
  if (data == nullptr || !py_dict_to_value(data, ev.data)) return false;

  // py_to_json may run str() of foreign objects, which may change the item:
  // hold what is read from it.
  Ref raw = Ref::borrow(required_key(item, keys.raw));
  if (!raw) return false;
  Json raw_json;
  if (!py_to_json(raw.get(), raw_json)) return false;
  ev.raw = to_json_block_text(raw_json);

  Ref hints = Ref::borrow(required_dict(item, keys.resolution_hints));
  if (!hints) return false;
  return read_hints(hints.get(), ev.resolution_hints);
}

PyObject* load_events_impl(Engine& e, PyObject* events) {
  std::vector<NormalizedEvent> loaded;
  loaded.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(events)));
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(events); ++i) {
    Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(events, i));
    if (!read_event(item.get(), loaded.emplace_back())) return nullptr;
  }
  e.events = std::move(loaded);
  Py_RETURN_NONE;
}

// The tuples of a mapping were made long before the call and lie all over
// the heap: reading one waits on memory for the tuple, then for its items.
// Entry i asks for what entries a few places on will read, in two steps:
// the tuple kFar entries ahead, the items of the one kNear ahead.
void prefetch_mapping_entries(PyObject* seq, Py_ssize_t i) {
  constexpr Py_ssize_t kFar = 16;
  constexpr Py_ssize_t kNear = 8;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  if (i + kFar < n) __builtin_prefetch(PySequence_Fast_GET_ITEM(seq, i + kFar));
  if (i + kNear < n) {
    PyObject* ahead = PySequence_Fast_GET_ITEM(seq, i + kNear);
    if (PyTuple_Check(ahead) && PyTuple_GET_SIZE(ahead) == 3) {
      for (Py_ssize_t k = 0; k < 3; ++k) __builtin_prefetch(PyTuple_GET_ITEM(ahead, k));
    }
  }
}

// One (event index, entity id, entity type) tuple.
bool read_mapping_entry(PyObject* item, MappingEntry& entry) {
  if (!tuple_of(item, 3)) return false;
  // The index must be an int itself (a bool, or any other object with
  // __index__, is refused), non-negative and within 64 bits.
  PyObject* first = PyTuple_GET_ITEM(item, 0);
  if (!PyLong_Check(first) || PyBool_Check(first)) {
    PyErr_Format(PyExc_TypeError, "event index must be int, not %.200s", type_name(first));
    return false;
  }
  unsigned long long position = PyLong_AsUnsignedLongLong(first);
  if (position == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  entry.event_index = position;
  return item_str(PyTuple_GET_ITEM(item, 1), entry.entity_id) && item_str(PyTuple_GET_ITEM(item, 2), entry.entity_type);
}

// Reads the entries of a mapping in order, each into add(); whether all were
// read. Reading runs no Python code, so the mapping cannot change meanwhile;
// still, the size is re-read and each item held while it is read, as the
// other list readers do.
template <class Add>
bool read_mapping_into(PyObject* seq, Add&& add) {
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i) {
    prefetch_mapping_entries(seq, i);
    Ref held = Ref::borrow(PySequence_Fast_GET_ITEM(seq, i));
    MappingEntry* entry = add(i);
    if (entry == nullptr || !read_mapping_entry(held.get(), *entry)) return false;
  }
  return true;
}

bool read_mapping(PyObject* seq, std::vector<MappingEntry>& out) {
  out.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq)));
  return read_mapping_into(seq, [&](Py_ssize_t) { return &out.emplace_back(); });
}

Ref interpret_failure_to_py(const InterpretFailure& f) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return Ref();
  if (!dict_put(dict.get(), keys.entity_id, str_to_py(f.entity_id)) ||
      !dict_put(dict.get(), keys.entity_type, str_to_py(f.entity_type)) ||
      !dict_put(dict.get(), keys.error, str_to_py(f.error)))
    return Ref();
  return dict;
}

// A mapping this long or shorter is interpreted in one go; a longer one in
// pieces of about kPieceEntries entries (at least kMinPieces of them), so
// that this thread builds the snapshots of finished pieces while the pool
// runs later ones.
constexpr std::size_t kOneGo = 64;
constexpr std::size_t kPieceEntries = 256;
constexpr std::size_t kMinPieces = 16;

// Whether pieces k.. of the stream have all run.
bool all_ready(const InterpretStream& stream, std::size_t k) {
  for (; k < stream.size(); ++k) {
    if (!stream.ready(k)) return false;
  }
  return true;
}

// The call's events, taken from the engine for the call.
std::vector<NormalizedEvent> take_events(Engine& e) {
  std::vector<NormalizedEvent> events = std::move(e.events);
  e.events.clear();
  return events;
}

// A mapping read in full, interpreted in one go.
PyObject* interpret_impl(Engine& e, std::vector<MappingEntry>& mapping) {
  DefinitionsHandle defs = active_definitions(e, LookupMessages::Batch);
  if (!defs) return nullptr;
  std::vector<NormalizedEvent> events = take_events(e);
  InterpretResult result = without_gil([&] { return interpret(events, mapping, e.store, *defs, *e.pool); });
  Ref out;
  {
    GcPause no_gc;
    out = Ref::steal(PyDict_New());
    if (!out || !dict_put(out.get(), keys.snapshots, snapshot_list_to_py(result.snapshots)) ||
        !dict_put(out.get(), keys.failures, list_of(result.failures, interpret_failure_to_py)))
      return nullptr;
  }
  e.pool->free_later(std::move(result.snapshots));
  e.pool->free_later(std::move(events));
  return out.release();
}

// The results of a started stream: this thread builds the snapshots of
// finished pieces while the pool runs later ones.
PyObject* stream_results(Engine& e, std::optional<InterpretStream>& stream, std::vector<NormalizedEvent>& events) {
  GcPause no_gc;
  Ref snapshots = Ref::steal(PyList_New(0));
  Ref failures = Ref::steal(PyList_New(0));
  if (!snapshots || !failures) return nullptr;
  // The snapshots of one entity follow each other: they share its id's str
  // and their unchanged property values.
  SnapshotBuilder build;
  auto snapshot = [&](const EntitySnapshot& s) {
    Ref converted = build(s);
    return converted && PyList_Append(snapshots.get(), converted.get()) == 0;
  };
  auto failure = [&](const InterpretFailure& f) {
    Ref converted = interpret_failure_to_py(f);
    return converted && PyList_Append(failures.get(), converted.get()) == 0;
  };
  for (std::size_t k = 0; k < stream->size(); ++k) {
    if (!stream->ready(k)) without_gil([&] { stream->wait(k); });
    // The events are handed to the pool to free once every piece has run
    // (pieces read nothing else of them).
    if (!events.empty() && stream->ready(stream->size() - 1) && all_ready(*stream, k))
      e.pool->free_later(std::move(events));
    if (!stream->visit(k, snapshot, failure)) return nullptr;
  }
  Ref out = Ref::steal(PyDict_New());
  if (!out || !dict_put(out.get(), keys.snapshots, std::move(snapshots)) ||
      !dict_put(out.get(), keys.failures, std::move(failures)))
    return nullptr;
  stream.reset();  // hands the snapshots to the pool to free
  e.pool->free_later(std::move(events));
  return out.release();
}

// A long mapping is grouped on the pool while this thread reads it, then
// run there in pieces (about kPieceEntries entries each, at least
// kMinPieces of them).
PyObject* interpret_streamed(Engine& e, PyObject* seq, const CompiledDefinitions& defs) {
  const auto n = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq));
  std::vector<NormalizedEvent> events = take_events(e);
  std::optional<InterpretStream> stream;
  stream.emplace(events, n, e.store, defs, *e.pool);
  // Entries are handed over a few at a time: each hand-over moves a line
  // between the two threads.
  constexpr Py_ssize_t kHandOver = 16;
  const bool read = read_mapping_into(seq, [&](Py_ssize_t i) {
    if (i % kHandOver == 0 && i > 0) stream->publish();
    MappingEntry* entry = stream->add();
    if (entry == nullptr) PyErr_SetString(PyExc_RuntimeError, "entity_mapping changed size during the call");
    return entry;
  });
  if (!read) {
    // The events stay loaded, as when a call fails before taking them.
    without_gil([&] { stream.reset(); });
    e.events = std::move(events);
    return nullptr;
  }
  without_gil([&] { stream->close(std::max(kMinPieces, n / kPieceEntries)); });
  return stream_results(e, stream, events);
}

}  // namespace

PyObject* core_load_events(Engine& e, PyObject* const* a) {
  Ref events = arg_sequence(a[0], "load_events", "events");
  if (!events) return nullptr;
  return load_events_impl(e, events.get());
}

PyObject* core_interpret(Engine& e, PyObject* const* a) {
  Ref seq = arg_sequence(a[0], "interpret", "entity_mapping");
  if (!seq) return nullptr;
  if (static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq.get())) > kOneGo) {
    if (DefinitionsHandle defs = find_active_definitions(e)) return interpret_streamed(e, seq.get(), *defs);
  }
  // A short mapping is read, then interpreted in one go; so is a long one
  // with no definitions to run it (the call fails, after the mapping's own
  // errors).
  std::vector<MappingEntry> mapping;
  if (!read_mapping(seq.get(), mapping)) return nullptr;
  return interpret_impl(e, mapping);
}

}  // namespace tavelin::binding
