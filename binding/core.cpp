/*
 * Checks the arguments and dict members that the Python-facing methods receive, and raises
 * TypeError, ValueError, KeyError or RuntimeError with a message naming the method, argument or
 * key. Each check returns false or nullptr with a Python exception set, so a caller can return at
 * once. Str text is copied out through str_copy. Separately, it finds the engine's active
 * definitions by looking up the active version name in the versions map, with a plain or a batch
 * wording for the errors.
 */
#include "binding/core.h"

#include <fmt/format.h>

#include "binding/convert.h"

namespace tavelin::binding {

bool arg_str(PyObject* arg, const char* method, const char* name, std::string& out) {
  if (!PyUnicode_Check(arg)) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str, not %.200s", method, name, type_name(arg));
    return false;
  }
  // Passing the type check is not enough for true: str_copy still raises UnicodeEncodeError for a
  // str holding lone surrogates.
  return str_copy(arg, out);
}

bool arg_dict(PyObject* arg, const char* method, const char* name) {
  if (!PyDict_Check(arg)) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be dict, not %.200s", method, name, type_name(arg));
    return false;
  }
  return true;
}

Ref arg_sequence(PyObject* arg, const char* method, const char* name) {
  // A str is itself a sequence, so it is rejected here; otherwise "ab" would be read as the two
  // items "a" and "b".
  if (PyUnicode_Check(arg) || !PySequence_Check(arg)) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a sequence other than str, not %.200s", method, name,
                 type_name(arg));
    return Ref();
  }
  // PySequence_Fast yields a list or tuple that callers index with the PySequence_Fast_GET_*
  // macros; if iterating the argument raises, the result is an empty Ref with that exception set.
  return Ref::steal(PySequence_Fast(arg, "expected a sequence"));
}

bool item_dict(PyObject* item) {
  if (!PyDict_Check(item)) {
    PyErr_Format(PyExc_TypeError, "expected dict, got %.200s", type_name(item));
    return false;
  }
  return true;
}

bool tuple_of(PyObject* item, Py_ssize_t n) {
  if (!PyTuple_Check(item)) {
    PyErr_Format(PyExc_TypeError, "expected tuple, got %.200s", type_name(item));
    return false;
  }
  if (PyTuple_GET_SIZE(item) != n) {
    raise(PyExc_ValueError,
          fmt::format("expected tuple of length {}, but got tuple of length {}", n, PyTuple_GET_SIZE(item)));
    return false;
  }
  return true;
}

bool item_str(PyObject* item, std::string& out) {
  if (!PyUnicode_Check(item)) {
    PyErr_Format(PyExc_TypeError, "expected str, got %.200s", type_name(item));
    return false;
  }
  return str_copy(item, out);
}

// `seq` must come from PySequence_Fast, as arg_sequence gives it, because the GET macros do no
// checking. On failure `out` keeps the pairs already read, and the last may be half filled.
bool str_pairs(PyObject* seq, std::vector<std::pair<std::string, std::string>>& out) {
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq, i);
    if (!tuple_of(item, 2)) return false;
    auto& pair = out.emplace_back();
    if (!item_str(PyTuple_GET_ITEM(item, 0), pair.first) || !item_str(PyTuple_GET_ITEM(item, 1), pair.second))
      return false;
  }
  return true;
}

PyObject* required_key(PyObject* dict, PyObject* key) {
  // The value is borrowed from `dict`. A nullptr means either a missing key or a failed lookup,
  // such as an unhashable key; PyErr_Occurred tells the two apart.
  PyObject* value = PyDict_GetItemWithError(dict, key);
  if (value == nullptr && !PyErr_Occurred()) {
    std::string_view name;
    // If the key's text cannot be read, str_view's UnicodeEncodeError is left set instead of
    // KeyError.
    if (str_view(key, name)) raise(PyExc_KeyError, fmt::format("Missing '{}'", name));
  }
  return value;
}

namespace {

// The member `key` of `dict` when it passes `check`, else nullptr with
// KeyError or TypeError "'<key>' must be <what>, not <type>" set.
PyObject* typed_member(PyObject* dict, PyObject* key, int (*check)(PyObject*), const char* what) {
  PyObject* value = required_key(dict, key);
  // `check` runs only on a value that was found; a nullptr passes through with required_key's
  // exception.
  if (value == nullptr || check(value)) return value;
  std::string_view name;
  if (str_view(key, name)) raise(PyExc_TypeError, fmt::format("'{}' must be {}, not {}", name, what, type_name(value)));
  return nullptr;
}

int is_str(PyObject* o) { return PyUnicode_Check(o); }
int is_dict(PyObject* o) { return PyDict_Check(o); }

}  // namespace

bool required_str(PyObject* dict, PyObject* key, std::string& out) {
  PyObject* value = typed_member(dict, key, is_str, "str");
  return value != nullptr && str_copy(value, out);
}

PyObject* required_str_member(PyObject* dict, PyObject* key) { return typed_member(dict, key, is_str, "str"); }

PyObject* required_dict(PyObject* dict, PyObject* key) { return typed_member(dict, key, is_dict, "dict"); }

bool parse_instant(std::string_view text, Instant& out,
                   fmt::format_string<std::string_view, const std::string&> message, std::string_view subject) {
  auto instant = parse_rfc3339(text);
  if (!instant) {
    // The message receives the subject first and then the parser's error text. vformat lets a
    // format string chosen by the caller be filled at run time.
    raise(PyExc_ValueError,
          fmt::vformat(static_cast<fmt::string_view>(message), fmt::make_format_args(subject, instant.error().message())));
    return false;
  }
  out = *instant;
  return true;
}

DefinitionsHandle find_active_definitions(const Engine& e) {
  // Returns nullptr without setting any exception, both when no version is active and when the
  // active name has no compiled entry.
  if (!e.active_version) return nullptr;
  auto it = e.versions.find(*e.active_version);
  return it == e.versions.end() ? nullptr : it->second;
}

DefinitionsHandle active_definitions(const Engine& e, LookupMessages messages) {
  if (DefinitionsHandle found = find_active_definitions(e)) return found;
  // The Batch wording names the missing version; the other wording omits it.
  const bool batch = messages == LookupMessages::Batch;
  if (!e.active_version) {
    raise(PyExc_RuntimeError, batch ? "No active version \u2014 call activate() first" : "No active version");
  } else {
    raise(PyExc_RuntimeError, batch ? fmt::format("Active version '{}' not found in compiled definitions",
                                                  *e.active_version)
                                    : std::string("Active version not found"));
  }
  return nullptr;
}

}  // namespace tavelin::binding
