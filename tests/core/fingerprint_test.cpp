#include "fingerprint/fingerprint.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "codec/codec.hpp"
#include "common/parallel.hpp"
#include "common/siphash.hpp"
#include "test_support.hpp"
#include "verdict/verdict.hpp"

namespace vexmire {
namespace {

using test::Rgba;

FingerprintSide side_of(const RgbaBuffer& image) {
  return {image.pixels, image.width, image.height, {}};
}

std::uint64_t fingerprint(const RgbaBuffer& b, const RgbaBuffer& c, const BoundingBox& box) {
  return change_fingerprint(box, c.width, c.height, side_of(b), side_of(c));
}

const Rgba WHITE{255, 255, 255, 255}, BLACK{0, 0, 0, 255}, RED{200, 0, 0, 255};

// White with a solid block of `colour` over columns x0 .. x1 - 1, rows y0 .. y1 - 1.
RgbaBuffer block(std::uint64_t x0, std::uint64_t y0, std::uint64_t x1, std::uint64_t y1,
                 Rgba colour = BLACK, std::uint64_t w = 64, std::uint64_t h = 48) {
  return test::make_image(w, h, [&](std::uint64_t x, std::uint64_t y) {
    return x >= x0 && x < x1 && y >= y0 && y < y1 ? colour : WHITE;
  });
}

TEST(Fingerprint, SameChangeSameWordDifferentChangeDifferentWord) {
  const RgbaBuffer before = block(0, 0, 0, 0);
  const BoundingBox box{8, 8, 24, 16};
  const std::uint64_t a = fingerprint(before, block(10, 10, 20, 20), box);
  EXPECT_EQ(a, fingerprint(before, block(10, 10, 20, 20), box));
  EXPECT_EQ(a, fingerprint(before, block(10, 10, 20, 20), {9, 9, 22, 14}));  // box jitter
  EXPECT_NE(a, fingerprint(before, block(10, 10, 20, 20, RED), box));        // colour
  EXPECT_NE(a, fingerprint(before, block(10, 10, 21, 20), box));             // shape
  EXPECT_NE(a, fingerprint(before, block(26, 10, 36, 20), {24, 8, 24, 16}));  // place
  EXPECT_NE(a, fingerprint(block(10, 10, 20, 20), before, box));             // direction
}

// A mosaic of 2x2 blocks in many colours, each cell with more colours
// than a cell usually holds, and in every cell one block with a pixel of a
// colour of its own (a colour too rare to count). `recolour` paints the
// block at (bx, by) in block units; `corner` changes the mosaic far away.
RgbaBuffer mosaic(std::uint64_t bx, std::uint64_t by, std::uint8_t recolour, bool corner = false) {
  return test::make_image(64, 48, [=](std::uint64_t x, std::uint64_t y) {
    const std::uint64_t i = x / 2, j = y / 2;
    if (i == bx && j == by) return Rgba{recolour, 10, 10, 255};
    if (corner && x >= 56 && y >= 40) return RED;
    if (i % 4 == 1 && j % 4 == 2 && x % 2 == 0 && y % 2 == 0)
      return Rgba{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 250, 255};
    const auto v = static_cast<std::uint8_t>((i * 7 + j * 13) % 29 * 8);
    return Rgba{v, static_cast<std::uint8_t>(255 - v), static_cast<std::uint8_t>(i * 16), 255};
  });
}

TEST(Fingerprint, CellsOfManyColoursCountTheirChangesToo) {
  const BoundingBox box{8, 8, 8, 8};
  const std::uint64_t a = fingerprint(mosaic(99, 99, 0), mosaic(5, 5, 60), box);
  // The same change on a page that differs elsewhere, then other changes.
  EXPECT_EQ(a, fingerprint(mosaic(99, 99, 0, true), mosaic(5, 5, 60, true), box));
  EXPECT_NE(a, fingerprint(mosaic(99, 99, 0), mosaic(5, 5, 90), box));
  EXPECT_NE(a, fingerprint(mosaic(99, 99, 0), mosaic(4, 5, 60), box));
  // No change at all hashes the box alone; a change is more than that.
  EXPECT_NE(a, fingerprint(mosaic(99, 99, 0), mosaic(99, 99, 0), box));
}

// An edge between two colours whose boundary pixels carry blends that
// differ from image to image, as anti-aliasing differs between renderers.
RgbaBuffer blended_edge(std::uint64_t seed, std::uint64_t edge = 30) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> blend(20, 235);
  return test::make_image(64, 48, [&](std::uint64_t x, std::uint64_t y) {
    if (x == edge && y >= 10 && y < 30) {
      const auto v = static_cast<std::uint8_t>(blend(rng));
      return Rgba{v, v, v, 255};
    }
    return x > edge && y >= 10 && y < 30 ? BLACK : WHITE;
  });
}

TEST(Fingerprint, BlendedEdgePixelsDoNotCount) {
  const RgbaBuffer before = block(0, 0, 0, 0);
  const BoundingBox box{26, 6, 40, 28};
  const std::uint64_t a = fingerprint(before, blended_edge(1), box);
  for (std::uint64_t seed = 2; seed < 20; ++seed)
    EXPECT_EQ(a, fingerprint(before, blended_edge(seed), box));
  EXPECT_NE(a, fingerprint(before, blended_edge(1, 33), box));
}

TEST(Fingerprint, RowMapReadsTheBaselineRowsPairedWithTheCurrentRows) {
  // The baseline has the block 5 rows higher; mapped back, the pair is unchanged but for the dot.
  const RgbaBuffer baseline = block(10, 5, 20, 15), current = block(10, 10, 20, 20);
  RgbaBuffer dotted{current.width, current.height, current.pixels.clone()};
  for (std::uint64_t y = 30; y < 34; ++y)
    for (std::uint64_t x = 40; x < 44; ++x) std::fill_n(&dotted.pixels[(y * 64 + x) * 4], 3, 0);
  std::vector<std::int64_t> rows(48);
  for (std::size_t y = 0; y < rows.size(); ++y) rows[y] = static_cast<std::int64_t>(y) - 5;
  const FingerprintSide mapped{baseline.pixels, 64, 48, rows};
  const BoundingBox dot{36, 26, 12, 12};
  // The block cells read equal through the map; the dot's box sees the dot only.
  const std::uint64_t a = change_fingerprint(dot, 64, 48, mapped, side_of(dotted));
  EXPECT_EQ(a, fingerprint(current, dotted, dot));
  // Rows the baseline lacks (negative) read as no pixels, unlike white rows.
  std::vector<std::int64_t> none(48, -1);
  const FingerprintSide absent{baseline.pixels, 64, 48, none};
  EXPECT_NE(change_fingerprint(dot, 64, 48, absent, side_of(dotted)), a);
}

TEST(Fingerprint, BoxesBeyondTheImageAreClippedAndEmptyOnesHashTheirPlace) {
  const RgbaBuffer before = block(0, 0, 0, 0), after = block(50, 40, 64, 48);
  EXPECT_EQ(fingerprint(before, after, {48, 38, 16, 10}),
            fingerprint(before, after, {48, 38, 1000, 1000}));
  // Nothing tells the sides apart: the box, quantised, is the fingerprint.
  EXPECT_EQ(fingerprint(before, before, {0, 0, 10, 10}), fingerprint(before, before, {1, 0, 9, 11}));
  EXPECT_NE(fingerprint(before, before, {0, 0, 10, 10}), fingerprint(before, before, {32, 0, 10, 10}));
  EXPECT_EQ(fingerprint(before, after, {64, 48, 5, 5}), fingerprint(before, after, {70, 60, 1, 1}));
}

TEST(Fingerprint, LargeBoxesUseLargerCells) {
  // 2000 px wide: cells of 32 px keep at most 64 per side; a one-cell change still shows.
  const RgbaBuffer before = block(0, 0, 0, 0, BLACK, 2000, 40);
  const BoundingBox box{0, 0, 2000, 40};
  const std::uint64_t a = fingerprint(before, block(100, 8, 120, 30, BLACK, 2000, 40), box);
  EXPECT_NE(a, fingerprint(before, block(100, 8, 121, 30, BLACK, 2000, 40), box));
  EXPECT_NE(a, fingerprint(before, block(0, 0, 0, 0, BLACK, 2000, 40), box));
}

TEST(Fingerprint, CellsSharedBetweenRegionsGiveTheSameWords) {
  // Bars of solid colour, then the same bars three rows lower: every cell
  // changes, and each region's walk runs into the others'. Small boxes on
  // the larger page stop at the most cells a walk follows, each where its
  // own walk got to.
  const auto bars = [](std::uint64_t w, std::uint64_t h, std::uint64_t shift) {
    return test::make_image(w, h, [=](std::uint64_t x, std::uint64_t y) {
      const std::uint64_t row = (y + h - shift) % h;
      if ((row / 6) % 3 == 0) return Rgba{static_cast<std::uint8_t>(40 * (x / 50 % 5)), 0, 90, 255};
      return (x / 7 + row / 11) % 4 == 0 ? RED : WHITE;
    });
  };
  for (const auto& [w, h] : {std::pair<std::uint64_t, std::uint64_t>{600, 400}, {1280, 800}}) {
    const RgbaBuffer before = bars(w, h, 0), after = bars(w, h, 3);
    const std::vector<BoundingBox> boxes{{0, 0, w, h},      {10, 10, 40, 12},  {300, 200, 9, 9},
                                         {w - 10, h - 10, 10, 10}, {100, 50, 300, 30}, {0, 0, 1, 1},
                                         {20, 12, 30, 10},  {301, 201, 9, 9}};
    FingerprintCells cells;
    std::vector<std::uint64_t> shared(boxes.size());
    // Regions in parallel, in another order than the plain one's.
    par::parallel_for_each(boxes.size(), [&](std::size_t i) {
      const std::size_t k = boxes.size() - 1 - i;
      shared[k] = change_fingerprint(boxes[k], w, h, side_of(before), side_of(after), &cells);
    });
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      EXPECT_EQ(shared[i], fingerprint(before, after, boxes[i])) << w << " box " << i;
    }
  }
}

// ---- the synthetic harness: header edits rendered with anti-aliasing noise ------------

// An axis-aligned rectangle in continuous pixel coordinates.
struct Rect {
  double x0, y0, x1, y1;
};

// Shapes of one colour each, drawn in order over a background.
struct Shape {
  std::vector<Rect> rects;
  Rgba colour;
};

double overlap(double a0, double a1, double p) {
  return std::max(0.0, std::min(a1, p + 1.0) - std::max(a0, p));
}

// Each shape's coverage of every pixel, exact for its rectangles. A pixel
// that an edge crosses (coverage strictly between 0 and 1) gets an error of
// up to +-noise, the same for the same shape, pixel and `seed`, and stays a
// visible blend (1/32 to 31/32): renderers differ in how they blend the
// pixels an edge crosses, not in which pixels those are.
RgbaBuffer render(std::uint64_t w, std::uint64_t h, Rgba background,
                  const std::vector<Shape>& shapes, std::uint64_t seed, double noise) {
  std::vector<double> rgb(w * h * 3);
  for (std::uint64_t i = 0; i < w * h; ++i) {
    rgb[3 * i] = background.r, rgb[3 * i + 1] = background.g, rgb[3 * i + 2] = background.b;
  }
  for (std::size_t s = 0; s < shapes.size(); ++s) {
    const Shape& shape = shapes[s];
    std::vector<double> cover(w * h, 0.0);
    for (const Rect& r : shape.rects) {
      for (auto y = static_cast<std::uint64_t>(std::max(0.0, std::floor(r.y0)));
           y < h && static_cast<double>(y) < r.y1; ++y) {
        for (auto x = static_cast<std::uint64_t>(std::max(0.0, std::floor(r.x0)));
             x < w && static_cast<double>(x) < r.x1; ++x) {
          cover[y * w + x] += overlap(r.x0, r.x1, static_cast<double>(x)) *
                              overlap(r.y0, r.y1, static_cast<double>(y));
        }
      }
    }
    for (std::uint64_t i = 0; i < w * h; ++i) {
      double c = std::min(1.0, cover[i]);
      if (c <= 0.0) continue;
      if (c < 1.0 && noise > 0.0) {
        const std::uint64_t bits =
            siphash<1, 3>(seed, s, std::span<const std::uint8_t>(
                                       reinterpret_cast<const std::uint8_t*>(&i), sizeof i));
        const double u = static_cast<double>(bits >> 11) * 0x1.0p-53 * 2.0 - 1.0;
        c += noise * u;
        c = c < 0.0 ? -c : c > 1.0 ? 2.0 - c : c;  // reflected: no blend value piles up
        c = (1.0 + 30.0 * c) / 32.0;
      }
      const std::uint8_t col[3] = {shape.colour.r, shape.colour.g, shape.colour.b};
      for (int k = 0; k < 3; ++k) rgb[3 * i + k] = rgb[3 * i + k] * (1.0 - c) + col[k] * c;
    }
  }
  RgbaBuffer out{w, h, Bytes::zeroed(w * h * 4)};
  for (std::uint64_t i = 0; i < w * h; ++i) {
    for (int k = 0; k < 3; ++k)
      out.pixels[4 * i + k] = static_cast<std::uint8_t>(std::lround(rgb[3 * i + k]));
    out.pixels[4 * i + 3] = 255;
  }
  return out;
}

constexpr std::uint64_t SW = 256, SH = 48;

// Text-like glyphs, 6 x 11 px: a full-height stem (so every string of one
// length spans one box) and one to three further strokes, 1.1 to 1.7 px wide.
using Glyph = std::vector<Rect>;

std::vector<Glyph> alphabet(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> width(1.1, 1.7), at(0.0, 1.0);
  std::vector<Glyph> glyphs(26);
  for (Glyph& g : glyphs) {
    const double stem = width(rng);
    g.push_back({0, 0, stem, 11});
    const int strokes = 1 + static_cast<int>(at(rng) * 3);
    for (int k = 0; k < strokes; ++k) {
      const double t = width(rng);
      if (at(rng) < 0.5) {  // a bar across, at some height
        const double y = at(rng) * (11 - t);
        g.push_back({stem, y, 2 + at(rng) * 3, y + t});
      } else {  // a second stem, part of the height
        const double x = 2 + at(rng) * (4 - t), y0 = at(rng) * 5, y1 = 6 + at(rng) * 5;
        g.push_back({x, y0, x + t, y1});
      }
    }
  }
  return glyphs;
}

Shape text(const std::vector<Glyph>& glyphs, const std::vector<int>& letters, double x, double y,
           Rgba colour) {
  Shape s{{}, colour};
  for (std::size_t i = 0; i < letters.size(); ++i) {
    for (const Rect& r : glyphs[static_cast<std::size_t>(letters[i])]) {
      const double left = x + 8.0 * static_cast<double>(i);
      s.rects.push_back({left + r.x0, y + r.y0, left + r.x1, y + r.y1});
    }
  }
  return s;
}

// A header: a logo and a menu that stay, and one text that is edited.
struct Scene {
  Rgba background;
  std::vector<Shape> kept;
  std::vector<Shape> edits;  // edits[0] is the baseline's text, the others replace it
};

Scene make_scene(std::uint64_t id) {
  std::mt19937_64 rng(id);
  std::uniform_int_distribution<int> light(200, 255), dark(0, 120), letter(0, 25), len(4, 8);
  std::uniform_real_distribution<double> frac(0.0, 1.0);
  const auto glyphs = alphabet(rng);
  const auto random_colour = [&](bool is_dark) {
    auto v = [&] { return static_cast<std::uint8_t>(is_dark ? dark(rng) : light(rng)); };
    return Rgba{v(), v(), v(), 255};
  };
  Scene s;
  s.background = random_colour(false);
  const double lx = 6 + frac(rng), ly = 8 + frac(rng);
  s.kept.push_back({{{lx, ly, lx + 22 + frac(rng), ly + 30 + frac(rng)}}, random_colour(true)});
  std::vector<int> menu(6);
  for (int& l : menu) l = letter(rng);
  s.kept.push_back(text(glyphs, menu, 180 + frac(rng), 18 + frac(rng), random_colour(true)));
  const double tx = 44 + 40 * frac(rng), ty = 10 + 20 * frac(rng);
  const Rgba ink = random_colour(true);
  const int n = len(rng);
  const bool recolour = id % 4 == 0;  // the edits change the colour of the text only
  std::vector<int> word(static_cast<std::size_t>(n));
  for (int& l : word) l = letter(rng);
  s.edits.push_back(text(glyphs, word, tx, ty, ink));
  for (int e = 0; e < 3; ++e) {
    if (recolour) {
      // another hue: one channel (another for each edit) 100 levels up
      Rgba other = ink;
      std::uint8_t& channel = e == 0 ? other.r : e == 1 ? other.g : other.b;
      channel = static_cast<std::uint8_t>(channel + 100);
      s.edits.push_back(text(glyphs, word, tx, ty, other));
      continue;
    }
    std::vector<int> next(word.size());
    do {
      for (int& l : next) l = letter(rng);
    } while (next == word);
    s.edits.push_back(text(glyphs, next, tx, ty, ink));
  }
  return s;
}

// The pair's change fingerprint through the verdict pipeline: its regions' words, sorted.
std::vector<std::uint64_t> pair_fingerprint(const Scene& s, std::size_t edit, std::uint64_t seed,
                                            double noise) {
  std::vector<Shape> before = s.kept, after = s.kept;
  before.push_back(s.edits[0]);
  after.push_back(s.edits[edit]);
  const RgbaBuffer b = render(SW, SH, s.background, before, seed, noise);
  const RgbaBuffer c = render(SW, SH, s.background, after, seed, noise);
  const auto bp = encode_png(b.pixels, SW, SH), cp = encode_png(c.pixels, SW, SH);
  EXPECT_TRUE(bp && cp);
  VerdictOptions options;
  options.explain = Details::always;
  options.ssim = Details::never;
  const Judged j = judge_pair(*bp, *cp, options);
  EXPECT_TRUE(j.has_value());
  std::vector<std::uint64_t> out;
  if (j) {
    for (const Region& r : j->regions) out.push_back(r.fingerprint);
  }
  std::sort(out.begin(), out.end());
  return out;
}

constexpr double NOISE = 0.25;  // coverage error of an edge pixel, +-
constexpr int CASES = 1000;

// The same edit, rendered on two pages whose anti-aliasing differs: every
// pixel an edge crosses gets another blend. The sorted region words agree.
TEST(FingerprintHarness, TheSameChangeUnderAntiAliasingNoiseKeepsItsFingerprint) {
  int same = 0, empty = 0;
  for (int id = 0; id < CASES; ++id) {
    const Scene s = make_scene(static_cast<std::uint64_t>(id));
    const auto a = pair_fingerprint(s, 1, 2 * id + 1, NOISE);
    const auto b = pair_fingerprint(s, 1, 2 * id + 2, NOISE);
    empty += a.empty();
    same += !a.empty() && a == b;
  }
  std::printf("same change, +-1 px anti-aliasing noise: %d of %d fingerprints equal (%.1f%%)\n",
              same, CASES, 100.0 * same / CASES);
  EXPECT_EQ(empty, 0);
  EXPECT_GE(same, CASES * 99 / 100);
}

// Different edits of one text in one place (other letters, or another
// colour): each scene's three edits give three different fingerprints.
TEST(FingerprintHarness, DifferentEditsInTheSameBoxGetDifferentFingerprints) {
  int differ = 0, compared = 0;
  for (int id = 0; id < CASES; ++id) {
    const Scene s = make_scene(static_cast<std::uint64_t>(10000 + id));
    std::vector<std::vector<std::uint64_t>> words;
    for (std::size_t e = 1; e <= 3; ++e) words.push_back(pair_fingerprint(s, e, id + 1, NOISE));
    for (std::size_t i = 0; i < words.size(); ++i) {
      for (std::size_t k = i + 1; k < words.size(); ++k) {
        ++compared;
        differ += words[i] != words[k];
      }
    }
  }
  std::printf("different edits in the same box: %d of %d fingerprints differ (%.2f%%)\n", differ,
              compared, 100.0 * differ / compared);
  EXPECT_GE(differ * 1000, compared * 999);
}

}  // namespace
}  // namespace vexmire
