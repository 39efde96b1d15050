// Option records built from converted arguments.
#pragma once

#include "binding.hpp"
#include "clusters/clusters.hpp"
#include "codec/codec.hpp"
#include "pixel_diff/pixel_diff.hpp"

namespace vexmire::py {

inline Rgb to_rgb(const ColourBytes& c) { return {c[0], c[1], c[2]}; }

// The options of callables that take only threshold and include_aa: the
// rest keep their fixed defaults.
inline DiffOptions count_options(const Arg& threshold, const Arg& include_aa) {
  DiffOptions o;
  o.threshold = threshold.real;
  o.include_aa = include_aa.flag;
  return o;
}

// threshold, alpha, include_aa, diff_color, aa_color, diff_color_alt: the
// six parameters in their declaration order.
inline DiffOptions image_options(std::span<const Arg, 6> a) {
  DiffOptions o;
  o.threshold = a[0].real;
  o.alpha = a[1].real;
  o.include_aa = a[2].flag;
  o.diff_color = to_rgb(a[3].colour);
  o.aa_color = to_rgb(a[4].colour);
  if (a[5].present) o.diff_color_alt = to_rgb(a[5].colour);
  return o;
}

inline std::optional<std::uint64_t> optional_count(const Arg& a) {
  return a.present ? std::optional<std::uint64_t>(a.count) : std::nullopt;
}

// The eight cluster parameters with their defaults, in declaration order.
#define VX_CLUSTER_PARAMS                                                                 \
  opt_real("threshold", 0.1), opt_flag("include_aa", false), opt_count("min_pixels", 16), \
      opt_count("min_side", 0), opt_count("dilation", 4),                                 \
      optional("max_clusters", Kind::OptCount), opt_count("merge_gap", 0),                \
      opt_real("merge_overlap", 0.5)

// The ClusterOptions of the eight cluster parameters; merge_overlap is
// passed on unchecked, NaN included.
inline ClusterOptions cluster_options(std::span<const Arg, 8> a) {
  ClusterOptions o;
  o.min_pixels = a[2].count;
  o.min_side = a[3].count;
  o.dilation = a[4].count;
  o.max_clusters = optional_count(a[5]);
  o.merge_gap = a[6].count;
  o.merge_overlap = a[7].real;
  return o;
}

// The six image parameters with their defaults, in declaration order.
#define VX_IMAGE_PARAMS                                                              \
  opt_real("threshold", 0.1), opt_real("alpha", 0.1), opt_flag("include_aa", false), \
      opt_colour("diff_color", {255, 0, 0}), opt_colour("aa_color", {255, 255, 0}),  \
      optional("diff_color_alt", Kind::OptColour)

}  // namespace vexmire::py
