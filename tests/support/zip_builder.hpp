// Hand-built ZIP archives for tests: every header field under the test's control, including the
// ones no well-behaved tool writes (bad CRC, encryption flags, other disks, odd names). Records are
// laid out by the archiver's record module (whose field offsets the writer tests check against an
// independent reader); the CRC-32 here is a plain table implementation, independent of the
// library the archiver uses.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/zip_records.hpp"

namespace quillfen::testing {

inline std::uint32_t crc32_of(std::string_view bytes) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (char ch : bytes) crc = table[(crc ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

struct CraftedEntry {
  std::string name;
  // The entry's data as stored (already compressed for other methods).
  std::string data;
  std::uint32_t crc = 0;
  std::uint32_t uncompressed_size = 0;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint16_t version_made_by = 0x031E;
  std::uint32_t external_attributes = 0;
  std::string extra;
};

// A stored entry whose CRC and sizes match `contents`.
inline CraftedEntry stored_entry(std::string name, std::string contents) {
  CraftedEntry entry;
  entry.name = std::move(name);
  entry.crc = crc32_of(contents);
  entry.uncompressed_size = static_cast<std::uint32_t>(contents.size());
  entry.data = std::move(contents);
  return entry;
}

struct CraftOptions {
  std::uint16_t disk_number = 0;
  // A ZIP64 end record and locator before the end record, whose counts and offsets are then
  // saturated as they are where only the ZIP64 record can hold them.
  bool zip64_end = false;
};

inline std::string build_zip(const std::vector<CraftedEntry>& entries, CraftOptions options = {}) {
  auto append = [](std::string& out, std::span<const std::uint8_t> bytes) {
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  };
  const zip::DosDateTime time{.time = 0, .date = 0x21};
  std::string archive;
  std::vector<std::uint8_t> central;
  for (const CraftedEntry& e : entries) {
    zip::LocalHeader local;
    local.version_needed = zip::kVersionNeeded;
    local.flags = e.flags;
    local.method = e.method;
    local.modified = time;
    local.crc32 = e.crc;
    local.compressed_size = static_cast<std::uint32_t>(e.data.size());
    local.uncompressed_size = e.uncompressed_size;
    local.name_size = static_cast<std::uint16_t>(e.name.size());
    local.extra_size = static_cast<std::uint16_t>(e.extra.size());
    zip::CentralHeader header;
    header.version_made_by = e.version_made_by;
    header.version_needed = zip::kVersionNeeded;
    header.flags = e.flags;
    header.method = e.method;
    header.modified = time;
    header.crc32 = e.crc;
    header.compressed_size = local.compressed_size;
    header.uncompressed_size = e.uncompressed_size;
    header.external_attributes = e.external_attributes;
    header.header_offset = static_cast<std::uint32_t>(archive.size());
    header.name = e.name;
    header.extra = zip::byte_span(e.extra);
    zip::encode_central_header(header, central);
    append(archive, zip::encode_local_header(local));
    archive += e.name;
    archive += e.extra;
    archive += e.data;
  }
  zip::EndRecord end;
  end.disk = options.disk_number;
  end.directory_disk = options.disk_number;
  end.entries_on_disk = static_cast<std::uint16_t>(entries.size());
  end.entries = static_cast<std::uint16_t>(entries.size());
  end.directory_size = static_cast<std::uint32_t>(central.size());
  end.directory_offset = static_cast<std::uint32_t>(archive.size());
  append(archive, central);
  if (options.zip64_end) {
    zip::Zip64EndRecord zip64_end;
    zip64_end.entries_on_disk = entries.size();
    zip64_end.entries = entries.size();
    zip64_end.directory_size = end.directory_size;
    zip64_end.directory_offset = end.directory_offset;
    zip::Zip64Locator locator;
    locator.end_offset = archive.size();
    append(archive, zip::encode_zip64_end_record(zip64_end));
    append(archive, zip::encode_zip64_locator(locator));
    end.entries_on_disk = end.entries = 0xFFFF;
    end.directory_size = end.directory_offset = 0xFFFFFFFF;
  }
  append(archive, zip::encode_end_record(end));
  return archive;
}

// A small whole archive that holds `text` as its one entry "save.txt": what tests put where an
// archive is expected, since nothing else passes as one once downloaded.
inline std::string text_archive(std::string_view text) {
  return build_zip({stored_entry("save.txt", std::string(text))});
}

}  // namespace quillfen::testing
