// Failures and the interpreter lock: the one mapping of CompareError to
// ValueError, std::bad_alloc to MemoryError, a pool that cannot start to
// RuntimeError and a broken invariant to the internal error; running core
// work on the pool with the lock released, stopping it on Ctrl-C; and
// turning a finished result into a Python object.
#pragma once

#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/expected.hpp"
#include "common/parallel.hpp"
#include "compare/compare.hpp"
#include "compat.hpp"

namespace vexmire::py {

// ---- failures --------------------------------------------------------------

// Sets ValueError with the error's message; returns nullptr.
PyObject* raise_compare_error(const CompareError& error);

// The BaseException-derived type for broken internal invariants.
PyObject* internal_error_type();
bool init_internal_error_type();
// Drops the type of a finalised interpreter (it died with it).
void forget_internal_error_type();

// ---- interpreter exit ------------------------------------------------------

// Whether the interpreter is finalising on another thread than this one.
// A thread that takes the lock back then never returns from it: CPython
// ends it with a forced unwinding (3.12, 3.13) or parks it (3.14).
// Callable without the lock.
bool finalizing_elsewhere() noexcept;

// Registers the exit handler that notes which thread finalises the
// interpreter (exit handlers run on it just before finalisation starts).
bool watch_interpreter_exit();

// What a thread does instead of taking the lock back while the interpreter
// finalises: it waits for the process to end, holding nothing of Python's.
[[noreturn]] void park_thread() noexcept;

// ---- pixel work without the lock -------------------------------------------

// How pixel work ended when it did not return normally.
enum class Escape : std::uint8_t { None, Stopped, NoMemory, Runtime, Internal };

// Runs `work` on the pool with the interpreter lock released and returns
// its result. The calling thread waits without the lock, taking it back
// every few milliseconds to run the signal handlers: when one raises
// (KeyboardInterrupt), the work is stopped and drained and its exception
// stays set. std::bad_alloc becomes MemoryError; a pool that cannot start
// its threads, or another failure of the environment (std::runtime_error),
// RuntimeError; any other exception the internal error. With an exception
// set, the lock is held again and nullopt returned.
//
// A daemon thread of a finalising interpreter never takes the lock back: it
// stops its work, lets it drain and parks until the process ends. Should
// the interpreter end the thread anyway (it began finalising while the
// thread waited for the lock), the forced unwinding passes through, after
// the work has drained.
template <class F>
auto without_gil(F&& work) -> std::optional<decltype(work())> {
  using R = decltype(work());
  std::optional<R> out;
  Escape escape = Escape::None;
  std::string what;
  PyThreadState* state = PyEval_SaveThread();
  try {
    const par::Outcome outcome = par::run_stoppable([&] { out.emplace(work()); },
                                                    [&state] {
                                                      if (finalizing_elsewhere()) return true;
                                                      PyEval_RestoreThread(state);
                                                      const bool raised = PyErr_CheckSignals() != 0;
                                                      state = PyEval_SaveThread();
                                                      return raised;
                                                    });
    if (outcome == par::Outcome::stopped) escape = Escape::Stopped;
  } catch (const std::bad_alloc&) {
    escape = Escape::NoMemory;
  } catch (const std::runtime_error& e) {
    escape = Escape::Runtime;
    what = e.what();
  } catch (const std::exception& e) {
    escape = Escape::Internal;
    what = e.what();
  } catch (...) {
    if (par::foreign_exception()) throw;  // the interpreter ends this thread
    escape = Escape::Internal;
    what = "unknown exception";
  }
  if (escape != Escape::None) out.reset();
  if (finalizing_elsewhere()) park_thread();
  PyEval_RestoreThread(state);
  if (escape == Escape::NoMemory) {
    PyErr_NoMemory();
  } else if (escape == Escape::Runtime) {
    PyErr_SetString(PyExc_RuntimeError, what.c_str());
  } else if (escape == Escape::Internal) {
    PyErr_Format(internal_error_type(), "internal error: %s", what.c_str());
  }
  return out;
}

// Raises the error of a finished operation, or converts its value; nullptr
// when an exception is set.
template <class T, class Convert>
PyObject* finish(std::optional<Result<T>>& result, Convert convert) {
  if (!result) return nullptr;
  if (!*result) return raise_compare_error(result->error());
  return convert(**result);
}
template <class T, class Convert>
PyObject* finish(std::optional<Result<T>>&& result, Convert convert) {
  return finish(result, convert);
}

// A new list (or tuple) with convert(v) for each value v, in order.
template <class Values, class Convert>
PyObject* sequence_of(Values& values, Convert convert, bool tuple = false) {
  const auto n = static_cast<Py_ssize_t>(values.size());
  Ref out(tuple ? PyTuple_New(n) : PyList_New(n));
  if (!out) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = convert(values[static_cast<std::size_t>(i)]);
    if (item == nullptr) return nullptr;
    (tuple ? PyTuple_SetItem : PyList_SetItem)(out.get(), i, item);
  }
  return out.release();
}

// Adds the note "pair i of n" (i counted from 0, as the list is indexed) to
// the exception being raised.
void note_failed_pair(const BatchFailure& failure);

// The list of a finished batch, one value per record, or raises; the
// exception of a failed pair names the pair in a note.
template <class Record, class Convert>
PyObject* to_list(std::optional<Result<std::vector<Record>>> result, Convert convert,
                  const BatchFailure& failure) {
  if (result && *result) return sequence_of(**result, convert);
  if (result) raise_compare_error(result->error());
  if (failure.count != 0) note_failed_pair(failure);
  return nullptr;
}

// A new bytes object holding `data`.
PyObject* to_bytes(std::span<const std::uint8_t> data);

}  // namespace vexmire::py
