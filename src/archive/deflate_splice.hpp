// Joining independently compressed pieces of one file into a single deflate stream, so that one
// large file can be compressed on every core.
//
// libdeflate compresses whole buffers and always marks its last block final. A piece that is to
// be followed by another gets that mark cleared and an empty stored block appended, which ends it
// on a byte boundary where the next piece's stream can begin; each piece starts with an empty
// window, which costs a few bytes at every seam and nothing else.
//
// Pure functions on caller-owned buffers; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillfen::zip {

// Bytes beyond a complete stream that make_continuable may need.
inline constexpr std::size_t kSpliceSlack = 8;

// Turns the complete raw deflate stream `data[0, size)` into a non-final piece, in place.
// `capacity` must be at least size + kSpliceSlack. Returns the new size, or 0 when the stream does
// not parse (then `data` is unchanged).
std::size_t make_continuable(std::uint8_t* data, std::size_t size, std::size_t capacity);

// Bytes store_blocks writes for `size` input bytes.
inline std::size_t stored_size(std::size_t size) {
  return size + 5 * (size / 65535 + 1);
}

// Writes `in[0, size)` as stored blocks to `out`, which holds stored_size(size) bytes: a piece
// that another follows when `last` is false, else the end of the stream. Returns the bytes
// written. Data that does not compress cost no deflate effort this way.
std::size_t store_blocks(const std::uint8_t* in, std::size_t size, std::uint8_t* out, bool last);

}  // namespace quillfen::zip
