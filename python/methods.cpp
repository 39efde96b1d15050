// The methods of Comparison: each binds its table, checks its ranges,
// builds its options and runs one operation with the lock released.
#include "methods.hpp"

#include "binding.hpp"
#include "comparison.hpp"
#include "options.hpp"

namespace vexmire::py {
namespace {

using Vector = PyObject* const*;

// Counts reach Python as int through unsigned long long, so no 64-bit value is truncated.
PyObject* to_int(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }

// ---- diff_count ------------------------------------------------------------

Param g_diff_count_params[] = {opt_real("threshold", 0.1), opt_flag("include_aa", false)};
// Pairs the method's name with its parameter table for bind.
const Callable g_diff_count{"Comparison.diff_count()", g_diff_count_params};

// bind fills a in table order: a[0] is threshold (default 0.1) and a[1] is include_aa. Every check
// runs with the lock held, so a rejected argument raises before any pixel work starts.
PyObject* diff_count(PyObject* self, Vector args, Py_ssize_t nargs, PyObject* kwnames) {
  Args<2> a;
  if (!check_self(self) || !py::bind(g_diff_count, args, nargs, kwnames, a)) return nullptr;
  if (!check_threshold(a[0].real)) return nullptr;
  const DiffOptions options = count_options(a[0], a[1]);
  const Comparison& c = state_of(self);
  return finish(without_gil([&] { return c.diff_count(options); }), to_int);
}

// ---- diff_count_capped -----------------------------------------------------

Param g_capped_params[] = {required("max_diffs", Kind::Count), opt_real("threshold", 0.1),
                           opt_flag("include_aa", false)};
const Callable g_capped{"Comparison.diff_count_capped()", g_capped_params};

// The required max_diffs takes a[0], which shifts threshold and include_aa to a[1] and a[2]. The
// same Comparison::diff_count then receives the cap as its second argument.
PyObject* diff_count_capped(PyObject* self, Vector args, Py_ssize_t nargs, PyObject* kwnames) {
  Args<3> a;
  if (!check_self(self) || !py::bind(g_capped, args, nargs, kwnames, a)) return nullptr;
  if (!check_threshold(a[1].real)) return nullptr;
  const DiffOptions options = count_options(a[1], a[2]);
  const Comparison& c = state_of(self);
  return finish(without_gil([&] { return c.diff_count(options, a[0].count); }), to_int);
}

// ---- ssim --------------------------------------------------------------------

PyObject* ssim(PyObject* self, PyObject*) {
  // The method takes no arguments, so checking self is the only validation.
  if (!check_self(self)) return nullptr;
  const Comparison& c = state_of(self);
  return finish(without_gil([&] { return c.ssim(); }), PyFloat_FromDouble);
}

// ---- diff_image --------------------------------------------------------------

Param g_diff_image_params[] = {VX_IMAGE_PARAMS};
const Callable g_diff_image{"Comparison.diff_image()", g_diff_image_params};

// The six values of VX_IMAGE_PARAMS are bound in order, and only threshold (a[0]) and alpha (a[1])
// are range-checked. The fixed-extent span makes image_options refuse to compile if Args and the
// table size disagree.
PyObject* diff_image(PyObject* self, Vector args, Py_ssize_t nargs, PyObject* kwnames) {
  Args<6> a;
  if (!check_self(self) || !py::bind(g_diff_image, args, nargs, kwnames, a)) return nullptr;
  if (!check_threshold(a[0].real) || !check_alpha(a[1].real)) return nullptr;
  const DiffOptions options = image_options(std::span<const Arg, 6>(a));
  const Comparison& c = state_of(self);
  return finish(without_gil([&] { return c.diff_image(options); }),
                [](const Png& png) { return to_bytes(png); });
}

// ---- thumbnails --------------------------------------------------------------

Param g_thumb_params[] = {opt_count("width", 200), optional("height", Kind::OptCount),
                          optional("min_width", Kind::OptCount),
                          optional("min_height", Kind::OptCount)};
// Both methods share one parameter table but have their own Callable, so each carries its own
// name.
const Callable g_current_thumb{"Comparison.current_thumbnail()", g_thumb_params};
const Callable g_baseline_thumb{"Comparison.baseline_thumbnail()", g_thumb_params};

// a[0] is width (default 200) and becomes max_width. The three optional counts are converted with
// optional_count, so an omitted height means no crop. current selects which image is encoded.
PyObject* thumbnail_of(const Callable& spec, bool current, PyObject* self, Vector args,
                       Py_ssize_t nargs, PyObject* kwnames) {
  Args<4> a;
  if (!check_self(self) || !py::bind(spec, args, nargs, kwnames, a)) return nullptr;
  ThumbnailOptions options;
  options.max_width = a[0].count;
  options.max_height = optional_count(a[1]);
  options.min_width = optional_count(a[2]);
  options.min_height = optional_count(a[3]);
  const Comparison& c = state_of(self);
  return finish(without_gil([&] {
                  // The choice between the two images is made on the worker, after the lock is
                  // released.
                  return current ? c.current_thumbnail(options) : c.baseline_thumbnail(options);
                }),
                [](const Png& webp) { return to_bytes(webp); });
}

PyObject* current_thumbnail(PyObject* self, Vector args, Py_ssize_t nargs, PyObject* kwnames) {
  return thumbnail_of(g_current_thumb, true, self, args, nargs, kwnames);
}

PyObject* baseline_thumbnail(PyObject* self, Vector args, Py_ssize_t nargs, PyObject* kwnames) {
  return thumbnail_of(g_baseline_thumb, false, self, args, nargs, kwnames);
}

// The fast-call convention with keyword names, which matches the (self, args, nargs, kwnames)
// signature; as_cfunction casts these functions to PyCFunction for the table.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

}  // namespace

// Each docstring begins with a "name(...)\n--\n\n" line that CPython reads as the text signature.
// ssim alone uses METH_NOARGS, and append_structured_methods appends further entries after these.
void append_comparison_methods(std::vector<PyMethodDef>& out) {
  out.push_back({"diff_count", as_cfunction(diff_count), kFast,
                 "diff_count($self, threshold=0.1, include_aa=False)\n--\n\n"
                 "Count differing pixels."});
  out.push_back({"diff_count_capped", as_cfunction(diff_count_capped), kFast,
                 "diff_count_capped($self, max_diffs, threshold=0.1, include_aa=False)\n--\n\n"
                 "Count differing pixels with early exit."});
  out.push_back({"ssim", as_cfunction(ssim), METH_NOARGS,
                 "ssim($self)\n--\n\nCompute SSIM (structural similarity) score."});
  out.push_back({"diff_image", as_cfunction(diff_image), kFast,
                 "diff_image($self, threshold=0.1, alpha=0.1, include_aa=False, diff_color=..., "
                 "aa_color=..., diff_color_alt=None)\n--\n\n"
                 "Generate the diff image as PNG bytes."});
  out.push_back({"current_thumbnail", as_cfunction(current_thumbnail), kFast,
                 "current_thumbnail($self, width=200, height=None, min_width=None, "
                 "min_height=None)\n--\n\n"
                 "Generate a lossless WebP thumbnail of the current image.\n\n"
                 "When scaling would make either dimension smaller than `min_width` /\n"
                 "`min_height`, the original is top-left cropped instead (no upscaling)."});
  out.push_back({"baseline_thumbnail", as_cfunction(baseline_thumbnail), kFast,
                 "baseline_thumbnail($self, width=200, height=None, min_width=None, "
                 "min_height=None)\n--\n\n"
                 "Generate a lossless WebP thumbnail of the baseline image."});
  append_structured_methods(out);
}

// The && chain stops at the first table whose names fail to intern and returns false.
bool intern_method_params() {
  return intern_names(g_diff_count_params) && intern_names(g_capped_params) &&
         intern_names(g_diff_image_params) && intern_names(g_thumb_params) &&
         intern_structured_params();
}

}  // namespace vexmire::py
