/*
 * Implements the binder that binding.hpp declares. `bind` matches a fast call's positional and
 * keyword arguments against a Callable's Param table, fills each Arg with the table default, then
 * converts each given object, choosing the converter by Kind. The converters share helpers that
 * build TypeError, ValueError and OverflowError messages, and only TypeErrors get the parameter
 * name as a prefix. Around the binder sit the unit-range check, interning of parameter names at
 * import (names_equal compares against these first), the ValueError for a CompareError, the lazily
 * created InternalError type and a bytes constructor.
 */
#include "binding.hpp"

#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>

#include "types.hpp"

namespace vexmire::py {
namespace {

// to_byte raises this as OverflowError, so prefix_type_error leaves it without the argument
// prefix.
constexpr const char* kOutOfRange = "out of range integral type conversion attempted";

// "'{}' object cannot be converted to '{}'" behind the argument prefix.
void type_test_failure(const Param& p, PyObject* obj, const char* target) {
  // Held in a std::string so its c_str() stays valid through the PyErr_Format call.
  const std::string name = type_name(obj);
  PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be converted to '%s'", p.name,
               name.c_str(), target);
}

// A str is a sequence of str, not of ints, so it is rejected before iteration; otherwise to_byte
// would fail on its first character.
void str_as_bytes_failure(const Param& p) {
  PyErr_Format(PyExc_TypeError, "argument '%s': a 'str' cannot be extracted into a byte vector",
               p.name);
}

// Re-raises a pending TypeError with the argument prefix; other exception
// types stay as they are.
void prefix_type_error(const Param& p) {
  // Only TypeErrors are rewritten; with OverflowError or ValueError pending, or with nothing
  // pending, it returns at once.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  // The exception is taken out of the error state so its text can be read; if PyObject_Str then
  // fails, the exception from that failure stays set instead.
  Ref raised(PyErr_GetRaisedException());
  Ref text(PyObject_Str(raised.get()));
  if (!text) return;
  // The old message follows the prefix after ": ", so the caller still sees what was wrong with
  // the item.
  PyErr_Format(PyExc_TypeError, "argument '%s': %U", p.name, text.get());
}

// A ValueError, so a wrong tuple length never gets the argument prefix.
void tuple_length_failure(Py_ssize_t expected, Py_ssize_t actual) {
  PyErr_Format(PyExc_ValueError, "expected tuple of length %zd, but got tuple of length %zd",
               expected, actual);
}

// An integer 0..255 from `item`; TypeError for a non-integer, OverflowError
// outside the range.
bool to_byte(PyObject* item, std::uint8_t& out) {
  int overflow = 0;
  const long v = PyLong_AsLongAndOverflow(item, &overflow);
  // -1 is also a valid result, so only -1 with a pending error counts as a failed conversion; a
  // real -1 goes on to the range check.
  if (v == -1 && PyErr_Occurred()) return false;
  // Overflow and range are folded into one error: 256, -1 and 10**30 all raise the same
  // OverflowError.
  if (overflow != 0 || v < 0 || v > 255) {
    PyErr_SetString(PyExc_OverflowError, kOutOfRange);
    return false;
  }
  out = static_cast<std::uint8_t>(v);
  return true;
}

// Bytes and bytearray are copied straight from their buffers, and any other sequence is read item
// by item. The result is owned, so pixel work run without the lock reads no Python memory.
// Example: [0, 255] gives two bytes, and [0, 256] raises OverflowError.
bool convert_byte_sequence(const Param& p, PyObject* obj, Bytes& out) {
  if (PyUnicode_Check(obj)) {
    str_as_bytes_failure(p);
    return false;
  }
  if (PyBytes_Check(obj)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(obj, &data, &size) < 0) return false;
    out = Bytes::copy_of(
        {reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)});
    return true;
  }
  // A bytearray can be resized by Python code, so its contents are copied at bind time.
  if (PyByteArray_Check(obj)) {
    const char* data = PyByteArray_AsString(obj);
    const Py_ssize_t size = PyByteArray_Size(obj);
    out = Bytes::copy_of(
        {reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)});
    return true;
  }
  if (!PySequence_Check(obj)) {
    type_test_failure(p, obj, "Sequence");
    return false;
  }
  const Py_ssize_t size = PySequence_Size(obj);
  // PySequence_Size returns -1 when __len__ raises, and that error keeps its own type.
  if (size < 0) {
    prefix_type_error(p);
    return false;
  }
  // Sized from the claimed length before any item is read. An absurd length throws std::bad_alloc
  // or std::length_error, which bind turns into MemoryError.
  Bytes bytes = Bytes::uninitialized(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    Ref item(PySequence_GetItem(obj, i));
    // A failed GetItem and a rejected item both go through prefix_type_error. An IndexError from a
    // sequence shorter than its claimed length stays as it is.
    if (!item || !to_byte(item.get(), bytes[static_cast<std::size_t>(i)])) {
      prefix_type_error(p);
      return false;
    }
  }
  // out is assigned only after every item has converted, so on failure it keeps its previous
  // value.
  out = std::move(bytes);
  return true;
}

bool convert_count(const Param& p, PyObject* obj, std::uint64_t& out) {
  // PyNumber_Index takes int and objects with __index__ but rejects float with TypeError. So 3.0
  // fails with the argument prefix, and -1 fails later with OverflowError and no prefix.
  Ref index(PyNumber_Index(obj));
  if (!index) {
    prefix_type_error(p);
    return false;
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // All ones is also the valid value 2**64-1, so only that value with a pending error counts as a
  // failure.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    prefix_type_error(p);
    return false;
  }
  out = v;
  return true;
}

// Detects a numpy boolean from its type's __module__ and name, without importing numpy. A type
// with no __module__ has the lookup error cleared and counts as no match.
bool is_numpy_bool(PyObject* obj) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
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

bool convert_flag(const Param& p, PyObject* obj, bool& out) {
  // Only the two singletons pass here, so 1 and 0 are rejected even though Python treats them as
  // truthy.
  if (obj == Py_True || obj == Py_False) {
    out = obj == Py_True;
    return true;
  }
  if (is_numpy_bool(obj)) {
    const int truth = PyObject_IsTrue(obj);
    // PyObject_IsTrue returns -1 with the exception left set.
    if (truth < 0) return false;
    out = truth == 1;
    return true;
  }
  type_test_failure(p, obj, "PyBool");
  return false;
}

bool convert_colour(const Param& p, PyObject* obj, ColourBytes& out) {
  // A list of three ints fails here. The length is checked before any item, so (1, 2) raises
  // ValueError naming lengths 3 and 2.
  if (!PyTuple_Check(obj)) {
    type_test_failure(p, obj, "PyTuple");
    return false;
  }
  const Py_ssize_t size = PyTuple_Size(obj);
  if (size != 3) {
    tuple_length_failure(3, size);
    return false;
  }
  for (Py_ssize_t i = 0; i < 3; ++i) {
    if (!to_byte(PyTuple_GetItem(obj, i), out[static_cast<std::size_t>(i)])) {
      prefix_type_error(p);
      return false;
    }
  }
  return true;
}

// Each side of a pair goes through convert_byte_sequence, so it accepts bytes, bytearray or a
// sequence of ints. Pairs are built in a local vector and moved into out only on full success.
bool convert_pair_list(const Param& p, PyObject* obj, std::vector<PngPair>& out) {
  if (PyUnicode_Check(obj)) {
    str_as_bytes_failure(p);
    return false;
  }
  if (!PySequence_Check(obj)) {
    type_test_failure(p, obj, "Sequence");
    return false;
  }
  const Py_ssize_t size = PySequence_Size(obj);
  if (size < 0) {
    prefix_type_error(p);
    return false;
  }
  std::vector<PngPair> pairs;
  // A huge claimed length can throw from reserve; bind catches it as MemoryError.
  pairs.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    Ref item(PySequence_GetItem(obj, i));
    if (!item) {
      prefix_type_error(p);
      return false;
    }
    // Each element must be a real tuple; a two-item list fails with target 'PyTuple'.
    if (!PyTuple_Check(item.get())) {
      type_test_failure(p, item.get(), "PyTuple");
      return false;
    }
    const Py_ssize_t n = PyTuple_Size(item.get());
    if (n != 2) {
      tuple_length_failure(2, n);
      return false;
    }
    PngPair pair;
    if (!convert_byte_sequence(p, PyTuple_GetItem(item.get(), 0), pair.baseline) ||
        !convert_byte_sequence(p, PyTuple_GetItem(item.get(), 1), pair.current)) {
      return false;
    }
    pairs.push_back(std::move(pair));
  }
  out = std::move(pairs);
  return true;
}

bool convert(const Param& p, PyObject* obj, Arg& out) {
  switch (p.kind) {
    case Kind::ByteString: {
      // ByteString borrows: the span points into the bytes object's own immutable buffer, and
      // object records which one. This depends on the caller keeping the argument alive for the
      // call.
      if (!PyBytes_Check(obj)) {
        type_test_failure(p, obj, "PyBytes");
        return false;
      }
      char* data = nullptr;
      Py_ssize_t size = 0;
      if (PyBytes_AsStringAndSize(obj, &data, &size) < 0) return false;
      out.bytes = {reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)};
      out.object = obj;
      return true;
    }
    case Kind::ByteSequence:
      return convert_byte_sequence(p, obj, out.owned);
    case Kind::OptCount:
      // None leaves present false and the default count in place. Any other value sets present
      // first and then takes the Count path.
      if (obj == Py_None) return true;
      out.present = true;
      [[fallthrough]];
    case Kind::Count:
      return convert_count(p, obj, out.count);
    case Kind::Real: {
      // PyFloat_AsDouble also accepts ints and objects with __float__. -1.0 is a valid value, so
      // the pending error decides.
      const double v = PyFloat_AsDouble(obj);
      if (v == -1.0 && PyErr_Occurred()) {
        prefix_type_error(p);
        return false;
      }
      out.real = v;
      return true;
    }
    case Kind::Flag:
      return convert_flag(p, obj, out.flag);
    case Kind::OptColour:
      if (obj == Py_None) return true;
      out.present = true;
      [[fallthrough]];
    case Kind::Colour:
      return convert_colour(p, obj, out.colour);
    case Kind::Alignment:
      // Only the pointer is kept, borrowed, so the instance must outlive the call.
      if (!PyObject_TypeCheck(obj, types().row_alignment)) {
        type_test_failure(p, obj, "RowAlignment");
        return false;
      }
      out.object = obj;
      return true;
    case Kind::PairList:
      return convert_pair_list(p, obj, out.pairs);
  }
  return false;
}

// Every default field is copied whatever the kind. convert then overwrites only the field its kind
// uses, so an omitted optional argument reads its table default.
void fill_default(const Param& p, Arg& out) {
  out.count = p.count;
  out.real = p.real;
  out.flag = p.flag;
  out.colour = p.colour;
}

bool names_equal(const Param& p, PyObject* key) {
  // Pointer equality with the name interned at import is the fast path. Before interning, or for
  // an uninterned key, the text is compared instead.
  if (key == p.interned) return true;
  return PyUnicode_CompareWithASCIIString(key, p.name) == 0 && !PyErr_Occurred();
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string join_names(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Two names are joined without a comma; three or more take a serial comma before the last.
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

// Every binding check runs before any conversion, so an arity or keyword error is reported before
// any conversion error.
bool bind_unguarded(const Callable& spec, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, std::span<Arg> out) {
  const std::size_t total = spec.params.size();
  std::size_t needed = 0;
  for (const Param& p : spec.params) needed += p.required ? 1 : 0;
  // PyVectorcall_NARGS strips the PY_VECTORCALL_ARGUMENTS_OFFSET flag bit from nargs.
  const std::size_t given = static_cast<std::size_t>(PyVectorcall_NARGS(nargs));

  // Example: with 3 parameters, 1 of them required, and 4 given, the message is "takes from 1 to 3
  // positional arguments but 4 were given".
  if (given > total) {
    const char* verb = given == 1 ? "was" : "were";
    if (needed == total) {
      PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zu %s given", spec.name,
                   total, given, verb);
    } else {
      PyErr_Format(PyExc_TypeError,
                   "%s takes from %zu to %zu positional arguments but %zu %s given", spec.name,
                   needed, total, given, verb);
    }
    return false;
  }

  // The Python object bound to each parameter (borrowed), or null.
  std::array<PyObject*, 16> bound{};
  for (std::size_t i = 0; i < given; ++i) bound[i] = args[i];

  // Keyword values follow the positional ones in args, so the k-th keyword's value is args[given +
  // k].
  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_Size(kwnames);
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GetItem(kwnames, k);
    std::size_t index = total;
    for (std::size_t i = 0; i < total; ++i) {
      if (names_equal(spec.params[i], key)) {
        index = i;
        break;
      }
    }
    if (index == total) {
      PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", spec.name, key);
      return false;
    }
    // A slot already filled by a positional argument or an earlier keyword is a duplicate.
    if (bound[index] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", spec.name,
                   spec.params[index].name);
      return false;
    }
    bound[index] = args[given + static_cast<std::size_t>(k)];
  }

  // Collected in declaration order, so one message names all of them: "missing 2 required
  // positional arguments: 'a' and 'b'".
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < total; ++i) {
    if (spec.params[i].required && bound[i] == nullptr) missing.push_back(spec.params[i].name);
  }
  if (!missing.empty()) {
    const std::string names = join_names(missing);
    PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s", spec.name,
                 missing.size(), missing.size() == 1 ? "argument" : "arguments", names.c_str());
    return false;
  }

  // Conversion runs in declaration order and stops at the first failure, so the first bad argument
  // in table order is the one reported.
  for (std::size_t i = 0; i < total; ++i) {
    const Param& p = spec.params[i];
    out[i] = Arg{};
    fill_default(p, out[i]);
    if (bound[i] != nullptr && !convert(p, bound[i], out[i])) return false;
  }
  return true;
}

}  // namespace

bool bind(const Callable& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          std::span<Arg> out) {
  // A sequence may claim any length up to PY_SSIZE_T_MAX; the copy sized by
  // it must fail as MemoryError, not unwind into the interpreter.
  try {
    // Other exception types pass through; only the two allocation failures become MemoryError.
    return bind_unguarded(spec, args, nargs, kwnames, out);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  PyErr_NoMemory();
  return false;
}

bool check_self(PyObject* self) {
  // PyObject_TypeCheck also accepts subclasses of Comparison.
  if (PyObject_TypeCheck(self, types().comparison)) return true;
  const std::string name = type_name(self);
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Comparison'", name.c_str());
  return false;
}

// Both bounds are inclusive: 0.0 and 1.0 pass, and 1.0000001 raises.
bool check_unit_range(double value, const char* message) {
  if (value >= 0.0 && value <= 1.0) return true;  // false for NaN
  PyErr_SetString(PyExc_ValueError, message);
  return false;
}

bool intern_names(std::span<Param> params) {
  for (Param& p : params) {
    // Entries that are already interned are skipped. On the first failure it returns false, and
    // the earlier entries stay interned.
    if (p.interned != nullptr) continue;
    p.interned = PyUnicode_InternFromString(p.name);
    if (p.interned == nullptr) return false;
  }
  return true;
}

PyObject* raise_compare_error(const CompareError& error) {
  const std::string message = error.message();
  // Decoded with "replace", so a message that is not valid UTF-8 still raises ValueError rather
  // than UnicodeDecodeError.
  PyObject* text =
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text == nullptr) return nullptr;
  PyErr_SetObject(PyExc_ValueError, text);
  Py_DECREF(text);
  // Returns nullptr on both paths, so a method can return this call's result directly.
  return nullptr;
}

namespace {
// Null until init_internal_error_type succeeds, and internal_error_type returns it as is.
PyObject* g_internal_error = nullptr;
}

PyObject* internal_error_type() { return g_internal_error; }

bool init_internal_error_type() {
  if (g_internal_error != nullptr) return true;
  // Derived from BaseException rather than Exception, so an `except Exception` handler does not
  // swallow it. A second call returns true without creating another type.
  g_internal_error = PyErr_NewExceptionWithDoc("vexmire.InternalError",
                                               "A broken internal invariant of vexmire (a defect).",
                                               PyExc_BaseException, nullptr);
  return g_internal_error != nullptr;
}

PyObject* to_bytes(std::span<const std::uint8_t> data) {
  // PyBytes_FromStringAndSize copies the span, so the bytes object does not depend on data
  // afterwards.
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()),
                                   static_cast<Py_ssize_t>(data.size()));
}

}  // namespace vexmire::py
