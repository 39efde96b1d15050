// Motion analysis: band offsets, moved blocks, the motion difference image.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <tuple>

#include "motion/detail.hpp"
#include "motion/motion.hpp"
#include "test_support.hpp"

namespace vexmire {
namespace {

constexpr std::uint8_t WHITE = 255;

// A page: white, with grey panels holding pseudo-random dark "glyphs", so
// that every stretch of content is distinct. Pixels are set in place.
struct Page {
  std::uint64_t width, height;
  std::vector<std::uint8_t> px;

  Page(std::uint64_t w, std::uint64_t h) : width(w), height(h), px(w * h * 4, WHITE) {}
  void set(std::uint64_t x, std::uint64_t y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::uint8_t* p = px.data() + (y * width + x) * 4;
    p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
  }
  // A panel with a border and glyphs seeded by `seed`.
  void card(std::uint64_t x0, std::uint64_t y0, std::uint64_t w, std::uint64_t h,
            std::uint32_t seed) {
    std::mt19937 rng(seed);
    for (std::uint64_t y = y0; y < y0 + h; ++y)
      for (std::uint64_t x = x0; x < x0 + w; ++x) {
        const bool border = y == y0 || x == x0 || y == y0 + h - 1 || x == x0 + w - 1;
        if (border)
          set(x, y, 90, 110, 140);
        else if (rng() % 5 == 0)
          set(x, y, static_cast<std::uint8_t>(rng() % 80), 30, 60);
        else
          set(x, y, 236, 238, 242);
      }
  }
  // A panel whose glyphs lie in lines 8 rows tall, 8 blank rows apart, as
  // text does: rows between the lines are the panel's colour alone.
  void text_card(std::uint64_t x0, std::uint64_t y0, std::uint64_t w, std::uint64_t h,
                 std::uint32_t seed) {
    card(x0, y0, w, h, seed);
    for (std::uint64_t y = y0 + 1; y + 1 < y0 + h; ++y)
      if ((y - y0) % 16 >= 8) fill(x0 + 1, y, w - 2, 1, 236, 238, 242);
  }
  void fill(std::uint64_t x0, std::uint64_t y0, std::uint64_t w, std::uint64_t h, std::uint8_t r,
            std::uint8_t g, std::uint8_t b) {
    for (std::uint64_t y = y0; y < y0 + h; ++y)
      for (std::uint64_t x = x0; x < x0 + w; ++x) set(x, y, r, g, b);
  }
  // Every row moved right by dx (left when negative), white coming in.
  Page shifted(std::int64_t dx) const {
    Page out(width, height);
    for (std::uint64_t y = 0; y < height; ++y)
      for (std::uint64_t x = 0; x < width; ++x) {
        const std::int64_t sx = static_cast<std::int64_t>(x) - dx;
        if (sx < 0 || sx >= static_cast<std::int64_t>(width)) continue;
        std::memcpy(out.px.data() + (y * width + x) * 4,
                    px.data() + (y * width + static_cast<std::uint64_t>(sx)) * 4, 4);
      }
    return out;
  }
};

PairView view_of(const Page& b, const Page& c) {
  return {b.px, c.px, b.width, b.width, b.height, c.width, c.height};
}

MotionResult analyse(const Page& b, const Page& c, MoveOptions mo = {},
                     const RowAlignment* alignment = nullptr) {
  auto r = analyse_motion(view_of(b, c), alignment, DiffOptions{}, mo);
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

std::uint64_t plain_count(const Page& b, const Page& c) {
  return count_differences(b.px, c.px, b.width, b.height, DiffOptions{})->count;
}

Page base_page() {
  Page p(640, 420);
  p.fill(0, 0, 640, 40, 30, 40, 60);  // header bar
  p.card(30, 60, 180, 120, 1);
  p.card(240, 60, 180, 120, 2);
  p.card(450, 60, 160, 120, 3);
  p.card(30, 220, 560, 150, 4);
  return p;
}

// The row offset search as first written: words read one at a time, every
// edge of the other row compared in full. The optimised search must answer
// as it does.
namespace plain {

using motion_detail::RowChoice;
using motion_detail::word_at;

struct Row {
  std::vector<std::uint32_t> words, edges;
  Row(const std::uint8_t* p, std::uint64_t width) {
    for (std::uint64_t x = 0; x < width; ++x) {
      words.push_back(word_at(p + 4 * x));
      if (x != 0 && words[x] != words[x - 1]) edges.push_back(static_cast<std::uint32_t>(x));
    }
  }
};

std::uint64_t disagreement(const Row& b, const Row& c, std::int64_t dx) {
  std::uint64_t n = 0;
  const auto o = motion_detail::overlap_of(dx, b.words.size(), c.words.size());
  for (std::int64_t x = o.lo; x < o.hi; ++x)
    n += c.words[static_cast<std::size_t>(x)] != b.words[static_cast<std::size_t>(x - dx)];
  return n;
}

void votes(const Row& from, const Row& to, bool from_current, std::uint64_t max_dx,
           std::vector<std::pair<std::int64_t, std::uint32_t>>& out) {
  const std::uint64_t fw = from.words.size(), tw = to.words.size();
  auto try_at = [&](std::uint64_t x, std::uint64_t xt) {
    if (xt == x || out.size() >= 64) return;
    const std::uint64_t l = std::min({std::uint64_t{8}, x, xt});
    const std::uint64_t r = std::min({std::uint64_t{8}, fw - x, tw - xt});
    if (l + r < 8) return;
    for (std::uint64_t i = 1; i <= l; ++i)
      if (to.words[xt - i] != from.words[x - i]) return;
    for (std::uint64_t i = 0; i < r; ++i)
      if (to.words[xt + i] != from.words[x + i]) return;
    const auto d = static_cast<std::int64_t>(x) - static_cast<std::int64_t>(xt);
    const std::int64_t dx = from_current ? d : -d;
    const std::uint32_t weight = xt == 0 || xt == tw ? 1 : 1024;
    auto it = std::find_if(out.begin(), out.end(), [dx](auto& v) { return v.first == dx; });
    if (it == out.end())
      out.push_back({dx, weight});
    else
      it->second += weight;
  };
  std::uint64_t last = 0;
  for (std::uint64_t q = 0; q < 8 && out.size() < 64; ++q) {
    const std::uint64_t start = std::max<std::uint64_t>({1, last + 1, q * fw / 8});
    const auto e = std::lower_bound(from.edges.begin(), from.edges.end(), start);
    if (e == from.edges.end() || *e >= (q + 1) * fw / 8) continue;
    const std::uint64_t x = last = *e;
    const std::uint64_t lo = x > max_dx ? x - max_dx : 0, hi = std::min(tw, x + max_dx);
    if (lo == 0) try_at(x, 0);
    for (std::uint32_t xt : to.edges)
      if (xt >= lo && xt <= hi) try_at(x, xt);
    if (hi == tw) try_at(x, tw);
  }
}

RowChoice row_offset(const std::uint8_t* bp, const std::uint8_t* cp, std::uint64_t bw,
                     std::uint64_t cw, std::uint64_t max_dx) {
  if (bw == 0 || cw == 0) return {0, true};
  const Row b(bp, bw), c(cp, cw);
  if (b.edges.empty() && c.edges.empty() && b.words[0] == c.words[0]) return {0, true};
  const std::uint64_t plain_score = disagreement(b, c, 0);
  if (plain_score == 0 || max_dx == 0) return {0, false, false, false, plain_score};
  std::vector<std::pair<std::int64_t, std::uint32_t>> v;
  votes(c, b, true, max_dx, v);
  votes(b, c, false, max_dx, v);
  std::stable_sort(v.begin(), v.end(), [](const auto& u, const auto& w) {
    if (u.second != w.second) return u.second > w.second;
    const auto au = std::llabs(u.first), aw = std::llabs(w.first);
    return au != aw ? au < aw : u.first < w.first;
  });
  if (v.size() > 4) v.resize(4);
  std::int64_t best_dx = 0;
  std::uint64_t best = plain_score / 4;
  bool found = false;
  for (const auto& [dx, n] : v) {
    const std::uint64_t s = disagreement(b, c, dx);
    const auto a = std::llabs(dx), ab = std::llabs(best_dx);
    if (!found ? s <= best : s < best || (s == best && (a < ab || (a == ab && dx < best_dx))))
      best_dx = dx, best = s, found = true;
  }
  if (!found) return {0, false, false, true, plain_score};
  const auto vote = std::find_if(v.begin(), v.end(), [&](auto& u) { return u.first == best_dx; });
  if (vote->second < 1024) return {0, false, true, false, plain_score};
  return {best_dx, false, false, false, plain_score};
}

}  // namespace plain

TEST(MotionTest, RowOffsetsAnswerAsThePlainSearch) {
  // Rows of a few colours (so that edges meet often), shifted, edited,
  // partly transparent, of two widths, under several windows.
  std::mt19937 rng(17);
  const std::uint8_t palette[4][4] = {
      {255, 255, 255, 255}, {20, 30, 60, 255}, {200, 30, 30, 255}, {9, 9, 9, 0}};
  std::uint64_t shifts = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    const std::uint64_t bw = 1 + rng() % 700, cw = rng() % 3 == 0 ? 1 + rng() % 700 : bw;
    const std::uint64_t run = 1 + rng() % 40;  // mean length of a run of one colour
    std::vector<std::uint8_t> b(bw * 4), c(cw * 4);
    int colour = 0;
    for (std::uint64_t x = 0; x < bw; ++x) {
      if (rng() % run == 0) colour = static_cast<int>(rng() % (trial % 5 == 0 ? 4 : 3));
      std::memcpy(&b[x * 4], palette[colour], 4);
    }
    const std::int64_t dx = static_cast<std::int64_t>(rng() % 121) - 60;
    for (std::uint64_t x = 0; x < cw; ++x) {
      const std::int64_t sx = static_cast<std::int64_t>(x) - dx;
      const bool inside = sx >= 0 && sx < static_cast<std::int64_t>(bw);
      std::memcpy(&c[x * 4], inside ? &b[static_cast<std::uint64_t>(sx) * 4] : palette[0], 4);
    }
    for (std::uint64_t k = rng() % 4 == 0 ? rng() % 60 : 0; k > 0; --k)
      std::memcpy(&c[(rng() % cw) * 4], palette[rng() % 4], 4);  // edits
    if (trial % 10 == 0) {  // the same row on both sides, sometimes of one colour
      if (trial % 20 == 0)
        for (std::uint64_t x = 0; x < bw; ++x) std::memcpy(&b[x * 4], palette[trial % 40 ? 1 : 3], 4);
      c = b;
    }
    const std::uint64_t max_dx = std::array<std::uint64_t, 4>{0, 7, 60, 200}[rng() % 4];
    const std::uint64_t width = c.size() / 4;
    const auto want = plain::row_offset(b.data(), c.data(), bw, width, max_dx);
    const auto got = motion_detail::row_offset(b.data(), c.data(), bw, width, max_dx);
    ASSERT_EQ(std::tuple(got.dx, got.flexible, got.weak, got.unsettled, got.plain_score),
              std::tuple(want.dx, want.flexible, want.weak, want.unsettled, want.plain_score))
        << "trial " << trial;
    shifts += want.dx != 0;
  }
  EXPECT_GT(shifts, 500u);  // the cases do exercise the shift search
}

TEST(MotionTest, IdenticalPairHasNothing) {
  const Page p = base_page();
  const MotionResult r = analyse(p, p);
  EXPECT_TRUE(r.aligned);
  EXPECT_TRUE(r.band_offsets.empty());
  EXPECT_TRUE(r.moves.empty());
  EXPECT_EQ(r.residual_count, 0u);
}

class WholeShiftTest : public ::testing::TestWithParam<std::int64_t> {};

TEST_P(WholeShiftTest, OneBandWithTheExactOffsetAndNoResidual) {
  const Page b = base_page();
  const Page c = b.shifted(GetParam());
  const MotionResult r = analyse(b, c);
  ASSERT_EQ(r.band_offsets.size(), 1u);
  const auto n = static_cast<std::uint64_t>(std::llabs(GetParam()));
  EXPECT_EQ(r.band_offsets[0], (BandOffset{0, b.height, GetParam(), n, n}));
  EXPECT_EQ(r.residual_count, 0u);
  EXPECT_TRUE(r.moves.empty());
}

INSTANTIATE_TEST_SUITE_P(Offsets, WholeShiftTest, ::testing::Values(1, -1, 7, -23, 50));

struct MoveCase {
  const char* name;
  std::int64_t dx, dy;
};

class BlockMoveTest : public ::testing::TestWithParam<MoveCase> {};

// The third card moved, white left behind, plus (optionally) a real edit.
TEST_P(BlockMoveTest, PureMoveIsExactAndAnEditStaysCounted) {
  const MoveCase& mc = GetParam();
  Page b(900, 700);
  b.card(300, 300, 120, 80, 7);
  b.card(40, 40, 100, 60, 8);
  b.card(40, 290, 100, 100, 9);  // beside the block, so that its rows cannot shift whole
  Page c = b;
  c.fill(300, 300, 120, 80, WHITE, WHITE, WHITE);
  c.card(static_cast<std::uint64_t>(300 + mc.dx), static_cast<std::uint64_t>(300 + mc.dy), 120, 80,
         7);
  const MotionResult pure = analyse(b, c);
  EXPECT_EQ(pure.residual_count, 0u);
  ASSERT_EQ(pure.moves.size(), 1u);
  EXPECT_EQ(pure.moves[0].dx, mc.dx);
  EXPECT_EQ(pure.moves[0].dy, mc.dy);
  EXPECT_TRUE(pure.moves[0].exact);
  EXPECT_EQ(pure.moves[0].destination,
            (BoundingBox{static_cast<std::uint64_t>(300 + mc.dx),
                         static_cast<std::uint64_t>(300 + mc.dy), 120, 80}));

  // An edit far from the move: recolour part of the other card.
  Page edited = c;
  edited.fill(60, 50, 30, 20, 200, 30, 30);
  Page edit_only = b;
  edit_only.fill(60, 50, 30, 20, 200, 30, 30);
  const MotionResult both = analyse(b, edited);
  EXPECT_EQ(both.residual_count, plain_count(b, edit_only));
  ASSERT_EQ(both.moves.size(), 1u);
  EXPECT_EQ(both.moves[0].dx, mc.dx);
  EXPECT_EQ(both.moves[0].dy, mc.dy);
}

INSTANTIATE_TEST_SUITE_P(
    Moves, BlockMoveTest,
    ::testing::Values(MoveCase{"right12", 12, 0}, MoveCase{"down5", 0, 5},
                      MoveCase{"far", 200, -200}, MoveCase{"diagonal", -150, 120},
                      MoveCase{"overlapping", 30, 20}),
    [](const auto& info) { return std::string(info.param.name); });

// Cards of glyphs everywhere, and cards of text lines: rows between the
// lines match in both images and split what differs into one cluster a
// line, yet the lines of a card move as one.
class ReorderedCardsTest
    : public ::testing::TestWithParam<void (Page::*)(std::uint64_t, std::uint64_t, std::uint64_t,
                                                     std::uint64_t, std::uint32_t)> {};

TEST_P(ReorderedCardsTest, AreTwoExactMoves) {
  const auto card = GetParam();
  Page b(700, 300);
  (b.*card)(50, 50, 150, 150, 11);
  (b.*card)(220, 50, 150, 150, 12);
  Page c(700, 300);
  (c.*card)(50, 50, 150, 150, 12);
  (c.*card)(220, 50, 150, 150, 11);
  const MotionResult r = analyse(b, c);
  EXPECT_EQ(r.residual_count, 0u);
  ASSERT_EQ(r.moves.size(), 2u);
  EXPECT_EQ(r.moves[0].dx, -170);
  EXPECT_EQ(r.moves[1].dx, 170);
  EXPECT_TRUE(r.moves[0].exact && r.moves[1].exact);
}

INSTANTIATE_TEST_SUITE_P(Cards, ReorderedCardsTest,
                         ::testing::Values(&Page::card, &Page::text_card));

TEST(MotionTest, TheEndOfALongLineMovesWithItsBlock) {
  // A panel of text lines, one of which runs on past a space where the
  // lines around it stop: that end is a cluster of its own, too small to be
  // a move alone, and still moves with the panel.
  auto panel = [](Page& p, std::uint64_t x, std::uint64_t y) {
    p.text_card(x, y, 160, 100, 41);
    for (std::uint64_t r = y + 1; r + 1 < y + 100; ++r)
      if ((r - y) / 16 != 3) p.fill(x + 90, r, 69, 1, 236, 238, 242);  // short lines
    p.fill(x + 90, y + 48, 6, 8, 236, 238, 242);   // the space before the end
    p.fill(x + 140, y + 48, 19, 8, 236, 238, 242);  // and room before the border
  };
  Page b(900, 700);
  b.card(20, 100, 120, 560, 42);  // beside the panel's rows, so that they cannot shift whole
  Page c = b;
  panel(b, 400, 250);
  panel(c, 250, 370);
  const MotionResult r = analyse(b, c);
  EXPECT_EQ(r.residual_count, 0u);
  ASSERT_FALSE(r.moves.empty());
  for (const Move& m : r.moves) {
    EXPECT_EQ(m.dx, -150);
    EXPECT_EQ(m.dy, 120);
  }
}

TEST(MotionTest, AnEditOnShiftedRowsKeepsThemInTheirBand) {
  // A wide edit leaves more than a quarter of its rows' disagreement under
  // the shift; the rows stay in the band and only the edit counts.
  const Page b = base_page();
  Page c = b.shifted(-8);
  c.fill(40 - 8, 230, 500, 6, 250, 0, 0);
  Page edit_only = b;
  edit_only.fill(40, 230, 500, 6, 250, 0, 0);
  const MotionResult r = analyse(b, c);
  ASSERT_EQ(r.band_offsets.size(), 1u);
  EXPECT_EQ(r.band_offsets[0], (BandOffset{0, b.height, -8, 8, 8}));
  EXPECT_EQ(r.residual_count, plain_count(b, edit_only));
  EXPECT_TRUE(r.moves.empty());
}

TEST(MotionTest, CollapsedSidebarShiftsTheMainColumn) {
  Page b(800, 400);
  b.fill(0, 0, 160, 400, 40, 44, 52);  // sidebar
  b.card(180, 20, 580, 160, 21);
  b.card(180, 200, 580, 180, 22);
  Page c(800, 400);
  c.card(20, 20, 580, 160, 21);
  c.card(20, 200, 580, 180, 22);
  const MotionResult r = analyse(b, c);
  EXPECT_EQ(r.residual_count, 0u);
  ASSERT_FALSE(r.band_offsets.empty());
  for (const BandOffset& band : r.band_offsets) EXPECT_EQ(band.dx, -160);
}

class LoneBlockTest : public ::testing::TestWithParam<std::tuple<std::int64_t, bool>> {};

TEST_P(LoneBlockTest, ABlockAloneInItsRowsMovesBesideWhatStayed) {
  // A button moved sideways with nothing else in its rows but thin lines
  // that stayed: shifting the rows would break the lines, so it is a move.
  const auto [dx, edit] = GetParam();
  Page b(800, 400), c(800, 400);
  b.card(300, 120, 96, 40, 5);
  c.card(static_cast<std::uint64_t>(300 + dx), 120, 96, 40, 5);
  for (Page* p : {&b, &c}) {
    p->card(100, 260, 200, 100, 6);
    p->fill(50, 80, 2, 120, 0, 0, 0);
    p->fill(700, 80, 3, 120, 120, 0, 0);
  }
  Page edit_only = b;
  if (edit) {
    c.fill(500, 300, 40, 10, 250, 0, 0);
    edit_only.fill(500, 300, 40, 10, 250, 0, 0);
  }
  const MotionResult r = analyse(b, c);
  EXPECT_EQ(r.residual_count, plain_count(b, edit_only));
  EXPECT_TRUE(r.band_offsets.empty());
  ASSERT_FALSE(r.moves.empty());
  for (const Move& m : r.moves) EXPECT_EQ(std::pair(m.dx, m.dy), std::pair(dx, std::int64_t{0}));
}

TEST(MotionTest, TwoBlocksAloneInTheirRowsAreTwoMoves) {
  Page b(800, 400), c(800, 400);
  b.card(300, 40, 96, 40, 5);
  c.card(312, 40, 96, 40, 5);
  b.card(500, 250, 120, 50, 7);
  c.card(470, 250, 120, 50, 7);
  for (Page* p : {&b, &c}) p->fill(50, 20, 2, 360, 0, 0, 0);
  const MotionResult r = analyse(b, c);
  EXPECT_EQ(r.residual_count, 0u);
  EXPECT_TRUE(r.band_offsets.empty());
  std::vector<std::pair<std::int64_t, std::int64_t>> moves;
  for (const Move& m : r.moves) moves.emplace_back(m.dx, m.dy);
  EXPECT_EQ(moves, (std::vector<std::pair<std::int64_t, std::int64_t>>{{12, 0}, {-30, 0}}));
}

INSTANTIATE_TEST_SUITE_P(Moves, LoneBlockTest,
                         ::testing::Combine(::testing::Values(12, -30, 150), ::testing::Bool()));

TEST(MotionTest, UnshiftedEditCountsAsTheAlignment) {
  Page b = base_page();
  Page c = b;
  c.fill(100, 100, 40, 10, 250, 0, 0);
  c.fill(300, 250, 3, 3, 0, 0, 0);
  const RowAlignment a = *align_rows(view_of(b, c), DiffOptions{}, 0.5, 1 << 20);
  ASSERT_TRUE(a.aligned);
  const MotionResult r = analyse(b, c, {}, &a);
  EXPECT_EQ(r.residual_count, a.residual_count);
  EXPECT_TRUE(r.moves.empty());
  EXPECT_TRUE(r.band_offsets.empty());
}

TEST(MotionTest, InsertedRowsThenAMoveRelativeToTheShift) {
  Page b(600, 500);
  b.card(20, 20, 200, 100, 31);
  b.card(300, 200, 150, 100, 32);
  Page c(600, 540);
  c.fill(0, 0, 600, 40, 10, 120, 10);  // banner
  c.card(20, 60, 200, 100, 31);
  c.card(340, 240, 150, 100, 32);  // moved 40 right besides the banner
  b.card(20, 200, 150, 100, 33);   // and a card beside it that stays
  c.card(20, 240, 150, 100, 33);
  const RowAlignment a = *align_rows(
      {b.px, c.px, 600, 600, 500, 600, 540}, DiffOptions{}, 0.5, 1 << 20);
  // The canvas of the pair is as tall as the taller image.
  Page bc(600, 540);
  std::memcpy(bc.px.data(), b.px.data(), b.px.size());
  std::memset(bc.px.data() + b.px.size(), 0, bc.px.size() - b.px.size());
  const PairView v{bc.px, c.px, 600, 600, 500, 600, 540};
  const RowAlignment al = *align_rows(v, DiffOptions{}, 0.5, 1 << 20);
  ASSERT_TRUE(al.aligned);
  (void)a;
  auto r = analyse_motion(v, &al, DiffOptions{}, MoveOptions{});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->residual_count, 0u);
  ASSERT_EQ(r->moves.size(), 1u);
  EXPECT_EQ(r->moves[0].dx, 40);
  EXPECT_EQ(r->moves[0].dy, 0);
}

TEST(MotionTest, SmallErasuresAreChangesNotMoves) {
  // Identical dots everywhere; erasing some must not be explained by the others.
  Page b(400, 300);
  for (std::uint64_t y = 10; y < 290; y += 20)
    for (std::uint64_t x = 10; x < 390; x += 20) b.fill(x, y, 3, 3, 0, 0, 0);
  Page c = b;
  c.fill(110, 110, 3, 3, WHITE, WHITE, WHITE);
  c.fill(250, 50, 3, 3, WHITE, WHITE, WHITE);
  const MotionResult r = analyse(b, c);
  EXPECT_EQ(r.residual_count, 18u);
  EXPECT_TRUE(r.moves.empty());
}

TEST(MotionTest, ManySmallClustersFinish) {
  Page b(1000, 1000);
  Page c = b;
  std::mt19937 rng(5);
  for (std::uint64_t y = 5; y < 995; y += 10)
    for (std::uint64_t x = 5; x < 995; x += 10) c.set(x + rng() % 3, y + rng() % 3, 0, 0, 0);
  const MotionResult r = analyse(b, c);
  EXPECT_EQ(r.residual_count, plain_count(b, c));
}

TEST(MotionTest, WindowIsValidatedAndHeightsWithoutAlignmentAreNotAligned) {
  const Page p = base_page();
  auto bad = analyse_motion(view_of(p, p), nullptr, DiffOptions{}, {4097, 0});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "max_dx must be in the range [0, 4096]");
  bad = analyse_motion(view_of(p, p), nullptr, DiffOptions{}, {0, 5000});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "max_dy must be in the range [0, 4096]");

  Page taller(640, 430);
  std::vector<std::uint8_t> canvas(640 * 430 * 4, 0);
  std::memcpy(canvas.data(), p.px.data(), p.px.size());
  const PairView v{canvas, taller.px, 640, 640, 420, 640, 430};
  auto r = analyse_motion(v, nullptr, DiffOptions{}, MoveOptions{});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->aligned);
  EXPECT_EQ(r->residual_count, 0u);
  EXPECT_FALSE(render_motion_diff(v, *r, DiffOptions{}));
}

TEST(MotionRenderTest, PaintsMovesEnteredColumnsAndChanges) {
  Page b(300, 200);
  b.card(20, 20, 60, 40, 41);
  Page c = b.shifted(0);
  c.fill(20, 20, 60, 40, WHITE, WHITE, WHITE);
  c.card(150, 100, 60, 40, 41);
  c.fill(250, 180, 4, 4, 0, 0, 0);
  const MotionResult r = analyse(b, c);
  ASSERT_EQ(r.moves.size(), 1u);
  const Bytes img = *render_motion_diff(view_of(b, c), r, DiffOptions{});
  auto at = [&](std::uint64_t x, std::uint64_t y) { return test::pixel_at(img, 300, x, y); };
  EXPECT_EQ(at(150, 100), (test::Rgba{MOVED_COLOUR.r, MOVED_COLOUR.g, MOVED_COLOUR.b, 255}));
  EXPECT_EQ(at(251, 181), (test::Rgba{255, 0, 0, 255}));

  const Page s = b.shifted(5);
  const MotionResult shifted = analyse(b, s);
  const Bytes simg = *render_motion_diff(view_of(b, s), shifted, DiffOptions{});
  EXPECT_EQ(test::pixel_at(simg, 300, 2, 30),
            (test::Rgba{ENTERED_COLUMNS_COLOUR.r, ENTERED_COLUMNS_COLOUR.g,
                        ENTERED_COLUMNS_COLOUR.b, 255}));
}

}  // namespace
}  // namespace vexmire
