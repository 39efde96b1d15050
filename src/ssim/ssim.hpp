// Structural similarity of two images of one size.
//
// Inputs are borrowed RGBA bytes (4 per pixel, row-major, no row padding)
// or luma planes of width x height doubles; they are only read. The score
// is a double in [0.0, 1.0], 1.0 meaning structurally identical: the mean
// of 11 x 11 box-window SSIM values with mirrored borders, or one global
// window when either side is below 11. Results are bit-identical whatever
// the number of threads. Safe to call from any thread. The windowed score
// streams in tiles of column strips and bands of rows: it keeps 13 rows of
// each summed-area table and a few bands of local values (a few MiB at
// screenshot widths), never a whole plane, and runs its tiles on the
// shared pool.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/expected.hpp"

namespace vexmire {

inline constexpr std::uint64_t SSIM_WINDOW = 11;
// Literal decimals: (0.01 * 255)^2 and (0.03 * 255)^2 computed at run time
// differ in the last bit.
inline constexpr double SSIM_C1 = 6.5025;
inline constexpr double SSIM_C2 = 58.5225;

// The score of two RGBA images of width x height pixels. Fails with
// DimensionsOverflow when width x height is 2^62 or more, then with
// InvalidBufferLength when a buffer (baseline first) is not width x height x 4.
[[nodiscard]] Result<double> ssim_score(std::span<const std::uint8_t> baseline,
                                        std::span<const std::uint8_t> current, std::uint64_t width,
                                        std::uint64_t height);

// The score of two images given row by row: baseline_rows[r] and
// current_rows[r] each point at `width` RGBA pixels. The same bits as
// ssim_score on the rows stacked into two images, without the stacks.
// Fails with DimensionsOverflow when width x rows is 2^62 or more, then with
// InvalidBufferLength when the two sides have different numbers of rows.
[[nodiscard]] Result<double> ssim_of_rows(std::span<const std::uint8_t* const> baseline_rows,
                                          std::span<const std::uint8_t* const> current_rows,
                                          std::uint64_t width);

// `rows` consecutive rows of each image: width x 4 bytes each, the first at
// `baseline` and at `current`.
struct RowBlock {
  const std::uint8_t* baseline = nullptr;
  const std::uint8_t* current = nullptr;
  std::uint64_t rows = 0;
};

// ssim_of_rows of the blocks' rows in block order, without a pointer per
// row: a tall, thin pair would need more bytes of pointers than of pixels.
// Fails with DimensionsOverflow when width x rows is 2^62 or more.
[[nodiscard]] Result<double> ssim_of_blocks(std::span<const RowBlock> blocks, std::uint64_t width);

// Grey value (R * 0.299 + G * 0.587) + B * 0.114 of each 4-byte pixel; alpha
// is ignored.
[[nodiscard]] std::vector<double> luma_plane(std::span<const std::uint8_t> rgba);

// Mean over the window x window square centred on each pixel, borders
// mirrored about the edge pixel. Requires plane.size() == width x height and
// window >= 1. Beyond the output it holds only window + 1 rows of its
// summed-area table.
[[nodiscard]] std::vector<double> box_mean(std::span<const double> plane, std::uint64_t width,
                                           std::uint64_t height, std::uint64_t window);

// The score of two luma planes of width x height values (x from the
// baseline, y from the current image).
[[nodiscard]] double luma_ssim(std::span<const double> x, std::span<const double> y,
                               std::uint64_t width, std::uint64_t height);

}  // namespace vexmire
