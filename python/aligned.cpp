// row_alignment and the methods that answer through a row alignment.
#include "binding.hpp"
#include "comparison.hpp"
#include "methods.hpp"
#include "options.hpp"
#include "results.hpp"

namespace vexmire::py {
namespace {

using Vector = PyObject* const*;
// Fastcall with keywords: each function receives positional and keyword values in one vector, the
// positional count, and a tuple of keyword names.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// ---- row_alignment ---------------------------------------------------------------

Param g_row_alignment_params[] = {opt_real("threshold", 0.1), opt_flag("include_aa", false),
                                  opt_real("max_edit_ratio", 0.25),
                                  opt_count("max_edit_rows", 2048)};
// Names the method in argument errors and holds its parameter list. The same array is passed to
// intern_names in intern_alignment_params.
const Callable g_row_alignment{"Comparison.row_alignment()", g_row_alignment_params};

// Slots follow g_row_alignment_params: a[0] threshold, a[1] include_aa, a[2] max_edit_ratio, a[3]
// max_edit_rows. Both real values are checked before any work. The edit budget goes to
// Comparison::row_alignment as a ratio and row-count pair.
PyObject* row_alignment(PyObject* self, Vector args, Py_ssize_t nargs, PyObject* kwnames) {
  Args<4> a;
  if (!check_self(self) || !py::bind(g_row_alignment, args, nargs, kwnames, a)) return nullptr;
  if (!check_threshold(a[0].real) || !check_max_edit_ratio(a[2].real)) return nullptr;
  const DiffOptions options = count_options(a[0], a[1]);
  Comparison& c = state_of(self);
  auto result = without_gil([&] { return c.row_alignment(options, {a[2].real, a[3].count}); });
  // The record is moved into make_row_alignment because nothing in this function reads it
  // afterwards.
  return finish(result, [](RowAlignment& r) { return make_row_alignment(std::move(r)); });
}

// ---- aligned_clusters ------------------------------------------------------------

Param g_aligned_clusters_params[] = {required("alignment", Kind::Alignment), VX_CLUSTER_PARAMS};
const Callable g_aligned_clusters{"Comparison.aligned_clusters()", g_aligned_clusters_params};

// a[0] is the alignment, and a[1]..a[8] are the eight VX_CLUSTER_PARAMS values, starting with
// threshold and include_aa. So a[1] and a[2] feed both count_options and, through the span,
// cluster_options.
PyObject* aligned_clusters(PyObject* self, Vector args, Py_ssize_t nargs, PyObject* kwnames) {
  Args<9> a;
  if (!check_self(self) || !py::bind(g_aligned_clusters, args, nargs, kwnames, a)) return nullptr;
  if (!check_threshold(a[1].real)) return nullptr;
  const DiffOptions diff = count_options(a[1], a[2]);
  const ClusterOptions options = cluster_options(std::span<const Arg, 8>(a.data() + 1, 8));
  Comparison& c = state_of(self);
  // The record is taken from the object bound to a[0] before the core call and is passed to it by
  // reference.
  const RowAlignment& record = alignment_record(a[0].object);
  auto result = without_gil([&] { return c.aligned_clusters(record, diff, options); });
  return finish(result, [](const ClustersResult& r) { return make_clusters_result(r); });
}

// ---- aligned_diff_image ----------------------------------------------------------

Param g_aligned_image_params[] = {required("alignment", Kind::Alignment), VX_IMAGE_PARAMS};
const Callable g_aligned_image{"Comparison.aligned_diff_image()", g_aligned_image_params};

// a[0] is the alignment, and a[1]..a[6] are the six VX_IMAGE_PARAMS, with threshold at a[1] and
// alpha at a[2]. Those two are range-checked before image_options reads the span.
PyObject* aligned_diff_image(PyObject* self, Vector args, Py_ssize_t nargs, PyObject* kwnames) {
  Args<7> a;
  if (!check_self(self) || !py::bind(g_aligned_image, args, nargs, kwnames, a)) return nullptr;
  if (!check_threshold(a[1].real) || !check_alpha(a[2].real)) return nullptr;
  const DiffOptions options = image_options(std::span<const Arg, 6>(a.data() + 1, 6));
  Comparison& c = state_of(self);
  const RowAlignment& record = alignment_record(a[0].object);
  auto result = without_gil([&] { return c.aligned_diff_image(record, options); });
  // The core returns the PNG as a byte vector, which becomes a Python bytes object.
  return finish(result, [](const std::vector<std::uint8_t>& png) { return to_bytes(png); });
}

// ---- aligned_ssim ----------------------------------------------------------------

Param g_aligned_ssim_params[] = {required("alignment", Kind::Alignment)};
const Callable g_aligned_ssim{"Comparison.aligned_ssim()", g_aligned_ssim_params};

// Takes only the alignment and returns the score as a Python float.
PyObject* aligned_ssim_method(PyObject* self, Vector args, Py_ssize_t nargs, PyObject* kwnames) {
  Args<1> a;
  if (!check_self(self) || !py::bind(g_aligned_ssim, args, nargs, kwnames, a)) return nullptr;
  Comparison& c = state_of(self);
  const RowAlignment& record = alignment_record(a[0].object);
  auto result = without_gil([&] { return c.aligned_ssim(record); });
  return finish(result, [](double score) { return PyFloat_FromDouble(score); });
}

}  // namespace

// Each docstring opens with the call signature followed by a "--" line and a blank line, which
// CPython reads as the method's text signature. $self marks the bound instance.
void append_alignment_methods(std::vector<PyMethodDef>& out) {
  out.push_back(
      {"row_alignment", as_cfunction(row_alignment), kFast,
       "row_alignment($self, threshold=0.1, include_aa=False, max_edit_ratio=0.25, "
       "max_edit_rows=2048)\n--\n\n"
       "Align the rows of the two images to tell a vertical shift from real changes.\n\n"
       "`aligned` is False when the pair could not be aligned \xe2\x80\x94 the edit budget\n"
       "was exceeded, or the widths differ, since alignment is vertical only.\n"
       "Every other field is then zero or empty."});
  out.push_back(
      {"aligned_clusters", as_cfunction(aligned_clusters), kFast,
       "aligned_clusters($self, alignment, threshold=0.1, include_aa=False, min_pixels=16, "
       "min_side=0, dilation=4, max_clusters=None, merge_gap=0, merge_overlap=0.5)\n--\n\n"
       "Cluster the residual differences, ignoring the shifted rows.\n\n"
       "The mask holds the residual only. The shift bands are the other half of\n"
       "the answer: read `alignment.bands` to decide whether to absorb a shift or\n"
       "flag it. Raises if the alignment failed or came from another image pair."});
  out.push_back({"aligned_diff_image", as_cfunction(aligned_diff_image), kFast,
                 "aligned_diff_image($self, alignment, threshold=0.1, alpha=0.1, "
                 "include_aa=False, diff_color=..., aa_color=..., diff_color_alt=None)\n--\n\n"
                 "Generate the shift-aware diff image as PNG bytes, in current-image "
                 "coordinates."});
  out.push_back({"aligned_ssim", as_cfunction(aligned_ssim_method), kFast,
                 "aligned_ssim($self, alignment)\n--\n\n"
                 "Compute SSIM over the matched rows only, so a shift does not lower the "
                 "score."});
}

// Interns every parameter array of this file. The && chain stops at the first failure and returns
// false.
bool intern_alignment_params() {
  return intern_names(g_row_alignment_params) && intern_names(g_aligned_clusters_params) &&
         intern_names(g_aligned_image_params) && intern_names(g_aligned_ssim_params);
}

}  // namespace vexmire::py
