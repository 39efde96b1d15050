// Internals of the SSIM source that its tests reach.
#pragma once

#include <cstddef>

namespace vexmire::ssim_detail {

// The window means sums[i] / 121 of n sums (n a multiple of 4) as the local
// values take them on this machine without the divider; false, with nothing
// written, on a machine that divides (no FMA).
bool means_without_divider(const double* sums, double* means, std::size_t n);

}  // namespace vexmire::ssim_detail
