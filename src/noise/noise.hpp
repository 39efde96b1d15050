// Rendering noise: whether a cluster of differing pixels is the same content
// drawn again with glyphs and edges moved by a fraction of a pixel or one
// pixel, and anti-aliasing or colour rounding below the metric's threshold,
// or a real edit.
//
// Inputs: a pair at one size (ImagePair), its mask of differing pixels (one
// byte per pixel, 1 = differs, as build_mask makes it) and the boxes of the
// mask's clusters. A region is rendering noise when every differing pixel in
// it is explained in both directions: the baseline pixel has a counterpart
// in the current image within `radius` pixels, and the current pixel one in
// the baseline. A counterpart is a pixel, or a blend of two neighbouring
// pixels (an edge drawn at a sub-pixel offset), within the metric's limit
// of the pixel; failing that, a thin stroke that spread over two pixels (or
// gathered into one) is explained when a pair or a 2 x 2 block holding the
// pixel carries the colour mass of such a pair or block of the other image,
// and a stroke redrawn at another fraction of a pixel when a run of three to
// five pixels holding it carries the mass of a run of the other image with
// its ink moved by at most one pixel within the run. The runs of the other
// image lie on the same pixels or one pixel over (then the ink may move
// three quarters of a pixel within a run along that way), the same shift
// for the whole region, tried in a fixed order: text placed at a fraction
// of a pixel moves as one, while a changed glyph needs a different shift
// for each of its parts. Ink that appears, disappears, lightens or darkens,
// or changes colour finds no counterpart and fails its region.
//
// Colours are compared as the YIQ metric of pixel_diff weighs them (pixels
// that are not opaque are first blended on white), so "within the limit"
// means what it means for the count. The pixels of each box that differ
// beyond the limit are examined, those of the mask and those it left out as
// anti-aliasing alike, each against a (2 * radius + 1)-square window of the
// other image: the cost follows the boxes' area, not the page. A region
// that no unshifted run explains is judged again for each shift, with only
// its pixels that nothing but a run could explain tested again (all of them
// when there are more than a few thousand). Pure; regions spread over the
// pool, and large ones over it again, with integer sums only, so findings
// never depend on the thread count. Nothing is allocated beyond the
// findings, one index per region and, while a task judges rows of a region,
// the colours of those rows and a few around them.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "common/image.hpp"

namespace vexmire {

struct NoiseOptions {
  double threshold = 0.1;   // the metric's threshold, [0.0, 1.0]
  bool include_aa = false;  // as for the mask; the mask already carries it
  std::uint32_t radius = 1;  // largest displacement, in pixels: 1 or 2
};

// A cluster's box on the canvas: columns x .. x + width - 1, rows y ..
// y + height - 1.
struct NoiseRegion {
  std::uint64_t x = 0;
  std::uint64_t y = 0;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

struct NoiseFinding {
  bool excused = false;     // rendering noise explains every differing pixel
  std::string_view reason;  // a short sentence, static storage
  std::uint64_t differing = 0;  // differing pixels of the mask in the box
  // Whether some pixel beyond the limit in the box (the mask's or one it
  // left out as anti-aliasing) has no counterpart: of the baseline in the
  // current image, of the current image in the baseline. Both false when a
  // shift of the runs explains every pixel.
  bool baseline_unmatched = false;
  bool current_unmatched = false;
};

// One finding per region, in order. Fails with InvalidArgument for a
// threshold outside [0.0, 1.0] ("threshold must be in the range [0.0, 1.0]"),
// a radius other than 1 or 2 ("noise radius must be 1 or 2"), a mask of
// another length ("noise mask must hold one byte per pixel") and a region
// reaching past the canvas ("noise region lies outside the image"), in
// that order.
[[nodiscard]] Result<std::vector<NoiseFinding>> judge_noise(const ImagePair& pair,
                                                            std::span<const std::uint8_t> mask,
                                                            std::span<const NoiseRegion> regions,
                                                            const NoiseOptions& options);

// Values count_unexcused leaves in the mask: pixels in an unexcused region,
// and pixels in excused regions only.
inline constexpr std::uint8_t UNEXCUSED = 3;
inline constexpr std::uint8_t EXCUSED_PIXEL = 2;

// The differing pixels that rendering noise does not excuse: those outside
// every excused region, or inside a region that is not excused (regions
// may overlap). Marks the mask in place with the two values above, leaving
// 1 on pixels outside every region. `regions` and `findings` are those of
// judge_noise on this mask (width pixels a row), and `differing` is the
// number of its set bytes (DiffMask::count). Bands of rows may go to the
// pool; throws std::bad_alloc.
[[nodiscard]] std::uint64_t count_unexcused(std::span<std::uint8_t> mask, std::uint64_t width,
                                            std::uint64_t differing,
                                            std::span<const NoiseRegion> regions,
                                            std::span<const NoiseFinding> findings);

// ---- the steps, exposed for tests -------------------------------------------

// Where the runs of three to five pixels of `from` are looked for in `to`:
// on the same pixels, or one pixel over in x, y or both.
struct Shift {
  int dx = 0;
  int dy = 0;
};

// Whether the pixel at (x, y) of `from` has a counterpart in `to` within
// `radius` pixels at `limit` (delta_limit of the threshold), its runs
// compared with those of `to` moved by `shift`.
[[nodiscard]] bool has_counterpart(const ImageView& from, const ImageView& to, std::uint64_t x,
                                   std::uint64_t y, std::uint32_t radius, double limit,
                                   Shift shift = {}) noexcept;

}  // namespace vexmire
