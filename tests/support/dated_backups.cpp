#include "dated_backups.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/backup.hpp"
#include "core/config.hpp"
#include "core/places.hpp"
#include "util/file_io.hpp"
#include "zip_builder.hpp"

namespace quillfen::testing {

std::string archive_of(const std::string& what) {
  std::string save = what;
  save.resize(64, '.');
  return build_zip({stored_entry("save.dat", save)});
}

void backup_at(const std::string& game, const std::string& date, const std::string& describe,
               const std::string& archive) {
  GameName name = *GameName::parse(game);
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

}  // namespace quillfen::testing
