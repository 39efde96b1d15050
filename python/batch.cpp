// The module functions: thumbnails and the parallel batch calls.
//
// A batch call copies its pairs while holding the lock, releases the lock
// once, runs one pipeline per pair on the pool and builds every Python
// object at the end, in input order. The first error recorded ends the
// call; pairs not yet started are skipped.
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
using Png = std::vector<std::uint8_t>;

// The first error of a batch, written at most once, and the flag that keeps
// further pairs from starting.
class ErrorSlot {
 public:
  void record(CompareError error) {
    if (mutex_.try_lock()) {
      if (!error_) error_ = std::move(error);
      mutex_.unlock();
    }
    stop_.store(true, std::memory_order_release);
  }
  bool stopped() const { return stop_.load(std::memory_order_acquire); }
  // Read only after every task has ended.
  std::optional<CompareError>& error() { return error_; }

 private:
  std::mutex mutex_;
  std::optional<CompareError> error_;
  std::atomic<bool> stop_{false};
};

// Runs `pipeline` on every pair on the pool; results in input order, or the
// recorded error.
template <class Pipeline>
auto run_pairs(std::vector<OwnedPair>& pairs, Pipeline pipeline)
    -> Result<std::vector<typename std::invoke_result_t<Pipeline&, OwnedPair&>::value_type>> {
  using Record = typename std::invoke_result_t<Pipeline&, OwnedPair&>::value_type;
  std::vector<std::optional<Record>> slots(pairs.size());
  ErrorSlot errors;
  par::parallel_for_each(pairs.size(), [&](std::size_t i) {
    if (errors.stopped()) return;
    auto record = pipeline(pairs[i]);
    pairs[i] = OwnedPair{};  // the inputs are not needed any more
    if (!record) {
      errors.record(std::move(record).error());
    } else if (!errors.stopped()) {
      slots[i].emplace(std::move(record).value());
    }
  });
  if (errors.error()) return fail(std::move(*errors.error()));
  std::vector<Record> out;
  out.reserve(slots.size());
  for (auto& slot : slots) out.push_back(std::move(*slot));
  return out;
}

// Builds the result list with one value per record, or raises.
template <class Record, class Convert>
PyObject* to_list(std::optional<Result<std::vector<Record>>> result, Convert convert) {
  if (!result) return nullptr;
  if (!*result) return raise_compare_error(result->error());
  std::vector<Record>& records = **result;
  Ref list(PyList_New(static_cast<Py_ssize_t>(records.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < records.size(); ++i) {
    PyObject* item = convert(records[i]);
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

PyObject* bytes_or_none(const std::optional<Png>& data) {
  return data ? to_bytes(*data) : Py_NewRef(Py_None);
}

// Decodes a pair and brings it to its canvas; the canvas may borrow the
// decoded buffers, which it keeps alive.
struct DecodedPair {
  RgbaBuffer baseline;
  RgbaBuffer current;
  CanvasPair canvas;
};

Result<DecodedPair> decode_and_normalise(const OwnedPair& pair) {
  VX_ASSIGN(auto decoded, decode_png_pair(pair.baseline, pair.current));
  DecodedPair out{std::move(decoded.first), std::move(decoded.second), {}};
  VX_ASSIGN(out.canvas, normalise_pair(out.baseline.pixels, out.baseline.width, out.baseline.height,
                                       out.current.pixels, out.current.width, out.current.height));
  return out;
}

// ---- thumbnail ---------------------------------------------------------------

Param g_thumbnail_params[] = {required("png_bytes", Kind::ByteString), opt_count("width", 200),
                              optional("height", Kind::OptCount)};
const Callable g_thumbnail{"thumbnail()", g_thumbnail_params};

PyObject* thumbnail(PyObject*, Vector args, Py_ssize_t nargs, PyObject* kwnames) {
  Args<3> a;
  if (!bind(g_thumbnail, args, nargs, kwnames, a)) return nullptr;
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

struct DiffRecord {
  Png png;
  std::uint64_t count, width, height;
};

PyObject* diff_batch(PyObject*, Vector args, Py_ssize_t nargs, PyObject* kwnames) {
  Args<7> a;
  if (!bind(g_diff_batch, args, nargs, kwnames, a)) return nullptr;
  if (!check_threshold(a[1].real) || !check_alpha(a[2].real)) return nullptr;
  const DiffOptions options = image_options(std::span<const Arg, 6>(a.data() + 1, 6));
  return to_list(
      without_gil([&] {
        return run_pairs(a[0].pairs, [&](OwnedPair& pair) -> Result<DiffRecord> {
          VX_ASSIGN(auto d, decode_and_normalise(pair));
          const CanvasPair& c = d.canvas;
          VX_ASSIGN(auto rendered,
                    render_diff(c.baseline, c.current, c.canvas_width, c.canvas_height, options));
          VX_ASSIGN(auto png, encode_png(rendered.pixels, c.canvas_width, c.canvas_height));
          return DiffRecord{std::move(png), rendered.count, c.canvas_width, c.canvas_height};
        });
      }),
      [](const DiffRecord& r) {
        Ref png(to_bytes(r.png));
        if (!png) return static_cast<PyObject*>(nullptr);
        return Py_BuildValue("(OKKK)", png.get(), U64(r.count), U64(r.width), U64(r.height));
      });
}

// ---- diff_count_batch ------------------------------------------------------------

Param g_count_batch_params[] = {required("pairs", Kind::PairList), opt_real("threshold", 0.1),
                                opt_flag("include_aa", false)};
const Callable g_count_batch{"diff_count_batch()", g_count_batch_params};

PyObject* diff_count_batch(PyObject*, Vector args, Py_ssize_t nargs, PyObject* kwnames) {
  Args<3> a;
  if (!bind(g_count_batch, args, nargs, kwnames, a)) return nullptr;
  if (!check_threshold(a[1].real)) return nullptr;
  const DiffOptions options = count_options(a[1], a[2]);
  return to_list(without_gil([&] {
                   return run_pairs(a[0].pairs, [&](OwnedPair& pair) -> Result<DiffCount> {
                     VX_ASSIGN(auto d, decode_and_normalise(pair));
                     const CanvasPair& c = d.canvas;
                     return count_differences(c.baseline, c.current, c.canvas_width,
                                              c.canvas_height, options);
                   });
                 }),
                 [](const DiffCount& r) {
                   return Py_BuildValue("(KKK)", U64(r.count), U64(r.width), U64(r.height));
                 });
}

// ---- ssim_batch ------------------------------------------------------------------

Param g_ssim_batch_params[] = {required("pairs", Kind::PairList)};
const Callable g_ssim_batch{"ssim_batch()", g_ssim_batch_params};

PyObject* ssim_batch(PyObject*, Vector args, Py_ssize_t nargs, PyObject* kwnames) {
  Args<1> a;
  if (!bind(g_ssim_batch, args, nargs, kwnames, a)) return nullptr;
  return to_list(without_gil([&] {
                   return run_pairs(a[0].pairs, [&](OwnedPair& pair) -> Result<double> {
                     VX_ASSIGN(auto d, decode_and_normalise(pair));
                     const CanvasPair& c = d.canvas;
                     return ssim_score(c.baseline, c.current, c.canvas_width, c.canvas_height);
                   });
                 }),
                 [](double score) { return PyFloat_FromDouble(score); });
}

// ---- compare_batch ---------------------------------------------------------------

Param g_compare_batch_params[] = {
    required("pairs", Kind::PairList), VX_IMAGE_PARAMS, opt_flag("return_diff", false),
    optional("thumbnail_width", Kind::OptCount), optional("thumbnail_height", Kind::OptCount)};
const Callable g_compare_batch{"compare_batch()", g_compare_batch_params};

struct CompareRecord {
  std::uint64_t count;
  double ssim;
  std::uint64_t width, height;
  std::optional<Png> diff;
  std::optional<Png> thumbnail;
};

PyObject* compare_batch(PyObject*, Vector args, Py_ssize_t nargs, PyObject* kwnames) {
  Args<10> a;
  if (!bind(g_compare_batch, args, nargs, kwnames, a)) return nullptr;
  if (!check_threshold(a[1].real) || !check_alpha(a[2].real)) return nullptr;
  const DiffOptions options = image_options(std::span<const Arg, 6>(a.data() + 1, 6));
  const bool return_diff = a[7].flag;
  std::optional<ThumbnailOptions> thumb;
  if (a[8].present) {
    thumb.emplace();
    thumb->max_width = a[8].count;
    thumb->max_height = optional_count(a[9]);
  }
  auto pipeline = [&](OwnedPair& pair) -> Result<CompareRecord> {
    VX_ASSIGN(auto decoded, decode_png_pair(pair.baseline, pair.current));
    auto& [baseline, current] = decoded;
    CompareRecord record{};
    if (thumb) {
      VX_ASSIGN(record.thumbnail,
                make_thumbnail(current.pixels, current.width, current.height, *thumb));
    }
    VX_ASSIGN(auto c, normalise_pair(baseline.pixels, baseline.width, baseline.height,
                                     current.pixels, current.width, current.height));
    std::optional<Result<RenderedDiff>> rendered;
    std::optional<Result<DiffCount>> counted;
    std::optional<Result<double>> score;
    par::fork_join(
        [&] {
          if (return_diff) {
            rendered.emplace(
                render_diff(c.baseline, c.current, c.canvas_width, c.canvas_height, options));
          } else {
            counted.emplace(
                count_differences(c.baseline, c.current, c.canvas_width, c.canvas_height, options));
          }
        },
        [&] { score.emplace(ssim_score(c.baseline, c.current, c.canvas_width, c.canvas_height)); });
    if (rendered) {
      VX_TRY(*rendered);
      record.count = (*rendered)->count;
    } else {
      VX_TRY(*counted);
      record.count = (*counted)->count;
    }
    VX_ASSIGN(record.ssim, std::move(*score));
    record.width = c.canvas_width;
    record.height = c.canvas_height;
    if (rendered) {
      VX_ASSIGN(record.diff, encode_png((*rendered)->pixels, c.canvas_width, c.canvas_height));
    }
    return record;
  };
  return to_list(without_gil([&] { return run_pairs(a[0].pairs, pipeline); }),
                 [](const CompareRecord& r) {
                   Ref diff(bytes_or_none(r.diff));
                   Ref thumbnail(bytes_or_none(r.thumbnail));
                   if (!diff || !thumbnail) return static_cast<PyObject*>(nullptr);
                   return Py_BuildValue("(KdKKOO)", U64(r.count), r.ssim, U64(r.width),
                                        U64(r.height), diff.get(), thumbnail.get());
                 });
}

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// ---- Comparison.batch ------------------------------------------------------------

Param g_comparison_batch_params[] = {required("pairs", Kind::PairList)};
const Callable g_comparison_batch{"Comparison.batch()", g_comparison_batch_params};

}  // namespace

PyObject* comparison_batch(PyObject*, Vector args, Py_ssize_t nargs, PyObject* kwnames) {
  Args<1> a;
  if (!bind(g_comparison_batch, args, nargs, kwnames, a)) return nullptr;
  return to_list(without_gil([&] {
                   return run_pairs(a[0].pairs, [](OwnedPair& pair) -> Result<PairImages> {
                     VX_ASSIGN(auto decoded, decode_png_pair(pair.baseline, pair.current));
                     return build_pair_images(std::move(decoded.first), std::move(decoded.second));
                   });
                 }),
                 [](PairImages& images) { return new_comparison(std::move(images)); });
}

PyMethodDef* module_functions() {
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
  return intern_names(g_thumbnail_params) && intern_names(g_diff_batch_params) &&
         intern_names(g_count_batch_params) && intern_names(g_ssim_batch_params) &&
         intern_names(g_compare_batch_params) && intern_names(g_comparison_batch_params);
}

}  // namespace vexmire::py
