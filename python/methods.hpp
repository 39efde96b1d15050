// The methods of Comparison beyond construction.
#pragma once

#include <vector>

#include "compat.hpp"

namespace vexmire::py {

// Appends the method table entries, in declaration order.
void append_comparison_methods(std::vector<PyMethodDef>& out);

bool intern_method_params();

}  // namespace vexmire::py

namespace vexmire::py {

// clusters and the row-alignment methods, in declaration order.
void append_structured_methods(std::vector<PyMethodDef>& out);
bool intern_structured_params();

}  // namespace vexmire::py

namespace vexmire::py {

// Comparison.batch, a static method.
PyObject* comparison_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace vexmire::py

namespace vexmire::py {

// row_alignment and the three aligned methods.
void append_alignment_methods(std::vector<PyMethodDef>& out);
bool intern_alignment_params();

}  // namespace vexmire::py
