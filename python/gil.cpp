// The interpreter's exit as the threads inside pixel work see it.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>

#include "gil.hpp"

namespace vexmire::py {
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
