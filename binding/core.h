// The engine object behind one TavelinCore instance, and what every method
// shares: taking access, turning C++ failures into Python exceptions,
// argument checks, and the active version lookup. The methods themselves
// live in one file per area (versions, normalize, events, entities, cache,
// module); each is a thin wrapper that takes access and checks its
// arguments, then calls its `_impl` function with engine-typed arguments.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "binding/access.h"
#include "binding/ref.h"
#include "engine/base/name.h"
#include "engine/base/records.h"
#include "engine/definitions/compile.h"
#include "engine/parallel/pool.h"
#include "engine/store/store.h"

namespace tavelin::binding {

// Everything one TavelinCore owns. The names come first so that they go
// last: everything else may hold them.
struct Engine {
  NameTable names;
  Store store;
  std::unordered_map<std::string, DefinitionsHandle> versions;
  std::optional<std::string> active_version;
  std::vector<NormalizedEvent> events;
  std::unique_ptr<Pool> pool;
  BorrowFlag borrow;
};

struct CoreObject {
  PyObject_HEAD
  Engine* engine;
};

inline Engine& engine_of(PyObject* self) noexcept { return *reinterpret_cast<CoreObject*>(self)->engine; }

// Runs body() and turns a C++ exception escaping it into a Python exception
// (MemoryError for std::bad_alloc, RuntimeError otherwise).
template <class F>
PyObject* guarded(F&& body) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    return raise(PyExc_RuntimeError, e.what());
  } catch (...) {
    return raise(PyExc_RuntimeError, "internal error");
  }
}

// Take shared / exclusive access to self's engine for the duration of
// body(engine); a conflicting call in progress raises RuntimeError
// "Already mutably borrowed" / "Already borrowed" at once.
template <bool Exclusive, class F>
PyObject* with_access(PyObject* self, F&& body) noexcept {
  Engine& e = engine_of(self);
  ScopedAccess<Exclusive> access(e.borrow);
  if (!access.ok()) return raise(PyExc_RuntimeError, Exclusive ? "Already borrowed" : "Already mutably borrowed");
  // Names met during the call are the object's own.
  NameTable::Scope names(e.names);
  return guarded([&] { return std::forward<F>(body)(e); });
}

template <class F>
PyObject* with_shared(PyObject* self, F&& body) noexcept {
  return with_access<false>(self, std::forward<F>(body));
}

template <class F>
PyObject* with_exclusive(PyObject* self, F&& body) noexcept {
  return with_access<true>(self, std::forward<F>(body));
}

// ------------------------------------------------------------ arguments

// `arg` must be a str: its UTF-8 text, copied. TypeError naming the argument.
bool arg_str(PyObject* arg, const char* method, const char* name, std::string& out);
// `arg` must be a dict (subclasses accepted). TypeError naming the argument.
bool arg_dict(PyObject* arg, const char* method, const char* name);
// `arg` must be a sequence that is not a str: a list or tuple holding its
// items (new reference; use PySequence_Fast_* on it). TypeError otherwise.
Ref arg_sequence(PyObject* arg, const char* method, const char* name);

// An item of a list of dicts: must be a dict (subclasses accepted), TypeError
// otherwise.
bool item_dict(PyObject* item);

// An item of a list of tuples: must be a tuple (TypeError otherwise) of
// exactly `n` items (ValueError "expected tuple of length {}, but got tuple
// of length {}").
bool tuple_of(PyObject* item, Py_ssize_t n);
// A tuple item that must be a str, copied (TypeError otherwise).
bool item_str(PyObject* item, std::string& out);

// A list of (str, str) tuples, converted whole.
bool str_pairs(PyObject* list, std::vector<std::pair<std::string, std::string>>& out);

// The value of a required key of an input dict (borrowed), or nullptr with
// KeyError naming the missing key (or another lookup error) set.
PyObject* required_key(PyObject* dict, PyObject* key);
// A required str member of an input dict, copied: KeyError as required_key,
// TypeError naming the key and the type found.
bool required_str(PyObject* dict, PyObject* key, std::string& out);
// The same member as a borrowed str, or nullptr with the same error set.
PyObject* required_str_member(PyObject* dict, PyObject* key);
// A required dict member of an input dict (borrowed), or nullptr: KeyError as
// required_key, TypeError naming the key and the type found.
PyObject* required_dict(PyObject* dict, PyObject* key);

// The UTC instant of an RFC 3339 text into `out`, or false with ValueError
// set: `message` filled with `subject` and the parser's description.
bool parse_instant(std::string_view text, Instant& out,
                   fmt::format_string<std::string_view, const std::string&> message, std::string_view subject);

// ------------------------------------------------------------ active version

enum class LookupMessages { Batch, Tick };
// A handle on the active version's compiled definitions, or an empty handle
// with RuntimeError set when no version is active or the active one is not
// compiled; `messages` picks the wording of the batch methods or of tick.
DefinitionsHandle active_definitions(const Engine& e, LookupMessages messages);
// The same without an error: an empty handle when there are none.
DefinitionsHandle find_active_definitions(const Engine& e);

// ------------------------------------------------------------ methods

// Each method of TavelinCore, called by the method table (methods.cpp) with
// access to the engine already taken and its arguments already parsed: `a`
// holds one borrowed object per parameter, in the order of the table.
// The result is a new reference, or nullptr with a Python exception set.
using MethodBody = PyObject* (*)(Engine& e, PyObject* const* a);

// versions.cpp
PyObject* core_compile(Engine& e, PyObject* const* a);
PyObject* core_activate(Engine& e, PyObject* const* a);
PyObject* core_definition_hashes(Engine& e, PyObject* const* a);
// normalize.cpp
PyObject* core_normalize(Engine& e, PyObject* const* a);
PyObject* core_normalize_for_storage(Engine& e, PyObject* const* a);
PyObject* core_renormalize(Engine& e, PyObject* const* a);
// events.cpp
PyObject* core_load_events(Engine& e, PyObject* const* a);
PyObject* core_interpret(Engine& e, PyObject* const* a);
// entities.cpp
PyObject* core_tick(Engine& e, PyObject* const* a);
PyObject* core_tick_entities(Engine& e, PyObject* const* a);
PyObject* core_merge(Engine& e, PyObject* const* a);
PyObject* core_delete(Engine& e, PyObject* const* a);
PyObject* core_load_entities(Engine& e, PyObject* const* a);
// cache.cpp
PyObject* core_resolve_cache(Engine& e, PyObject* const* a);
PyObject* core_update_cache(Engine& e, PyObject* const* a);
PyObject* core_remove_from_cache(Engine& e, PyObject* const* a);
PyObject* core_clear_identity_cache(Engine& e, PyObject* const* a);
// module.cpp
PyObject* core_clear(Engine& e, PyObject* const* a);
PyObject* core_entity_count(Engine& e, PyObject* const* a);
PyObject* core_close(Engine& e, PyObject* const* a);

// methods.cpp: the PyMethodDef table of TavelinCore, built from the method
// table on first use (docstrings and text signatures included); ends with
// the sentinel entry.
PyMethodDef* core_method_defs();

}  // namespace tavelin::binding
