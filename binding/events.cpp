// Event loading and interpretation methods: load_events and interpret.
#include <fmt/format.h>

#include "binding/convert.h"
#include "binding/core.h"
#include "binding/keys.h"
#include "engine/interpreter.h"

namespace tavelin::binding {
namespace {

bool put(PyObject* dict, PyObject* key, Ref value) {
  return value && PyDict_SetItem(dict, key, value.get()) == 0;
}

// A required str member of an event dict, copied.
bool str_member(PyObject* item, PyObject* key, std::string& out) {
  PyObject* value = required_key(item, key);
  if (value == nullptr) return false;
  if (!PyUnicode_Check(value)) {
    std::string_view name;
    if (str_view(key, name))
      raise(PyExc_TypeError, fmt::format("'{}' must be str, not {}", name, type_name(value)));
    return false;
  }
  return str_copy(value, out);
}

// "resolution_hints": entity type -> {hint field name -> hint value}, all str.
bool read_hints(PyObject* hints, ResolutionHints& out) {
  if (!PyDict_Check(hints)) {
    PyErr_Format(PyExc_TypeError, "'resolution_hints' must be dict, not %.200s", type_name(hints));
    return false;
  }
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
  if (!PyDict_Check(item)) {
    PyErr_Format(PyExc_TypeError, "expected dict, got %.200s", type_name(item));
    return false;
  }
  std::string event_type, timestamp, source;
  if (!str_member(item, keys.event_id, ev.event_id) || !str_member(item, keys.event_type, event_type) ||
      !str_member(item, keys.timestamp, timestamp) || !str_member(item, keys.source, source))
    return false;
  auto instant = parse_rfc3339(timestamp);
  if (!instant) {
    raise(PyExc_ValueError, fmt::format("Invalid timestamp '{}': {}", timestamp, instant.error()));
    return false;
  }
  ev.timestamp = *instant;
  ev.event_type = Name::intern(event_type);
  ev.source = Name::intern(source);

  PyObject* data = required_key(item, keys.data);
  if (data == nullptr) return false;
  if (!PyDict_Check(data)) {
    PyErr_Format(PyExc_TypeError, "'data' must be dict, not %.200s", type_name(data));
    return false;
  }
  if (!py_dict_to_value(data, ev.data)) return false;

  // py_to_json may run str() of foreign objects, which may change the item:
  // hold what is read from it.
  Ref raw = Ref::borrow(required_key(item, keys.raw));
  if (!raw) return false;
  Json raw_json;
  if (!py_to_json(raw.get(), raw_json)) return false;
  ev.raw = to_json_text(raw_json);

  Ref hints = Ref::borrow(required_key(item, keys.resolution_hints));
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

// (event index, entity id, entity type) tuples.
bool read_mapping(PyObject* seq, std::vector<MappingEntry>& out) {
  out.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq)));
  // An index's __index__ may run Python code that changes the list: re-read
  // its size and hold each item.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i) {
    Ref held = Ref::borrow(PySequence_Fast_GET_ITEM(seq, i));
    PyObject* item = held.get();
    if (!tuple_of(item, 3)) return false;
    Ref index = Ref::steal(PyNumber_Index(PyTuple_GET_ITEM(item, 0)));
    if (!index) return false;
    unsigned long long position = PyLong_AsUnsignedLongLong(index.get());
    if (position == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    auto& entry = out.emplace_back();
    entry.event_index = position;
    if (!item_str(PyTuple_GET_ITEM(item, 1), entry.entity_id) ||
        !item_str(PyTuple_GET_ITEM(item, 2), entry.entity_type))
      return false;
  }
  return true;
}

Ref interpret_failure_to_py(const InterpretFailure& f) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return Ref();
  if (!put(dict.get(), keys.entity_id, str_to_py(f.entity_id)) ||
      !put(dict.get(), keys.entity_type, str_to_py(f.entity_type)) ||
      !put(dict.get(), keys.error, str_to_py(f.error)))
    return Ref();
  return dict;
}

PyObject* interpret_impl(Engine& e, const std::vector<MappingEntry>& mapping) {
  DefinitionsHandle defs = active_definitions(e, LookupMessages::Batch);
  if (!defs) return nullptr;
  std::vector<NormalizedEvent> events = std::move(e.events);
  e.events.clear();

  InterpretResult result = without_gil([&] { return interpret(events, mapping, e.store, *defs, *e.pool); });

  Ref snapshots = snapshot_list_to_py(result.snapshots);
  if (!snapshots) return nullptr;
  Ref failures = Ref::steal(PyList_New(static_cast<Py_ssize_t>(result.failures.size())));
  if (!failures) return nullptr;
  for (std::size_t i = 0; i < result.failures.size(); ++i) {
    Ref f = interpret_failure_to_py(result.failures[i]);
    if (!f) return nullptr;
    PyList_SET_ITEM(failures.get(), static_cast<Py_ssize_t>(i), f.release());
  }
  Ref out = Ref::steal(PyDict_New());
  if (!out || !put(out.get(), keys.snapshots, std::move(snapshots)) ||
      !put(out.get(), keys.failures, std::move(failures)))
    return nullptr;
  return out.release();
}

}  // namespace

PyObject* core_load_events(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_exclusive(self, [&](Engine& e) -> PyObject* {
    static const char* const names[] = {"events", nullptr};
    PyObject* a[1];
    if (!parse_required(args, kwargs, "load_events", names, a)) return nullptr;
    Ref events = arg_sequence(a[0], "load_events", "events");
    if (!events) return nullptr;
    return load_events_impl(e, events.get());
  });
}

PyObject* core_interpret(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_exclusive(self, [&](Engine& e) -> PyObject* {
    static const char* const names[] = {"entity_mapping", nullptr};
    PyObject* a[1];
    if (!parse_required(args, kwargs, "interpret", names, a)) return nullptr;
    Ref seq = arg_sequence(a[0], "interpret", "entity_mapping");
    if (!seq) return nullptr;
    std::vector<MappingEntry> mapping;
    if (!read_mapping(seq.get(), mapping)) return nullptr;
    return interpret_impl(e, mapping);
  });
}

}  // namespace tavelin::binding
