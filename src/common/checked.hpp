// Checked size arithmetic: check before you multiply, never after.
#pragma once

#include <cstdint>
#include <optional>

namespace vexmire {

// Images and canvases must stay below this many pixels.
inline constexpr std::uint64_t MAX_PIXELS = std::uint64_t{1} << 62;

[[nodiscard]] inline std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

[[nodiscard]] inline std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// width x height when it fits in 64 bits and stays below MAX_PIXELS.
[[nodiscard]] inline std::optional<std::uint64_t> pixel_count(std::uint64_t width,
                                                              std::uint64_t height) {
  auto n = checked_mul(width, height);
  if (!n || *n >= MAX_PIXELS) return std::nullopt;
  return n;
}

}  // namespace vexmire
