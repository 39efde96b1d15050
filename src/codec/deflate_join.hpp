// Joining raw deflate streams compressed apart (libdeflate writes only
// whole streams) into one: every stream but the last is made a piece that
// the next one can follow. Pure functions on the caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/expected.hpp"

namespace vexmire {

// Bytes a piece may grow by: an empty stored block after the last block.
inline constexpr std::size_t DEFLATE_JOIN_ROOM = 5;

// Makes the complete raw deflate stream in the first `size` bytes of
// `buffer` a piece that any raw deflate stream may follow: its last block
// is no longer final, and an empty stored block ends it on a byte boundary.
// `buffer` holds at least size + DEFLATE_JOIN_ROOM bytes. Returns the
// piece's length; EncodePng when the stream does not parse.
[[nodiscard]] Result<std::size_t> continue_deflate(std::span<std::uint8_t> buffer,
                                                   std::size_t size);

}  // namespace vexmire
