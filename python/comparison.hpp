// The Comparison class: one decoded pair on a common canvas.
#pragma once

#include <memory>

#include "compare/compare.hpp"
#include "compat.hpp"

namespace vexmire::py {

struct ComparisonObject {
  PyObject_HEAD Comparison* state;  // owned
};

inline Comparison& state_of(PyObject* self) {
  return *reinterpret_cast<ComparisonObject*>(self)->state;
}

// A new Comparison object taking `state` over; nullptr with an exception set.
PyObject* new_comparison(std::unique_ptr<Comparison> state);

}  // namespace vexmire::py
