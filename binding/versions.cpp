// Definition versions: compile, activate, definition_hashes.
#include <fmt/format.h>

#include "binding/convert.h"
#include "binding/core.h"
#include "binding/keys.h"
#include "engine/base/json.h"

namespace tavelin::binding {
namespace {

PyObject* version_not_compiled(const std::string& version) {
  return raise(PyExc_ValueError, fmt::format("Version '{}' has not been compiled", version));
}

// Turns the definitions into JSON text with the interpreter's json.dumps, parses that text with
// the engine's own parser and compiles the result. The compiled result is stored under `version`,
// replacing any earlier compile of that name. The active version is left unchanged. Parse and
// compile errors become RuntimeError carrying the engine's display text.
PyObject* compile_impl(Engine& e, std::string version, PyObject* definitions) {
  // The interpreter's own json.dumps with its default settings.
  Ref json_module = Ref::steal(PyImport_ImportModule("json"));
  if (!json_module) return nullptr;
  Ref dumps = Ref::steal(PyObject_GetAttrString(json_module.get(), "dumps"));
  if (!dumps) return nullptr;
  Ref text = Ref::steal(PyObject_CallOneArg(dumps.get(), definitions));
  if (!text) return nullptr;
  // Only a str result is accepted; anything else becomes TypeError before its text is read.
  if (!PyUnicode_Check(text.get()))
    return raise(PyExc_TypeError, "json.dumps did not return a str");
  // The view points into memory owned by `text`, which stays alive until parsing is done at the
  // end of the function.
  std::string_view view;
  if (!str_view(text.get(), view)) return nullptr;

  auto document = parse_json(view);
  if (!document) {
    return raise(PyExc_RuntimeError,
                 TavelinError::definition(fmt::format("Failed to parse definitions JSON: {}", document.error().message()))
                     .display());
  }
  auto compiled = CompiledDefinitions::compile(*document);
  if (!compiled) return raise(PyExc_RuntimeError, compiled.error().display());
  // The entry is stored behind a shared pointer to const, so replacing it only drops this map's
  // reference to the earlier compile.
  e.versions.insert_or_assign(std::move(version),
                              std::make_shared<const CompiledDefinitions>(std::move(*compiled)));
  Py_RETURN_NONE;
}

PyObject* activate_impl(Engine& e, std::string version) {
  // Only a compiled version can become active; a failed check leaves the previous active version
  // in place.
  if (!e.versions.contains(version)) return version_not_compiled(version);
  e.active_version = std::move(version);
  Py_RETURN_NONE;
}

PyObject* definition_hashes_impl(const Engine& e, const std::string& version) {
  auto it = e.versions.find(version);
  if (it == e.versions.end()) return version_not_compiled(version);
  const CompiledDefinitions& defs = *it->second;
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  // Each hash string goes under its key from keys.h; a failure midway drops the partial dict with
  // its Ref.
  const std::pair<PyObject*, const std::string*> items[] = {
      {keys.definition_hash, &defs.definition_hash},
      {keys.source_hash, &defs.source_hash},
      {keys.identity_hash, &defs.identity_hash},
  };
  for (const auto& [key, text] : items) {
    Ref value = str_to_py(*text);
    if (!value || PyDict_SetItem(dict.get(), key, value.get()) < 0) return nullptr;
  }
  return dict.release();
}

}  // namespace

PyObject* core_compile(Engine& e, PyObject* const* a) {
  std::string version;
  // The dict check happens here; compile_impl itself passes any object on to json.dumps.
  if (!arg_str(a[0], "compile", "version", version) || !arg_dict(a[1], "compile", "definitions")) return nullptr;
  return compile_impl(e, std::move(version), a[1]);
}

PyObject* core_activate(Engine& e, PyObject* const* a) {
  std::string version;
  if (!arg_str(a[0], "activate", "version", version)) return nullptr;
  return activate_impl(e, std::move(version));
}

PyObject* core_definition_hashes(Engine& e, PyObject* const* a) {
  std::string version;
  if (!arg_str(a[0], "definition_hashes", "version", version)) return nullptr;
  return definition_hashes_impl(e, version);
}

}  // namespace tavelin::binding
