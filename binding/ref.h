// Small RAII helpers for the CPython boundary: an owned reference to a Python
// object, a guard that releases the interpreter lock for the length of a
// scope, and the helpers every method uses to raise an exception with a
// message built from engine text.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>
#include <utility>

namespace tavelin::binding {

// One owned (strong) reference, or none. Dropping it decrements the count;
// release() hands the reference over (to a function that steals it, or to
// the caller as a return value).
class Ref {
 public:
  Ref() noexcept = default;
  // Takes over a new reference (as returned by most C API calls); null is
  // allowed and yields an empty Ref.
  static Ref steal(PyObject* o) noexcept { return Ref(o); }
  // Takes a new reference to a borrowed object.
  static Ref borrow(PyObject* o) noexcept {
    Py_XINCREF(o);
    return Ref(o);
  }

  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      PyObject* old = std::exchange(p_, std::exchange(o.p_, nullptr));
      Py_XDECREF(old);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

// Releases the interpreter lock on construction and takes it back on
// destruction. Nothing may touch a Python object while one is alive.
class GilRelease {
 public:
  GilRelease() noexcept : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// Runs f() with the interpreter lock released and returns its result; the
// lock is held again when the result reaches the caller.
template <class F>
decltype(auto) without_gil(F&& f) {
  GilRelease released;
  return std::forward<F>(f)();
}

// Pauses the cyclic garbage collector while a large result is built, and
// restores its previous state afterwards. Building many containers would
// otherwise trigger collections that walk every tracked object again and
// again; a result under construction holds no cycles to collect.
class GcPause {
 public:
  GcPause() noexcept : was_enabled_(PyGC_Disable() == 1) {}
  ~GcPause() {
    if (was_enabled_) PyGC_Enable();
  }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  bool was_enabled_;
};

// A str from UTF-8 text; invalid bytes become U+FFFD (messages only).
Ref message_str(std::string_view text) noexcept;

// Sets `type` with the single argument `text` (a str) and returns nullptr, so
// that callers can write `return raise(PyExc_ValueError, msg);`.
PyObject* raise(PyObject* type, std::string_view text) noexcept;

// The name of an object's type, for TypeError texts.
inline const char* type_name(PyObject* o) noexcept { return Py_TYPE(o)->tp_name; }

}  // namespace tavelin::binding
