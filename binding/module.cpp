// The module tavelin._core: the class TavelinCore, its constructor and
// lifetime, its method table, the three small state methods (clear,
// entity_count, close) and the entry point PyInit__core.
#include <new>

#include "binding/core.h"
#include "binding/keys.h"

namespace tavelin::binding {
namespace {

// ------------------------------------------------------------ docstrings

constexpr const char kClassDoc[] =
    "TavelinCore(workers=1)\n--\n\n"
    "Computation core for event-driven entity tracking.\n\n"
    "Owns the entity state, the compiled definition versions, the identity\n"
    "cache and a pool of `workers` threads (0: one per processor). The\n"
    "computation methods (normalize, renormalize, interpret, tick,\n"
    "tick_entities) release the interpreter lock while they work.";

constexpr const char kCompileDoc[] =
    "compile($self, version, definitions)\n--\n\n"
    "Compile definitions dict into optimized internal representation.\n\n"
    "Stores the result under `version`, replacing any version of that name.\n"
    "Raises RuntimeError with the compiler's message when the definitions are\n"
    "invalid; nothing is stored then.";
constexpr const char kActivateDoc[] =
    "activate($self, version)\n--\n\n"
    "Set the active version for interpretation.\n\n"
    "Raises ValueError when `version` has not been compiled.";
constexpr const char kNormalizeDoc[] =
    "normalize($self, source, raw_events)\n--\n\n"
    "Normalize raw events through source definitions.\n\n"
    "Holds the normalized events for the next interpret() and returns a dict\n"
    "with 'ledger_rows', 'failures' and 'count'.";
constexpr const char kNormalizeForStorageDoc[] =
    "normalize_for_storage($self, source, raw_events)\n--\n\n"
    "Normalize raw events as normalize() does, for a storage layer.\n\n"
    "The result has normalize()'s keys plus 'ledger_texts', the compact JSON\n"
    "text of every ledger row (parallel to 'ledger_rows', ready to store without\n"
    "serializing again), and every failure dict has a 'position' key: the index\n"
    "of its raw event in raw_events.";
constexpr const char kRenormalizeDoc[] =
    "renormalize($self, events)\n--\n\n"
    "Re-normalize ledger events from raw, preserving sequence correlation.\n\n"
    "`events` are dicts with 'sequence', 'source' and 'raw'. Returns a dict with\n"
    "'successes' (sequence, ledger row) sorted by sequence, each row marked with\n"
    "'duplicate_of', and 'failures' (sequence, message).";
constexpr const char kLoadEventsDoc[] =
    "load_events($self, events)\n--\n\n"
    "Load pre-normalized events from the ledger into engine memory.\n\n"
    "Replaces the held events with the given event dicts, all or nothing.";
constexpr const char kInterpretDoc[] =
    "interpret($self, entity_mapping)\n--\n\n"
    "Interpret normalized events against entity state machines.\n\n"
    "`entity_mapping` holds (event index, entity id, entity type) tuples.\n"
    "Consumes the held events; returns a dict with 'snapshots' and 'failures'.";
constexpr const char kTickDoc[] =
    "tick($self, as_of)\n--\n\n"
    "Evaluate time rules for all entities at the given timestamp.\n\n"
    "Returns the snapshots of the entities that changed.";
constexpr const char kTickEntitiesDoc[] =
    "tick_entities($self, entity_ids, as_of)\n--\n\n"
    "Evaluate time rules for specific entities only.\n\n"
    "Returns the snapshots of the entities that changed, in the order of\n"
    "`entity_ids`.";
constexpr const char kResolveCacheDoc[] =
    "resolve_cache($self, hints)\n--\n\n"
    "Bulk identity cache lookup, scoped by entity type.\n\n"
    "`hints` holds (entity type, hint value) tuples. Returns a dict with\n"
    "'resolved' (entity type, hint value, entity id) and 'unresolved'\n"
    "(entity type, hint value), both in input order.";
constexpr const char kUpdateCacheDoc[] =
    "update_cache($self, mappings)\n--\n\n"
    "Bulk cache warming after identity resolution.\n\n"
    "`mappings` holds (entity type, hint value, entity id) tuples; a later\n"
    "tuple for the same pair wins.";
constexpr const char kRemoveFromCacheDoc[] =
    "remove_from_cache($self, hints)\n--\n\n"
    "Remove specific hints from the identity cache.\n\n"
    "`hints` holds (entity type, hint value) tuples; absent ones are ignored.";
constexpr const char kMergeDoc[] =
    "merge($self, from_id, into_id)\n--\n\n"
    "Merge entity state: absorb from_id into into_id.\n\n"
    "Removes from_id and keeps into_id's state and properties with the later\n"
    "last event time and the earlier creation time of the two. Returns the\n"
    "snapshot of into_id.";
constexpr const char kDeleteDoc[] =
    "delete($self, entity_id)\n--\n\n"
    "Remove entity from in-memory state.\n\n"
    "An unknown id is not an error.";
constexpr const char kClearDoc[] =
    "clear($self)\n--\n\n"
    "Clear all in-memory entity state. Used before full rebuilds.\n\n"
    "The identity cache, the compiled versions and the held events stay.";
constexpr const char kClearIdentityCacheDoc[] =
    "clear_identity_cache($self)\n--\n\n"
    "Clear only the identity cache. For FULL_WITH_IDENTITY_RESET builds.";
constexpr const char kLoadEntitiesDoc[] =
    "load_entities($self, entities)\n--\n\n"
    "Load entities into the store from state history dicts.\n\n"
    "Each dict has 'entity_id', 'entity_type', 'state', 'properties' and\n"
    "optionally 'last_event_time', 'state_entered_time', 'created_time'.\n"
    "Returns the number of entities loaded.";
constexpr const char kEntityCountDoc[] =
    "entity_count($self)\n--\n\n"
    "Number of entities currently in memory.";
constexpr const char kDefinitionHashesDoc[] =
    "definition_hashes($self, version)\n--\n\n"
    "Return definition_hash, source_hash, identity_hash for a version.";
constexpr const char kCloseDoc[] =
    "close($self)\n--\n\n"
    "Release thread pool and all internal state.\n\n"
    "Empties the held events, the compiled versions, the entities and the\n"
    "identity cache; the active version name is kept and the object stays\n"
    "usable.";

// ------------------------------------------------------------ lifetime

PyObject* core_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"workers", nullptr};
  PyObject* workers_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:TavelinCore", const_cast<char**>(names), &workers_arg))
    return nullptr;
  std::size_t workers = 1;
  if (workers_arg != nullptr) {
    Ref index = Ref::steal(PyNumber_Index(workers_arg));
    if (!index) return nullptr;
    workers = PyLong_AsSize_t(index.get());
    if (workers == static_cast<std::size_t>(-1) && PyErr_Occurred()) return nullptr;
  }
  return guarded([&]() -> PyObject* {
    auto pool = Pool::create(workers);
    if (!pool) return raise(PyExc_RuntimeError, pool.error());
    auto engine = std::make_unique<Engine>();
    engine->pool = std::move(*pool);
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    reinterpret_cast<CoreObject*>(self.get())->engine = engine.release();
    return self.release();
  });
}

void core_dealloc(PyObject* self) {
  delete reinterpret_cast<CoreObject*>(self)->engine;
  Py_TYPE(self)->tp_free(self);
}

// ------------------------------------------------------------ method table

#define KW_METHOD(name, doc) {#name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(core_##name)), METH_VARARGS | METH_KEYWORDS, doc}
#define NOARG_METHOD(name, doc) {#name, core_##name, METH_NOARGS, doc}

PyMethodDef core_methods[] = {
    KW_METHOD(compile, kCompileDoc),
    KW_METHOD(activate, kActivateDoc),
    KW_METHOD(normalize, kNormalizeDoc),
    KW_METHOD(renormalize, kRenormalizeDoc),
    KW_METHOD(load_events, kLoadEventsDoc),
    KW_METHOD(interpret, kInterpretDoc),
    KW_METHOD(tick, kTickDoc),
    KW_METHOD(tick_entities, kTickEntitiesDoc),
    KW_METHOD(resolve_cache, kResolveCacheDoc),
    KW_METHOD(update_cache, kUpdateCacheDoc),
    KW_METHOD(remove_from_cache, kRemoveFromCacheDoc),
    KW_METHOD(merge, kMergeDoc),
    KW_METHOD(delete, kDeleteDoc),
    NOARG_METHOD(clear, kClearDoc),
    NOARG_METHOD(clear_identity_cache, kClearIdentityCacheDoc),
    KW_METHOD(load_entities, kLoadEntitiesDoc),
    NOARG_METHOD(entity_count, kEntityCountDoc),
    KW_METHOD(definition_hashes, kDefinitionHashesDoc),
    NOARG_METHOD(close, kCloseDoc),
    KW_METHOD(normalize_for_storage, kNormalizeForStorageDoc),
    {nullptr, nullptr, 0, nullptr},
};

#undef KW_METHOD
#undef NOARG_METHOD

PyTypeObject core_type = [] {
  PyTypeObject t{};
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);  // a static type is never freed
  t.tp_name = "TavelinCore";
  t.tp_basicsize = sizeof(CoreObject);
  t.tp_itemsize = 0;
  t.tp_dealloc = core_dealloc;
  t.tp_flags = Py_TPFLAGS_DEFAULT;
  t.tp_doc = kClassDoc;
  t.tp_methods = core_methods;
  t.tp_new = core_new;
  return t;
}();

PyModuleDef core_module = {
    PyModuleDef_HEAD_INIT,
    "_core",
    "Register the tavelin._core module.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// ------------------------------------------------------------ small methods

PyObject* core_clear(PyObject* self, PyObject*) {
  return with_shared(self, [](Engine& e) -> PyObject* {
    e.store.clear();
    Py_RETURN_NONE;
  });
}

PyObject* core_entity_count(PyObject* self, PyObject*) {
  return with_shared(self, [](Engine& e) -> PyObject* { return PyLong_FromSize_t(e.store.entity_count()); });
}

PyObject* core_close(PyObject* self, PyObject*) {
  return with_exclusive(self, [](Engine& e) -> PyObject* {
    std::vector<NormalizedEvent>().swap(e.events);
    e.versions.clear();
    e.store.clear();
    e.store.clear_identity_cache();
    // Nothing of the object holds a name any more.
    e.names.clear();
    Py_RETURN_NONE;
  });
}

}  // namespace tavelin::binding

PyMODINIT_FUNC PyInit__core() {
  using namespace tavelin::binding;
  if (!init_keys()) return nullptr;
  // The strs the binding makes for names go with the names (always with the
  // interpreter lock held: tables are cleared by close and freed by dealloc).
  tavelin::NameTable::set_release_hook([](void* str) { Py_DECREF(static_cast<PyObject*>(str)); });
  if (PyType_Ready(&core_type) < 0) return nullptr;
  Ref module = Ref::steal(PyModule_Create(&core_module));
  if (!module) return nullptr;
  if (PyModule_AddStringConstant(module.get(), "__version__", "2.0.0-dev") < 0) return nullptr;
  if (PyModule_AddObjectRef(module.get(), "TavelinCore", reinterpret_cast<PyObject*>(&core_type)) < 0)
    return nullptr;
  return module.release();
}
