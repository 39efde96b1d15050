// Failures and the results of finished work, and the interpreter's exit as
// the threads inside pixel work see it, for every extension of the project
// (the module and the tools' native helper compile this file).
#include "gil.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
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

namespace {

using IsFinalizing = int (*)();

// Py_IsFinalizing joined the limited API in 3.13; 3.12 exports the same
// function as _Py_IsFinalizing. Both read one atomic word and need no lock.
IsFinalizing find_is_finalizing() {
  for (const char* name : {"Py_IsFinalizing", "_Py_IsFinalizing"}) {
    if (void* function = dlsym(RTLD_DEFAULT, name)) {
      return reinterpret_cast<IsFinalizing>(function);
    }
  }
  return nullptr;
}

// The thread that ran the exit handlers, which is the one that finalises;
// 0 until then.
std::atomic<unsigned long> g_finalizing_thread{0};

PyObject* note_finalizing_thread(PyObject*, PyObject*) {
  g_finalizing_thread.store(PyThread_get_thread_ident(), std::memory_order_relaxed);
  Py_RETURN_NONE;
}

PyMethodDef g_exit_handler = {"_note_finalizing_thread", note_finalizing_thread, METH_NOARGS,
                              nullptr};

}  // namespace

bool watch_interpreter_exit() {
  g_finalizing_thread.store(0, std::memory_order_relaxed);
  Ref atexit(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  Ref handler(PyCFunction_New(&g_exit_handler, nullptr));
  if (!handler) return false;
  Ref done(PyObject_CallMethod(atexit.get(), "register", "O", handler.get()));
  return static_cast<bool>(done);
}

bool finalizing_elsewhere() noexcept {
  static const IsFinalizing is_finalizing = find_is_finalizing();
  if (is_finalizing == nullptr || is_finalizing() == 0) return false;
  // Without a noted thread (the exit handlers never ran), taking the lock
  // back is the interpreter's own behaviour.
  const unsigned long finalizing = g_finalizing_thread.load(std::memory_order_relaxed);
  return finalizing != 0 && finalizing != PyThread_get_thread_ident();
}

void park_thread() noexcept {
  for (;;) pause();
}

}  // namespace vexmire::py
