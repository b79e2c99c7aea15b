// libFuzzer target for splicing deflate pieces. Arbitrary bytes must never make the block walker
// read or write out of bounds; and any input, cut at a point the fuzzer picks, compressed in two
// pieces and spliced, must inflate back to itself. Build and run with scripts/fuzz.sh splice.
#include <libdeflate.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "archive/deflate_splice.hpp"

namespace {

std::vector<std::uint8_t> compress(libdeflate_compressor* compressor, const std::uint8_t* data,
                                   std::size_t size, bool continuable) {
  std::vector<std::uint8_t> out(libdeflate_deflate_compress_bound(compressor, size) +
                                quillfen::zip::kSpliceSlack);
  std::size_t n = libdeflate_deflate_compress(compressor, size ? data : out.data(), size,
                                              out.data(), out.size() - quillfen::zip::kSpliceSlack);
  if (continuable) n = quillfen::zip::make_continuable(out.data(), n, out.size());
  if (n == 0) std::abort();
  out.resize(n);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Arbitrary bytes as a stream: any answer is fine, as long as memory stays in bounds.
  std::vector<std::uint8_t> raw(data + 1, data + size);
  raw.resize(raw.size() + quillfen::zip::kSpliceSlack);
  (void)quillfen::zip::make_continuable(raw.data(), size - 1, raw.size());

  static libdeflate_compressor* compressor = libdeflate_alloc_compressor(6);
  static libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
  const std::uint8_t* input = data + 1;
  std::size_t length = size - 1;
  std::size_t cut = length == 0 ? 0 : data[0] % (length + 1);
  std::vector<std::uint8_t> stream = compress(compressor, input, cut, true);
  std::vector<std::uint8_t> tail = compress(compressor, input + cut, length - cut, false);
  stream.insert(stream.end(), tail.begin(), tail.end());
  std::vector<std::uint8_t> back(length + 1);
  std::size_t produced = 0;
  if (libdeflate_deflate_decompress(decompressor, stream.data(), stream.size(), back.data(),
                                    back.size(), &produced) != LIBDEFLATE_SUCCESS ||
      produced != length || (length != 0 && std::memcmp(back.data(), input, length) != 0)) {
    std::abort();
  }
  return 0;
}
