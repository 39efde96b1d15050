#include <gtest/gtest.h>

#include <atomic>
#include <numeric>

#include "common/checked.hpp"
#include "common/parallel.hpp"
#include "common/compare_error.hpp"

namespace vexmire {
namespace {

TEST(CompareErrorTest, MessagesAreTheFixedTexts) {
  struct Case {
    CompareError error;
    const char* message;
  };
  const Case cases[] = {
      {CompareError::decode_png("bad signature"), "failed to decode PNG: bad signature"},
      {CompareError::encode_png("zero width"), "failed to encode PNG: zero width"},
      {CompareError::invalid_buffer_length(400, 399, 10, 10),
       "invalid RGBA buffer length: expected 400 bytes for 10x10, got 399"},
      {CompareError::dimensions_overflow(), "image dimensions overflowed"},
      {CompareError::invalid_argument("thumbnail max_width must be > 0"),
       "thumbnail max_width must be > 0"},
      {CompareError::source_larger_than_target(), "source image is larger than target size"},
      {CompareError::dimension_too_large("width"), "image width is too large"},
      {CompareError::resize_failed("x"), "failed to resize image: x"},
      {CompareError::alignment_failed(), "images could not be row-aligned"},
      {CompareError::foreign_alignment(), "alignment does not belong to this image pair"},
      {CompareError::encode_webp("y"), "failed to encode WebP: y"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

TEST(CheckedTest, PixelCountStaysBelowTwoToTheSixtyTwo) {
  EXPECT_EQ(pixel_count(0, 5), 0u);
  EXPECT_EQ(pixel_count(1u << 30, 1u << 31), std::uint64_t{1} << 61);
  EXPECT_EQ(pixel_count(std::uint64_t{1} << 31, std::uint64_t{1} << 31), std::nullopt);
  EXPECT_EQ(pixel_count(std::uint64_t{1} << 32, std::uint64_t{1} << 32), std::nullopt);
}

TEST(ParallelTest, ChunksCoverTheRangeOnceAndMapKeepsOrder) {
  std::vector<std::atomic<int>> hits(10007);
  par::parallel_chunks(hits.size(), 64, [&](std::uint64_t b, std::uint64_t e) {
    for (auto i = b; i < e; ++i) hits[i]++;
  });
  for (auto& h : hits) EXPECT_EQ(h.load(), 1);
  EXPECT_EQ(par::parallel_sum(10007, 100, [](std::uint64_t b, std::uint64_t e) { return e - b; }),
            10007u);
  auto squares = par::parallel_map(1000, [](std::size_t i) { return i * i; });
  for (std::size_t i = 0; i < squares.size(); ++i) EXPECT_EQ(squares[i], i * i);
}

}  // namespace
}  // namespace vexmire
