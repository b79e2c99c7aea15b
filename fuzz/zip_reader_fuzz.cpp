// libFuzzer target for the ZIP reader: opens arbitrary bytes as an archive, checks every entry
// name, and reads every entry through all decompressors. Build and run with scripts/fuzz.sh.
#include <cstddef>
#include <cstdint>
#include <span>

#include "archive/zip_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillfen::zip::MemorySource source(std::span(data, size));
  auto reader = quillfen::zip::ZipReader::open(source);
  if (!reader) return 0;
  quillfen::zip::DecodeScratch scratch;
  std::size_t total = 0;
  for (const quillfen::zip::Entry& entry : reader->entries()) {
    (void)quillfen::zip::enclosed_name(entry.name);
    (void)entry.unix_mode();
    (void)reader->read(entry, scratch, [&](std::span<const std::uint8_t> bytes) {
      total += bytes.size();
      return quillfen::Result<void, quillfen::ZipError>{};
    });
  }
  return total == SIZE_MAX ? 1 : 0;
}
