// The module tavelin._core: the class TavelinCore, its constructor and
// lifetime, the three small state methods (clear, entity_count, close) and
// the entry point PyInit__core. The methods are listed in methods.cpp.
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
    if (!pool) return raise(PyExc_RuntimeError, pool.error().message());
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

PyTypeObject core_type = [] {
  PyTypeObject t{};
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);  // a static type is never freed
  t.tp_name = "TavelinCore";
  t.tp_basicsize = sizeof(CoreObject);
  t.tp_itemsize = 0;
  t.tp_dealloc = core_dealloc;
  t.tp_flags = Py_TPFLAGS_DEFAULT;
  t.tp_doc = kClassDoc;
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

PyObject* core_clear(Engine& e, PyObject* const*) {
  e.store.clear();
  Py_RETURN_NONE;
}

PyObject* core_entity_count(Engine& e, PyObject* const*) { return PyLong_FromSize_t(e.store.entity_count()); }

PyObject* core_close(Engine& e, PyObject* const*) {
  std::vector<NormalizedEvent>().swap(e.events);
  e.versions.clear();
  e.store.clear();
  e.store.clear_identity_cache();
  // Nothing of the object holds a name any more.
  e.names.clear();
  Py_RETURN_NONE;
}

}  // namespace tavelin::binding

PyMODINIT_FUNC PyInit__core() {
  using namespace tavelin::binding;
  if (!init_keys()) return nullptr;
  // The strs the binding makes for names go with the names (always with the
  // interpreter lock held: tables are cleared by close and freed by dealloc).
  tavelin::NameTable::set_release_hook([](void* str) { Py_DECREF(static_cast<PyObject*>(str)); });
  core_type.tp_methods = core_method_defs();
  if (PyType_Ready(&core_type) < 0) return nullptr;
  Ref module = Ref::steal(PyModule_Create(&core_module));
  if (!module) return nullptr;
  if (PyModule_AddStringConstant(module.get(), "__version__", "2.0.0-dev") < 0) return nullptr;
  if (PyModule_AddObjectRef(module.get(), "TavelinCore", reinterpret_cast<PyObject*>(&core_type)) < 0)
    return nullptr;
  return module.release();
}
