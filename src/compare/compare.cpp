/*
 * Implements comparisons of two images in three forms: a Comparison that owns one pair's canvas
 * images and answers repeated queries, one-shot pipelines that decode a PNG pair to a canvas and
 * measure it, and batches that run a pipeline on every pair over the pool. A single pair goes
 * decode, then normalise to the canvas, then measure; compare_pair runs its difference and SSIM
 * halves as one fork_join. Batches go through run_batch, which reports the lowest-index failing
 * pair and skips pairs above it. The aligned queries take a RowAlignment from row_alignment and
 * the pair fingerprint, which an aligned row_alignment offers to fingerprint_.
 */
#include "compare/compare.hpp"

#include <algorithm>
#include <atomic>
#include <new>
#include <utility>

#include "common/parallel.hpp"
#include "ssim/ssim.hpp"

namespace vexmire {

Result<void> validate_options(const DiffOptions& diff, const AlignOptions& align) {
  VX_TRY(validate_options(diff));
  // Written as a negated range test so that a NaN ratio also fails, since every comparison with
  // NaN is false.
  if (!(align.max_edit_ratio >= 0.0 && align.max_edit_ratio <= 1.0))
    return fail(CompareError::invalid_argument("max_edit_ratio must be in the range [0.0, 1.0]"));
  return ok();
}

namespace {

struct EncodedDiff {
  Png png;
  // Summed over all bands of the encoded image.
  std::uint64_t count = 0;  // differing pixels
};

// The difference image as PNG with its count, rendered a band at a time for
// the encoder, never as a whole image.
Result<EncodedDiff> encode_diff(std::span<const std::uint8_t> baseline,
                                std::span<const std::uint8_t> current, std::uint64_t width,
                                std::uint64_t height, const DiffOptions& options,
                                std::span<const std::uint8_t> known = {}) {
  VX_ASSIGN(const DiffRenderer renderer,
            DiffRenderer::create(baseline, current, width, height, options, known));
  // Atomic because the row callback may render bands on several threads; relaxed order is enough,
  // as the total is read only after encode_png_rows has returned.
  std::atomic<std::uint64_t> count{0};
  VX_ASSIGN(Png png, encode_png_rows(width, height,
                                     [&](std::uint64_t above, std::uint64_t begin,
                                         std::uint64_t end, std::uint8_t* out) {
                                       // Rows [above, begin) are rendered into the head of `out`
                                       // and their count is dropped, so each row is counted only
                                       // in its own band. With above 63, begin 64 and end 128, 65
                                       // rows are rendered but 64 are counted.
                                       renderer.render_rows(above, begin, out);
                                       const std::uint64_t band = renderer.render_rows(
                                           begin, end, out + 4 * (begin - above) * width);
                                       count.fetch_add(band, std::memory_order_relaxed);
                                     }));
  return EncodedDiff{std::move(png), count.load(std::memory_order_relaxed)};
}

}  // namespace

// ---- Comparison ---------------------------------------------------------------

Result<std::unique_ptr<Comparison>> Comparison::from_png(
    std::span<const std::uint8_t> baseline_png, std::span<const std::uint8_t> current_png) {
  VX_ASSIGN(auto decoded, decode_png_pair(baseline_png, current_png));
  return from_rgba(std::move(decoded.first), std::move(decoded.second));
}

Result<std::unique_ptr<Comparison>> Comparison::from_rgba(RgbaBuffer baseline, RgbaBuffer current) {
  VX_ASSIGN(auto images, build_pair_images(std::move(baseline), std::move(current)));
  return std::make_unique<Comparison>(std::move(images));
}

// Exposes only the canvas-size images and the own sizes; current_own is not part of the view.
PairView Comparison::view() const noexcept {
  const PairImages& im = images_;
  return {im.baseline,        im.current,       im.canvas_width,  im.baseline_width,
          im.baseline_height, im.current_width, im.current_height};
}

std::uint64_t Comparison::fingerprint() { return fingerprint_.cached(view()); }

Result<std::uint64_t> Comparison::diff_count(const DiffOptions& options,
                                             std::optional<std::uint64_t> cap) const {
  VX_TRY(validate_options(options));
  // Checked after validation, so invalid options still fail; an empty cap compares unequal to zero
  // and the full count runs.
  if (cap == std::uint64_t{0}) return 0;
  const PairImages& im = images_;
  VX_ASSIGN(const DiffCount counted, count_differences(im.baseline, im.current, im.canvas_width,
                                                       im.canvas_height, options, cap));
  return counted.count;
}

Result<double> Comparison::ssim() const {
  const PairImages& im = images_;
  return ssim_score(im.baseline, im.current, im.canvas_width, im.canvas_height);
}

Result<Png> Comparison::diff_image(const DiffOptions& options,
                                   std::span<const std::uint8_t> known) const {
  const PairImages& im = images_;
  VX_ASSIGN(EncodedDiff diff, encode_diff(im.baseline, im.current, im.canvas_width,
                                          im.canvas_height, options, known));
  return std::move(diff.png);
}

Result<ClustersResult> Comparison::clusters(const DiffOptions& diff,
                                            const ClusterOptions& options) const {
  const PairImages& im = images_;
  VX_ASSIGN(const DiffMask mask,
            build_mask(im.baseline, im.current, im.canvas_width, im.canvas_height, diff));
  return find_clusters(mask.mask, im.canvas_width, im.canvas_height, options, mask.rows_begin,
                       mask.rows_end);
}

// Not const, because an aligned result hands its fingerprint to fingerprint_ for later aligned
// queries.
Result<RowAlignment> Comparison::row_alignment(const DiffOptions& diff, const AlignOptions& align) {
  VX_ASSIGN(RowAlignment record,
            align_rows(view(), diff, align.max_edit_ratio, align.max_edit_rows));
  if (record.aligned) fingerprint_.offer(record.fingerprint);
  return record;
}

Result<ClustersResult> Comparison::aligned_clusters(const RowAlignment& alignment,
                                                    const DiffOptions& diff,
                                                    const ClusterOptions& options) {
  VX_TRY(validate_options(diff));
  const std::uint64_t print = fingerprint();
  VX_ASSIGN(const Bytes mask, residual_mask(view(), print, alignment, diff));
  // The residual mask has the alignment's width and the current image's height, not the canvas
  // size.
  return find_clusters(mask, alignment.width, alignment.current_height, options);
}

Result<Png> Comparison::aligned_diff_image(const RowAlignment& alignment,
                                           const DiffOptions& options) {
  VX_TRY(validate_options(options));
  const std::uint64_t print = fingerprint();
  VX_ASSIGN(const Bytes pixels, render_aligned_diff(view(), print, alignment, options));
  return encode_png(pixels, alignment.width, alignment.current_height);
}

Result<double> Comparison::aligned_ssim(const RowAlignment& alignment) {
  const std::uint64_t print = fingerprint();
  return vexmire::aligned_ssim(view(), print, alignment);
}

Result<Png> Comparison::current_thumbnail(const ThumbnailOptions& options) const {
  const PairImages& im = images_;
  // When the sizes differ the canvas image may carry padding, so the own-size copy is used;
  // otherwise the canvas image already has the current image's own size.
  const std::span<const std::uint8_t> own = im.current_own ? im.current_own->span() : im.current;
  return make_thumbnail(own, im.current_width, im.current_height, options);
}

Result<Png> Comparison::baseline_thumbnail(const ThumbnailOptions& options) const {
  const PairImages& im = images_;
  // Uses the canvas-size baseline, which includes transparent padding when the baseline is the
  // smaller image.
  return make_thumbnail(im.baseline, im.canvas_width, im.canvas_height, options);
}

// ---- pipelines ------------------------------------------------------------------

namespace {

// A decoded pair on its canvas; the canvas may borrow the decoded buffers,
// which it keeps alive.
struct DecodedPair {
  RgbaBuffer baseline;
  RgbaBuffer current;
  // May point into the pixels of `baseline` and `current`, so those buffers must stay in this
  // object for as long as the canvas is read.
  CanvasPair canvas;
};

Result<DecodedPair> decode_to_canvas(const PngPair& pair) {
  VX_ASSIGN(auto decoded, decode_png_pair(pair.baseline, pair.current));
  // The canvas is left empty here and built once the buffers sit in `out`, so its spans point into
  // `out` rather than into the moved-from `decoded`.
  DecodedPair out{std::move(decoded.first), std::move(decoded.second), {}};
  VX_ASSIGN(out.canvas, normalise_pair(out.baseline.pixels, out.baseline.width, out.baseline.height,
                                       out.current.pixels, out.current.width, out.current.height));
  return out;
}

}  // namespace

Result<DiffRecord> diff_pair(const PngPair& pair, const DiffOptions& options) {
  VX_ASSIGN(const DecodedPair d, decode_to_canvas(pair));
  const CanvasPair& c = d.canvas;
  VX_ASSIGN(EncodedDiff diff,
            encode_diff(c.baseline, c.current, c.canvas_width, c.canvas_height, options));
  return DiffRecord{std::move(diff.png), diff.count, c.canvas_width, c.canvas_height};
}

Result<DiffCount> count_pair(const PngPair& pair, const DiffOptions& options) {
  VX_ASSIGN(const DecodedPair d, decode_to_canvas(pair));
  const CanvasPair& c = d.canvas;
  return count_differences(c.baseline, c.current, c.canvas_width, c.canvas_height, options);
}

Result<double> ssim_pair(const PngPair& pair) {
  VX_ASSIGN(const DecodedPair d, decode_to_canvas(pair));
  const CanvasPair& c = d.canvas;
  return ssim_score(c.baseline, c.current, c.canvas_width, c.canvas_height);
}

Result<CompareRecord> compare_pair(const PngPair& pair, const CompareOptions& options) {
  VX_ASSIGN(auto decoded, decode_png_pair(pair.baseline, pair.current));
  auto& [baseline, current] = decoded;
  CompareRecord record;
  if (options.thumbnail_width) {
    const ThumbnailOptions thumb{*options.thumbnail_width, options.thumbnail_height, {}, {}};
    // The thumbnail is made from the current image at its own size, before it is padded to the
    // canvas.
    VX_ASSIGN(record.thumbnail,
              make_thumbnail(current.pixels, current.width, current.height, thumb));
  }
  VX_ASSIGN(const CanvasPair c, normalise_pair(baseline.pixels, baseline.width, baseline.height,
                                               current.pixels, current.width, current.height));
  // Each half of the fork_join writes only its own optional, so no locking is needed; if a half
  // throws, fork_join passes the exception on.
  std::optional<Result<EncodedDiff>> rendered;
  std::optional<Result<DiffCount>> counted;
  std::optional<Result<double>> score;
  par::fork_join(
      [&] {
        if (options.return_diff) {
          rendered.emplace(
              encode_diff(c.baseline, c.current, c.canvas_width, c.canvas_height, options.diff));
        } else {
          counted.emplace(count_differences(c.baseline, c.current, c.canvas_width, c.canvas_height,
                                            options.diff));
        }
      },
      [&] { score.emplace(ssim_score(c.baseline, c.current, c.canvas_width, c.canvas_height)); });
  // `rendered` is set exactly when return_diff is set and `counted` otherwise. A difference error
  // is returned before an SSIM error, so the difference error wins when both fail.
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
  // The PNG is moved out only after every error has been checked.
  if (rendered) record.diff = std::move((*rendered)->png);
  return record;
}

// ---- batches --------------------------------------------------------------------

Result<void> run_batch(std::size_t count, const std::function<Result<void>(std::size_t)>& run,
                       BatchFailure* failure) {
  // The error of each failed pair; a failed pair without one ran out of memory.
  std::vector<std::optional<CompareError>> errors(count);
  // The lowest index that has failed so far; indices above it are skipped,
  // indices below it still run, as one of them may fail too.
  std::atomic<std::size_t> lowest{count};
  par::parallel_for_each(count, [&](std::size_t i) {
    // Lowest only ever decreases, so an index skipped here can never become the reported failure.
    if (i > lowest.load(std::memory_order_acquire)) return;
    try {
      Result<void> done = run(i);
      if (done) return;
      // A std::bad_alloc leaves errors[i] empty and falls through, so that pair is still recorded
      // as failed.
      errors[i] = std::move(done).error();
    } catch (const std::bad_alloc&) {
    }
    std::size_t seen = lowest.load(std::memory_order_relaxed);
    // Lowers `lowest` to i only while i is smaller; a failed exchange reloads `seen`. Pairs 7, 3
    // and 5 failing in that order move lowest from count to 7, then to 3, and pair 5 then sees 3
    // and stops.
    while (i < seen && !lowest.compare_exchange_weak(seen, i, std::memory_order_acq_rel)) {
    }
  });
  // Every index below this one ran, because it was never above `lowest`, so the reported pair is
  // the lowest failing index whatever the scheduling.
  const std::size_t failed = lowest.load(std::memory_order_acquire);
  if (failed == count) return ok();
  if (failure != nullptr) *failure = {failed, count};
  // An empty error slot means that pair ran out of memory, so the failure is thrown again as
  // std::bad_alloc.
  if (!errors[failed]) throw std::bad_alloc();
  return fail(std::move(*errors[failed]));
}

namespace {

// Runs `pipeline` on every pair; records in input order. A pair's input is
// released once its pipeline has run.
template <class Pipeline>
auto run_pairs(std::vector<PngPair>& pairs, BatchFailure* failure, Pipeline pipeline)
    -> Result<std::vector<typename std::invoke_result_t<Pipeline&, PngPair&>::value_type>> {
  using Record = typename std::invoke_result_t<Pipeline&, PngPair&>::value_type;
  std::vector<std::optional<Record>> slots(pairs.size());
  VX_TRY(run_batch(
      pairs.size(),
      [&](std::size_t i) -> Result<void> {
        auto record = pipeline(pairs[i]);
        // The input is released whether or not the pipeline succeeded.
        pairs[i] = PngPair{};
        if (!record) return fail(std::move(record).error());
        slots[i].emplace(std::move(record).value());
        return ok();
      },
      failure));
  std::vector<Record> out;
  out.reserve(slots.size());
  // Every slot is filled here: with no failure nothing was skipped, and each pair that succeeded
  // emplaced its record.
  for (auto& slot : slots) out.push_back(std::move(*slot));
  return out;
}

}  // namespace

Result<Png> thumbnail_png(std::span<const std::uint8_t> png, const ThumbnailOptions& options) {
  VX_ASSIGN(const RgbaBuffer image, decode_png(png));
  return make_thumbnail(image.pixels, image.width, image.height, options);
}

Result<std::vector<DiffRecord>> diff_batch(std::vector<PngPair>& pairs, const DiffOptions& options,
                                           BatchFailure* failure) {
  // Options are validated once before any pair runs, so a bad option fails the batch as a whole
  // instead of failing each pair.
  VX_TRY(validate_options(options));
  return run_pairs(pairs, failure, [&](const PngPair& pair) { return diff_pair(pair, options); });
}

Result<std::vector<DiffCount>> count_batch(std::vector<PngPair>& pairs, const DiffOptions& options,
                                           BatchFailure* failure) {
  VX_TRY(validate_options(options));
  return run_pairs(pairs, failure, [&](const PngPair& pair) { return count_pair(pair, options); });
}

Result<std::vector<double>> ssim_batch(std::vector<PngPair>& pairs, BatchFailure* failure) {
  return run_pairs(pairs, failure, [](const PngPair& pair) { return ssim_pair(pair); });
}

Result<std::vector<CompareRecord>> compare_batch(std::vector<PngPair>& pairs,
                                                 const CompareOptions& options,
                                                 BatchFailure* failure) {
  VX_TRY(validate_options(options.diff));
  return run_pairs(pairs, failure,
                   [&](const PngPair& pair) { return compare_pair(pair, options); });
}

Result<std::vector<std::unique_ptr<Comparison>>> comparison_batch(std::vector<PngPair>& pairs,
                                                                  BatchFailure* failure) {
  // Each Comparison decodes into buffers of its own, so it outlives the PngPair that run_pairs
  // then clears.
  return run_pairs(pairs, failure, [](const PngPair& pair) {
    return Comparison::from_png(pair.baseline, pair.current);
  });
}

}  // namespace vexmire
