// The parameter tables shared by several callables, each parameter bound to
// the options field it fills. A new option of the difference image is one
// line in image_params (and its docstrings): diff_image, aligned_diff_image,
// diff_batch and compare_batch all read that table.
#pragma once

#include <tuple>

#include "bind.hpp"

namespace vexmire::py {

inline constexpr auto threshold = opt("threshold", &DiffOptions::threshold);
inline constexpr auto include_aa = opt("include_aa", &DiffOptions::include_aa);

// The counting callables take only these two; the rest keep their defaults.
inline constexpr auto count_params = std::tuple{threshold, include_aa};

inline constexpr auto image_params = std::tuple{
    threshold,
    opt("alpha", &DiffOptions::alpha),
    include_aa,
    opt("diff_color", &DiffOptions::diff_color),
    opt("aa_color", &DiffOptions::aa_color),
    opt("diff_color_alt", &DiffOptions::diff_color_alt),
};

// merge_overlap is passed on unchecked, NaN included.
inline constexpr auto cluster_params = std::tuple{
    opt("min_pixels", &ClusterOptions::min_pixels),
    opt("min_side", &ClusterOptions::min_side),
    opt("dilation", &ClusterOptions::dilation),
    opt("max_clusters", &ClusterOptions::max_clusters),
    opt("merge_gap", &ClusterOptions::merge_gap),
    opt("merge_overlap", &ClusterOptions::merge_overlap),
};

inline constexpr auto thumbnail_params = std::tuple{
    opt("width", &ThumbnailOptions::max_width),
    opt("height", &ThumbnailOptions::max_height),
};

}  // namespace vexmire::py
