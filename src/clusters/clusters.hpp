// Cluster finder: where an image changed, as a short list of boxes.
//
// Input is a borrowed 0/1 mask of width x height bytes, row-major (a
// DiffMask's bytes or an aligned residual mask). Every set pixel is grown
// into a (2r + 1)-square (Chebyshev dilation, clipped at the edges), the
// 8-connected regions of the grown mask are labelled, measured, filtered,
// ordered largest first, truncated and optionally merged. Counts, boxes and
// centroids describe the grown mask; coordinates are integer column and row
// indices, so a lone pixel at (x, y) has centroid (x, y).
//
// Everything is linear in the image size whatever the radius; only the
// merge loop is quadratic, in the number of kept clusters. Pure functions:
// no globals, no pool, safe to call from any thread. Results are owned.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/bytes.hpp"
#include "common/expected.hpp"

namespace vexmire {

struct ClusterOptions {
  std::uint64_t min_pixels = 16;              // smallest region pixel count kept
  std::uint64_t min_side = 0;                 // smallest box side kept; 0 = no test
  std::uint64_t dilation = 4;                 // dilation radius; 0 = no dilation
  std::optional<std::uint64_t> max_clusters;  // longest list; none = no limit
  std::uint64_t merge_gap = 0;                // largest gap boxes merge across; 0 = no merging
  // Smallest overlap fraction along one axis that lets boxes merge across a
  // gap on the other; NaN leaves only intersecting boxes to merge.
  double merge_overlap = 0.5;
};

// Covers columns x .. x + width - 1 and rows y .. y + height - 1.
struct BoundingBox {
  std::uint64_t x = 0;
  std::uint64_t y = 0;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  friend bool operator==(const BoundingBox&, const BoundingBox&) = default;
};

struct Centroid {
  double x = 0.0;  // mean column
  double y = 0.0;  // mean row
  friend bool operator==(const Centroid&, const Centroid&) = default;
};

struct Cluster {
  BoundingBox bbox;
  Centroid centroid;
  std::uint64_t pixel_count = 0;
  std::uint64_t merged_from = 1;  // regions folded into this record
  friend bool operator==(const Cluster&, const Cluster&) = default;
};

struct ClustersResult {
  std::vector<Cluster> clusters;     // largest first
  std::uint64_t total_clusters = 0;  // regions past the size filters, before truncation
  bool truncated = false;            // max_clusters set and total_clusters above it
};

// Dilates, labels, measures, filters, orders, truncates and merges. Fails
// with DimensionsOverflow when width x height does not fit below 2^62 and
// with InvalidBufferLength when the mask is not width x height bytes.
[[nodiscard]] Result<ClustersResult> find_clusters(std::span<const std::uint8_t> mask,
                                                   std::uint64_t width, std::uint64_t height,
                                                   const ClusterOptions& options);

// The same for a mask whose set bytes all lie in rows rows_begin ..
// rows_end - 1 (clamped to the height): the rows outside are not read.
[[nodiscard]] Result<ClustersResult> find_clusters(std::span<const std::uint8_t> mask,
                                                   std::uint64_t width, std::uint64_t height,
                                                   const ClusterOptions& options,
                                                   std::uint64_t rows_begin,
                                                   std::uint64_t rows_end);

// ---- the steps, exposed for tests -------------------------------------------

// 1 exactly at the pixels within Chebyshev distance r of a nonzero mask byte.
// Small radii OR windows of bytes (a few passes a row, rows without a set
// byte skipped); larger ones take four scans of counters whatever r. The
// mask must be width x height bytes.
[[nodiscard]] Bytes dilate_mask(std::span<const std::uint8_t> mask, std::uint64_t width,
                                std::uint64_t height, std::uint64_t r);

// Union-find labelling of the 8-connected regions of the bytes equal to 1.
struct ComponentLabels {
  // One label per pixel, 0 for background; labels 1, 2, ... in raster order
  // of first use. Points into `storage`.
  std::span<std::uint32_t> labels;
  std::unique_ptr<std::uint32_t[]> storage;
  // Indexed by label; entry 0 is the never-linked background. A label whose
  // parent is itself is a root. parent.size() == rank.size() == labels + 1.
  std::vector<std::uint32_t> parent;
  std::vector<std::uint8_t> rank;
};

// One raster pass. The mask must be width x height bytes. Throws
// std::bad_alloc if the regions would need more than 2^32 - 1 labels.
[[nodiscard]] ComponentLabels label_components(std::span<const std::uint8_t> mask,
                                               std::uint64_t width, std::uint64_t height);

// Merges boxes that overlap or lie within merge_gap of each other (by
// merge_overlap) in passes until a pass merges nothing, as find_clusters
// does after truncation; the records that remain keep their order. At most
// 2^32 - 1 records.
void merge_clusters(std::vector<Cluster>& list, const ClusterOptions& options);

// Root of `label`'s set; halves the path it walks.
[[nodiscard]] std::uint32_t find_root(std::span<std::uint32_t> parent, std::uint32_t label);

}  // namespace vexmire
