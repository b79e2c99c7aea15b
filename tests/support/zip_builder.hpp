// Hand-built ZIP archives for tests: every header field under the test's control, including the
// ones no well-behaved tool writes (bad CRC, encryption flags, other disks, odd names). The CRC-32
// here is a plain table implementation, independent of the library the archiver uses.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
};

inline std::string build_zip(const std::vector<CraftedEntry>& entries, CraftOptions options = {}) {
  auto put16 = [](std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
  };
  auto put32 = [&](std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
  };
  std::string archive;
  std::string central;
  for (const CraftedEntry& e : entries) {
    auto offset = static_cast<std::uint32_t>(archive.size());
    put32(archive, 0x04034b50);
    put16(archive, 20);
    put16(archive, e.flags);
    put16(archive, e.method);
    put16(archive, 0);
    put16(archive, 0x21);
    put32(archive, e.crc);
    put32(archive, static_cast<std::uint32_t>(e.data.size()));
    put32(archive, e.uncompressed_size);
    put16(archive, static_cast<std::uint32_t>(e.name.size()));
    put16(archive, static_cast<std::uint32_t>(e.extra.size()));
    archive += e.name;
    archive += e.extra;
    archive += e.data;

    put32(central, 0x02014b50);
    put16(central, e.version_made_by);
    put16(central, 20);
    put16(central, e.flags);
    put16(central, e.method);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, e.crc);
    put32(central, static_cast<std::uint32_t>(e.data.size()));
    put32(central, e.uncompressed_size);
    put16(central, static_cast<std::uint32_t>(e.name.size()));
    put16(central, static_cast<std::uint32_t>(e.extra.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, e.external_attributes);
    put32(central, offset);
    central += e.name;
    central += e.extra;
  }
  auto directory_offset = static_cast<std::uint32_t>(archive.size());
  archive += central;
  put32(archive, 0x06054b50);
  put16(archive, options.disk_number);
  put16(archive, options.disk_number);
  put16(archive, static_cast<std::uint32_t>(entries.size()));
  put16(archive, static_cast<std::uint32_t>(entries.size()));
  put32(archive, static_cast<std::uint32_t>(central.size()));
  put32(archive, directory_offset);
  put16(archive, 0);
  return archive;
}

// A small whole archive that holds `text` as its one entry "save.txt": what tests put where an
// archive is expected, since nothing else passes as one once downloaded.
inline std::string text_archive(std::string_view text) {
  return build_zip({stored_entry("save.txt", std::string(text))});
}

}  // namespace quillfen::testing
