// The one argument-binding mechanism of the extension.
//
// Each callable is described by a table: its display name, its parameters
// (name, kind, default) and its docstring. `bind` reads the table for a
// fast call, binds positional and keyword arguments, converts every
// parameter in declaration order and produces every binding and
// conversion message; no callable parses its own arguments. Converted
// values own or borrow their data so that the pixel work, run with the
// interpreter lock released, touches no Python object.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.hpp"
#include "common/compare_error.hpp"
#include "common/expected.hpp"
#include "compare/compare.hpp"
#include "compat.hpp"

namespace vexmire::py {

enum class Kind : std::uint8_t {
  ByteString,    // bytes, read in place
  ByteSequence,  // any sequence of ints 0..255 except str, copied
  Count,         // unsigned 64-bit through the index protocol
  OptCount,      // Count or None
  Real,          // float, or anything Python converts to one
  Flag,          // exactly True or False, or a numpy boolean
  Colour,        // tuple of three ints 0..255
  OptColour,     // Colour or None
  Alignment,     // a RowAlignment instance
  PairList,      // sequence of 2-tuples of byte sequences, copied
};

using ColourBytes = std::array<std::uint8_t, 3>;

struct Param {
  const char* name;
  Kind kind;
  bool required = false;
  // Defaults by kind; optional kinds default to absent.
  std::uint64_t count = 0;
  double real = 0.0;
  bool flag = false;
  ColourBytes colour{};
  PyObject* interned = nullptr;  // the name as an interned str, set at import
};

inline Param required(const char* name, Kind kind) { return {name, kind, true}; }
inline Param opt_count(const char* name, std::uint64_t v) { return {name, Kind::Count, false, v}; }
inline Param opt_real(const char* name, double v) { return {name, Kind::Real, false, 0, v}; }
inline Param opt_flag(const char* name, bool v) { return {name, Kind::Flag, false, 0, 0.0, v}; }
inline Param opt_colour(const char* name, ColourBytes v) {
  return {name, Kind::Colour, false, 0, 0.0, false, v};
}
inline Param optional(const char* name, Kind kind) { return {name, kind, false}; }

struct Callable {
  const char* name;         // as it appears in messages: "Comparison.diff_count()"
  std::span<Param> params;  // declaration order
};

// One converted argument; which fields are meaningful depends on the kind.
struct Arg {
  bool present = false;  // optional kinds: given and not None
  std::span<const std::uint8_t> bytes;
  Bytes owned;
  std::uint64_t count = 0;
  double real = 0.0;
  bool flag = false;
  ColourBytes colour{};
  PyObject* object = nullptr;  // borrowed; alive for the call
  std::vector<PngPair> pairs;
};

// The converted arguments of one call, in declaration order. Borrowed byte
// strings stay referenced by the caller's argument vector for the call.
template <std::size_t N>
using Args = std::array<Arg, N>;

// Binds and converts; on failure a Python exception is set and false is
// returned. `args` must have exactly spec.params.size() entries.
bool bind(const Callable& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          std::span<Arg> out);

// Checks that `self` is a Comparison.
bool check_self(PyObject* self);

// Range checks shared by the callables that take these options.
bool check_unit_range(double value, const char* message);
inline bool check_threshold(double v) {
  return check_unit_range(v, "threshold must be in the range [0.0, 1.0]");
}
inline bool check_alpha(double v) {
  return check_unit_range(v, "alpha must be in the range [0.0, 1.0]");
}
inline bool check_max_edit_ratio(double v) {
  return check_unit_range(v, "max_edit_ratio must be in the range [0.0, 1.0]");
}

// Interns the parameter names of a table; called once at import.
bool intern_names(std::span<Param> params);

// ---- failures --------------------------------------------------------------

// Sets ValueError with the error's message; returns nullptr.
PyObject* raise_compare_error(const CompareError& error);

// The BaseException-derived type for broken internal invariants.
PyObject* internal_error_type();
bool init_internal_error_type();

// How pixel work ended when it did not return normally.
enum class Escape : std::uint8_t { None, NoMemory, Internal };

// Runs `work` with the interpreter lock released and returns its result.
// std::bad_alloc becomes MemoryError and any other exception the internal
// error, with the lock held again and nullopt returned.
template <class F>
auto without_gil(F&& work) -> std::optional<decltype(work())> {
  using R = decltype(work());
  std::optional<R> out;
  Escape escape = Escape::None;
  std::string what;
  PyThreadState* state = PyEval_SaveThread();
  try {
    out.emplace(work());
  } catch (const std::bad_alloc&) {
    escape = Escape::NoMemory;
  } catch (const std::exception& e) {
    escape = Escape::Internal;
    what = e.what();
  } catch (...) {
    escape = Escape::Internal;
    what = "unknown exception";
  }
  PyEval_RestoreThread(state);
  if (escape == Escape::NoMemory) {
    PyErr_NoMemory();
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

// A new bytes object holding `data`.
PyObject* to_bytes(std::span<const std::uint8_t> data);

}  // namespace vexmire::py
