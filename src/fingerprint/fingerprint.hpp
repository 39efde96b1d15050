// Change fingerprints: one 64-bit word per change region that is equal for
// the same change wherever it recurs (the same header edit on many pages)
// and different for different edits in the same place.
//
// A region is a box in the coordinates of the current image; each side
// supplies its pixels for the rows of that space (the baseline side may map
// them to other rows of its own image, or to none, as a row alignment
// does). The box is examined on a grid of square cells fixed to the image
// origin, CELL_SIZE pixels wide (doubled until at most MAX_CELLS_PER_SIDE
// cells span either side of the box). On each side, a pixel is solid when a
// horizontal and a vertical neighbour both have exactly its RGBA value.
// Anti-aliased edge pixels never are: blends across a straight edge repeat
// along it only, others rarely repeat at all, so a renderer whose
// anti-aliasing differs gives the same solid pixels. Colours that fewer
// than MIN_SOLID solid pixels of a cell hold (blends that happen to equal
// their neighbours) do not count either. A cell changes where its solid
// pixels differ between the sides: each (baseline colour or none, current
// colour or none) held by at least MIN_SOLID places, with their count and
// a hash of which places they are. The changed cells are those that meet
// the box and every changed cell within REACH cells of one of them,
// transitively, so that the change is the same however the region's box
// cut it (or split it into several regions). The fingerprint is the
// SipHash of the cell size and, in raster order, the position of every
// changed cell and a SipHash of its changes (one word a cell, kept for the
// other regions of the pair): the positions carry the box, quantised to cells,
// and what both sides share (an unchanged neighbour in the same cell)
// leaves no trace.
//
// A change that no cell shows (a thin line recoloured) is looked for again
// with solid pixels taken to be those between two equal neighbours in a
// row or a column. A change made of blends only (thin text recoloured)
// hashes each side's background and the direction of its pixels'
// difference from it, coarsely quantised (the blends of one colour all
// point one way); and when that tells the sides apart neither, the
// fingerprint is the box quantised to BOX_QUANTUM pixels.
//
// Pure and thread-safe; reads the cells that meet the box, the changed
// cells and those around them, and one pixel beyond (at most
// MAX_CELLS_PER_SIDE squared changed cells are followed), allocates a
// cell's worth of pixels at a time and may throw std::bad_alloc.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "clusters/clusters.hpp"

namespace vexmire {

inline constexpr std::uint64_t CELL_SIZE = 8;
inline constexpr std::uint64_t MAX_CELLS_PER_SIDE = 64;
inline constexpr std::uint64_t MIN_SOLID = 4;
inline constexpr std::uint64_t BOX_QUANTUM = 16;
inline constexpr std::uint64_t REACH = 2;

// One image of a pair as the fingerprint reads it: `pixels` holds `rows`
// rows of `width` RGBA pixels. Row y of the region's space is image row
// row_map[y] (none when negative), or row y itself when row_map is empty
// (none when y >= rows).
struct FingerprintSide {
  std::span<const std::uint8_t> pixels;
  std::uint64_t width = 0;
  std::uint64_t rows = 0;
  std::span<const std::int64_t> row_map;
};

// The changes found in the cells of one pair, kept for the other regions
// of the same pair: neighbouring regions follow the same changed cells, and
// a page whose every row moved would otherwise have each of its regions
// walk the same thousands of cells again. Only for regions of one pair,
// fingerprinted with the same sides; safe to share between threads.
class FingerprintCells {
 public:
  FingerprintCells();
  ~FingerprintCells();
  FingerprintCells(const FingerprintCells&) = delete;
  FingerprintCells& operator=(const FingerprintCells&) = delete;

  struct Store;
  Store& store() noexcept { return *store_; }

 private:
  std::unique_ptr<Store> store_;
};

// The fingerprint of `box` in a space `width` x `height` pixels; the box
// is clipped to that space. Both sides must be `width` pixels wide. With
// `cells`, the cells already examined for another region of the pair are
// not examined again; the word is the same either way.
[[nodiscard]] std::uint64_t change_fingerprint(const BoundingBox& box, std::uint64_t width,
                                               std::uint64_t height,
                                               const FingerprintSide& baseline,
                                               const FingerprintSide& current,
                                               FingerprintCells* cells = nullptr);

}  // namespace vexmire
