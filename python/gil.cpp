// Failures and the results of finished work, for every extension of the
// project (the module and the tools' native helper compile this file).
#include "gil.hpp"

#include <string>

namespace vexmire::py {

PyObject* raise_compare_error(const CompareError& error) {
  const std::string message = error.message();
  PyObject* text =
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text == nullptr) return nullptr;
  PyErr_SetObject(PyExc_ValueError, text);
  Py_DECREF(text);
  return nullptr;
}

namespace {
PyObject* g_internal_error = nullptr;
}

PyObject* internal_error_type() { return g_internal_error; }
void forget_internal_error_type() { g_internal_error = nullptr; }

bool init_internal_error_type() {
  if (g_internal_error != nullptr) return true;
  g_internal_error = PyErr_NewExceptionWithDoc("vexmire.InternalError",
                                               "A broken internal invariant of vexmire (a defect).",
                                               PyExc_BaseException, nullptr);
  return g_internal_error != nullptr;
}

void note_failed_pair(const BatchFailure& failure) {
  PyObject* raised = PyErr_GetRaisedException();
  if (raised == nullptr) return;
  const std::string note =
      "pair " + std::to_string(failure.index) + " of " + std::to_string(failure.count);
  if (PyObject* done = PyObject_CallMethod(raised, "add_note", "s", note.c_str())) {
    Py_DECREF(done);
  } else {
    PyErr_Clear();  // the original exception matters more than its note
  }
  PyErr_SetRaisedException(raised);
}

PyObject* to_bytes(std::span<const std::uint8_t> data) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()),
                                   static_cast<Py_ssize_t>(data.size()));
}

}  // namespace vexmire::py
