// Entity methods: load_entities, tick, tick_entities, merge, delete.
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "binding/convert.h"
#include "binding/core.h"
#include "binding/keys.h"
#include "engine/interpret/merge.h"
#include "engine/interpret/tick.h"

namespace tavelin::binding {
namespace {

// ------------------------------------------------------------ load_entities

// An optional time member: absent or None gives no time; otherwise an RFC
// 3339 str.
bool time_member(PyObject* item, PyObject* key, OptInstant& out) {
  PyObject* value = PyDict_GetItemWithError(item, key);
  if (value == nullptr) return !PyErr_Occurred();
  if (value == Py_None) return true;
  std::string_view name;
  if (!str_view(key, name)) return false;
  if (!PyUnicode_Check(value)) {
    raise(PyExc_TypeError, fmt::format("'{}' must be str or None, not {}", name, type_name(value)));
    return false;
  }
  std::string_view text;
  Instant instant;
  if (!str_view(value, text) || !parse_instant(text, instant, "Invalid timestamp for '{}': {}", name)) return false;
  out = instant;
  return true;
}

// A required str member as a name.
bool required_name(PyObject* item, PyObject* key, NameCache& names, Name& out) {
  PyObject* value = required_str_member(item, key);
  std::string_view text;
  if (value == nullptr || !str_view(value, text)) return false;
  out = names.get(value, text);
  return true;
}

bool read_entity(PyObject* item, NameCache& names, EntityState& st) {
  if (!item_dict(item)) return false;
  if (!required_str(item, keys.entity_id, st.entity_id) || !required_name(item, keys.entity_type, names, st.entity_type) ||
      !required_name(item, keys.state, names, st.state))
    return false;
  PyObject* properties = required_dict(item, keys.properties);
  return properties != nullptr && py_dict_to_value(properties, st.properties, &names) &&
         time_member(item, keys.last_event_time, st.last_event_time) &&
         time_member(item, keys.state_entered_time, st.state_entered_time) &&
         time_member(item, keys.created_time, st.created_time);
}

PyObject* load_entities_impl(Engine& e, PyObject* entities) {
  // Entities are converted in batches, each stored in one go (shard by
  // shard, on the pool) before the next is read; an invalid entity stops the
  // call with the entities before it stored, as if stored one by one.
  constexpr std::size_t kBatch = 4096;
  NameCache names;
  std::vector<EntityState> batch;
  batch.reserve(kBatch);
  auto store_batch = [&] { without_gil([&] { e.store.load_entities(batch, *e.pool); }); };
  // A key lookup may run a foreign key's __eq__, which may change the list:
  // re-read its size and hold each item.
  Py_ssize_t i = 0;
  for (; i < PySequence_Fast_GET_SIZE(entities); ++i) {
    Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(entities, i));
    if (!read_entity(item.get(), names, batch.emplace_back())) {
      batch.pop_back();
      PyObject *type, *value, *traceback;
      PyErr_Fetch(&type, &value, &traceback);
      store_batch();
      PyErr_Restore(type, value, traceback);
      return nullptr;
    }
    if (batch.size() == kBatch) store_batch();
  }
  store_batch();
  return PyLong_FromSsize_t(i);
}

// ------------------------------------------------------------ tick

bool parse_as_of(PyObject* arg, const char* method, Instant& out) {
  std::string text;
  return arg_str(arg, method, "as_of", text) && parse_instant(text, out, "Invalid ISO 8601 timestamp '{}': {}", text);
}

// The snapshots as a list of dicts (or the error raised); the snapshots are
// then freed on the pool while the caller goes on.
PyObject* tick_result(Result<std::vector<EntitySnapshot>>& result, Pool& pool) {
  if (!result) return raise(PyExc_RuntimeError, result.error().display());
  Ref list;
  {
    GcPause no_gc;
    list = snapshot_list_to_py(*result);
  }
  pool.free_later(std::move(*result));
  return list.release();
}

// tick walks the store in this many pieces: this thread builds the snapshots
// of walked pieces while the pool walks the later ones.
constexpr std::size_t kTickPieces = 16;

// The snapshots of the walk's changed entities, appended to list in order
// until a piece whose walk failed. False with a Python exception set when a
// snapshot cannot be built.
bool build_tick_snapshots(Store::ChangeWalk& walk, PyObject* list) {
  for (std::size_t k = 0; k < walk.size(); ++k) {
    if (!walk.ready(k)) without_gil([&] { walk.wait(k); });
    if (walk.failed(k)) return true;  // commit reports the error
    for (const std::vector<EntityState>& shard : walk.changed(k)) {
      for (const EntityState& state : shard) {
        Ref snapshot = state_snapshot_to_py_dict(state);
        if (!snapshot || PyList_Append(list, snapshot.get()) != 0) return false;
      }
    }
  }
  return true;
}

// The walk runs on the pool while this thread builds, storing each shard's
// changed entities as it goes; they are committed only once every snapshot
// is built, and undone otherwise, so a failure on either side leaves the
// store as it was.
PyObject* tick_impl(Engine& e, Instant as_of) {
  DefinitionsHandle defs = active_definitions(e, LookupMessages::Tick);
  if (!defs) return nullptr;
  std::optional<Store::ChangeWalk> walk;
  without_gil([&] {
    const DueChange due = due_change(as_of, *defs);
    walk.emplace(e.store, due.group_may_hold, due.change, *e.pool, kTickPieces);
  });
  Ref list;
  {
    GcPause no_gc;
    list = Ref::steal(PyList_New(0));
    if (list && !build_tick_snapshots(*walk, list.get())) list = Ref();
  }
  Result<std::size_t> written;
  if (list) written = without_gil([&] { return walk->commit(); });
  without_gil([&] { walk.reset(); });  // waits for the walk; its copies are freed on the pool
  if (!list) return nullptr;
  if (!written) return raise(PyExc_RuntimeError, written.error().display());
  return list.release();
}

PyObject* tick_entities_impl(Engine& e, const std::vector<std::string>& ids, Instant as_of) {
  DefinitionsHandle defs = active_definitions(e, LookupMessages::Tick);
  if (!defs) return nullptr;
  auto result = without_gil([&] { return tick_entities(ids, as_of, e.store, *defs, *e.pool); });
  return tick_result(result, *e.pool);
}

// ------------------------------------------------------------ merge, delete

PyObject* merge_impl(Engine& e, const std::string& from_id, const std::string& into_id) {
  return snapshot_to_py_dict(merge_entities(e.store, from_id, into_id)).release();
}

}  // namespace

PyObject* core_load_entities(Engine& e, PyObject* const* a) {
  Ref entities = arg_sequence(a[0], "load_entities", "entities");
  if (!entities) return nullptr;
  return load_entities_impl(e, entities.get());
}

PyObject* core_tick(Engine& e, PyObject* const* a) {
  Instant as_of;
  if (!parse_as_of(a[0], "tick", as_of)) return nullptr;
  return tick_impl(e, as_of);
}

PyObject* core_tick_entities(Engine& e, PyObject* const* a) {
  Ref seq = arg_sequence(a[0], "tick_entities", "entity_ids");
  if (!seq) return nullptr;
  std::vector<std::string> ids;
  ids.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq.get())));
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i)
    if (!item_str(PySequence_Fast_GET_ITEM(seq.get(), i), ids.emplace_back())) return nullptr;
  Instant as_of;
  if (!parse_as_of(a[1], "tick_entities", as_of)) return nullptr;
  return tick_entities_impl(e, ids, as_of);
}

PyObject* core_merge(Engine& e, PyObject* const* a) {
  std::string from_id, into_id;
  if (!arg_str(a[0], "merge", "from_id", from_id) || !arg_str(a[1], "merge", "into_id", into_id)) return nullptr;
  return merge_impl(e, from_id, into_id);
}

PyObject* core_delete(Engine& e, PyObject* const* a) {
  std::string entity_id;
  if (!arg_str(a[0], "delete", "entity_id", entity_id)) return nullptr;
  e.store.remove_entity(entity_id);
  Py_RETURN_NONE;
}

}  // namespace tavelin::binding
