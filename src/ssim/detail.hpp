// Internals of the SSIM source that its tests reach.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexmire::ssim_detail {

// The window means sums[i] / 121 of n sums (n a multiple of 4) as the local
// values take them on this machine without the divider; false, with nothing
// written, on a machine that divides (no FMA).
bool means_without_divider(const double* sums, double* means, std::size_t n);

// The windowed score (unclamped) of two luma planes of width x height
// values, both at least 11, cut into strips of at most `strip_columns`
// columns (at least two strips while the width allows) and tiles of
// `tile_rows` padded rows; every cut gives the same bits.
double tiled_windowed(const double* x, const double* y, std::uint64_t width,
                      std::uint64_t height, std::uint64_t strip_columns, std::uint64_t tile_rows);

}  // namespace vexmire::ssim_detail
