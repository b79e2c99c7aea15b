/*
 * Makes backups of a chosen date by writing the archive and the catalogue entry directly, and can
 * rewrite the times inside an archive's zip headers. The bytes come from archive_of, backup_at
 * puts them in place, and set_header_times then edits an archive already on disk.
 */
#include "dated_backups.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "archive/zip_format.hpp"
#include "core/backup.hpp"
#include "core/config.hpp"
#include "core/places.hpp"
#include "util/file_io.hpp"
#include "zip_builder.hpp"

namespace quillfen::testing {

std::string archive_of(const std::string& what) {
  std::string save = what;
  // Pads a short label with dots and cuts a long one, so labels must differ within their first 64
  // bytes.
  save.resize(64, '.');
  return build_zip({stored_entry("save.dat", save)});
}

void backup_at(const std::string& game, const std::string& date, const std::string& describe,
               const std::string& archive) {
  GameName name = *GameName::parse(game);
  // Held until the function returns, so the archive and the read, extend and write of the
  // catalogue happen under one lock.
  auto lock = lock_game(name);
  auto config = get_config();
  ASSERT_TRUE(config);
  std::filesystem::path file = archive_file(game_folder(*config, name), *BackupDate::parse(date));
  ASSERT_TRUE(replace_file_atomically(file.string(), archive, 0644));
  auto info = read_game_catalogue(*config, name);
  ASSERT_TRUE(info);
  info->backups.push_back({date, describe, file.string()});
  ASSERT_TRUE(write_game_catalogue(*config, name, *info));
}

void set_header_times(const std::filesystem::path& archive, std::time_t when) {
  std::string bytes = read_whole_file(archive.string()).value();
  auto* data = reinterpret_cast<std::uint8_t*>(bytes.data());
  zip::DosDateTime time = zip::dos_date_time(std::chrono::system_clock::from_time_t(when));
  auto stamp = [&](std::size_t at) {
    zip::store16(data + at, time.time);
    zip::store16(data + at + 2, time.date);
  };
  // The end record (no comment), then each central record and the local header it points to.
  std::size_t end = bytes.size() - zip::kEndSize;
  ASSERT_EQ(zip::load32(data + end), zip::kEndSignature);
  std::size_t entries = zip::load16(data + end + 10);
  std::size_t at = zip::load32(data + end + 16);
  for (std::size_t i = 0; i < entries; ++i) {
    ASSERT_EQ(zip::load32(data + at), zip::kCentralHeaderSignature);
    stamp(at + 12);
    std::size_t local = zip::load32(data + at + 42);
    ASSERT_EQ(zip::load32(data + local), zip::kLocalHeaderSignature);
    stamp(local + 10);
    // A central record is a fixed part followed by name, extra field and comment, whose lengths
    // stand at 28, 30 and 32; adding all of them lands on the next record.
    at += zip::kCentralHeaderSize + zip::load16(data + at + 28) + zip::load16(data + at + 30) +
          zip::load16(data + at + 32);
  }
  ASSERT_TRUE(replace_file_atomically(archive.string(), bytes, 0644));
}

}  // namespace quillfen::testing
