/*
 * Tests the clustering code against plain reference versions written here: dilate_mask against
 * dilate_by_definition, label_components against flood_fill and the step-by-step pass
 * label_step_by_step, and merge_clusters against literal_merge. find_clusters is checked on a
 * table of hand-traced cases and on random masks, where the expected list is rebuilt from the
 * reference pieces and then filtered, truncated, merged and sorted. make_mask and random_mask
 * build row-major byte masks (index y * width + x) that every reference and every tested function
 * share. Each random test seeds its own std::mt19937_64, so a failing round can be reproduced from
 * its seed and round number.
 */
#include "clusters/clusters.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace vexmire {
namespace {

// The largest 64-bit value, used as a radius, a dilation and a row end; the expected results
// require it to clip to the image like any radius that reaches past the edges.
constexpr std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max();

// A rectangle in pixel units, with its top-left corner at (x, y); a zero width or height covers no
// pixels.
struct Rect {
  std::uint64_t x, y, width, height;
};

// A width x height mask with the given rectangles set (1x1 rects are pixels).
std::vector<std::uint8_t> make_mask(std::uint64_t width, std::uint64_t height,
                                    const std::vector<Rect>& rects) {
  // Rectangles are not clipped, so each one must lie inside the width x height image.
  std::vector<std::uint8_t> mask(width * height, 0);
  for (const Rect& r : rects) {
    for (std::uint64_t y = r.y; y < r.y + r.height; ++y) {
      for (std::uint64_t x = r.x; x < r.x + r.width; ++x) mask[y * width + x] = 1;
    }
  }
  return mask;
}

// Each byte is 1 with probability density and 0 otherwise, drawn in raster order, so one seed and
// shape always give the same mask.
std::vector<std::uint8_t> random_mask(std::mt19937_64& rng, std::uint64_t width,
                                      std::uint64_t height, double density) {
  std::bernoulli_distribution set(density);
  std::vector<std::uint8_t> mask(width * height);
  for (auto& b : mask) b = set(rng) ? 1 : 0;
  return mask;
}

// Plain definition: 1 where some nonzero byte lies within Chebyshev distance r.
std::vector<std::uint8_t> dilate_by_definition(const std::vector<std::uint8_t>& mask,
                                               std::uint64_t width, std::uint64_t height,
                                               std::uint64_t r) {
  // Paints the clipped square of every set pixel onto a zeroed output, so overlapping squares
  // simply overwrite each other with 1.
  std::vector<std::uint8_t> out(width * height, 0);
  for (std::uint64_t y = 0; y < height; ++y) {
    for (std::uint64_t x = 0; x < width; ++x) {
      if (mask[y * width + x] == 0) continue;
      // The conditional keeps x - r from going below zero in unsigned arithmetic.
      const std::uint64_t x0 = x > r ? x - r : 0, y0 = y > r ? y - r : 0;
      // Capping r at the width before adding keeps x + r from wrapping when r is kHuge: for x =
      // 39, width 40 and r = kHuge, 39 + 40 = 79 is then clipped to column 39.
      const std::uint64_t x1 = std::min(width - 1, x + std::min(r, width));
      const std::uint64_t y1 = std::min(height - 1, y + std::min(r, height));
      for (std::uint64_t yy = y0; yy <= y1; ++yy) {
        for (std::uint64_t xx = x0; xx <= x1; ++xx) out[yy * width + xx] = 1;
      }
    }
  }
  return out;
}

// 8-connected flood fill of the bytes equal to 1: region ids 1, 2, ... and 0.
std::vector<std::uint64_t> flood_fill(const std::vector<std::uint8_t>& mask, std::uint64_t width,
                                      std::uint64_t height) {
  // Region ids are given out by a depth-first fill driven by an explicit stack, and 0 marks
  // background.
  std::vector<std::uint64_t> id(width * height, 0);
  std::uint64_t next = 0;
  std::vector<std::uint64_t> stack;
  for (std::uint64_t start = 0; start < mask.size(); ++start) {
    // Only bytes equal to 1 start or extend a region, so a byte of 2 counts as background here.
    if (mask[start] != 1 || id[start] != 0) continue;
    // Each unvisited set pixel found by the raster scan starts a new region, so ids follow the
    // raster order of each region's first pixel.
    id[start] = ++next;
    stack.push_back(start);
    while (!stack.empty()) {
      const std::uint64_t p = stack.back();
      stack.pop_back();
      // Signed coordinates let the neighbours at offset -1 be tested against the edges before any
      // index is formed.
      const std::int64_t px = static_cast<std::int64_t>(p % width);
      const std::int64_t py = static_cast<std::int64_t>(p / width);
      for (std::int64_t dy = -1; dy <= 1; ++dy) {
        for (std::int64_t dx = -1; dx <= 1; ++dx) {
          const std::int64_t nx = px + dx, ny = py + dy;
          if (nx < 0 || ny < 0 || nx >= static_cast<std::int64_t>(width) ||
              ny >= static_cast<std::int64_t>(height)) {
            continue;
          }
          const std::uint64_t q =
              static_cast<std::uint64_t>(ny) * width + static_cast<std::uint64_t>(nx);
          if (mask[q] == 1 && id[q] == 0) {
            id[q] = next;
            stack.push_back(q);
          }
        }
      }
    }
  }
  return id;
}

// Starts from default ClusterOptions and applies the edit, so each named option set differs from
// the defaults only in the fields its lambda assigns.
ClusterOptions options_with(auto&& edit) {
  ClusterOptions o;
  edit(o);
  return o;
}

// ---- dilation ------------------------------------------------------------------

TEST(DilateMaskTest, SinglePixelGrowsIntoClippedSquare) {
  // One set pixel at (px, py), the radius, and the square it should grow into after clipping.
  struct Case {
    const char* name;
    std::uint64_t px, py, r;
    Rect square;
  };
  // For the middle case, pixel (10, 10) with radius 4 covers columns and rows 6..14, a 9 x 9
  // square at (6, 6); the far corner (39, 19) with radius 2 covers 37..39 and 17..19, so 3 x 3.
  const Case cases[] = {
      {"middle", 10, 10, 4, {6, 6, 9, 9}},
      {"corner", 0, 0, 4, {0, 0, 5, 5}},
      {"far corner", 39, 19, 2, {37, 17, 3, 3}},
      {"radius beyond the image", 3, 3, 1000, {0, 0, 40, 20}},
      {"largest radius", 39, 0, kHuge, {0, 0, 40, 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto mask = make_mask(40, 20, {{c.px, c.py, 1, 1}});
    const Bytes grown = dilate_mask(mask, 40, 20, c.r);
    const auto want = make_mask(40, 20, {c.square});
    // The four-iterator std::equal also compares lengths, so a result of the wrong size fails.
    EXPECT_TRUE(std::equal(grown.begin(), grown.end(), want.begin(), want.end()));
  }
}

TEST(DilateMaskTest, EmptyMaskStaysEmptyWhateverTheRadius) {
  // Radii up to kHuge must leave all 84 bytes of an empty 12 x 7 mask zero.
  const std::vector<std::uint8_t> mask(12 * 7, 0);
  for (std::uint64_t r :
       {std::uint64_t{1}, std::uint64_t{6}, std::uint64_t{12}, kHuge - 1, kHuge}) {
    const Bytes grown = dilate_mask(mask, 12, 7, r);
    EXPECT_EQ(std::count(grown.begin(), grown.end(), 0), 12 * 7) << "r = " << r;
  }
}

TEST(DilateMaskTest, MatchesTheDefinitionOnRandomMasks) {
  // The fixed seed makes every shape and radius reproducible.
  std::mt19937_64 rng(7);
  // Single pixels, single rows and single columns, with radii both below and far beyond the
  // image's sides.
  const std::tuple<std::uint64_t, std::uint64_t, double> shapes[] = {
      {1, 1, 0.5}, {1, 30, 0.1}, {30, 1, 0.1}, {17, 13, 0.02}, {64, 40, 0.005}, {33, 9, 0.3}};
  for (const auto& [w, h, density] : shapes) {
    for (std::uint64_t r : {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{3}, std::uint64_t{5},
                            std::uint64_t{16}, std::uint64_t{100}}) {
      SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " r=" + std::to_string(r));
      auto mask = random_mask(rng, w, h, density);
      // Any nonzero byte counts as set here.
      for (auto& b : mask) b = b != 0 ? static_cast<std::uint8_t>(1 + rng() % 255) : 0;
      const Bytes grown = dilate_mask(mask, w, h, r);
      const auto want = dilate_by_definition(mask, w, h, r);
      EXPECT_TRUE(std::equal(grown.begin(), grown.end(), want.begin(), want.end()));
    }
  }
}

// Masks large enough for the pool: bands of rows and strips of columns in
// parallel, with set pixels on and across their edges.
TEST(DilateMaskTest, ThePoolGivesTheDefinitionOnLargeMasks) {
  std::mt19937_64 rng(11);
  // Each tuple is width, height, density and radius.
  const std::tuple<std::uint64_t, std::uint64_t, double, std::uint64_t> cases[] = {
      {700, 400, 0.05, 1},
      {700, 400, 0.002, 5},
      {700, 400, 0.0005, 40},
      {300, 1000, 0.002, 7},
      {5000, 60, 0.001, 3}};
  for (const auto& [w, h, density, r] : cases) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " r=" + std::to_string(r));
    const auto mask = random_mask(rng, w, h, density);
    const Bytes grown = dilate_mask(mask, w, h, r);
    const auto want = dilate_by_definition(mask, w, h, r);
    EXPECT_TRUE(std::equal(grown.begin(), grown.end(), want.begin(), want.end()));
  }
}

// ---- labelling -----------------------------------------------------------------

// Every pixel's root, through a copy of the parent table.
std::vector<std::uint32_t> roots_of(const ComponentLabels& c) {
  // find_root takes the parent table by reference and rewrites it, as FindRootTest shows, so the
  // roots are found in a copy and the labelling under test stays as it was.
  std::vector<std::uint32_t> parent = c.parent;
  std::vector<std::uint32_t> roots(c.labels.size());
  for (std::size_t i = 0; i < roots.size(); ++i) {
    // Background pixels, label 0, map to root 0.
    roots[i] = c.labels[i] == 0 ? 0 : find_root(parent, c.labels[i]);
  }
  return roots;
}

TEST(LabelComponentsTest, SamePartitionAsFloodFill) {
  std::mt19937_64 rng(42);
  const std::tuple<std::uint64_t, std::uint64_t> shapes[] = {
      {1, 1}, {1, 50}, {50, 1}, {7, 5}, {31, 17}, {64, 64}, {100, 3}, {3, 100}};
  for (const auto& [w, h] : shapes) {
    for (double density : {0.05, 0.3, 0.45, 0.6, 0.9}) {
      SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " d=" + std::to_string(density));
      auto mask = random_mask(rng, w, h, density);
      // Only bytes equal to 1 are region pixels.
      for (auto& b : mask) {
        // Some background bytes become 2, which flood_fill treats as background; the check below
        // requires label_components to treat them the same way.
        if (b == 0 && rng() % 8 == 0) b = 2;
      }
      const ComponentLabels c = label_components(mask, w, h);
      ASSERT_EQ(c.labels.size(), w * h);
      ASSERT_EQ(c.parent.size(), c.rank.size());
      const auto roots = roots_of(c);
      const auto regions = flood_fill(mask, w, h);
      // Together the two maps require a one-to-one pairing: the first pixel of each region records
      // its root, and every later pixel must agree in both directions.
      std::map<std::uint64_t, std::uint32_t> region_root;
      std::map<std::uint32_t, std::uint64_t> root_region;
      std::uint32_t newest = 0;
      for (std::size_t i = 0; i < roots.size(); ++i) {
        ASSERT_EQ(regions[i] == 0, c.labels[i] == 0) << "pixel " << i;
        if (regions[i] == 0) continue;
        // Labels appear in raster order of first use.
        ASSERT_LE(c.labels[i], newest + 1);
        newest = std::max(newest, c.labels[i]);
        const auto [a, a_new] = region_root.emplace(regions[i], roots[i]);
        const auto [b, b_new] = root_region.emplace(roots[i], regions[i]);
        ASSERT_EQ(a->second, roots[i]) << "one region, two roots at pixel " << i;
        ASSERT_EQ(b->second, regions[i]) << "one root, two regions at pixel " << i;
      }
      // The parent table holds slot 0 for the background plus one slot per label given out, hence
      // newest + 1.
      EXPECT_EQ(c.parent.size(), std::size_t{newest} + 1);
    }
  }
}

// The labelling pass step by step: every neighbour visited, every union
// made. Shortcuts in the real pass must give the same labels, ranks and roots.
ComponentLabels label_step_by_step(const std::vector<std::uint8_t>& mask, std::uint64_t width,
                                   std::uint64_t height) {
  // A reference pass that looks at all four earlier neighbours with no shortcuts; it builds the
  // same ComponentLabels fields that label_components returns.
  ComponentLabels c;
  // The labels view points into storage owned by the same object, so the view stays valid for as
  // long as the object does.
  c.storage = std::make_unique<std::uint32_t[]>(width * height);
  c.labels = {c.storage.get(), width * height};
  // Slot 0 is the background label and is its own root with rank 0.
  c.parent = {0};
  c.rank = {0};
  // Walks to the root without shortening paths, so finding a root never changes the parent table.
  const auto root = [&](std::uint32_t x) {
    while (c.parent[x] != x) x = c.parent[x];
    return x;
  };
  for (std::uint64_t y = 0; y < height; ++y) {
    for (std::uint64_t x = 0; x < width; ++x) {
      if (mask[y * width + x] != 1) continue;
      std::uint32_t current = 0;
      // The neighbours already visited in raster order: upper-left, up, upper-right and left.
      const std::int64_t offsets[4][2] = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0}};
      for (const auto& [dx, dy] : offsets) {
        const std::int64_t nx = static_cast<std::int64_t>(x) + dx;
        const std::int64_t ny = static_cast<std::int64_t>(y) + dy;
        // Only the upper row can go below zero, and only the upper-right neighbour of the last
        // column can pass the right edge.
        if (nx < 0 || ny < 0 || nx >= static_cast<std::int64_t>(width)) continue;
        const std::uint32_t n =
            c.labels[static_cast<std::uint64_t>(ny) * width + static_cast<std::uint64_t>(nx)];
        if (n == 0) continue;
        // The first labelled neighbour becomes the running label and joins nothing.
        if (current == 0) {
          current = n;
          continue;
        }
        // Union by rank: the lower-ranked root goes under the higher one; on a tie, the root of
        // the neighbour's label goes under the running label's root, and that root's rank grows by
        // one.
        const std::uint32_t ra = root(current), rb = root(n);
        if (ra != rb) {
          if (c.rank[ra] < c.rank[rb]) {
            c.parent[ra] = rb;
          } else if (c.rank[ra] > c.rank[rb]) {
            c.parent[rb] = ra;
          } else {
            c.parent[rb] = ra;
            ++c.rank[ra];
          }
        }
        // The pixel keeps the smaller label, even when the larger label's root rooted the set, as
        // RunningLabelsRootSurvivesEqualRanks shows.
        current = std::min(current, n);
      }
      // With no labelled neighbour, the pixel takes the next free slot as a new label that is its
      // own parent.
      if (current == 0) {
        current = static_cast<std::uint32_t>(c.parent.size());
        c.parent.push_back(current);
        c.rank.push_back(0);
      }
      c.labels[y * width + x] = current;
    }
  }
  return c;
}

// Parents are compared only through the roots they lead to, so the real pass may link its paths
// differently as long as labels, ranks and roots agree.
TEST(LabelComponentsTest, SameLabelsRanksAndRootsAsStepByStep) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 40; ++round) {
    // Widths 1..60, heights 1..40 and densities from 0.10 to 0.89.
    const std::uint64_t w = 1 + rng() % 60, h = 1 + rng() % 40;
    const double density = 0.1 + static_cast<double>(rng() % 80) / 100.0;
    SCOPED_TRACE("round " + std::to_string(round));
    const auto mask = random_mask(rng, w, h, density);
    const ComponentLabels got = label_components(mask, w, h);
    const ComponentLabels want = label_step_by_step(mask, w, h);
    ASSERT_TRUE(
        std::equal(got.labels.begin(), got.labels.end(), want.labels.begin(), want.labels.end()));
    EXPECT_EQ(got.rank, want.rank);
    EXPECT_EQ(roots_of(got), roots_of(want));
  }
}

TEST(LabelComponentsTest, UShapeGetsTwoLabelsAndOneRoot) {
  // Two arms from row 0 that meet only in row 4; at (4, 4) the running label
  // 2 (upper right) meets 1 (left), so 2 roots the set.
  const auto mask = make_mask(7, 5, {{1, 0, 1, 5}, {5, 0, 1, 5}, {1, 4, 5, 1}});
  const ComponentLabels c = label_components(mask, 7, 5);
  // Slot 0 plus the two labels of the arms.
  EXPECT_EQ(c.parent.size(), 3u);
  // Byte 1 is (1, 0) on the left arm and byte 5 is (5, 0) on the right arm.
  EXPECT_EQ(c.labels[1], 1u);
  EXPECT_EQ(c.labels[5], 2u);
  const auto roots = roots_of(c);
  // Every set pixel, on either arm or on the bottom bar, resolves to root 2.
  for (std::size_t i = 0; i < mask.size(); ++i) {
    EXPECT_EQ(roots[i], mask[i] == 1 ? 2u : 0u) << "pixel " << i;
  }
}

TEST(LabelComponentsTest, EmptyMaskHandsOutNoLabels) {
  const std::vector<std::uint8_t> mask(9 * 4, 0);
  const ComponentLabels c = label_components(mask, 9, 4);
  // With no set pixels, only the background slot is present.
  EXPECT_EQ(c.parent, std::vector<std::uint32_t>{0});
  EXPECT_EQ(c.rank, std::vector<std::uint8_t>{0});
  EXPECT_TRUE(std::all_of(c.labels.begin(), c.labels.end(), [](auto l) { return l == 0; }));
}

TEST(LabelComponentsTest, CornerContactJoinsUnderEightConnectivity) {
  // (0, 0) and (1, 1) touch only at a corner yet share one label, giving a size of 2; (0, 0) and
  // (2, 2) do not touch, so they get two labels and a size of 3.
  EXPECT_EQ(label_components(make_mask(4, 4, {{0, 0, 1, 1}, {1, 1, 1, 1}}), 4, 4).parent.size(),
            2u);
  EXPECT_EQ(label_components(make_mask(4, 4, {{0, 0, 1, 1}, {2, 2, 1, 1}}), 4, 4).parent.size(),
            3u);
}

// (4,0) gets label 1, (8,0..3) label 2, (1,1) label 3; at (2,2) the running
// label 3 (upper left) meets label 1 (upper right) with equal ranks, so 3
// becomes the root while the pixel stores the smaller label 1.
const std::vector<Rect> kRootFromRunningLabel = {
    {4, 0, 1, 1}, {8, 0, 1, 4}, {1, 1, 1, 1}, {3, 1, 1, 1}, {2, 2, 1, 1}};

TEST(LabelComponentsTest, RunningLabelsRootSurvivesEqualRanks) {
  const auto mask = make_mask(10, 4, kRootFromRunningLabel);
  ComponentLabels c = label_components(mask, 10, 4);
  // Label 1 points to 3, label 2 is its own root, and root 3 has rank 1 from the tied union.
  EXPECT_EQ(c.parent, (std::vector<std::uint32_t>{0, 3, 2, 3}));
  EXPECT_EQ(c.rank, (std::vector<std::uint8_t>{0, 0, 0, 1}));
  // Byte 22 is (2, 2), the pixel where the two labels met.
  EXPECT_EQ(c.labels[2 * 10 + 2], 1u);
}

TEST(FindRootTest, HalvesThePath) {
  // Chain 5 -> 4 -> 3 -> 2 -> 1.
  std::vector<std::uint32_t> parent = {0, 1, 1, 2, 3, 4};
  // Starting at 5, the walk sets parent[5] to 3 and moves to 3, then sets parent[3] to 1 and moves
  // to 1, which is the root.
  EXPECT_EQ(find_root(parent, 5), 1u);
  // 5 and 3 skip to their grandparents; 4 and 2 are left alone.
  EXPECT_EQ(parent, (std::vector<std::uint32_t>{0, 1, 1, 1, 3, 3}));
  // Label 0 is its own parent, so its root is itself.
  EXPECT_EQ(find_root(parent, 0), 0u);
}

// ---- find_clusters ---------------------------------------------------------------

struct ClusterCase {
  const char* name;
  std::uint64_t width, height;
  std::vector<Rect> set;
  ClusterOptions options;
  std::vector<Cluster> clusters;
  // Counts the clusters found before max_clusters shortens the list and before merging, so
  // max_clusters_0 expects 2 with an empty list.
  std::uint64_t total;
  bool truncated;
};

// Lets gtest print a case's name instead of its raw bytes in failure messages.
void PrintTo(const ClusterCase& c, std::ostream* os) { *os << c.name; }

// merged_from defaults to 1, the value for a record that has not absorbed any other.
Cluster cluster(Rect box, double cx, double cy, std::uint64_t count, std::uint64_t merged = 1) {
  return {{box.x, box.y, box.width, box.height}, {cx, cy}, count, merged};
}

std::string describe(const std::vector<Cluster>& list) {
  std::string s;
  for (const Cluster& c : list) {
    char buf[200];
    // %.17g prints enough digits to tell apart doubles such as 4.999999999999999 and 5.
    std::snprintf(buf, sizeof buf, "[(%llu,%llu,%llu,%llu) c=(%.17g,%.17g) n=%llu m=%llu] ",
                  static_cast<unsigned long long>(c.bbox.x),
                  static_cast<unsigned long long>(c.bbox.y),
                  static_cast<unsigned long long>(c.bbox.width),
                  static_cast<unsigned long long>(c.bbox.height), c.centroid.x, c.centroid.y,
                  static_cast<unsigned long long>(c.pixel_count),
                  static_cast<unsigned long long>(c.merged_from));
    s += buf;
  }
  return s;
}

class FindClustersTest : public testing::TestWithParam<ClusterCase> {};

TEST_P(FindClustersTest, ListTotalAndTruncation) {
  const ClusterCase& c = GetParam();
  const auto mask = make_mask(c.width, c.height, c.set);
  const auto result = find_clusters(mask, c.width, c.height, c.options);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->clusters, c.clusters)
      << "got " << describe(result->clusters) << "\nwant " << describe(c.clusters);
  EXPECT_EQ(result->total_clusters, c.total);
  EXPECT_EQ(result->truncated, c.truncated);
}

// The defaults dilate by 4, as the 9 x 9 square around pixel_in_middle shows.
const ClusterOptions kDefault{};
const ClusterOptions kGap1 = options_with([](auto& o) { o.merge_gap = 1; });
// No dilation and no size filter, so clusters are the raw 8-connected components.
const ClusterOptions kRaw = options_with([](auto& o) {
  o.dilation = 0;
  o.min_pixels = 0;
});
const ClusterOptions kRawGap1 = options_with([](auto& o) {
  o.dilation = 0;
  o.min_pixels = 0;
  o.merge_gap = 1;
});
const std::vector<Rect> kPairAt10 = {{5, 5, 1, 1}, {15, 5, 1, 1}};
// An L of 39 pixels and a lone pixel inside its box.
const std::vector<Rect> kLAndPixel = {{0, 0, 20, 1}, {0, 0, 1, 20}, {10, 10, 1, 1}};

// In pair_at_distance_9_joins, dilating pixels at x 5 and 14 by 4 gives columns 1..9 and 10..18,
// which touch, so one 18 x 9 box of 162 pixels is formed; at distance 10, column 10 stays empty
// and two clusters remain.
const ClusterCase kCases[] = {
    {"pixel_in_middle",
     40,
     20,
     {{10, 10, 1, 1}},
     kDefault,
     {cluster({6, 6, 9, 9}, 10.0, 10.0, 81)},
     1,
     false},
    {"pixel_in_corner",
     40,
     20,
     {{0, 0, 1, 1}},
     kDefault,
     {cluster({0, 0, 5, 5}, 2.0, 2.0, 25)},
     1,
     false},
    {"pair_at_distance_9_joins",
     40,
     20,
     {{5, 5, 1, 1}, {14, 5, 1, 1}},
     kDefault,
     {cluster({1, 1, 18, 9}, 9.5, 5.0, 162)},
     1,
     false},
    {"pair_at_distance_10_stays_apart_left_first",
     40,
     20,
     kPairAt10,
     kDefault,
     {cluster({1, 1, 9, 9}, 5.0, 5.0, 81), cluster({11, 1, 9, 9}, 15.0, 5.0, 81)},
     2,
     false},
    {"pair_at_distance_10_merges_across_gap_1",
     40,
     20,
     kPairAt10,
     kGap1,
     {cluster({1, 1, 19, 9}, 10.0, 5.0, 162, 2)},
     2,
     false},
    {"nan_overlap_leaves_side_by_side_boxes_apart",
     40,
     20,
     kPairAt10,
     options_with([](auto& o) {
       o.merge_gap = 1;
       // A NaN overlap fails every >= comparison in literal_test, so only boxes that intersect on
       // both axes can merge; these side-by-side boxes stay apart.
       o.merge_overlap = std::nan("");
     }),
     {cluster({1, 1, 9, 9}, 5.0, 5.0, 81), cluster({11, 1, 9, 9}, 15.0, 5.0, 81)},
     2,
     false},
    {"far_pair_merges_with_overlap_0",
     100,
     20,
     {{5, 5, 1, 1}, {90, 5, 1, 1}},
     options_with([](auto& o) {
       o.merge_gap = 1;
       // An overlap fraction of 0 still passes >= 0, and the row gap is 0, so boxes 76 columns
       // apart merge into columns 1..94 with centroid (5 * 81 + 90 * 81) / 162 = 47.5.
       o.merge_overlap = 0.0;
     }),
     {cluster({1, 1, 94, 9}, 47.5, 5.0, 162, 2)},
     2,
     false},
    // Disjoint columns have no horizontal overlap at all, not a wrapped one.
    {"far_pair_stays_apart_with_overlap_half",
     100,
     20,
     {{5, 5, 1, 1}, {90, 5, 1, 1}},
     kGap1,
     {cluster({1, 1, 9, 9}, 5.0, 5.0, 81), cluster({86, 1, 9, 9}, 90.0, 5.0, 81)},
     2,
     false},
    {"stacked_boxes_merge_across_vertical_gap",
     20,
     20,
     {{2, 2, 6, 3}, {4, 6, 4, 2}},
     kRawGap1,
     {cluster({2, 2, 6, 6}, (3 * 27.0 + 5.5 * 8.0) / 26.0, (3 * 18.0 + 6.5 * 8.0) / 26.0, 26, 2)},
     2,
     false},
    {"l_and_lone_pixel_stay_apart_without_gap",
     30,
     30,
     kLAndPixel,
     kRaw,
     {cluster({0, 0, 20, 20}, 190.0 / 39.0, 190.0 / 39.0, 39),
      cluster({10, 10, 1, 1}, 10.0, 10.0, 1)},
     2,
     false},
    // A weighted mean of centroids, not a mean of pixel sums (which gives 5.0).
    {"l_and_lone_pixel_merge_to_weighted_centroid",
     30,
     30,
     kLAndPixel,
     kRawGap1,
     {cluster({0, 0, 20, 20}, 4.999999999999999, 4.999999999999999, 40, 2)},
     2,
     false},
    {"nan_overlap_still_merges_intersecting_boxes",
     30,
     30,
     kLAndPixel,
     options_with([](auto& o) {
       o.dilation = 0;
       o.min_pixels = 0;
       o.merge_gap = 1;
       // The L's box 0..19 contains the pixel at (10, 10), so the boxes intersect on both axes and
       // merge despite the NaN.
       o.merge_overlap = std::nan("");
     }),
     {cluster({0, 0, 20, 20}, 4.999999999999999, 4.999999999999999, 40, 2)},
     2,
     false},
    {"isolated_pixels_fall_below_min_pixels",
     20,
     20,
     {{1, 1, 1, 1}, {5, 9, 1, 1}, {17, 3, 1, 1}},
     options_with([](auto& o) { o.dilation = 0; }),
     {},
     0,
     false},
    {"line_kept_by_min_side_3",
     40,
     20,
     {{0, 5, 20, 1}},
     options_with([](auto& o) {
       o.dilation = 1;
       // The row of pixels at y 5, x 0..19, dilated by 1 becomes x 0..20 and y 4..6, a 21 x 3 box
       // of 63 pixels whose shorter side of 3 passes min_side 3.
       o.min_side = 3;
     }),
     {cluster({0, 4, 21, 3}, 10.0, 5.0, 63)},
     1,
     false},
    {"line_dropped_by_min_side_4",
     40,
     20,
     {{0, 5, 20, 1}},
     options_with([](auto& o) {
       o.dilation = 1;
       // The same 3-pixel-high box fails min_side 4, and a total of 0 shows that filtered clusters
       // are not counted.
       o.min_side = 4;
     }),
     {},
     0,
     false},
    {"max_clusters_0",
     40,
     20,
     kPairAt10,
     options_with([](auto& o) { o.max_clusters = 0; }),
     {},
     2,
     true},
    {"max_clusters_1",
     40,
     20,
     kPairAt10,
     options_with([](auto& o) { o.max_clusters = 1; }),
     {cluster({1, 1, 9, 9}, 5.0, 5.0, 81)},
     2,
     true},
    {"max_clusters_2",
     40,
     20,
     kPairAt10,
     options_with([](auto& o) { o.max_clusters = 2; }),
     {cluster({1, 1, 9, 9}, 5.0, 5.0, 81), cluster({11, 1, 9, 9}, 15.0, 5.0, 81)},
     2,
     false},
    // Merging sees only the kept record, and truncation is still reported.
    {"truncation_comes_before_merging",
     40,
     20,
     kPairAt10,
     options_with([](auto& o) {
       o.max_clusters = 1;
       // Only the left cluster is kept, so the right one is never offered for merging, although
       // gap 1 merges the two when both are kept.
       o.merge_gap = 1;
     }),
     {cluster({1, 1, 9, 9}, 5.0, 5.0, 81)},
     2,
     true},
    {"all_zero_mask", 40, 20, {}, kDefault, {}, 0, false},
    {"zero_width", 0, 20, {}, kDefault, {}, 0, false},
    {"zero_height", 20, 0, {}, kDefault, {}, 0, false},
    {"largest_dilation_covers_the_image",
     7,
     5,
     {{6, 4, 1, 1}},
     options_with([](auto& o) { o.dilation = kHuge; }),
     {cluster({0, 0, 7, 5}, 3.0, 2.0, 35)},
     1,
     false},
    {"largest_dilation_of_empty_mask",
     7,
     5,
     {},
     options_with([](auto& o) { o.dilation = kHuge; }),
     {},
     0,
     false},
    // Equal sizes keep the order of their roots: the region seen first in
    // raster order is rooted at label 3, the column at label 2.
    {"equal_sizes_ordered_by_root_label",
     10,
     4,
     kRootFromRunningLabel,
     kRaw,
     {cluster({8, 0, 1, 4}, 8.0, 1.5, 4), cluster({1, 0, 4, 3}, 2.5, 1.0, 4)},
     2,
     false},
    // The column 9..11 is out of reach of the 25-pixel block until that block
    // has absorbed the 2x2 at column 6, so only a second pass merges it.
    {"second_pass_merges_a_box_the_grown_record_reaches",
     20,
     8,
     {{0, 0, 5, 5}, {6, 0, 2, 2}, {9, 0, 3, 3}},
     kRawGap1,
     {cluster({0, 0, 12, 5}, (29.0 * (76.0 / 29.0) + 10.0 * 9.0) / 38.0,
              (29.0 * (52.0 / 29.0) + 1.0 * 9.0) / 38.0, 38, 3)},
     3,
     false},
    // After the block absorbs the bar on its left, the column that moves into
    // the bar's place is tested against the grown block at once, before the
    // bar at row 11 can claim it.
    {"record_moved_up_is_tested_against_the_grown_record",
     16,
     12,
     {{9, 4, 5, 3}, {10, 11, 6, 1}, {2, 5, 5, 1}, {11, 8, 1, 2}},
     options_with([](auto& o) {
       o.dilation = 0;
       o.min_pixels = 0;
       o.merge_gap = 2;
       // Sorted by size, the 15-pixel block takes the 5-pixel bar (rows fully overlap, 2 columns
       // apart) and grows to x 2..13 with 20 pixels; the 2-pixel column then moves into the bar's
       // slot, lies one row below the grown block, and joins it, giving 12 x 6 and 22 pixels.
       o.merge_overlap = 0.75;
     }),
     {cluster({2, 4, 12, 6}, 9.409090909090908, 5.318181818181818, 22, 3),
      cluster({10, 11, 6, 1}, 12.5, 11.0, 6)},
     4,
     false},
    // The two 30-pixel bars merge into 60 and move ahead of the 50.
    {"merged_record_is_sorted_again",
     40,
     20,
     {{0, 0, 10, 5}, {20, 0, 10, 3}, {20, 4, 10, 3}},
     kRawGap1,
     {cluster({20, 0, 10, 7}, 24.5, 3.0, 60, 2), cluster({0, 0, 10, 5}, 4.5, 2.0, 50)},
     3,
     false},
};

// Each case's name becomes its test name.
INSTANTIATE_TEST_SUITE_P(Cases, FindClustersTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Mathematically (39 * 190/39 + 1 * 10) / 40 is exactly 5, but 190/39 is rounded before it is
// weighted; this test fixes the expected merge centroid as the double just below 5.
TEST(FindClustersTest, LAndPixelCentroidIsNotFive) {
  // The weighted mean lands one step below 5.0.
  EXPECT_LT(4.999999999999999, 5.0);
  EXPECT_EQ(std::nextafter(5.0, 0.0), 4.999999999999999);
}

TEST(FindClustersTest, RejectsMasksOfTheWrongSize) {
  const std::vector<std::uint8_t> mask(11, 0);
  const auto short_mask = find_clusters(mask, 4, 3, {});
  ASSERT_FALSE(short_mask.has_value());
  // A 4 x 3 image needs 12 bytes and the mask has 11.
  EXPECT_EQ(short_mask.error(), CompareError::invalid_buffer_length(12, 11, 4, 3));
  // 2^32 * 2^32 = 2^64 wraps a 64-bit product, and the error reported is the overflow, not the
  // short buffer.
  const auto overflow = find_clusters(mask, std::uint64_t{1} << 32, std::uint64_t{1} << 32, {});
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error(), CompareError::dimensions_overflow());
}

// Without merging, the list is the flood-filled regions of the dilated mask
// that pass the filters, largest first; ties are compared as a set.
TEST(FindClustersTest, MatchesFloodFilledRegionsOnRandomMasks) {
  std::mt19937_64 rng(3);
  for (int round = 0; round < 24; ++round) {
    const std::uint64_t w = 1 + rng() % 70, h = 1 + rng() % 50;
    ClusterOptions o;
    o.dilation = rng() % 4;
    o.min_pixels = rng() % 12;
    o.min_side = rng() % 4;
    const double density = 0.002 + static_cast<double>(rng() % 100) / 400.0;
    auto mask = random_mask(rng, w, h, density);
    if (round % 2 == 1) {  // empty rows above and below, some within the dilation's reach
      // Up to half the height is blanked at each end.
      const std::uint64_t above = rng() % (h / 2 + 1), below = rng() % (h / 2 + 1);
      std::fill(mask.begin(), mask.begin() + static_cast<std::ptrdiff_t>(above * w), 0);
      std::fill(mask.end() - static_cast<std::ptrdiff_t>(below * w), mask.end(), 0);
    }
    SCOPED_TRACE("round " + std::to_string(round));

    // The reference dilates and then flood-fills; both helpers yield only the bytes 0 and 1 here,
    // so every set pixel counts.
    const auto grown = o.dilation == 0 ? mask : dilate_by_definition(mask, w, h, o.dilation);
    const auto regions = flood_fill(grown, w, h);
    std::map<std::uint64_t, std::vector<std::uint64_t>> pixels;
    for (std::uint64_t i = 0; i < regions.size(); ++i) {
      if (regions[i] != 0) pixels[regions[i]].push_back(i);
    }
    std::vector<Cluster> want;
    for (const auto& [id, list] : pixels) {
      std::uint64_t sx = 0, sy = 0, x0 = w, x1 = 0, y0 = h, y1 = 0;
      for (std::uint64_t p : list) {
        const std::uint64_t x = p % w, y = p / w;
        sx += x, sy += y;
        x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
      }
      const std::uint64_t n = list.size(), bw = x1 - x0 + 1, bh = y1 - y0 + 1;
      // The same filters as find_clusters: too few pixels, or a box whose shorter side is below
      // min_side.
      if (n < o.min_pixels || std::min(bw, bh) < o.min_side) continue;
      want.push_back(cluster({x0, y0, bw, bh}, static_cast<double>(sx) / static_cast<double>(n),
                             static_cast<double>(sy) / static_cast<double>(n), n));
    }

    const auto result = find_clusters(mask, w, h, o);
    ASSERT_TRUE(result.has_value());
    // Told which rows hold the set pixels, or given rows beyond the mask, the
    // finder gives the same list.
    std::uint64_t first = h, last = 0;
    for (std::uint64_t i = 0; i < mask.size(); ++i) {
      if (mask[i] != 0) first = std::min(first, i / w), last = std::max(last, i / w + 1);
    }
    // Both the tight row range and the range 0..kHuge must give the unbounded result.
    for (const auto& [begin, end] : {std::pair{first, last}, std::pair{std::uint64_t{0}, kHuge}}) {
      const auto bounded = find_clusters(mask, w, h, o, begin, end);
      ASSERT_TRUE(bounded.has_value());
      EXPECT_EQ(bounded->clusters, result->clusters);
      EXPECT_EQ(bounded->total_clusters, result->total_clusters);
    }
    EXPECT_EQ(result->total_clusters, want.size());
    EXPECT_FALSE(result->truncated);
    auto got = result->clusters;
    // Only descending pixel counts are required here; ties are then compared as sets by sorting
    // both lists on one key.
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), [](const auto& a, const auto& b) {
      return a.pixel_count > b.pixel_count;
    }));
    const auto key = [](const Cluster& c) {
      return std::tuple(c.pixel_count, c.bbox.y, c.bbox.x, c.bbox.width, c.bbox.height);
    };
    const auto by_key = [&](const Cluster& a, const Cluster& b) { return key(a) < key(b); };
    std::sort(got.begin(), got.end(), by_key);
    std::sort(want.begin(), want.end(), by_key);
    EXPECT_EQ(got, want) << "got " << describe(got) << "\nwant " << describe(want);
  }
}

// Regions of equal size keep the order of their root labels: the list is
// that of measuring every pixel of label_components under its root, in
// order, exactly. Masks of many equal squares make ties everywhere; bytes
// other than 0 and 1 are background when nothing is dilated.
TEST(FindClustersTest, TiesFollowTheRootLabelsOfThePixelPass) {
  std::mt19937_64 rng(19);
  for (int round = 0; round < 16; ++round) {
    const std::uint64_t w = 40 + rng() % 300, h = 20 + rng() % 200;
    ClusterOptions o;
    // Every fourth round has no dilation, so stray bytes other than 1 stay background.
    o.dilation = round % 4 == 0 ? 0 : rng() % 6;
    o.min_pixels = rng() % 3;
    std::vector<Rect> squares;
    // Sixty 2 x 2 squares kept inside the image make many components of equal size.
    for (int k = 0; k < 60; ++k) squares.push_back({rng() % (w - 2), rng() % (h - 2), 2, 2});
    auto mask = make_mask(w, h, squares);
    for (auto& b : mask) {
      // Stray bytes 1..3 become set pixels once dilate_by_definition grows them.
      if (b == 0 && rng() % 97 == 0) b = static_cast<std::uint8_t>(1 + rng() % 3);
    }
    SCOPED_TRACE("round " + std::to_string(round));

    const auto grown = o.dilation == 0 ? mask : dilate_by_definition(mask, w, h, o.dilation);
    ComponentLabels c = label_components(grown, w, h);
    // Indexed by root label and walked in increasing order; the stable sort below keeps that order
    // among clusters of equal size.
    std::vector<std::vector<std::uint64_t>> by_root(c.parent.size());
    for (std::uint64_t i = 0; i < grown.size(); ++i) {
      if (c.labels[i] != 0) by_root[find_root(c.parent, c.labels[i])].push_back(i);
    }
    std::vector<Cluster> want;
    for (const auto& list : by_root) {
      // Labels that are not roots collect no pixels and are skipped.
      if (list.empty() || list.size() < o.min_pixels) continue;
      std::uint64_t sx = 0, sy = 0, x0 = w, x1 = 0, y0 = h, y1 = 0;
      for (std::uint64_t p : list) {
        const std::uint64_t x = p % w, y = p / w;
        sx += x, sy += y;
        x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
      }
      const std::uint64_t n = list.size();
      want.push_back(cluster({x0, y0, x1 - x0 + 1, y1 - y0 + 1},
                             static_cast<double>(sx) / static_cast<double>(n),
                             static_cast<double>(sy) / static_cast<double>(n), n));
    }
    std::stable_sort(want.begin(), want.end(), [](const Cluster& a, const Cluster& b) {
      return a.pixel_count > b.pixel_count;
    });

    const auto result = find_clusters(mask, w, h, o);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->clusters, want) << "got " << describe(result->clusters) << "\nwant "
                                      << describe(want);
  }
}

// ---- merging ---------------------------------------------------------------------

// The merge loop as plainly written: each record against every later one,
// the merged ones erased, in passes until nothing merges.
double literal_fraction(std::uint64_t a, std::uint64_t a_len, std::uint64_t b,
                        std::uint64_t b_len) {
  // Length of the overlap over the shorter length, for example 2..7 against 4..7 gives 4 / 4 = 1;
  // disjoint, touching or zero-length intervals give 0.
  const std::uint64_t end = std::min(a + a_len, b + b_len), start = std::max(a, b);
  const std::uint64_t shorter = std::min(a_len, b_len);
  if (end <= start || shorter == 0) return 0.0;
  return static_cast<double>(end - start) / static_cast<double>(shorter);
}

std::uint64_t literal_gap(std::uint64_t a, std::uint64_t a_len, std::uint64_t b,
                          std::uint64_t b_len) {
  // Number of cells strictly between the intervals: intervals 2..4 and 6..7 have a gap of 1, and
  // overlapping or touching intervals have a gap of 0.
  if (b >= a + a_len) return b - (a + a_len);
  if (a >= b + b_len) return a - (b + b_len);
  return 0;
}

// Boxes that overlap on both axes always merge; otherwise one axis must overlap by at least
// merge_overlap while the other axis's gap is at most merge_gap, as in the stacked boxes (x
// fraction 1, y gap 1).
bool literal_test(const BoundingBox& a, const BoundingBox& b, const ClusterOptions& o) {
  const double fx = literal_fraction(a.x, a.width, b.x, b.width);
  const double fy = literal_fraction(a.y, a.height, b.y, b.height);
  if (fx > 0 && fy > 0) return true;
  if (fx >= o.merge_overlap && literal_gap(a.y, a.height, b.y, b.height) <= o.merge_gap)
    return true;
  return fy >= o.merge_overlap && literal_gap(a.x, a.width, b.x, b.width) <= o.merge_gap;
}

// Each record absorbs every later record that passes the test, and passes repeat until one pass
// merges nothing.
void literal_merge(std::vector<Cluster>& list, const ClusterOptions& o) {
  bool merged = true;
  while (merged) {
    merged = false;
    for (std::size_t i = 0; i + 1 < list.size(); ++i) {
      std::size_t j = i + 1;
      while (j < list.size()) {
        if (!literal_test(list[i].bbox, list[j].bbox, o)) {
          ++j;
          continue;
        }
        Cluster& a = list[i];
        const Cluster& b = list[j];
        const std::uint64_t x = std::min(a.bbox.x, b.bbox.x), y = std::min(a.bbox.y, b.bbox.y);
        const std::uint64_t right = std::max(a.bbox.x + a.bbox.width, b.bbox.x + b.bbox.width);
        const std::uint64_t bottom = std::max(a.bbox.y + a.bbox.height, b.bbox.y + b.bbox.height);
        // Centroids are weighted by pixel count, so a 1-pixel record moves a 39-pixel one only
        // slightly.
        const auto mean = [&](double ca, double cb) {
          return (static_cast<double>(a.pixel_count) * ca +
                  cb * static_cast<double>(b.pixel_count)) /
                 static_cast<double>(a.pixel_count + b.pixel_count);
        };
        a.bbox = {x, y, right - x, bottom - y};
        a.centroid = {mean(a.centroid.x, b.centroid.x), mean(a.centroid.y, b.centroid.y)};
        a.pixel_count += b.pixel_count;
        a.merged_from += b.merged_from;
        // The erase shifts later records down, so j is not advanced and the record that moves into
        // slot j is tested against the grown record.
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(j));
        merged = true;
      }
    }
  }
}

// Random boxes: clumps, lines and scattered boxes of mixed sizes, at small
// or far-apart coordinates, with the overlap rules of every kind.
std::vector<Cluster> random_layout(std::mt19937_64& rng, std::uint64_t n) {
  // Spans from 20 to 40960, with a quarter of the layouts moved out to 2^40.
  const std::uint64_t span = std::uint64_t{20} << (rng() % 12);
  const std::uint64_t origin = rng() % 4 == 0 ? std::uint64_t{1} << 40 : 0;
  const std::uint64_t max_side = 1 + rng() % 30;
  std::vector<Cluster> list;
  for (std::uint64_t k = 0; k < n; ++k) {
    // About one side in sixteen has zero length, which literal_fraction scores as no overlap.
    const std::uint64_t w = rng() % 16 == 0 ? 0 : 1 + rng() % max_side;
    const std::uint64_t h = rng() % 16 == 0 ? 0 : 1 + rng() % max_side;
    // A third of the records sit on row 7, forming lines of boxes.
    const std::uint64_t x = origin + rng() % span, y = origin + (rng() % 3 == 0 ? 7 : rng() % span);
    list.push_back({{x, y, w, h},
                    {static_cast<double>(x) + 0.25 * static_cast<double>(rng() % 8),
                     static_cast<double>(y) + 0.5},
                    1 + rng() % 50,
                    1});
  }
  return list;
}

TEST(MergeClustersTest, SameMergesInTheSameOrderAsThePlainLoop) {
  std::mt19937_64 rng(11);
  // Negative, NaN, zero, tiny and full overlaps, so each branch of the rule is taken.
  const double overlaps[] = {0.5, 0.0, -1.0, std::nan(""), 0.25, 1.0, 0.75, 1e-9};
  int merged_some = 0, kept_some = 0;
  for (int round = 0; round < 600; ++round) {
    const std::uint64_t n = rng() % 5 == 0 ? rng() % 4 : 1 + rng() % 300;
    auto list = random_layout(rng, n);
    ClusterOptions o;
    o.merge_overlap = overlaps[rng() % std::size(overlaps)];
    // Gaps include 2^41 and the largest value, so gaps far beyond the coordinates are compared
    // too.
    const std::uint64_t gaps[] = {0, 1 + rng() % 4, rng() % 64, std::uint64_t{1} << 41,
                                  std::numeric_limits<std::uint64_t>::max()};
    o.merge_gap = gaps[rng() % std::size(gaps)];
    auto want = list;
    literal_merge(want, o);
    // These counters confirm that the random layouts both merged and kept records apart, so the
    // comparison is not trivial.
    merged_some += want.size() < list.size() ? 1 : 0;
    kept_some += want.size() > 1 ? 1 : 0;
    merge_clusters(list, o);
    ASSERT_EQ(list, want) << "round " << round << ", gap " << o.merge_gap << ", overlap "
                          << o.merge_overlap << "\ngot " << describe(list) << "\nwant "
                          << describe(want);
  }
  // Most layouts merge some records and keep several apart.
  EXPECT_GT(merged_some, 300);
  EXPECT_GT(kept_some, 300);
}

// The whole of find_clusters with merging equals the list without merging,
// merged by the plain loop and sorted again.
TEST(MergeClustersTest, FindClustersMergesAsThePlainLoop) {
  std::mt19937_64 rng(12);
  for (int round = 0; round < 40; ++round) {
    const std::uint64_t w = 20 + rng() % 200, h = 20 + rng() % 120;
    const auto mask = random_mask(rng, w, h, 0.002 + static_cast<double>(rng() % 40) / 1000.0);
    ClusterOptions o;
    o.dilation = rng() % 3;
    o.min_pixels = rng() % 4;
    if (rng() % 3 == 0) o.max_clusters = rng() % 40;
    // The expected list starts from a run with the default merge settings, before merging is
    // changed.
    auto want = find_clusters(mask, w, h, o)->clusters;
    o.merge_gap = 1 + rng() % 12;
    o.merge_overlap = rng() % 4 == 0 ? 0.0 : static_cast<double>(rng() % 5) / 4.0;
    literal_merge(want, o);
    // After merging, a stable descending sort by pixel count; the test requires find_clusters to
    // truncate, merge and sort again in this order.
    std::stable_sort(want.begin(), want.end(), [](const Cluster& a, const Cluster& b) {
      return a.pixel_count > b.pixel_count;
    });
    EXPECT_EQ(find_clusters(mask, w, h, o)->clusters, want) << "round " << round;
  }
}

}  // namespace
}  // namespace vexmire
