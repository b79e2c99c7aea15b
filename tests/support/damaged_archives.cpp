/*
 * Builds a two-entry zip archive in memory and derives damaged copies from it, each paired with
 * the message expected for it. Some copies are cut short or have one byte flipped at an offset
 * worked out from the zip layout; the others change an entry before build_zip runs. The content is
 * the same on every call, so archives and expected files built separately agree.
 */
#include "damaged_archives.hpp"

#include <libdeflate.h>

#include "zip_builder.hpp"

namespace quillfen::testing {

namespace {

// Text that deflate compresses well but not into a few bytes, so a flipped byte lands inside
// real Huffman-coded data.
std::string save_text() {
  std::string text;
  // The fixed seed makes each call return the same text, which sound_archive_files() and
  // sound_entries() rely on, since both generate it anew.
  std::uint32_t seed = 12345;
  const char* words[] = {"level ", "gold ", "sword ", "quest ", "slot ", "hp=100\n", "mp=7\n"};
  while (text.size() < 40000) {
    seed = seed * 1103515245u + 12345u;
    // Picks by the upper bits, because the low bits of such a generator repeat after short cycles.
    text += words[(seed >> 16) % 7];
  }
  return text;
}

CraftedEntry deflated_entry(std::string name, const std::string& text) {
  CraftedEntry entry;
  entry.name = std::move(name);
  entry.method = 8;
  // The CRC-32 and the size describe the text before compression; only data holds the deflated
  // bytes.
  entry.crc = crc32_of(text);
  entry.uncompressed_size = static_cast<std::uint32_t>(text.size());
  entry.data = deflate_raw(text);
  return entry;
}

const std::string kStoredText = "the second save, stored as it is";

// The order matters: damaged_archives() takes entry 0 as the deflated one and entry 1 as the
// stored one.
std::vector<CraftedEntry> sound_entries() {
  return {deflated_entry("saves/a.sav", save_text()), stored_entry("saves/b.sav", kStoredText)};
}

// The archive of `entries` after `change` made one of them wrong.
template <typename Change>
std::string with(Change change) {
  std::vector<CraftedEntry> entries = sound_entries();
  change(entries);
  return build_zip(entries);
}

// Works on its own copy, and XOR with a nonzero value is sure to change the byte. In the name case
// 'b' (0x62) becomes '8' (0x38), so "saves/b.sav" reads "saves/8.sav". `at` must lie inside
// `bytes`.
std::string flipped(std::string bytes, std::size_t at) {
  bytes[at] = static_cast<char>(bytes[at] ^ 0x5a);
  return bytes;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> sound_archive_files() {
  return {{"a.sav", save_text()}, {"b.sav", kStoredText}};
}

std::string sound_archive() {
  return build_zip(sound_entries());
}

std::vector<DamagedArchive> damaged_archives() {
  const std::string sound = sound_archive();
  const std::vector<CraftedEntry> entries = sound_entries();
  // A local header has 30 fixed bytes before the name, so with the 11 bytes of "saves/a.sav" the
  // data starts at 41. These sums hold only while build_zip writes no extra fields or gaps.
  const std::size_t a_data = 30 + entries[0].name.size();
  const std::size_t b_header = a_data + entries[0].data.size();
  const std::size_t b_data = b_header + 30 + entries[1].name.size();
  const std::size_t directory = b_data + entries[1].data.size();
  // A central directory record has 46 fixed bytes before its name, so the second record starts 57
  // bytes into the directory.
  const std::size_t b_central = directory + 46 + entries[0].name.size();
  const std::string end_missing = "Could not find central directory end";
  return {
      {"cut to a few bytes", sound.substr(0, 10), "Invalid zip header"},
      {"cut inside the compressed data", sound.substr(0, a_data + 100), end_missing},
      {"cut inside the central directory", sound.substr(0, b_central + 10), end_missing},
      {"cut one byte short", sound.substr(0, sound.size() - 1), end_missing},
      {"a byte of compressed data flipped", flipped(sound, a_data + entries[0].data.size() / 2),
       "entry \"saves/a.sav\": Invalid checksum"},
      {"a byte of stored data flipped", flipped(sound, b_data + 3),
       "entry \"saves/b.sav\": Invalid checksum"},
      {"the local header's signature flipped", flipped(sound, b_header),
       "entry \"saves/b.sav\": Invalid local file header"},
      {"the local header's CRC-32 flipped", flipped(sound, b_header + 14),
       "entry \"saves/b.sav\": Local file header does not match the central directory (CRC-32)"},
      {"the local header's method flipped", flipped(sound, b_header + 8),
       "entry \"saves/b.sav\": Local file header does not match the central directory (method)"},
      {"the local header's name changed", flipped(sound, b_header + 30 + 6),
       "entry \"saves/b.sav\": Local file header does not match the central directory (name)"},
      {"a central directory signature flipped", flipped(sound, b_central),
       "Invalid Central Directory header"},
      {"a central directory offset flipped", flipped(sound, b_central + 42),
       "entry \"saves/b.sav\": Invalid local file header"},
      {"the recorded CRC-32 wrong in both headers", with([](auto& e) { e[1].crc ^= 0x100; }),
       "entry \"saves/b.sav\": Invalid checksum"},
      {"the recorded size wrong in both headers",
       with([](auto& e) { e[0].uncompressed_size += 1; }),
       "entry \"saves/a.sav\": Invalid checksum"},
      {"an entry named ../x", with([](auto& e) { e[1].name = "../x"; }),
       "entry \"../x\": Invalid file path"},
      {"an absolute entry name", with([](auto& e) { e[1].name = "/tmp/x"; }),
       "entry \"/tmp/x\": Invalid file path"},
  };
}

std::string deflate_raw(std::string_view text) {
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(6);
  // The bound is the worst case for this length, so the compressor cannot run out of room.
  std::string out(libdeflate_deflate_compress_bound(compressor, text.size()), '\0');
  // The compression runs at full buffer size first; its returned byte count then trims the string.
  out.resize(
      libdeflate_deflate_compress(compressor, text.data(), text.size(), out.data(), out.size()));
  libdeflate_free_compressor(compressor);
  return out;
}

}  // namespace quillfen::testing
