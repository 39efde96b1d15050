// The Comparison class: one decoded pair on a common canvas.
#pragma once

#include <memory>

#include "alignment/alignment.hpp"
#include "compat.hpp"
#include "compare/canvas.hpp"
#include "codec/codec.hpp"

namespace vexmire::py {

// Everything an instance holds. Only the fingerprint slot ever changes.
struct ComparisonState {
  explicit ComparisonState(PairImages im) : images(std::move(im)) {}

  PairImages images;
  // The pair fingerprint, filled at most once by the alignment methods.
  FingerprintSlot fingerprint;

  PairView view() const {
    return {images.baseline,       images.current,         images.canvas_width,
            images.baseline_width, images.baseline_height, images.current_width,
            images.current_height};
  }
};

struct ComparisonObject {
  PyObject_HEAD ComparisonState* state;
};

inline ComparisonState& state_of(PyObject* self) {
  return *reinterpret_cast<ComparisonObject*>(self)->state;
}

// A new Comparison owning `images`; nullptr with an exception set.
PyObject* new_comparison(PairImages images);

}  // namespace vexmire::py
