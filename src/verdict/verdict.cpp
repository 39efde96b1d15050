#include "verdict/verdict.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "codec/codec.hpp"
#include "common/parallel.hpp"
#include "fingerprint/fingerprint.hpp"
#include "noise/noise.hpp"

namespace vexmire {

Result<void> validate_options(const VerdictOptions& options) {
  VX_TRY(validate_options(options.diff, options.align));
  const auto unit = [](const std::optional<double>& v) { return !v || (*v >= 0.0 && *v <= 1.0); };
  if (!unit(options.max_diff_ratio))
    return fail(CompareError::invalid_argument("max_diff_ratio must be in the range [0.0, 1.0]"));
  if (!unit(options.min_ssim))
    return fail(CompareError::invalid_argument("min_ssim must be in the range [0.0, 1.0]"));
  VX_TRY(validate_move_options(options.moves));
  if (options.thumbnails) return validate_options(*options.thumbnails);
  return ok();
}

const char* status_name(Status status) noexcept {
  switch (status) {
    case Status::unchanged:
      return "unchanged";
    case Status::shifted:
      return "shifted";
    case Status::changed:
      return "changed";
  }
  return "changed";
}

const char* side_name(Side side) noexcept {
  switch (side) {
    case Side::baseline:
      return "baseline";
    case Side::current:
      return "current";
    case Side::pair:
      return "pair";
  }
  return "pair";
}

std::string PairError::message() const { return out_of_memory ? "out of memory" : error.message(); }

namespace {

PairError on_side(CompareError error, Side side) {
  return PairError{std::move(error), side, false};
}

PairError out_of_memory() {
  return PairError{CompareError::invalid_argument(std::string{}), Side::pair, true};
}

bool wanted(Details details, Status status) {
  return details == Details::always ||
         (details == Details::on_failure && status != Status::unchanged);
}

// The one tolerance rule: with neither limit nothing may differ; with one,
// that one holds; with both, both. The ratio's product is evaluated as
// (ratio x width) x height and compared with the count exactly.
bool within_limits(std::uint64_t count, std::uint64_t width, std::uint64_t height,
                   const VerdictOptions& options) {
  if (!options.max_diff_pixels && !options.max_diff_ratio) return count == 0;
  if (options.max_diff_pixels && count > *options.max_diff_pixels) return false;
  if (!options.max_diff_ratio) return true;
  const double limit =
      *options.max_diff_ratio * static_cast<double>(width) * static_cast<double>(height);
  if (!(limit < 18446744073709551616.0)) return true;  // 2^64: every count fits under it
  return count <= static_cast<std::uint64_t>(std::floor(limit));
}

// Whether rows inserted and deleted by the alignment move any content: some
// matched row it displaces differs from the baseline row at its own place.
// Rows painted over in place (a block over blank or striped rows) pair as
// rows inserted and deleted around rows that match where they stand: such
// an alignment moves nothing, and its residual would hide the block. A
// pixel differs here as soon as its delta exceeds the threshold, before the
// anti-aliasing discount, so that a doubt keeps the alignment.
bool displaces_content(const PairView& view, const RowAlignment& a, const DiffOptions& options) {
  if (a.inserted_rows == 0 || a.deleted_rows == 0) return true;  // only a height change
  const std::uint64_t width = view.canvas_width, row_bytes = width * 4;
  const double limit = delta_limit(options.threshold);
  for (const RowSegment& s : a.segments) {
    if ((s.kind != SegmentKind::Equal && s.kind != SegmentKind::Replace) ||
        s.baseline_start == s.current_start)
      continue;
    for (std::uint64_t y = s.current_start; y < s.current_start + s.len; ++y) {
      if (y >= view.baseline_height) return true;  // nothing stood there
      const std::uint64_t at = y * row_bytes;
      const auto b = view.baseline.subspan(at, row_bytes), c = view.current.subspan(at, row_bytes);
      if (std::memcmp(b.data(), c.data(), row_bytes) == 0) continue;
      for (std::uint64_t k = 0; k < row_bytes; k += 4)
        if (std::memcmp(b.data() + k, c.data() + k, 4) != 0 &&
            std::abs(pixel_delta(b, c, k, k, false)) > limit)
          return true;
    }
  }
  return false;
}

bool ssim_at_least(double score, const std::optional<double>& min_ssim) {
  return !min_ssim || score >= *min_ssim;  // NaN never passes
}

// The differing pixels (nonzero bytes) of `mask` inside each region's box,
// one prefix count per row that some box covers.
void count_differing(std::span<const std::uint8_t> mask, std::uint64_t width, std::uint64_t height,
                     std::vector<Region>& regions) {
  if (regions.empty()) return;
  std::vector<std::atomic<std::uint64_t>> totals(regions.size());
  constexpr std::uint64_t ROWS = 64;
  par::pixel_chunks(width * height, height, ROWS, [&](std::uint64_t begin, std::uint64_t end) {
    std::vector<std::uint64_t> local(regions.size(), 0);
    std::vector<std::uint32_t> prefix;
    for (std::uint64_t y = begin; y < end; ++y) {
      bool prefixed = false;
      for (std::size_t k = 0; k < regions.size(); ++k) {
        const BoundingBox& b = regions[k].box;
        if (y < b.y || y - b.y >= b.height) continue;
        if (!prefixed) {
          prefix.assign(width + 1, 0);
          const std::uint8_t* row = mask.data() + y * width;
          for (std::uint64_t x = 0; x < width; ++x) prefix[x + 1] = prefix[x] + (row[x] != 0);
          prefixed = true;
        }
        local[k] += prefix[b.x + b.width] - prefix[b.x];
      }
    }
    for (std::size_t k = 0; k < regions.size(); ++k) {
      if (local[k] != 0) totals[k].fetch_add(local[k], std::memory_order_relaxed);
    }
  });
  for (std::size_t k = 0; k < regions.size(); ++k) {
    regions[k].differing = totals[k].load(std::memory_order_relaxed);
  }
}

// The regions of a 0/1 mask: its clusters, and the mask's pixels in their
// boxes. Its set bytes lie in rows rows_begin .. rows_end - 1.
Result<void> explain_mask(std::span<const std::uint8_t> mask, std::uint64_t width,
                          std::uint64_t height, std::uint64_t max_clusters, Judgement& out,
                          std::uint64_t rows_begin = 0,
                          std::uint64_t rows_end = std::numeric_limits<std::uint64_t>::max()) {
  ClusterOptions options;
  options.max_clusters = max_clusters;
  VX_ASSIGN(const ClustersResult clusters,
            find_clusters(mask, width, height, options, rows_begin, rows_end));
  out.total_regions = clusters.total_clusters;
  out.regions.reserve(clusters.clusters.size());
  for (const Cluster& c : clusters.clusters) out.regions.push_back({c.bbox, c.pixel_count, 0});
  count_differing(mask, width, height, out.regions);
  return ok();
}

// The baseline row each current row is paired with by the alignment, -1
// for an inserted row.
std::vector<std::int64_t> baseline_rows(std::span<const RowSegment> segments,
                                        std::uint64_t current_height) {
  std::vector<std::int64_t> rows(current_height, -1);
  for (const RowSegment& s : segments) {
    if (s.kind != SegmentKind::Equal && s.kind != SegmentKind::Replace) continue;
    for (std::uint64_t i = 0; i < s.len; ++i)
      rows[s.current_start + i] = static_cast<std::int64_t>(s.baseline_start + i);
  }
  return rows;
}

// The baseline in the current image's rows and columns, as the motion
// pairs them: the baseline's own pixel where something changed, the
// current pixel everywhere else (what moved, entered or stayed), so that a
// fingerprint reads the change alone, as on a page where nothing moved.
Bytes baseline_under_motion(const PairView& v, const MotionResult& m) {
  const std::uint64_t w = m.width;
  const std::vector<std::int64_t> rows = baseline_rows(m.segments, m.height);
  Bytes out = Bytes::copy_of(v.current.first(w * m.height * 4));
  const std::span<const std::uint8_t> mask = m.mask.span();
  for (std::uint64_t y = 0; y < m.height; ++y) {
    const std::int64_t r = rows[y];
    if (r < 0 || static_cast<std::uint64_t>(r) >= v.baseline_height) continue;
    const std::int64_t dx = y < m.row_dx.size() ? m.row_dx[y] : 0;
    for (std::uint64_t x = 0; x < w; ++x) {
      if (mask[y * w + x] != MOTION_CHANGED) continue;
      const std::int64_t bx = static_cast<std::int64_t>(x) - dx;
      if (bx < 0 || static_cast<std::uint64_t>(bx) >= w) continue;
      const std::uint64_t from = static_cast<std::uint64_t>(r) * w + static_cast<std::uint64_t>(bx);
      std::memcpy(out.span().data() + 4 * (y * w + x), v.baseline.data() + 4 * from, 4);
    }
  }
  return out;
}

// Each region's change fingerprint, the regions in parallel; none when the
// regions are not all listed (more clusters than max_clusters): the pair's
// change is then not known in full, and such a pair is never grouped.
void fingerprint_regions(Judgement& j, std::uint64_t width, std::uint64_t height,
                         const FingerprintSide& baseline, const FingerprintSide& current) {
  std::vector<Region>& regions = j.regions;
  if (regions.empty() || j.total_regions > regions.size()) return;
  FingerprintCells cells;  // the regions of a pair share the cells they walk
  par::parallel_for_each(regions.size(), [&](std::size_t i) {
    regions[i].fingerprint =
        change_fingerprint(regions[i].box, width, height, baseline, current, &cells);
  });
}

// The PNG of rendered pixels into `png` and, when asked, their thumbnail
// into `thumb`, side by side.
Result<void> encode_with_thumbnail(std::span<const std::uint8_t> pixels, std::uint64_t width,
                                   std::uint64_t height,
                                   const std::optional<ThumbnailOptions>& thumbnail,
                                   std::optional<Png>& png, std::optional<Png>& thumb) {
  Result<Png> encoded;
  std::optional<Result<Png>> small;
  par::fork_join([&] { encoded = encode_png(pixels, width, height); },
                 [&] {
                   if (thumbnail) small.emplace(make_thumbnail(pixels, width, height, *thumbnail));
                 });
  // Not VX_ASSIGN: GCC 12 then warns of the optionals' vectors as maybe uninitialized.
  if (!encoded) return fail(std::move(encoded).error());
  png = std::move(*encoded);
  if (small) {
    if (!*small) return fail(std::move(*small).error());
    thumb = std::move(**small);
  }
  return ok();
}

// The steps after decoding, on the painted pair. Errors are the pair's.
class Judge {
 public:
  // `same_pixels`: both images are one decoded file.
  Judge(Comparison& pair, const VerdictOptions& options, bool same_pixels)
      : c_(pair), o_(options), same_pixels_(same_pixels) {}

  Result<void> run(Judgement& j) {
    const PairImages& im = c_.images();
    j.width = im.canvas_width;
    j.height = im.canvas_height;
    j.baseline_width = im.baseline_width;
    j.baseline_height = im.baseline_height;
    j.current_width = im.current_width;
    j.current_height = im.current_height;
    j.size_mismatch = im.size_mismatch();

    // The plain count, with the plain SSIM beside it when it decides too.
    // (Otherwise the SSIM shown waits for the status: a shifted pair shows
    // the aligned one.) When regions may be wanted or noise judged, the
    // count comes with the mask they are drawn from or judged on, so that
    // its pixels are classified once.
    const bool ssim_now = o_.min_ssim.has_value();
    Result<std::uint64_t> counted;
    const auto count = [&] {
      if (o_.explain == Details::never && o_.noise != Noise::render) {
        counted = c_.diff_count(o_.diff);
        return;
      }
      auto mask = build_mask(im.baseline, im.current, im.canvas_width, im.canvas_height, o_.diff);
      if (!mask) {
        counted = fail(std::move(mask).error());
        return;
      }
      counted = mask->count;
      plain_mask_.emplace(std::move(*mask));
    };
    if (ssim_now) {
      par::fork_join(count, [&] { plain_ssim_.emplace(plain_ssim()); });
    } else {
      count();
    }
    VX_ASSIGN(j.plain_count, std::move(counted));
    if (plain_ssim_ && !*plain_ssim_) return fail(plain_ssim_->error());

    const bool plain_pass = !j.size_mismatch &&
                            within_limits(j.plain_count, j.width, j.height, o_) &&
                            (!plain_ssim_ || ssim_at_least(**plain_ssim_, o_.min_ssim));
    j.status = plain_pass ? Status::unchanged : Status::changed;
    if (!plain_pass && o_.noise == Noise::render && !j.size_mismatch) {
      VX_TRY(judge_noise_plainly(j));
      if (within_limits(j.plain_count - j.excused_pixels, j.width, j.height, o_) &&
          (!plain_ssim_ || ssim_at_least(**plain_ssim_, o_.min_ssim))) {
        j.status = Status::unchanged;
      }
    }
    if (j.status != Status::unchanged && (o_.explain != Details::never || o_.absorb_shifts)) {
      VX_ASSIGN(RowAlignment a, c_.row_alignment(o_.diff, o_.align));
      if (a.aligned && !displaces_content(c_.view(), a, o_.diff)) a.aligned = false;
      VX_ASSIGN(MotionResult m, analyse_motion(c_.view(), &a, o_.diff, o_.moves));
      // A band that only gained or lost columns (a width change) is no motion.
      const bool moved =
          m.aligned && (!m.moves.empty() ||
                        std::any_of(m.band_offsets.begin(), m.band_offsets.end(),
                                    [](const BandOffset& b) { return b.dx != 0; }));
      // What the alignment or the motion leaves is judged for rendering
      // noise too, against the baseline as they place it (the motion's
      // residual is the alignment's when nothing moved): a pair is shifted
      // when what is not excused of it is within the limits.
      std::optional<NoiseJudged> residual_noise;
      if (o_.noise == Noise::render && m.residual_count != 0 &&
          (moved || a.aligned)) {
        VX_ASSIGN(residual_noise, judge_residual_noise(m));
      }
      const std::uint64_t residual_excused = residual_noise ? residual_noise->excused_pixels : 0;
      // Where nothing moved, the motion's residual is the alignment's.
      const bool same_residual = !moved && m.residual_count == a.residual_count;
      const std::uint64_t aligned_excused = same_residual ? residual_excused : 0;
      if (a.aligned && within_limits(a.residual_count - aligned_excused, j.width, j.height, o_)) {
        bool pass = true;
        if (o_.min_ssim) {
          aligned_ssim_.emplace(c_.aligned_ssim(a));
          VX_TRY(*aligned_ssim_);
          pass = ssim_at_least(**aligned_ssim_, o_.min_ssim);
        }
        if (pass) j.status = Status::shifted;
      }
      j.by_alignment =
          a.aligned && (j.status == Status::shifted || (o_.absorb_shifts && !a.bands.empty()));
      j.alignment = std::move(a);
      VX_TRY(judge_motion(j, std::move(m), moved, residual_excused));
      if (residual_noise && o_.absorb_shifts && (j.by_motion || (j.by_alignment && same_residual))) {
        // The residual decides the count too, and its noise is what is
        // excused; without absorbing, the plain count decides a failure.
        noise_ = std::move(residual_noise->state);
        noise_on_residual_ = true;
        j.excused = std::move(residual_noise->excused);
        j.excused_pixels = residual_noise->excused_pixels;
      }
    }
    j.passed = j.status == Status::unchanged || (j.status == Status::shifted && o_.absorb_shifts);
    if ((j.by_alignment || j.by_motion) && noise_ && !noise_on_residual_) {
      // The residual decides: nothing of the plain mask is excused.
      noise_.reset();
      j.excused.clear();
      j.excused_pixels = 0;
    }
    // The plain mask draws the regions only of a pair the plain count
    // decides, and spares the plain difference image, when one is drawn, a
    // second look at its pixels.
    const bool draws_plain =
        draws(j) && (o_.plain_diff_image || !(j.by_alignment || j.by_motion));
    if ((!wanted(o_.explain, j.status) || j.by_alignment || j.by_motion || noise_) && !draws_plain)
      plain_mask_.reset();
    j.count = (j.by_motion      ? j.motion->residual_count
               : j.by_alignment ? j.alignment->residual_count
                                : j.plain_count) -
              j.excused_pixels;

    // The differing pixels of the plain count, as far as they are known
    // now (explain may make the plain mask, side by side with draw).
    const std::span<const std::uint8_t> known = plain_mask_ ? plain_mask_->mask.span()
                                                : noise_ && !noise_on_residual_
                                                    ? noise_->mask.mask.span()
                                                    : std::span<const std::uint8_t>{};
    // SSIM, regions and images do not depend on each other: when more than
    // one is wanted, they are made side by side.
    Result<void> scored, explained, drawn;
    if (int{scores(j)} + int{explains(j)} + int{draws(j)} > 1) {
      par::fork_join([&] { scored = score(j); },
                     [&] {
                       par::fork_join([&] { explained = explain(j); },
                                      [&] { drawn = draw(j, known); });
                     });
    } else {
      scored = score(j);
      explained = explain(j);
      drawn = draw(j, known);
    }
    VX_TRY(scored);
    VX_TRY(explained);
    return drawn;
  }

 private:
  const RowAlignment& alignment(const Judgement& j) const { return *j.alignment; }

  struct NoiseState {
    DiffMask mask;  // marked by count_unexcused
    std::vector<Cluster> clusters;
    std::vector<bool> excused;  // per cluster
  };

  // A mask's clusters judged for rendering noise, and what they excuse.
  struct NoiseJudged {
    NoiseState state;  // its mask marked by count_unexcused
    std::vector<Excused> excused;
    std::uint64_t excused_pixels = 0;
  };

  // The clusters of state.mask, each judged for rendering noise between the
  // two images (the mask's size, RGBA).
  Result<NoiseJudged> judge_noise_in(NoiseState state, std::span<const std::uint8_t> baseline,
                                     std::span<const std::uint8_t> current) const {
    const std::uint64_t w = state.mask.width, h = state.mask.height;
    VX_ASSIGN(ClustersResult clusters,
              find_clusters(state.mask.mask, w, h, ClusterOptions{}, state.mask.rows_begin,
                            state.mask.rows_end));
    state.clusters = std::move(clusters.clusters);
    VX_ASSIGN(const ImagePair pair, ImagePair::make(baseline, current, w, h));
    std::vector<NoiseRegion> boxes;
    boxes.reserve(state.clusters.size());
    for (const Cluster& c : state.clusters)
      boxes.push_back({c.bbox.x, c.bbox.y, c.bbox.width, c.bbox.height});
    NoiseOptions options;
    options.threshold = o_.diff.threshold;
    options.include_aa = o_.diff.include_aa;
    VX_ASSIGN(const std::vector<NoiseFinding> findings,
              judge_noise(pair, state.mask.mask, boxes, options));
    const std::uint64_t unexcused =
        count_unexcused(state.mask.mask.span(), w, state.mask.count, boxes, findings);
    NoiseJudged out;
    out.excused_pixels = state.mask.count - unexcused;
    state.excused.resize(findings.size());
    for (std::size_t n = 0; n < findings.size(); ++n) {
      state.excused[n] = findings[n].excused;
      if (findings[n].excused)
        out.excused.push_back({state.clusters[n].bbox, findings[n].differing, findings[n].reason});
    }
    out.state = std::move(state);
    return out;
  }

  // The plain mask and all its clusters, each judged for rendering noise;
  // kept in noise_ for the regions and the difference image.
  Result<void> judge_noise_plainly(Judgement& j) {
    const PairImages& im = c_.images();
    NoiseState state;
    if (plain_mask_) {
      state.mask = std::move(*plain_mask_);
      plain_mask_.reset();
    } else {
      VX_ASSIGN(state.mask,
                build_mask(im.baseline, im.current, im.canvas_width, im.canvas_height, o_.diff));
    }
    VX_ASSIGN(NoiseJudged judged, judge_noise_in(std::move(state), im.baseline, im.current));
    j.excused = std::move(judged.excused);
    j.excused_pixels = judged.excused_pixels;
    noise_.emplace(std::move(judged.state));
    return ok();
  }

  // What the motion (or the alignment it stands on) leaves, in current
  // coordinates, judged against the baseline as it places it.
  Result<NoiseJudged> judge_residual_noise(const MotionResult& m) const {
    NoiseState state;
    state.mask.width = m.width;
    state.mask.height = m.height;
    state.mask.count = m.residual_count;
    state.mask.mask = Bytes::uninitialized(m.mask.size());
    const std::span<const std::uint8_t> from = m.mask.span();
    std::uint8_t* to = state.mask.mask.data();
    for (std::size_t i = 0; i < from.size(); ++i) to[i] = from[i] == MOTION_CHANGED;
    const PairView v = c_.view();
    VX_ASSIGN(const Bytes placed, place_baseline(v, m));
    return judge_noise_in(std::move(state), placed.span(), v.current.first(m.width * m.height * 4));
  }

  // The regions of the judged plain mask: its clusters that are not excused.
  void explain_noise(Judgement& j) const {
    for (std::size_t n = 0; n < noise_->clusters.size(); ++n) {
      if (noise_->excused[n]) continue;
      ++j.total_regions;
      const Cluster& c = noise_->clusters[n];
      if (j.regions.size() < o_.max_clusters) j.regions.push_back({c.bbox, c.pixel_count, 0});
    }
    count_differing(noise_->mask.mask, noise_->mask.width, noise_->mask.height, j.regions);
  }

  // The excused pixels of noise_'s mask in NOISE_COLOR, on an RGBA image of
  // the mask's size.
  void paint_excused(Bytes& image) const {
    const std::span<const std::uint8_t> mask = noise_->mask.mask;
    std::uint8_t* pixels = image.data();
    for (std::size_t i = 0; i < mask.size(); ++i) {
      if (mask[i] != EXCUSED_PIXEL) continue;
      pixels[4 * i] = NOISE_COLOR.r;
      pixels[4 * i + 1] = NOISE_COLOR.g;
      pixels[4 * i + 2] = NOISE_COLOR.b;
    }
  }

  // The plain difference image with the excused pixels in NOISE_COLOR.
  Result<void> draw_noise(Judgement& j) const {
    const PairImages& im = c_.images();
    VX_ASSIGN(RenderedDiff rendered, render_diff(im.baseline, im.current, im.canvas_width,
                                                 im.canvas_height, o_.diff, noise_->mask.mask));
    paint_excused(rendered.pixels);
    return encode_with_thumbnail(rendered.pixels, rendered.width, rendered.height, o_.thumbnails,
                                 j.diff, j.diff_thumb);
  }

  // Band offsets and moved blocks on top of the alignment: where they
  // explain something they decide in its place, else its answers stand.
  // `excused` of the motion's residual is rendering noise.
  Result<void> judge_motion(Judgement& j, MotionResult m, bool moved, std::uint64_t excused) {
    if (!m.aligned) return ok();
    j.motion = MotionFindings{m.band_offsets, m.moves, m.residual_count, m.moved_count};
    if (moved) {
      bool pass = within_limits(m.residual_count - excused, j.width, j.height, o_);
      if (pass && o_.min_ssim) {
        motion_ssim_.emplace(motion_ssim(c_.view(), m));
        VX_TRY(*motion_ssim_);
        pass = ssim_at_least(**motion_ssim_, o_.min_ssim);
      }
      j.by_motion = pass || (j.status != Status::shifted && o_.absorb_shifts);
      if (pass) j.status = Status::shifted;
      if (j.by_motion) j.by_alignment = false;
    }
    motion_ = std::move(m);
    return ok();
  }

  // Whether score, explain and draw have anything to do for this judgement.
  bool scores(const Judgement& j) const { return wanted(o_.ssim, j.status) || o_.min_ssim; }
  bool explains(const Judgement& j) const { return wanted(o_.explain, j.status) && j.count != 0; }
  bool draws(const Judgement& j) const {
    return wanted(o_.diff_image, j.status) &&
           (j.plain_count != 0 || j.size_mismatch || o_.diff_image_when_equal);
  }

  Result<void> score(Judgement& j) {
    if (!scores(j)) return ok();
    if (j.by_motion) {
      if (!motion_ssim_) motion_ssim_.emplace(motion_ssim(c_.view(), *motion_));
      VX_ASSIGN(j.ssim, *motion_ssim_);
    } else if (j.by_alignment) {
      if (!aligned_ssim_) aligned_ssim_.emplace(c_.aligned_ssim(alignment(j)));
      VX_ASSIGN(j.ssim, *aligned_ssim_);
    } else {
      if (!plain_ssim_) plain_ssim_.emplace(plain_ssim());
      VX_ASSIGN(j.ssim, *plain_ssim_);
    }
    return ok();
  }

  Result<void> explain(Judgement& j) {
    if (!explains(j)) return ok();
    if (j.by_motion) {
      if (noise_on_residual_) {
        explain_noise(j);
      } else {
        Bytes mask = Bytes::copy_of(motion_->mask.span());
        for (std::uint8_t& b : mask.span()) b = b == MOTION_CHANGED;
        VX_TRY(explain_mask(mask, motion_->width, motion_->height, o_.max_clusters, j));
      }
      if (!o_.fingerprints) return ok();
      const PairView v = c_.view();
      const Bytes before = baseline_under_motion(v, *motion_);
      fingerprint_regions(j, motion_->width, motion_->height,
                          {before.span(), motion_->width, motion_->height, {}},
                          {v.current, v.canvas_width, v.current_height, {}});
      return ok();
    }
    if (j.by_alignment) {
      const RowAlignment& a = alignment(j);
      const PairView v = c_.view();
      if (noise_on_residual_) {
        explain_noise(j);
      } else {
        VX_ASSIGN(const Bytes mask, residual_mask(v, a.fingerprint, a, o_.diff));
        VX_TRY(explain_mask(mask, a.width, a.current_height, o_.max_clusters, j));
      }
      if (!o_.fingerprints) return ok();
      const std::vector<std::int64_t> rows = baseline_rows(a.segments, a.current_height);
      fingerprint_regions(j, a.width, a.current_height,
                          {v.baseline, v.canvas_width, v.baseline_height, rows},
                          {v.current, v.canvas_width, v.current_height, {}});
      return ok();
    }
    const PairImages& im = c_.images();
    const std::uint64_t w = im.canvas_width, h = im.canvas_height;
    if (noise_) {
      explain_noise(j);
      if (o_.fingerprints)
        fingerprint_regions(j, w, h, {im.baseline, w, h, {}}, {im.current, w, h, {}});
      return ok();
    }
    if (!plain_mask_) {
      VX_ASSIGN(DiffMask mask,
                build_mask(im.baseline, im.current, im.canvas_width, im.canvas_height, o_.diff));
      plain_mask_.emplace(std::move(mask));
    }
    VX_TRY(explain_mask(plain_mask_->mask, plain_mask_->width, plain_mask_->height,
                        o_.max_clusters, j, plain_mask_->rows_begin, plain_mask_->rows_end));
    if (!o_.fingerprints) return ok();
    fingerprint_regions(j, w, h, {im.baseline, w, h, {}}, {im.current, w, h, {}});
    return ok();
  }

  // `known`: the plain count's differing pixels, or empty.
  Result<void> draw(Judgement& j, std::span<const std::uint8_t> known) {
    if (!draws(j)) return ok();
    if ((j.by_alignment || j.by_motion) && motion_) {
      // Shifted rows, bands and moved blocks in their own colours, and
      // what rendering noise excuses of the residual in its own.
      VX_ASSIGN(Bytes pixels, render_motion_diff(c_.view(), *motion_, o_.diff));
      if (noise_on_residual_) paint_excused(pixels);
      VX_TRY(encode_with_thumbnail(pixels, motion_->width, motion_->height, o_.thumbnails, j.diff,
                                   j.diff_thumb));
      if (o_.plain_diff_image) {
        VX_ASSIGN(j.plain_diff, c_.diff_image(o_.diff, known));
      }
      return ok();
    }
    if (j.by_alignment) {
      const RowAlignment& a = alignment(j);
      VX_ASSIGN(const Bytes pixels, render_aligned_diff(c_.view(), a.fingerprint, a, o_.diff));
      VX_TRY(encode_with_thumbnail(pixels, a.width, a.current_height, o_.thumbnails, j.diff,
                                   j.diff_thumb));
      if (o_.plain_diff_image) {
        VX_ASSIGN(j.plain_diff, c_.diff_image(o_.diff, known));
      }
      return ok();
    }
    if (noise_ && j.excused_pixels != 0) return draw_noise(j);
    if (!o_.thumbnails) {
      // Rendered a band at a time: no whole difference image is held.
      VX_ASSIGN(j.diff, c_.diff_image(o_.diff, known));
      return ok();
    }
    const PairImages& im = c_.images();
    VX_ASSIGN(const RenderedDiff rendered, render_diff(im.baseline, im.current, im.canvas_width,
                                                       im.canvas_height, o_.diff, known));
    return encode_with_thumbnail(rendered.pixels, rendered.width, rendered.height, o_.thumbnails,
                                 j.diff, j.diff_thumb);
  }

  // Every window of an image against itself scores exactly 1 (each factor
  // of the score is its own divisor), and so does their mean.
  Result<double> plain_ssim() const { return same_pixels_ ? Result<double>(1.0) : c_.ssim(); }

  Comparison& c_;
  const VerdictOptions& o_;
  const bool same_pixels_;
  std::optional<NoiseState> noise_;  // noise = render, once judged
  bool noise_on_residual_ = false;    // noise_ is of the residual that decides
  std::optional<DiffMask> plain_mask_;  // the plain count's mask, for regions or noise
  std::optional<Result<double>> plain_ssim_;
  std::optional<Result<double>> aligned_ssim_;
  std::optional<MotionResult> motion_;
  std::optional<Result<double>> motion_ssim_;
};

// judge_pair; `release`, when given, is emptied once both images are decoded.
Judged judge_impl(std::span<const std::uint8_t> baseline_png,
                  std::span<const std::uint8_t> current_png, const VerdictOptions& options,
                  PngPair* release) {
  // The same file on both sides (an unchanged screenshot, most often) is
  // decoded once, and its thumbnail made once: a copy of the pixels costs
  // less than a second decode and a second thumbnail. Without thumbnails,
  // two decodes side by side end sooner than one and a copy.
  const bool same_file = options.thumbnails && baseline_png.size() == current_png.size() &&
                         std::memcmp(baseline_png.data(), current_png.data(), baseline_png.size()) == 0;
  Result<RgbaBuffer> baseline, current;
  if (same_file) {
    baseline = decode_png(baseline_png);
    if (baseline) current = RgbaBuffer{baseline->width, baseline->height, baseline->pixels.clone()};
  } else {
    par::fork_join([&] { baseline = decode_png(baseline_png); },
                   [&] { current = decode_png(current_png); });
  }
  if (release != nullptr) *release = PngPair{};
  if (!baseline) return std::unexpected(on_side(std::move(baseline).error(), Side::baseline));
  if (!current) return std::unexpected(on_side(std::move(current).error(), Side::current));

  Judgement j;
  if (same_file) {
    Result<Png> thumb =
        make_thumbnail(baseline->pixels, baseline->width, baseline->height, *options.thumbnails);
    if (!thumb) return std::unexpected(on_side(std::move(thumb).error(), Side::baseline));
    j.current_thumb = *thumb;
    j.baseline_thumb = std::move(*thumb);
  } else if (options.thumbnails) {
    // Made from the images as decoded, before anything is painted on them.
    Result<Png> baseline_thumb, current_thumb;
    par::fork_join(
        [&] {
          baseline_thumb = make_thumbnail(baseline->pixels, baseline->width, baseline->height,
                                          *options.thumbnails);
        },
        [&] {
          current_thumb =
              make_thumbnail(current->pixels, current->width, current->height, *options.thumbnails);
        });
    if (!baseline_thumb)
      return std::unexpected(on_side(std::move(baseline_thumb).error(), Side::baseline));
    if (!current_thumb)
      return std::unexpected(on_side(std::move(current_thumb).error(), Side::current));
    j.baseline_thumb = std::move(*baseline_thumb);
    j.current_thumb = std::move(*current_thumb);
  }

  const auto pair_error = [](CompareError e) {
    return std::unexpected(on_side(std::move(e), Side::pair));
  };
  if (!options.ignore.empty()) {
    for (RgbaBuffer* image : {&*baseline, &*current}) {
      if (auto painted =
              paint_rects(image->pixels.span(), image->width, image->height, options.ignore);
          !painted) {
        return pair_error(std::move(painted).error());
      }
    }
  }
  auto pair = Comparison::from_rgba(std::move(*baseline), std::move(*current));
  if (!pair) return pair_error(std::move(pair).error());
  if (auto done = Judge(**pair, options, same_file).run(j); !done)
    return pair_error(std::move(done).error());
  return j;
}

}  // namespace

Judged judge_pair(std::span<const std::uint8_t> baseline_png,
                  std::span<const std::uint8_t> current_png, const VerdictOptions& options) {
  return judge_impl(baseline_png, current_png, options, nullptr);
}

Result<Judged> judge(std::span<const std::uint8_t> baseline_png,
                     std::span<const std::uint8_t> current_png, const VerdictOptions& options) {
  VX_TRY(validate_options(options));
  return judge_pair(baseline_png, current_png, options);
}

Result<std::vector<Judged>> judge_batch(std::vector<PngPair>& pairs,
                                        const VerdictOptions& options) {
  VX_TRY(validate_options(options));
  std::vector<std::optional<Judged>> slots(pairs.size());
  par::parallel_for_each(pairs.size(), [&](std::size_t i) {
    PngPair pair = std::move(pairs[i]);
    try {
      slots[i].emplace(judge_impl(pair.baseline, pair.current, options, &pair));
    } catch (const std::bad_alloc&) {
      slots[i].emplace(std::unexpected(out_of_memory()));
    }
  });
  std::vector<Judged> out;
  out.reserve(slots.size());
  for (auto& slot : slots) out.push_back(std::move(*slot));
  return out;
}

}  // namespace vexmire
