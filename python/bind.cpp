/*
 * Turns Python call arguments into C++ values for the extension's methods. match_arguments places
 * positional and keyword objects into the slots of a CallableNames spec. It compares each keyword
 * first by pointer against the interned strings that intern_registered_names fills for every spec
 * added through register_names, then by text. Converter<T>::load then turns a slot into a double,
 * bool, uint64, Rgb, borrowed byte span or list of copied PNG pairs. Every failure sets a Python
 * exception and returns false, and guard_memory turns allocation exceptions thrown during a
 * conversion into MemoryError.
 */
#include "bind.hpp"

#include <charconv>
#include <deque>
#include <new>
#include <stdexcept>

#include "module.hpp"

namespace vexmire::py {

// Each failure sets its exception and returns false.

bool type_test_failure(const char* name, PyObject* obj, const char* target) {
  // Returns false so that callers can return its result directly.
  const std::string type = type_name(obj);
  PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be converted to '%s'", name,
               type.c_str(), target);
  return false;
}

namespace {

// Re-raises a pending TypeError with the argument prefix; other exception
// types stay as they are.
bool prefix_type_error(const char* name) {
  // Always returns false. PyErr_GetRaisedException takes the pending error and clears it, and
  // PyErr_Format then sets the prefixed one. If str() of the old error fails, that new error stays
  // set instead.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
  Ref raised(PyErr_GetRaisedException());
  Ref text(PyObject_Str(raised.get()));
  if (text) PyErr_Format(PyExc_TypeError, "argument '%s': %U", name, text.get());
  return false;
}

bool tuple_length_failure(PyObject* tuple, Py_ssize_t expected) {
  PyErr_Format(PyExc_ValueError, "expected tuple of length %zd, but got tuple of length %zd",
               expected, PyTuple_Size(tuple));
  return false;
}

// A tuple of `length` items, or false with the error set.
bool check_tuple(const char* name, PyObject* obj, Py_ssize_t length) {
  if (!PyTuple_Check(obj)) return type_test_failure(name, obj, "PyTuple");
  // tuple_length_failure returns false, so the || yields false after setting ValueError.
  return PyTuple_Size(obj) == length || tuple_length_failure(obj, length);
}

// The length of a sequence argument other than a str; -1 with the error set.
Py_ssize_t sequence_length(const char* name, PyObject* obj) {
  // str is tested first because it would pass the sequence check below.
  if (PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': a 'str' cannot be extracted into a byte vector",
                 name);
    return -1;
  }
  if (!PySequence_Check(obj)) {
    type_test_failure(name, obj, "Sequence");
    return -1;
  }
  const Py_ssize_t size = PySequence_Size(obj);
  // PySequence_Size returns -1 with an error set when it fails. A TypeError there gains the
  // argument prefix.
  if (size < 0) prefix_type_error(name);
  return size;
}

// An integer 0..255 from `item`; TypeError for a non-integer, OverflowError
// outside the range.
bool to_byte(PyObject* item, std::uint8_t& out) {
  int overflow = 0;
  // Non-int objects raise TypeError here. An int too large for long sets overflow instead, and the
  // PyErr_Occurred test tells a real -1 apart from failure. Both 300 and -1 reach the range check
  // and become OverflowError.
  const long v = PyLong_AsLongAndOverflow(item, &overflow);
  if (v == -1 && PyErr_Occurred()) return false;
  if (overflow != 0 || v < 0 || v > 255) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out = static_cast<std::uint8_t>(v);
  return true;
}

// bytes, bytearray or a sequence of ints 0..255, copied.
bool convert_byte_sequence(const char* name, PyObject* obj, Bytes& out) {
  // bytes and bytearray are copied in one step; any other sequence is read item by item.
  if (PyBytes_Check(obj) || PyByteArray_Check(obj)) {
    const bool is_bytes = PyBytes_Check(obj);
    const char* data = is_bytes ? PyBytes_AsString(obj) : PyByteArray_AsString(obj);
    const Py_ssize_t size = is_bytes ? PyBytes_Size(obj) : PyByteArray_Size(obj);
    if (data == nullptr) return false;
    out = Bytes::copy_of(
        {reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)});
    return true;
  }
  const Py_ssize_t size = sequence_length(name, obj);
  if (size < 0) return false;
  // Every byte is written before the buffer replaces out, and out is left untouched on failure.
  Bytes bytes = Bytes::uninitialized(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    Ref item(PySequence_GetItem(obj, i));
    // A missing item or a non-int gets the argument prefix. An out-of-range int keeps its
    // OverflowError unchanged.
    if (!item || !to_byte(item.get(), bytes[static_cast<std::size_t>(i)]))
      return prefix_type_error(name);
  }
  out = std::move(bytes);
  return true;
}

bool is_numpy_bool(PyObject* obj) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  // Reads __module__ of the object's type. A lookup error is cleared, and the object then counts
  // as not a numpy bool.
  Ref module(PyObject_GetAttrString(type, "__module__"));
  if (!module) {
    PyErr_Clear();
    return false;
  }
  if (!PyUnicode_Check(module.get()) ||
      PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0) {
    return false;
  }
  const std::string name = type_name(obj);
  return name == "bool_" || name == "bool";
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string join_names(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Two names take " and "; three or more take commas, with ", and " before the last.
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

std::vector<CallableNames*>& registry() {
  // Constructed on first use, so register_names works no matter when it is first called, including
  // during static initialization in other files.
  static std::vector<CallableNames*> all;
  return all;
}

}  // namespace

// ---- converters --------------------------------------------------------------------

bool Converter<double>::load(const char* name, PyObject* obj, double& out) {
  out = PyFloat_AsDouble(obj);
  // PyFloat_AsDouble signals failure with -1.0 and a pending error. A real -1.0 passes because
  // nothing is pending.
  return !(out == -1.0 && PyErr_Occurred()) || prefix_type_error(name);
}

// As Python's repr writes a float: the shortest text that reads back.
std::string Converter<double>::repr(double v) {
  char text[32];
  // std::to_chars without a format writes the shortest text that reads back. ".0" is added only
  // when there is no '.', 'e' or 'n'. So 2.0 becomes "2.0", while "1e+20", "inf" and "nan" stay as
  // written.
  const auto written = std::to_chars(text, text + sizeof text, v);
  std::string out(text, written.ptr);
  if (out.find_first_of(".en") == std::string::npos) out += ".0";
  return out;
}

bool Converter<bool>::load(const char* name, PyObject* obj, bool& out) {
  // Only True, False and numpy bools pass; an int such as 1 is a TypeError. A failing
  // PyObject_IsTrue returns -1, which gives false.
  if (obj == Py_True || obj == Py_False) {
    out = obj == Py_True;
    return true;
  }
  if (!is_numpy_bool(obj)) return type_test_failure(name, obj, "PyBool");
  const int truth = PyObject_IsTrue(obj);
  out = truth == 1;
  return truth >= 0;
}

bool Converter<std::uint64_t>::load(const char* name, PyObject* obj, std::uint64_t& out) {
  // PyNumber_Index accepts ints and objects with __index__, and it rejects floats. A negative or
  // too-large value raises OverflowError, which prefix_type_error leaves without a prefix. A real
  // 2^64-1 passes because no error is pending.
  Ref index(PyNumber_Index(obj));
  if (!index) return prefix_type_error(name);
  out = PyLong_AsUnsignedLongLong(index.get());
  return !(out == static_cast<std::uint64_t>(-1) && PyErr_Occurred()) || prefix_type_error(name);
}

bool Converter<Rgb>::load(const char* name, PyObject* obj, Rgb& out) {
  if (!check_tuple(name, obj, 3)) return false;
  std::uint8_t* channels[3] = {&out.r, &out.g, &out.b};
  for (Py_ssize_t i = 0; i < 3; ++i) {
    // Channels are written in place, so earlier channels are already set when a later one fails.
    if (!to_byte(PyTuple_GetItem(obj, i), *channels[i])) return prefix_type_error(name);
  }
  return true;
}

bool Converter<std::span<const std::uint8_t>>::load(const char* name, PyObject* obj,
                                                    std::span<const std::uint8_t>& out) {
  // The span points into the bytes object's own buffer without copying, so it is valid only while
  // that object lives.
  if (!PyBytes_Check(obj)) return type_test_failure(name, obj, "PyBytes");
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(obj, &data, &size) < 0) return false;
  out = {reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)};
  return true;
}

bool Converter<std::vector<PngPair>>::load(const char* name, PyObject* obj,
                                           std::vector<PngPair>& out) {
  // Each item must be a 2-tuple of byte sequences, and both sides are copied. out changes only
  // after every pair has converted.
  const Py_ssize_t size = sequence_length(name, obj);
  if (size < 0) return false;
  std::vector<PngPair> pairs;
  pairs.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    Ref item(PySequence_GetItem(obj, i));
    if (!item) return prefix_type_error(name);
    if (!check_tuple(name, item.get(), 2)) return false;
    PngPair& pair = pairs.emplace_back();
    if (!convert_byte_sequence(name, PyTuple_GetItem(item.get(), 0), pair.baseline) ||
        !convert_byte_sequence(name, PyTuple_GetItem(item.get(), 1), pair.current)) {
      return false;
    }
  }
  out = std::move(pairs);
  return true;
}

// ---- matching ----------------------------------------------------------------------

void register_names(CallableNames* names) { registry().push_back(names); }

bool intern_registered_names() {
  for (CallableNames* c : registry()) {
    for (std::size_t i = 0; i < c->names.size(); ++i) {
      // Slots that are already interned are skipped, so a second call picks up after a partial
      // failure.
      if (c->interned[i] != nullptr) continue;
      c->interned[i] = PyUnicode_InternFromString(c->names[i]);
      if (c->interned[i] == nullptr) return false;
    }
  }
  return true;
}

void forget_interned_names() {
  for (CallableNames* c : registry()) {
    for (PyObject*& name : c->interned) name = nullptr;
  }
}

bool match_arguments(const CallableNames& spec, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, std::span<PyObject*> bound) {
  const std::size_t total = spec.names.size();
  std::size_t needed = 0;
  for (bool r : spec.required) needed += r ? 1 : 0;
  // PyVectorcall_NARGS removes the offset flag bit from nargs, leaving the plain positional count.
  const std::size_t given = static_cast<std::size_t>(PyVectorcall_NARGS(nargs));

  if (given > total) {
    const char* verb = given == 1 ? "was" : "were";
    // Example: total 3, needed 1 and given 4 give "takes from 1 to 3 positional arguments but 4
    // were given".
    if (needed == total) {
      PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zu %s given",
                   spec.display, total, given, verb);
    } else {
      PyErr_Format(PyExc_TypeError,
                   "%s takes from %zu to %zu positional arguments but %zu %s given", spec.display,
                   needed, total, given, verb);
    }
    return false;
  }
  // Every slot of bound must start as nullptr, because the duplicate and missing checks below read
  // nullptr as unbound.
  for (std::size_t i = 0; i < given; ++i) bound[i] = args[i];

  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_Size(kwnames);
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GetItem(kwnames, k);
    std::size_t index = total;
    for (std::size_t i = 0; i < total; ++i) {
      // Pointer equality finds keywords passed as the same interned string; otherwise the names
      // are compared as text.
      if (key == spec.interned[i] ||
          (PyUnicode_CompareWithASCIIString(key, spec.names[i]) == 0 && !PyErr_Occurred())) {
        index = i;
        break;
      }
    }
    if (index == total) {
      PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", spec.display,
                   key);
      return false;
    }
    if (bound[index] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", spec.display,
                   spec.names[index]);
      return false;
    }
    // Keyword values follow the positional ones in args, so keyword k's value is at args[given +
    // k].
    bound[index] = args[given + static_cast<std::size_t>(k)];
  }

  std::vector<const char*> missing;
  for (std::size_t i = 0; i < total; ++i) {
    if (spec.required[i] && bound[i] == nullptr) missing.push_back(spec.names[i]);
  }
  // All missing names are reported together, e.g. "missing 2 required positional arguments: 'a'
  // and 'b'".
  if (!missing.empty()) {
    const std::string names = join_names(missing);
    PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s", spec.display,
                 missing.size(), missing.size() == 1 ? "argument" : "arguments", names.c_str());
    return false;
  }
  return true;
}

// The conversion arrives as a function pointer and a context, so one try block serves every
// caller. Other exception types pass through.
bool guard_memory(bool (*convert)(void*), void* context) {
  // A sequence may claim any length up to PY_SSIZE_T_MAX; the copy sized by
  // it must fail as MemoryError, not unwind into the interpreter.
  try {
    return convert(context);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  PyErr_NoMemory();
  return false;
}

// ---- method tables -----------------------------------------------------------------

PyMethodDef* method_table(std::vector<Method> methods) {
  // Tables and their docstrings are made once per process and never freed.
  static std::deque<std::string> docs;
  static std::deque<std::vector<PyMethodDef>> tables;
  // A deque keeps earlier elements in place when more are pushed, so docstring pointers and
  // table.data() from earlier calls stay valid.
  std::vector<PyMethodDef>& table = tables.emplace_back();
  for (const Method& m : methods) {
    docs.push_back(std::string(m.name) + m.signature + "\n--\n\n" + m.doc);
    table.push_back({m.name, m.function, m.flags, docs.back().c_str()});
  }
  // The all-null entry ends the table.
  table.push_back({nullptr, nullptr, 0, nullptr});
  return table.data();
}

}  // namespace vexmire::py
