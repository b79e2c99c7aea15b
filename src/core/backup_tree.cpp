/*
 * Decides whether the configured backup path may be used, from a mark file in the tree, the
 * catalogues under it and the path kept in local settings, in that order.
 */
#include "core/backup_tree.hpp"

#include <filesystem>
#include <system_error>

#include "core/local_settings.hpp"
#include "core/places.hpp"
#include "util/file_io.hpp"

namespace quillfen {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarkText =
    "This folder holds Quillfen's backups. Quillfen made it, and uses it only while this file is "
    "here.\n";

// Whether a folder in `tree` holds a game catalogue.
bool holds_catalogues(const fs::path& tree) {
  std::error_code error;
  for (fs::directory_iterator it(tree, error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    // Kept apart from `error`, so an entry that cannot be examined is passed over instead of
    // ending the scan.
    std::error_code ignored;
    if (it->is_directory(ignored) && fs::is_regular_file(it->path() / "Backups.json", ignored)) {
      return true;
    }
  }
  return false;
}

// The mark goes first, so a path is never recorded for a tree whose mark could not be written.
Result<void, BackupError> mark(const Config& config, const fs::path& tree) {
  auto written =
      replace_file_atomically((tree / kTreeMarkName).string(), std::string(kMarkText), 0644);
  if (!written) return std::unexpected(BackupError::IoError{written.error()});
  auto recorded = update_local_settings([&](LocalSettings& settings) {
    if (settings.backup_tree == config.backup_path) return false;
    settings.backup_tree = config.backup_path;
    return true;
  });
  if (!recorded) return std::unexpected(BackupError(recorded.error()));
  return {};
}

}  // namespace

Result<void, BackupError> check_backup_tree(const Config& config) {
  fs::path tree = backup_tree(config);
  std::error_code error;
  if (fs::is_regular_file(tree / kTreeMarkName, error)) return {};
  // Asked before the settings, so a tree that lost its mark but still holds a game's catalogue is
  // marked again, not reported missing.
  if (fs::is_directory(tree, error) && holds_catalogues(tree)) {
    return mark(config, tree);
  }
  // An empty mount point and a fresh folder look alike here; only the recorded path separates
  // them. With "/mnt/disk" recorded, "/mnt/disk" fails and "/home/b" passes.
  std::optional<std::string> made = load_local_settings().backup_tree;
  if (made == config.backup_path) {
    return std::unexpected(BackupError::BackupTreeMissing{tree.string()});
  }
  // A new place: the first game added there makes the tree, which the next check marks.
  return {};
}

}  // namespace quillfen
