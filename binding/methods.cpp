// The method table of TavelinCore: for every method its name, its parameter
// names, the access it takes, the function doing its work and its
// description. The PyMethodDef entries, the argument parsing
// (METH_FASTCALL | METH_KEYWORDS; METH_NOARGS for methods without
// parameters), the text signatures and the docstrings all come from this one
// table. python/tavelin/_core.pyi describes the same methods; stubtest checks
// it against the built module (tests/python/test_example_stubs.py).
#include <array>
#include <cstddef>
#include <string>
#include <utility>

#include "binding/core.h"

namespace tavelin::binding {
namespace {

enum class Access { Shared, Exclusive };

struct Method {
  const char* name;
  // Parameter names, all required, positional or keyword; unused slots null.
  std::array<const char*, 2> params;
  Access access;
  MethodBody body;
  // The docstring after the text signature line: the first sentence, then
  // the details.
  const char* description;

  constexpr std::size_t arity() const { return params[0] == nullptr ? 0 : params[1] == nullptr ? 1 : 2; }
};

constexpr Access kShared = Access::Shared;
constexpr Access kExclusive = Access::Exclusive;

// In the order of the class's method definitions.
constexpr Method kMethods[] = {
    {"compile", {"version", "definitions"}, kExclusive, core_compile,
     "Compile definitions dict into optimized internal representation.\n\n"
     "Stores the result under `version`, replacing any version of that name.\n"
     "Raises RuntimeError with the compiler's message when the definitions are\n"
     "invalid; nothing is stored then."},
    {"activate", {"version"}, kExclusive, core_activate,
     "Set the active version for interpretation.\n\n"
     "Raises ValueError when `version` has not been compiled."},
    {"normalize", {"source", "raw_events"}, kExclusive, core_normalize,
     "Normalize raw events through source definitions.\n\n"
     "Holds the normalized events for the next interpret() and returns a dict\n"
     "with 'ledger_rows', 'failures' and 'count'."},
    {"renormalize", {"events"}, kExclusive, core_renormalize,
     "Re-normalize ledger events from raw, preserving sequence correlation.\n\n"
     "`events` are dicts with 'sequence', 'source' and 'raw'. Returns a dict with\n"
     "'successes' (sequence, ledger row) sorted by sequence, each row marked with\n"
     "'duplicate_of', and 'failures' (sequence, message)."},
    {"load_events", {"events"}, kExclusive, core_load_events,
     "Load pre-normalized events from the ledger into engine memory.\n\n"
     "Replaces the held events with the given event dicts, all or nothing."},
    {"interpret", {"entity_mapping"}, kExclusive, core_interpret,
     "Interpret normalized events against entity state machines.\n\n"
     "`entity_mapping` holds (event index, entity id, entity type) tuples.\n"
     "Consumes the held events; returns a dict with 'snapshots' and 'failures'."},
    {"tick", {"as_of"}, kShared, core_tick,
     "Evaluate time rules for all entities at the given timestamp.\n\n"
     "Returns the snapshots of the entities that changed."},
    {"tick_entities", {"entity_ids", "as_of"}, kShared, core_tick_entities,
     "Evaluate time rules for specific entities only.\n\n"
     "Returns the snapshots of the entities that changed, in the order of\n"
     "`entity_ids`."},
    {"resolve_cache", {"hints"}, kShared, core_resolve_cache,
     "Bulk identity cache lookup, scoped by entity type.\n\n"
     "`hints` holds (entity type, hint value) tuples. Returns a dict with\n"
     "'resolved' (entity type, hint value, entity id) and 'unresolved'\n"
     "(entity type, hint value), both in input order."},
    {"update_cache", {"mappings"}, kShared, core_update_cache,
     "Bulk cache warming after identity resolution.\n\n"
     "`mappings` holds (entity type, hint value, entity id) tuples; a later\n"
     "tuple for the same pair wins."},
    {"remove_from_cache", {"hints"}, kShared, core_remove_from_cache,
     "Remove specific hints from the identity cache.\n\n"
     "`hints` holds (entity type, hint value) tuples; absent ones are ignored."},
    {"merge", {"from_id", "into_id"}, kShared, core_merge,
     "Merge entity state: absorb from_id into into_id.\n\n"
     "Removes from_id and keeps into_id's state and properties with the later\n"
     "last event time and the earlier creation time of the two. Returns the\n"
     "snapshot of into_id."},
    {"delete", {"entity_id"}, kShared, core_delete,
     "Remove entity from in-memory state.\n\n"
     "An unknown id is not an error."},
    {"clear", {}, kShared, core_clear,
     "Clear all in-memory entity state. Used before full rebuilds.\n\n"
     "The identity cache, the compiled versions and the held events stay."},
    {"clear_identity_cache", {}, kShared, core_clear_identity_cache,
     "Clear only the identity cache. For FULL_WITH_IDENTITY_RESET builds."},
    {"load_entities", {"entities"}, kShared, core_load_entities,
     "Load entities into the store from state history dicts.\n\n"
     "Each dict has 'entity_id', 'entity_type', 'state', 'properties' and\n"
     "optionally 'last_event_time', 'state_entered_time', 'created_time'.\n"
     "Returns the number of entities loaded."},
    {"entity_count", {}, kShared, core_entity_count,
     "Number of entities currently in memory."},
    {"definition_hashes", {"version"}, kShared, core_definition_hashes,
     "Return definition_hash, source_hash, identity_hash for a version."},
    {"close", {}, kExclusive, core_close,
     "Release thread pool and all internal state.\n\n"
     "Empties the held events, the compiled versions, the entities and the\n"
     "identity cache; the active version name is kept and the object stays\n"
     "usable."},
    // For the package's storage layer, beyond the methods above.
    {"normalize_for_storage", {"source", "raw_events"}, kExclusive, core_normalize_for_storage,
     "Normalize raw events as normalize() does, for a storage layer.\n\n"
     "The result has normalize()'s keys plus 'ledger_texts', the compact JSON\n"
     "text of every ledger row (parallel to 'ledger_rows', ready to store without\n"
     "serializing again), and every failure dict has a 'position' key: the index\n"
     "of its raw event in raw_events."},
};

constexpr std::size_t kMethodCount = std::size(kMethods);

// The arguments of a METH_FASTCALL | METH_KEYWORDS call matched to the
// method's parameters, with the interpreter's own messages for
// PyArg_ParseTupleAndKeywords with a format of required objects:
// too many arguments, a missing one, one given by name and position, an
// unknown keyword.
bool parse_arguments(const Method& m, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     PyObject** out) {
  const auto n = static_cast<Py_ssize_t>(m.arity());
  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  if (nargs + nkw > n) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes at most %zd %sargument%s (%zd given)", m.name, n,
                 nargs == 0 ? "keyword " : "", n == 1 ? "" : "s", nargs + nkw);
    return false;
  }
  for (Py_ssize_t i = 0; i < n; ++i) out[i] = i < nargs ? args[i] : nullptr;
  // Keywords: the unknown ones and those repeating a positional argument are
  // reported after the missing ones, as the interpreter does.
  PyObject* unknown = nullptr;
  Py_ssize_t repeated = -1;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    Py_ssize_t at = -1;
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (PyUnicode_CompareWithASCIIString(key, m.params[static_cast<std::size_t>(i)]) == 0) {
        at = i;
        break;
      }
    }
    if (at < 0) {
      if (unknown == nullptr) unknown = key;
    } else if (at < nargs) {
      if (repeated < 0) repeated = at;
    } else {
      out[at] = args[nargs + k];
    }
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (out[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%.200s() missing required argument '%s' (pos %zd)", m.name,
                   m.params[static_cast<std::size_t>(i)], i + 1);
      return false;
    }
  }
  if (repeated >= 0) {
    PyErr_Format(PyExc_TypeError, "argument for %.200s() given by name ('%s') and position (%zd)", m.name,
                 m.params[static_cast<std::size_t>(repeated)], repeated + 1);
    return false;
  }
  if (unknown != nullptr) {
    PyErr_Format(PyExc_TypeError, "'%U' is an invalid keyword argument for %.200s()", unknown, m.name);
    return false;
  }
  return true;
}

template <Access A>
PyObject* run(PyObject* self, const Method& m, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_access<A == Access::Exclusive>(self, [&](Engine& e) -> PyObject* {
    PyObject* a[2] = {nullptr, nullptr};
    if (!parse_arguments(m, args, nargs, kwnames, a)) return nullptr;
    return m.body(e, a);
  });
}

// The C entry points of method I.
template <std::size_t I>
PyObject* fast_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  constexpr const Method& m = kMethods[I];
  return run<m.access>(self, m, args, nargs, kwnames);
}

template <std::size_t I>
PyObject* noargs_entry(PyObject* self, PyObject*) {
  constexpr const Method& m = kMethods[I];
  return with_access<m.access == Access::Exclusive>(self, [](Engine& e) { return m.body(e, nullptr); });
}

template <std::size_t I>
PyMethodDef method_def(const std::string& doc) {
  constexpr const Method& m = kMethods[I];
  if constexpr (m.arity() == 0) {
    return {m.name, noargs_entry<I>, METH_NOARGS, doc.c_str()};
  } else {
    return {m.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast_entry<I>)),
            METH_FASTCALL | METH_KEYWORDS, doc.c_str()};
  }
}

// "name($self, a, b)\n--\n\n" and the description.
std::string docstring(const Method& m) {
  std::string doc = m.name;
  doc += "($self";
  for (const char* p : m.params) {
    if (p == nullptr) break;
    doc += ", ";
    doc += p;
  }
  doc += ")\n--\n\n";
  doc += m.description;
  return doc;
}

template <std::size_t... I>
std::array<PyMethodDef, kMethodCount + 1> build_defs(const std::array<std::string, kMethodCount>& docs,
                                                     std::index_sequence<I...>) {
  return {method_def<I>(docs[I])..., PyMethodDef{nullptr, nullptr, 0, nullptr}};
}

}  // namespace

PyMethodDef* core_method_defs() {
  // Built once; the docstrings live as long as the process, as the type does.
  static const std::array<std::string, kMethodCount> docs = [] {
    std::array<std::string, kMethodCount> d;
    for (std::size_t i = 0; i < kMethodCount; ++i) d[i] = docstring(kMethods[i]);
    return d;
  }();
  static std::array<PyMethodDef, kMethodCount + 1> defs = build_defs(docs, std::make_index_sequence<kMethodCount>());
  return defs.data();
}

}  // namespace tavelin::binding
