// The comparison facade: one pair of images and every answer about it,
// and the per-pair pipelines of the batches.
//
// A Comparison owns its pair on a common canvas (compare/canvas.hpp) and the
// pair's fingerprint, computed at most once by the alignment answers. Its
// methods mirror the Python ones: each validates its options first, then
// reads the pixels, and returns owned results. A Comparison never changes
// after construction except for that once-filled cache, so any number of
// threads may ask it at once. Every answer validates its options before it
// reads any pixels or alignment. Neither copyable nor movable; it is handed
// out behind a unique_ptr.
//
// The batch functions run one pipeline per pair on the pool. Their records
// come back in input order; when pairs fail, the error of the lowest
// failing index is returned (every earlier pair still runs to find it, and
// only later pairs are skipped), so the answer does not depend on the
// scheduling. Each pair's input bytes are released as soon as it is done.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "alignment/alignment.hpp"
#include "clusters/clusters.hpp"
#include "codec/codec.hpp"
#include "common/bytes.hpp"
#include "common/expected.hpp"
#include "compare/canvas.hpp"
#include "pixel_diff/pixel_diff.hpp"

namespace vexmire {

using Png = std::vector<std::uint8_t>;

struct AlignOptions {
  double max_edit_ratio = 0.25;        // share of the rows of both images, [0.0, 1.0]
  std::uint64_t max_edit_rows = 2048;  // absolute budget of inserted plus deleted rows
};

// threshold, alpha, then max_edit_ratio (NaN fails): InvalidArgument.
[[nodiscard]] Result<void> validate_options(const DiffOptions& diff, const AlignOptions& align);

class Comparison {
 public:
  explicit Comparison(PairImages images) : images_(std::move(images)) {}
  Comparison(const Comparison&) = delete;
  Comparison& operator=(const Comparison&) = delete;

  // Decodes both PNGs (the baseline's error wins) and builds the pair.
  [[nodiscard]] static Result<std::unique_ptr<Comparison>> from_png(
      std::span<const std::uint8_t> baseline_png, std::span<const std::uint8_t> current_png);
  // Takes two decoded images over (the baseline is validated first).
  [[nodiscard]] static Result<std::unique_ptr<Comparison>> from_rgba(RgbaBuffer baseline,
                                                                     RgbaBuffer current);

  const PairImages& images() const noexcept { return images_; }
  // The canvas pair with the images' own sizes, as the alignment reads it.
  PairView view() const noexcept;

  // Differing pixels on the canvas; with a cap, as count_differences caps
  // (a cap of 0 gives 0 without reading the pixels).
  [[nodiscard]] Result<std::uint64_t> diff_count(
      const DiffOptions& options, std::optional<std::uint64_t> cap = std::nullopt) const;
  [[nodiscard]] Result<double> ssim() const;
  // The difference image as PNG bytes; `known` as render_diff takes it.
  [[nodiscard]] Result<Png> diff_image(const DiffOptions& options,
                                       std::span<const std::uint8_t> known = {}) const;
  [[nodiscard]] Result<ClustersResult> clusters(const DiffOptions& diff,
                                                const ClusterOptions& options) const;

  // The row alignment; an aligned record fills the fingerprint cache.
  [[nodiscard]] Result<RowAlignment> row_alignment(const DiffOptions& diff,
                                                   const AlignOptions& align);
  // Answers through an alignment of this pair (AlignmentFailed or
  // ForeignAlignment otherwise).
  [[nodiscard]] Result<ClustersResult> aligned_clusters(const RowAlignment& alignment,
                                                        const DiffOptions& diff,
                                                        const ClusterOptions& options);
  [[nodiscard]] Result<Png> aligned_diff_image(const RowAlignment& alignment,
                                               const DiffOptions& options);
  [[nodiscard]] Result<double> aligned_ssim(const RowAlignment& alignment);

  // WebP thumbnails: the current image at its own size, the baseline at the
  // canvas size.
  [[nodiscard]] Result<Png> current_thumbnail(const ThumbnailOptions& options) const;
  [[nodiscard]] Result<Png> baseline_thumbnail(const ThumbnailOptions& options) const;

 private:
  std::uint64_t fingerprint();

  PairImages images_;
  FingerprintSlot fingerprint_;
};

// ---- batches ------------------------------------------------------------------

// One pair of a batch: the PNG bytes of both images, owned.
struct PngPair {
  Bytes baseline;
  Bytes current;
};

struct DiffRecord {
  Png png;
  std::uint64_t count = 0;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

struct CompareOptions {
  DiffOptions diff;
  bool return_diff = false;  // encode the difference image too
  // A thumbnail of the current image at its own size when a width is given.
  std::optional<std::uint64_t> thumbnail_width;
  std::optional<std::uint64_t> thumbnail_height;
};

struct CompareRecord {
  std::uint64_t count = 0;
  double ssim = 0.0;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::optional<Png> diff;
  std::optional<Png> thumbnail;
};

// The per-pair pipelines: decode both, bring them to their canvas, answer.
[[nodiscard]] Result<DiffRecord> diff_pair(const PngPair& pair, const DiffOptions& options);
[[nodiscard]] Result<DiffCount> count_pair(const PngPair& pair, const DiffOptions& options);
[[nodiscard]] Result<double> ssim_pair(const PngPair& pair);
// Count (or difference image) and SSIM as one fork-join; the thumbnail
// first, from the decoded current image.
[[nodiscard]] Result<CompareRecord> compare_pair(const PngPair& pair,
                                                 const CompareOptions& options);

// The WebP thumbnail of a PNG image (decoding errors first).
[[nodiscard]] Result<Png> thumbnail_png(std::span<const std::uint8_t> png,
                                        const ThumbnailOptions& options);

// Which pair ended a failed batch: its index and the number of pairs.
struct BatchFailure {
  std::size_t index = 0;
  std::size_t count = 0;
};

// The pipelines over a batch, in input order, on the pool; the options are
// validated before any pair runs. When a pair fails, `failure` (if given)
// says which.
[[nodiscard]] Result<std::vector<DiffRecord>> diff_batch(std::vector<PngPair>& pairs,
                                                         const DiffOptions& options,
                                                         BatchFailure* failure = nullptr);
[[nodiscard]] Result<std::vector<DiffCount>> count_batch(std::vector<PngPair>& pairs,
                                                         const DiffOptions& options,
                                                         BatchFailure* failure = nullptr);
[[nodiscard]] Result<std::vector<double>> ssim_batch(std::vector<PngPair>& pairs,
                                                     BatchFailure* failure = nullptr);
[[nodiscard]] Result<std::vector<CompareRecord>> compare_batch(std::vector<PngPair>& pairs,
                                                               const CompareOptions& options,
                                                               BatchFailure* failure = nullptr);
[[nodiscard]] Result<std::vector<std::unique_ptr<Comparison>>> comparison_batch(
    std::vector<PngPair>& pairs, BatchFailure* failure = nullptr);

// The batch runner behind them: run(i) for every index on the pool, unless
// an earlier index has already failed. A pair that runs out of memory
// (std::bad_alloc) has failed like one that returns an error: it ends only
// its own pipeline, and the lowest failing index decides between its error
// and std::bad_alloc, thrown here once every started pair has ended.
[[nodiscard]] Result<void> run_batch(std::size_t count,
                                     const std::function<Result<void>(std::size_t)>& run,
                                     BatchFailure* failure = nullptr);

}  // namespace vexmire
