// What the files of the extension share: classes from slots, and method
// lists whose docstrings carry the text signature rendered from each
// callable's table.
#pragma once

#include <string>
#include <vector>

#include "bind.hpp"
#include "compat.hpp"

namespace vexmire::py {

// Creates a class from its slots under the dotted name "builtins.<name>":
// not subclassable, immutable, no __dict__ and no weak-reference slot.
PyTypeObject* make_type(const char* qualified_name, int basicsize, PyType_Slot* slots);

// tp_new of the classes that only the library instantiates.
PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// One entry of a method list.
struct Method {
  const char* name;
  PyCFunction function;
  int flags;
  std::string signature;  // "($self, threshold=0.1)"
  const char* doc;
};

// The method table of `methods`, in their order, each documented as
// "name(signature)\n--\n\ndoc"; it lives as long as the process.
PyMethodDef* method_table(std::vector<Method> methods);

constexpr int kFastCall = METH_FASTCALL | METH_KEYWORDS;

using Vector = PyObject* const*;

// A module function or static method: binds by `Call`, then runs Impl(args).
template <auto& Call, auto Impl>
PyObject* call_function(PyObject*, Vector args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = Call.bind(args, nargs, kwnames);
  return bound ? Impl(*bound) : nullptr;
}

template <auto& Call, auto Impl>
Method function(const char* name, const char* doc, int extra_flags = 0) {
  return {name, as_cfunction(call_function<Call, Impl>), kFastCall | extra_flags,
          Call.signature(false), doc};
}

// The functions of the module, in registration order.
std::vector<Method> module_functions();

// The Comparison class; false with an exception set.
bool init_comparison_type();
PyTypeObject* comparison_type();

}  // namespace vexmire::py
