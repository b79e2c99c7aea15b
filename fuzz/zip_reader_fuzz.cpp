// libFuzzer target for the ZIP reader: opens arbitrary bytes as an archive, checks every entry
// name, and reads every entry through all decompressors. The same bytes, taken as each on-disk
// record, must encode back to exactly what was parsed. Build and run with scripts/fuzz.sh.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "archive/zip_reader.hpp"
#include "archive/zip_records.hpp"

namespace {

using quillfen::zip::ByteCursor;

// Whether `parse` takes a record from the front of `bytes` that `encode` does not give back.
template <typename Parse, typename Encode>
bool round_trip_differs(std::span<const std::uint8_t> bytes, Parse parse, Encode encode) {
  ByteCursor in(bytes);
  auto record = parse(in);
  if (!record) return false;
  std::vector<std::uint8_t> again = encode(*record);
  std::span<const std::uint8_t> consumed = bytes.first(bytes.size() - in.remaining());
  return !std::ranges::equal(consumed, again);
}

template <typename Bytes>
std::vector<std::uint8_t> vector_of(const Bytes& bytes) {
  return {bytes.begin(), bytes.end()};
}

void check_records(std::span<const std::uint8_t> bytes) {
  namespace zip = quillfen::zip;
  bool differs =
      round_trip_differs(
          bytes, [](ByteCursor& in) { return zip::parse_local_header(in); },
          [](const zip::LocalHeader& r) { return vector_of(zip::encode_local_header(r)); }) ||
      round_trip_differs(
          bytes, [](ByteCursor& in) { return zip::parse_central_header(in); },
          [](const zip::CentralHeader& r) {
            std::vector<std::uint8_t> out;
            zip::encode_central_header(r, out);
            return out;
          }) ||
      round_trip_differs(
          bytes, [](ByteCursor& in) { return zip::parse_end_record(in); },
          [](const zip::EndRecord& r) { return vector_of(zip::encode_end_record(r)); }) ||
      round_trip_differs(
          bytes, [](ByteCursor& in) { return zip::parse_zip64_end_record(in); },
          [](const zip::Zip64EndRecord& r) {
            return vector_of(zip::encode_zip64_end_record(r));
          }) ||
      round_trip_differs(
          bytes, [](ByteCursor& in) { return zip::parse_zip64_locator(in); },
          [](const zip::Zip64Locator& r) { return vector_of(zip::encode_zip64_locator(r)); });
  if (differs) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_records(std::span(data, size));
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
