// The module functions: thumbnails and the parallel batch calls.
//
// A batch call copies its pairs while holding the lock, releases the lock
// once, runs the core's batch pipeline and builds every Python object at
// the end, in input order.
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "binding.hpp"
#include "common/parallel.hpp"
#include "comparison.hpp"
#include "options.hpp"
#include "ssim/ssim.hpp"
#include "types.hpp"

namespace vexmire::py {
namespace {

using Vector = PyObject* const*;
using U64 = unsigned long long;

// Builds the result list with one value per record, or raises.
template <class Record, class Convert>
PyObject* to_list(std::optional<Result<std::vector<Record>>> result, Convert convert) {
  // An empty optional returns nullptr without setting anything here. A Result holding an error is
  // raised through raise_compare_error.
  if (!result) return nullptr;
  if (!*result) return raise_compare_error(result->error());
  std::vector<Record>& records = **result;
  // PyList_New makes a list of that length with empty slots, and each slot is filled once in input
  // order.
  Ref list(PyList_New(static_cast<Py_ssize_t>(records.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < records.size(); ++i) {
    PyObject* item = convert(records[i]);
    // If a conversion fails, Ref releases the partly filled list when the function returns.
    if (item == nullptr) return nullptr;
    // PyList_SetItem steals the reference to item, so no decrement follows.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

PyObject* bytes_or_none(const std::optional<Png>& data) {
  // Returns a new reference on both paths: the bytes object or a counted None.
  return data ? to_bytes(*data) : Py_NewRef(Py_None);
}

// ---- thumbnail ---------------------------------------------------------------

Param g_thumbnail_params[] = {required("png_bytes", Kind::ByteString), opt_count("width", 200),
                              optional("height", Kind::OptCount)};
const Callable g_thumbnail{"thumbnail()", g_thumbnail_params};

// a[0] is png_bytes, a[1] the width and a[2] the optional height. Decoding and resizing run inside
// one lambda declared to return Result<Png>, so finish sees an error from either step in the same
// way.
PyObject* thumbnail(PyObject*, Vector args, Py_ssize_t nargs, PyObject* kwnames) {
  Args<3> a;
  if (!py::bind(g_thumbnail, args, nargs, kwnames, a)) return nullptr;
  ThumbnailOptions options;
  options.max_width = a[1].count;
  options.max_height = optional_count(a[2]);
  auto result = without_gil([&]() -> Result<Png> {
    VX_ASSIGN(auto image, decode_png(a[0].bytes));
    return make_thumbnail(image.pixels, image.width, image.height, options);
  });
  return finish(result, [](const Png& webp) { return to_bytes(webp); });
}

// ---- diff_batch ----------------------------------------------------------------

Param g_diff_batch_params[] = {required("pairs", Kind::PairList), VX_IMAGE_PARAMS};
const Callable g_diff_batch{"diff_batch()", g_diff_batch_params};

// Slots are the pairs, then the six VX_IMAGE_PARAMS with threshold at a[1] and alpha at a[2]. Each
// record becomes (png, count, width, height). The K format code needs unsigned long long, hence
// the U64 casts.
PyObject* diff_batch(PyObject*, Vector args, Py_ssize_t nargs, PyObject* kwnames) {
  Args<7> a;
  if (!py::bind(g_diff_batch, args, nargs, kwnames, a)) return nullptr;
  if (!check_threshold(a[1].real) || !check_alpha(a[2].real)) return nullptr;
  const DiffOptions options = image_options(std::span<const Arg, 6>(a.data() + 1, 6));
  return to_list(without_gil([&] { return vexmire::diff_batch(a[0].pairs, options); }),
                 [](const DiffRecord& r) {
                   Ref png(to_bytes(r.png));
                   if (!png) return static_cast<PyObject*>(nullptr);
                   // "O" adds its own reference to png, so Ref still drops the one that to_bytes
                   // returned.
                   return Py_BuildValue("(OKKK)", png.get(), U64(r.count), U64(r.width),
                                        U64(r.height));
                 });
}

// ---- diff_count_batch ------------------------------------------------------------

Param g_count_batch_params[] = {required("pairs", Kind::PairList), opt_real("threshold", 0.1),
                                opt_flag("include_aa", false)};
const Callable g_count_batch{"diff_count_batch()", g_count_batch_params};

// Works like diff_batch without images: it takes only threshold and include_aa, and each pair
// gives (count, width, height).
PyObject* diff_count_batch(PyObject*, Vector args, Py_ssize_t nargs, PyObject* kwnames) {
  Args<3> a;
  if (!py::bind(g_count_batch, args, nargs, kwnames, a)) return nullptr;
  if (!check_threshold(a[1].real)) return nullptr;
  const DiffOptions options = count_options(a[1], a[2]);
  return to_list(without_gil([&] { return count_batch(a[0].pairs, options); }),
                 [](const DiffCount& r) {
                   return Py_BuildValue("(KKK)", U64(r.count), U64(r.width), U64(r.height));
                 });
}

// ---- ssim_batch ------------------------------------------------------------------

Param g_ssim_batch_params[] = {required("pairs", Kind::PairList)};
const Callable g_ssim_batch{"ssim_batch()", g_ssim_batch_params};

// Yields one float per pair, in input order.
PyObject* ssim_batch(PyObject*, Vector args, Py_ssize_t nargs, PyObject* kwnames) {
  Args<1> a;
  if (!py::bind(g_ssim_batch, args, nargs, kwnames, a)) return nullptr;
  return to_list(without_gil([&] { return vexmire::ssim_batch(a[0].pairs); }),
                 [](double score) { return PyFloat_FromDouble(score); });
}

// ---- compare_batch ---------------------------------------------------------------

Param g_compare_batch_params[] = {
    required("pairs", Kind::PairList), VX_IMAGE_PARAMS, opt_flag("return_diff", false),
    optional("thumbnail_width", Kind::OptCount), optional("thumbnail_height", Kind::OptCount)};
const Callable g_compare_batch{"compare_batch()", g_compare_batch_params};

// Slots: a[0] pairs, a[1]..a[6] the image params, a[7] return_diff, and a[8] and a[9] the
// thumbnail bounds. Each record becomes (count, ssim, width, height, diff, thumbnail), with None
// where the record has no diff or thumbnail.
PyObject* compare_batch(PyObject*, Vector args, Py_ssize_t nargs, PyObject* kwnames) {
  Args<10> a;
  if (!py::bind(g_compare_batch, args, nargs, kwnames, a)) return nullptr;
  if (!check_threshold(a[1].real) || !check_alpha(a[2].real)) return nullptr;
  CompareOptions options;
  options.diff = image_options(std::span<const Arg, 6>(a.data() + 1, 6));
  options.return_diff = a[7].flag;
  options.thumbnail_width = optional_count(a[8]);
  options.thumbnail_height = optional_count(a[9]);
  return to_list(without_gil([&] { return vexmire::compare_batch(a[0].pairs, options); }),
                 [](const CompareRecord& r) {
                   Ref diff(bytes_or_none(r.diff));
                   Ref thumbnail(bytes_or_none(r.thumbnail));
                   // Both objects are made before the check, so when one failed, the other is
                   // released by its Ref.
                   if (!diff || !thumbnail) return static_cast<PyObject*>(nullptr);
                   return Py_BuildValue("(KdKKOO)", U64(r.count), r.ssim, U64(r.width),
                                        U64(r.height), diff.get(), thumbnail.get());
                 });
}

// In this file, only module_functions below uses this.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// ---- Comparison.batch ------------------------------------------------------------

Param g_comparison_batch_params[] = {required("pairs", Kind::PairList)};
const Callable g_comparison_batch{"Comparison.batch()", g_comparison_batch_params};

}  // namespace

// Unlike the functions above, this has external linkage and is not listed in module_functions.
// Each Comparison built by the core is moved out of its unique_ptr into new_comparison. The move
// works because to_list hands records over by non-const reference.
PyObject* comparison_batch(PyObject*, Vector args, Py_ssize_t nargs, PyObject* kwnames) {
  Args<1> a;
  if (!py::bind(g_comparison_batch, args, nargs, kwnames, a)) return nullptr;
  return to_list(without_gil([&] { return vexmire::comparison_batch(a[0].pairs); }),
                 [](std::unique_ptr<Comparison>& c) { return new_comparison(std::move(c)); });
}

PyMethodDef* module_functions() {
  // Built once on the first call. The all-null entry ends the table, as CPython requires.
  static PyMethodDef defs[] = {
      {"thumbnail", as_cfunction(thumbnail), kFast,
       "thumbnail(png_bytes, width=200, height=None)\n--\n\n"
       "Create a lossless WebP thumbnail from a PNG image.\n\n"
       "Scales down to `width`, preserving aspect ratio. If `height` is set,\n"
       "crops from the top after resizing \xe2\x80\x94 useful for fixed-size grid cells.\n"
       "Images already within bounds are re-encoded without resizing."},
      {"diff_batch", as_cfunction(diff_batch), kFast,
       "diff_batch(pairs, threshold=0.1, alpha=0.1, include_aa=False, diff_color=..., "
       "aa_color=..., diff_color_alt=None)\n--\n\n"
       "Diff multiple image pairs in parallel."},
      {"diff_count_batch", as_cfunction(diff_count_batch), kFast,
       "diff_count_batch(pairs, threshold=0.1, include_aa=False)\n--\n\n"
       "Count mismatched pixels for multiple image pairs in parallel."},
      {"ssim_batch", as_cfunction(ssim_batch), kFast,
       "ssim_batch(pairs)\n--\n\nCompute SSIM for multiple image pairs in parallel."},
      {"compare_batch", as_cfunction(compare_batch), kFast,
       "compare_batch(pairs, threshold=0.1, alpha=0.1, include_aa=False, diff_color=..., "
       "aa_color=..., diff_color_alt=None, return_diff=False, thumbnail_width=None, "
       "thumbnail_height=None)\n--\n\n"
       "Compare multiple image pairs in parallel (diff count + SSIM per pair).\n\n"
       "Batch version of `compare()`. Set `thumbnail_width` to generate a\n"
       "thumbnail per pair."},
      {nullptr, nullptr, 0, nullptr},
  };
  return defs;
}

bool intern_batch_params() {
  // Interns each parameter array of this file, stopping at the first failure.
  return intern_names(g_thumbnail_params) && intern_names(g_diff_batch_params) &&
         intern_names(g_count_batch_params) && intern_names(g_ssim_batch_params) &&
         intern_names(g_compare_batch_params) && intern_names(g_comparison_batch_params);
}

}  // namespace vexmire::py
