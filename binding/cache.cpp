// Identity cache methods: resolve_cache, update_cache, remove_from_cache,
// clear_identity_cache.
#include <tuple>

#include "binding/convert.h"
#include "binding/core.h"
#include "binding/keys.h"

namespace tavelin::binding {
namespace {

// A tuple of the given texts.
template <class... S>
Ref text_tuple(const S&... texts) {
  // Builds a tuple with one slot per text; if any text cannot be made into a str, the partly
  // filled tuple is dropped and an empty Ref is returned.
  Ref tuple = Ref::steal(PyTuple_New(sizeof...(S)));
  if (!tuple) return Ref();
  Py_ssize_t i = 0;
  bool ok = true;
  auto add = [&](const std::string& t) {
    if (!ok) return;
    Ref s = str_to_py(t);
    if (!s) {
      ok = false;
      return;
    }
    // PyTuple_SET_ITEM takes over the reference, so the str is released from its Ref rather than
    // borrowed.
    PyTuple_SET_ITEM(tuple.get(), i++, s.release());
  };
  (add(texts), ...);
  return ok ? std::move(tuple) : Ref();
}

// Splits the hints by whether the store holds an identity, keeping their order. For example, hints
// ("user","a") and ("user","b") with only "a" cached give resolved [("user","a",id)] and
// unresolved [("user","b")].
PyObject* resolve_cache_impl(const Engine& e, const std::vector<std::pair<std::string, std::string>>& hints) {
  Ref resolved = Ref::steal(PyList_New(0));
  Ref unresolved = Ref::steal(PyList_New(0));
  if (!resolved || !unresolved) return nullptr;
  for (const auto& [entity_type, hint] : hints) {
    std::optional<std::string> id = e.store.get_identity(entity_type, hint);
    Ref t = id ? text_tuple(entity_type, hint, *id) : text_tuple(entity_type, hint);
    // On any failed Python call the error stays set and nullptr is returned; the Refs free both
    // lists.
    if (!t || PyList_Append(id ? resolved.get() : unresolved.get(), t.get()) < 0) return nullptr;
  }
  Ref result = Ref::steal(PyDict_New());
  if (!result || PyDict_SetItem(result.get(), keys.resolved, resolved.get()) < 0 ||
      PyDict_SetItem(result.get(), keys.unresolved, unresolved.get()) < 0)
    return nullptr;
  return result.release();
}

// Stops at the first item that is not a 3-tuple of str, which can leave a partly filled triple at
// the end of `out`.
bool read_triples(PyObject* seq, std::vector<std::tuple<std::string, std::string, std::string>>& out) {
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq, i);
    if (!tuple_of(item, 3)) return false;
    auto& [entity_type, hint, id] = out.emplace_back();
    if (!item_str(PyTuple_GET_ITEM(item, 0), entity_type) || !item_str(PyTuple_GET_ITEM(item, 1), hint) ||
        !item_str(PyTuple_GET_ITEM(item, 2), id))
      return false;
  }
  return true;
}

// Parses the single list argument "hints" of `method` into (str, str) pairs.
bool pairs_arg(PyObject* arg, const char* method, std::vector<std::pair<std::string, std::string>>& out) {
  Ref seq = arg_sequence(arg, method, "hints");
  return seq && str_pairs(seq.get(), out);
}

}  // namespace

PyObject* core_resolve_cache(Engine& e, PyObject* const* a) {
  std::vector<std::pair<std::string, std::string>> hints;
  if (!pairs_arg(a[0], "resolve_cache", hints)) return nullptr;
  return resolve_cache_impl(e, hints);
}

PyObject* core_update_cache(Engine& e, PyObject* const* a) {
  Ref seq = arg_sequence(a[0], "update_cache", "mappings");
  if (!seq) return nullptr;
  std::vector<std::tuple<std::string, std::string, std::string>> triples;
  if (!read_triples(seq.get(), triples)) return nullptr;
  // Every triple is parsed before any reaches the store, so one bad item leaves the cache
  // unchanged.
  e.store.bulk_load_identity(triples);
  Py_RETURN_NONE;
}

PyObject* core_remove_from_cache(Engine& e, PyObject* const* a) {
  std::vector<std::pair<std::string, std::string>> hints;
  if (!pairs_arg(a[0], "remove_from_cache", hints)) return nullptr;
  // As with update_cache, the hints are all read before the store is touched.
  e.store.remove_identity_batch(hints);
  Py_RETURN_NONE;
}

PyObject* core_clear_identity_cache(Engine& e, PyObject* const*) {
  e.store.clear_identity_cache();
  Py_RETURN_NONE;
}

}  // namespace tavelin::binding
