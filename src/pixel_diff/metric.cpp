/*
 * Checks the option ranges, derives the similarity limit from the threshold, and exposes the
 * perceptual delta on spans.
 */
#include <cmath>

#include "pixel_diff/detail.hpp"
#include "pixel_diff/pixel_diff.hpp"

namespace vexmire {

Result<void> validate_options(const DiffOptions& options) {
  // Written so that NaN fails both comparisons.
  if (!(options.threshold >= 0.0 && options.threshold <= 1.0))
    return fail(CompareError::invalid_argument("threshold must be in the range [0.0, 1.0]"));
  if (!(options.alpha >= 0.0 && options.alpha <= 1.0))
    return fail(CompareError::invalid_argument("alpha must be in the range [0.0, 1.0]"));
  return ok();
}

// The limit grows with the square of the threshold: 0.1 gives about 352.15, and 0.0 gives 0.
double delta_limit(double threshold) noexcept { return (35215.0 * threshold) * threshold; }

double pixel_delta(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second,
                   std::uint64_t k, std::uint64_t m, bool brightness_only) noexcept {
  // Only k, the first pixel's offset, picks the blending background; m just locates the second
  // pixel.
  return pixel_diff_detail::delta_at(first.data() + k, second.data() + m, k, brightness_only);
}

}  // namespace vexmire
