// Fuzz target: a small pair through the whole pipeline: canvas, counts,
// mask, difference image (encoded and decoded again), clusters, row
// alignment and the operations built on it, SSIM and thumbnails. Answers
// that must agree with each other are checked; any error must be a
// CompareError, never a crash.
//
// Input: 8 header bytes, then one byte per pixel, baseline first. A pixel
// byte picks one of 8 colours from a palette read from the input, so that
// equal rows, flat areas and anti-aliasing patterns are common.
//   0: baseline width (% 24)    1: baseline height (% 24)
//   2: current width (% 24)     3: current height (% 24)
//   4: threshold (/ 255)        5: flags (include_aa, clusters options)
//   6: dilation (% 5)           7: merge gap (% 6)
//   then 8 x 4 palette bytes, then pixels (missing bytes read as 0).
#include <cstdint>
#include <cstdlib>
#include <span>

#include "alignment/alignment.hpp"
#include "clusters/clusters.hpp"
#include "codec/codec.hpp"
#include "codec/thumbnail.hpp"
#include "compare/canvas.hpp"
#include "pixel_diff/pixel_diff.hpp"
#include "ssim/ssim.hpp"

namespace {

using namespace vexmire;

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  std::uint8_t next() { return at < size ? data[at++] : 0; }
};

RgbaBuffer read_image(Reader& in, std::uint64_t width, std::uint64_t height,
                      const std::uint8_t (&palette)[8][4]) {
  RgbaBuffer image{width, height, Bytes::uninitialized(width * height * 4)};
  for (std::uint64_t i = 0; i < width * height; ++i) {
    const std::uint8_t* colour = palette[in.next() % 8];
    for (int c = 0; c < 4; ++c) image.pixels[4 * i + c] = colour[c];
  }
  return image;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{data, size};
  const std::uint64_t bw = in.next() % 24, bh = in.next() % 24;
  const std::uint64_t cw = in.next() % 24, ch = in.next() % 24;
  DiffOptions options;
  options.threshold = in.next() / 255.0;
  const std::uint8_t flags = in.next();
  options.include_aa = (flags & 1) != 0;
  if ((flags & 2) != 0) options.diff_color_alt = Rgb{0, 128, 255};
  ClusterOptions cluster;
  cluster.min_pixels = (flags >> 2) % 4;
  cluster.min_side = (flags >> 4) % 3;
  if ((flags & 64) != 0) cluster.max_clusters = (flags >> 4) % 4;
  cluster.dilation = in.next() % 5;
  cluster.merge_gap = in.next() % 6;
  std::uint8_t palette[8][4];
  for (auto& colour : palette)
    for (auto& c : colour) c = in.next();

  RgbaBuffer baseline = read_image(in, bw, bh, palette);
  RgbaBuffer current = read_image(in, cw, ch, palette);
  auto built = build_pair_images(std::move(baseline), std::move(current));
  check(built.has_value());
  const PairImages& im = *built;
  const std::uint64_t w = im.canvas_width, h = im.canvas_height;

  const auto count = count_differences(im.baseline, im.current, w, h, options);
  const auto capped = count_differences(im.baseline, im.current, w, h, options, 3);
  const auto mask = build_mask(im.baseline, im.current, w, h, options);
  const auto rendered = render_diff(im.baseline, im.current, w, h, options);
  check(count && capped && mask && rendered);
  check(count->count == mask->count && count->count <= w * h);
  check(capped->count == count->count || (count->count >= 3 && capped->count >= 3));
  if (options.threshold > 0.0) check(rendered->count == count->count);

  const auto png = encode_png(rendered->pixels, w, h);
  check(png.has_value() == (w > 0 && h > 0));
  if (png) {
    const auto decoded = decode_png(*png);
    check(decoded && decoded->pixels.size() == rendered->pixels.size());
    for (std::size_t i = 0; i < decoded->pixels.size(); ++i)
      check(decoded->pixels[i] == rendered->pixels[i]);
  }

  const auto clusters = find_clusters(mask->mask, w, h, cluster);
  check(clusters.has_value());
  std::uint64_t clustered = 0;
  for (const Cluster& c : clusters->clusters) {
    check(c.bbox.x + c.bbox.width <= w && c.bbox.y + c.bbox.height <= h);
    clustered += c.pixel_count;
  }
  if (cluster.dilation == 0 && cluster.merge_gap == 0) check(clustered <= mask->count);

  const double score = *ssim_score(im.baseline, im.current, w, h);
  check(score >= -1.0 && score <= 1.0);

  const PairView view{im.baseline,      im.current,       w, im.baseline_width, im.baseline_height,
                      im.current_width, im.current_height};
  const auto record = align_rows(view, options, 0.5, 64);
  check(record.has_value());
  const std::uint64_t fingerprint = view_fingerprint(view);
  if (record->aligned) {
    check(record->fingerprint == fingerprint);
    const auto residual = residual_mask(view, fingerprint, *record, options);
    check(residual && residual->size() == w * im.current_height);
    check(find_clusters(*residual, w, im.current_height, cluster).has_value());
    check(render_aligned_diff(view, fingerprint, *record, options).has_value());
    const auto aligned_score = aligned_ssim(view, fingerprint, *record);
    check(aligned_score && *aligned_score >= -1.0 && *aligned_score <= 1.0);
  } else {
    check(!residual_mask(view, fingerprint, *record, options).has_value());
  }

  const ThumbnailOptions thumb{std::uint64_t{1} + flags % 16u, std::nullopt, std::nullopt,
                               std::nullopt};
  const auto webp = make_thumbnail(im.baseline, w, h, thumb);
  check(webp.has_value() == (w > 0 && h > 0));
  return 0;
}
