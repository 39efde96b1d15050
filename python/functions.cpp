// The module functions: thumbnails and the parallel batch calls.
//
// A batch call copies its pairs while holding the lock, releases the lock
// once, runs the core's batch pipeline and builds every Python object at
// the end, in input order.
#include <vector>

#include "gil.hpp"
#include "module.hpp"
#include "params.hpp"

namespace vexmire::py {
namespace {

using U64 = unsigned long long;

// Returns a new reference in both cases, an owned None or a new bytes object, so a caller can hold
// either in a Ref alike. It gives nullptr only when building the bytes fails.
PyObject* bytes_or_none(const std::optional<Png>& data) {
  return data ? to_bytes(*data) : Py_NewRef(Py_None);
}

// Everything a function can take; each function's table fills its own
// fields and the rest keep their defaults.
struct FunctionArgs {
  // A view of the caller's bytes, not a copy of them.
  std::span<const std::uint8_t> png_bytes;
  ThumbnailOptions thumb;
  std::vector<PngPair> pairs;
  CompareOptions options;
};

// The one required parameter, "pairs", shared by all four batch calls.
const auto pairs_arg = std::tuple{req("pairs", &FunctionArgs::pairs)};
// Retargets a table of diff parameters through options and then diff, so image_params and
// count_params can fill the diff options of FunctionArgs and be shared between calls.
const auto diff_args = [](const auto& table) {
  return lift(&FunctionArgs::options, lift(&CompareOptions::diff, table));
};

// The required png_bytes comes first, then the thumbnail parameters written into thumb.
const auto thumbnail_call =
    callable<FunctionArgs>("thumbnail()", std::tuple{req("png_bytes", &FunctionArgs::png_bytes)},
                           lift(&FunctionArgs::thumb, thumbnail_params));
// finish returns nullptr when without_gil left an exception set, raises ValueError for a
// CompareError, and otherwise returns the encoded image as bytes.
PyObject* thumbnail(FunctionArgs& a) {
  return finish(without_gil([&] { return thumbnail_png(a.png_bytes, a.thumb); }),
                [](const Png& webp) { return to_bytes(webp); });
}

const auto diff_batch_call =
    callable<FunctionArgs>("diff_batch()", pairs_arg, diff_args(image_params));
// The core fills failure with the failing pair's index and the batch size, which to_list uses for
// the "pair i of n" note. Each record becomes (diff png, count, width, height), with the sizes
// widened to unsigned long long for the K format.
PyObject* diff_batch(FunctionArgs& a) {
  BatchFailure failure;
  return to_list(
      without_gil([&] { return vexmire::diff_batch(a.pairs, a.options.diff, &failure); }),
      [](const DiffRecord& r) -> PyObject* {
        // The Ref drops this function's reference once Py_BuildValue has taken its own through
        // "O". A nullptr from here makes sequence_of abandon the whole list.
        Ref png(to_bytes(r.png));
        if (!png) return nullptr;
        return Py_BuildValue("(OKKK)", png.get(), U64(r.count), U64(r.width), U64(r.height));
      },
      failure);
}

const auto count_batch_call =
    callable<FunctionArgs>("diff_count_batch()", pairs_arg, diff_args(count_params));
// Each record becomes the tuple (count, width, height).
PyObject* diff_count_batch(FunctionArgs& a) {
  BatchFailure failure;
  return to_list(
      without_gil([&] { return count_batch(a.pairs, a.options.diff, &failure); }),
      [](const DiffCount& r) {
        return Py_BuildValue("(KKK)", U64(r.count), U64(r.width), U64(r.height));
      },
      failure);
}

const auto ssim_batch_call = callable<FunctionArgs>("ssim_batch()", pairs_arg);
// Each record is a plain double, so PyFloat_FromDouble is the whole converter.
PyObject* ssim_batch(FunctionArgs& a) {
  BatchFailure failure;
  return to_list(without_gil([&] { return vexmire::ssim_batch(a.pairs, &failure); }),
                 PyFloat_FromDouble, failure);
}

// The diff image parameters, plus three options written straight into CompareOptions.
const auto compare_batch_call = callable<FunctionArgs>(
    "compare_batch()", pairs_arg, diff_args(image_params),
    lift(&FunctionArgs::options,
         std::tuple{opt("return_diff", &CompareOptions::return_diff),
                    opt("thumbnail_width", &CompareOptions::thumbnail_width),
                    opt("thumbnail_height", &CompareOptions::thumbnail_height)}));
// Each record becomes (count, ssim, width, height, diff or None, thumbnail or None), with "d" for
// the SSIM double.
PyObject* compare_batch(FunctionArgs& a) {
  BatchFailure failure;
  return to_list(
      without_gil([&] { return vexmire::compare_batch(a.pairs, a.options, &failure); }),
      [](const CompareRecord& r) -> PyObject* {
        Ref diff(bytes_or_none(r.diff));
        Ref thumbnail(bytes_or_none(r.thumbnail));
        // Both Refs are released on every path, so if one conversion fails the other is not
        // leaked.
        if (!diff || !thumbnail) return nullptr;
        return Py_BuildValue("(KdKKOO)", U64(r.count), r.ssim, U64(r.width), U64(r.height),
                             diff.get(), thumbnail.get());
      },
      failure);
}

}  // namespace

// Each entry pairs an argument table with its implementation as template arguments.
std::vector<Method> module_functions() {
  return {
      function<thumbnail_call, thumbnail>(
          "thumbnail",
          "Create a lossless WebP thumbnail from a PNG image.\n\n"
          "Scales down to `width`, preserving aspect ratio. If `height` is set,\n"
          "crops from the top after resizing \xe2\x80\x94 useful for fixed-size grid cells.\n"
          "Images already within bounds are re-encoded without resizing."),
      function<diff_batch_call, diff_batch>("diff_batch", "Diff multiple image pairs in parallel."),
      function<count_batch_call, diff_count_batch>(
          "diff_count_batch", "Count mismatched pixels for multiple image pairs in parallel."),
      function<ssim_batch_call, ssim_batch>("ssim_batch",
                                            "Compute SSIM for multiple image pairs in parallel."),
      function<compare_batch_call, compare_batch>(
          "compare_batch",
          "Compare multiple image pairs in parallel (diff count + SSIM per pair).\n\n"
          "Batch version of `compare()`. Set `thumbnail_width` to generate a\n"
          "thumbnail per pair."),
  };
}

}  // namespace vexmire::py
