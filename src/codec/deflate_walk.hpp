// A walk over the blocks of a deflate stream that checks the rules zlib
// enforces and a lenient inflater may not: at most 286 literal/length and 30
// distance codes in a dynamic header; no literal/length symbol 286 or 287
// and no distance symbol 30 or 31 in a fixed block; a complete code-length
// code; code-length repeats that stay within the declared lengths and have
// something to repeat; an end-of-block codeword; literal/length and distance
// codes that are complete, or a single one-bit codeword (which is "0"), or
// no distance codes at all, and no codeword outside them.
//
// The walk writes no output: stored blocks are skipped, symbols are decoded
// through small tables and their extra bits passed over. It is meant for a
// stream that the inflater has just decoded in full, so it does not check
// distances against the output or the stored-length complement.
// Pure function, safe on any thread.
#pragma once

#include <cstdint>
#include <span>

namespace vexmire::deflate_walk {

// Whether the deflate stream at the start of `data` keeps every rule above
// and its final block ends in the last byte of `data`. False means doubt: the
// stream may still be one that zlib accepts.
bool within_zlib_rules(std::span<const std::uint8_t> data);

}  // namespace vexmire::deflate_walk
