// The on-disk records of the ZIP container, one encode/parse pair per structure: local file
// header, central directory header, end of central directory record, ZIP64 end record and its
// locator, and the ZIP64 extended-information extra field. The writer, the reader and the tests'
// archive builder all go through these, so a field sits at one offset in one place.
//
// There is no data descriptor: the writer completes a streamed entry's local header in place, and
// the reader takes sizes and CRC-32 from the central directory.
//
// Encoders write every field as given (name and extra lengths must fit 16 bits, which the writer
// checks before it gets here). Parsers read through a ByteCursor and give nothing when the bytes
// run out or the signature is wrong; the caller turns that into its own error, and checks the
// values (disks, offsets) it cares about.
//
// Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "archive/zip_format.hpp"

namespace quillfen::zip {

// Reads little-endian fields in order from a span it does not own. A read past the end gives
// zeros (or an empty span) and leaves the cursor failed for good, so a parser reads a whole
// record and checks once.
class ByteCursor {
 public:
  explicit ByteCursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::uint16_t u16();
  std::uint32_t u32();
  std::uint64_t u64();
  std::span<const std::uint8_t> bytes(std::size_t n);
  std::string_view text(std::size_t n);

  bool ok() const { return ok_; }
  std::size_t remaining() const { return bytes_.size() - at_; }

 private:
  // The next `n` bytes, or nothing (failing the cursor) when fewer remain.
  const std::uint8_t* take(std::size_t n);

  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

// The bytes of `text`, for extra fields and names held in strings.
inline std::span<const std::uint8_t> byte_span(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// ---- Local file header --------------------------------------------------------------------------

// The fixed part of a local header; the name and extra field follow it in the archive.
struct LocalHeader {
  std::uint16_t version_needed = kVersionNeeded;
  std::uint16_t flags = 0;
  std::uint16_t method = kMethodStored;
  DosDateTime modified;
  std::uint32_t crc32 = 0;
  std::uint32_t compressed_size = 0;
  std::uint32_t uncompressed_size = 0;
  std::uint16_t name_size = 0;
  std::uint16_t extra_size = 0;

  bool operator==(const LocalHeader&) const = default;
};

std::array<std::uint8_t, kLocalHeaderSize> encode_local_header(const LocalHeader& header);
// Consumes kLocalHeaderSize bytes; nothing when they run out or the signature is wrong.
std::optional<LocalHeader> parse_local_header(ByteCursor& in);

// ---- Central directory header -------------------------------------------------------------------

// A whole central directory record; the name, extra field and comment view bytes owned elsewhere.
struct CentralHeader {
  std::uint16_t version_made_by = kVersionMadeBy;
  std::uint16_t version_needed = kVersionNeeded;
  std::uint16_t flags = 0;
  std::uint16_t method = kMethodStored;
  DosDateTime modified;
  std::uint32_t crc32 = 0;
  std::uint32_t compressed_size = 0;
  std::uint32_t uncompressed_size = 0;
  std::uint16_t disk_start = 0;
  std::uint16_t internal_attributes = 0;
  std::uint32_t external_attributes = 0;
  std::uint32_t header_offset = 0;
  std::string_view name;
  std::span<const std::uint8_t> extra;
  std::string_view comment;
};

// Appends the record, name, extra field and comment to `out`.
void encode_central_header(const CentralHeader& header, std::vector<std::uint8_t>& out);
// Consumes one record with its name, extra field and comment; nothing when they run out or the
// signature is wrong.
std::optional<CentralHeader> parse_central_header(ByteCursor& in);

// ---- End of central directory -------------------------------------------------------------------

struct EndRecord {
  std::uint16_t disk = 0;
  std::uint16_t directory_disk = 0;
  std::uint16_t entries_on_disk = 0;
  std::uint16_t entries = 0;
  std::uint32_t directory_size = 0;
  std::uint32_t directory_offset = 0;
  // The archive comment's length; the comment itself follows the record.
  std::uint16_t comment_size = 0;

  bool operator==(const EndRecord&) const = default;
};

std::array<std::uint8_t, kEndSize> encode_end_record(const EndRecord& record);
// Consumes kEndSize bytes; nothing when they run out or the signature is wrong.
std::optional<EndRecord> parse_end_record(ByteCursor& in);

// ---- ZIP64 end record and locator ---------------------------------------------------------------

struct Zip64EndRecord {
  // Bytes after the size field itself; the record carries no extensible data.
  std::uint64_t record_size = kZip64EndSize - 12;
  std::uint16_t version_made_by = kVersionMadeBy;
  std::uint16_t version_needed = kVersionNeededZip64;
  std::uint32_t disk = 0;
  std::uint32_t directory_disk = 0;
  std::uint64_t entries_on_disk = 0;
  std::uint64_t entries = 0;
  std::uint64_t directory_size = 0;
  std::uint64_t directory_offset = 0;

  bool operator==(const Zip64EndRecord&) const = default;
};

std::array<std::uint8_t, kZip64EndSize> encode_zip64_end_record(const Zip64EndRecord& record);
// Consumes kZip64EndSize bytes; nothing when they run out or the signature is wrong.
std::optional<Zip64EndRecord> parse_zip64_end_record(ByteCursor& in);

struct Zip64Locator {
  std::uint32_t end_disk = 0;
  std::uint64_t end_offset = 0;
  std::uint32_t total_disks = 1;

  bool operator==(const Zip64Locator&) const = default;
};

std::array<std::uint8_t, kZip64LocatorSize> encode_zip64_locator(const Zip64Locator& locator);
// Consumes kZip64LocatorSize bytes; nothing when they run out or the signature is wrong.
std::optional<Zip64Locator> parse_zip64_locator(ByteCursor& in);

// ---- Extra fields -------------------------------------------------------------------------------

struct ExtraField {
  std::uint16_t id = 0;
  std::span<const std::uint8_t> data;
};

// The next field of an extra block; nothing at its end or when the field runs past it, which
// ends the block as far as any reader here is concerned.
std::optional<ExtraField> next_extra_field(ByteCursor& in);

// The ZIP64 extended-information field: 64-bit values of the header fields that are saturated
// (0xFFFFFFFF), always in this order, each present only for a saturated field.
struct Zip64Extra {
  std::optional<std::uint64_t> uncompressed_size;
  std::optional<std::uint64_t> compressed_size;
  std::optional<std::uint64_t> header_offset;

  bool operator==(const Zip64Extra&) const = default;
};

// Appends the field (header ID, size and the values present) to `out`.
void encode_zip64_extra(const Zip64Extra& extra, std::vector<std::uint8_t>& out);
// Reads the values of a ZIP64 field's `data` for the fields flagged as saturated, in order; a
// value the data are too short for is missing, and so is every one after it.
Zip64Extra parse_zip64_extra(std::span<const std::uint8_t> data, bool uncompressed, bool compressed,
                             bool offset);

}  // namespace quillfen::zip
