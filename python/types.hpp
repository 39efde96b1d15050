// The seven classes of the module, created once per process at import.
#pragma once

#include "compat.hpp"

namespace vexmire::py {

struct Types {
  PyTypeObject* comparison = nullptr;
  PyTypeObject* clusters_result = nullptr;
  PyTypeObject* cluster = nullptr;
  PyTypeObject* bounding_box = nullptr;
  PyTypeObject* row_alignment = nullptr;
  PyTypeObject* row_segment = nullptr;
  PyTypeObject* shift_band = nullptr;
};

Types& types();

// Creates a class from its slots under the dotted name "builtins.<name>":
// not subclassable, immutable, no __dict__ and no weak-reference slot.
PyTypeObject* make_type(const char* qualified_name, int basicsize, PyType_Slot* slots);

// tp_new of the classes that only the library instantiates.
PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// Each creates its class(es) into types(); false with an exception set.
bool init_comparison_type();
bool init_result_types();
bool init_alignment_types();

// Module functions, in registration order.
PyMethodDef* module_functions();

// Interns the parameter names of every callable of a file.
bool intern_comparison_params();
bool intern_batch_params();

}  // namespace vexmire::py
