/*
 * Builds exception messages from UTF-8 engine text, with bad bytes replaced, and raises them while
 * returning nullptr.
 */
#include "binding/ref.h"

namespace tavelin::binding {

Ref message_str(std::string_view text) noexcept {
  return Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

PyObject* raise(PyObject* type, std::string_view text) noexcept {
  Ref msg = message_str(text);
  if (msg) PyErr_SetObject(type, msg.get());
  return nullptr;
}

}  // namespace tavelin::binding
