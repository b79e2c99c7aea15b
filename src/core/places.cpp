/*
 * Turns the configuration, game names and backup dates into the paths of archives, catalogues and
 * lock files, here and on the server, and reads dates back out of file names. Outside text becomes
 * a GameName or BackupDate through one shared check; the path builders take those types and so
 * join parts without checking again. No folder or file is created here. Builders and readers share
 * the same prefix and suffix constants, so changing one keeps them in step but leaves files
 * already stored under the old form unrecognised.
 */
#include "core/places.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

#include "util/content_hash.hpp"
#include "util/path_rules.hpp"

namespace quillfen {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCatalogueName = "Backups.json";
constexpr std::string_view kSafetyFolderName = "extra_backup";
constexpr std::string_view kArchiveSuffix = ".zip";
constexpr std::string_view kSafetyArchivePrefix = "Overwrite_";
constexpr std::string_view kRemoteTree = "./save_data/";
// A backslash is an ordinary character in a Linux file name, so this is one folder directly in the
// backup tree, not two nested ones.
constexpr std::string_view kDeletingFolderName = ".quillfen\\deleting";
constexpr std::string_view kRemovingFolderName = ".quillfen\\removing";

Result<std::string, GenericError> single_component(std::string_view what, std::string_view text) {
  if (is_single_component(text)) return std::string(text);
  return std::unexpected(GenericError(std::string(what) + " " + quoted_form(text) +
                                      " is not a single folder or file name"));
}

}  // namespace

Result<GameName, GenericError> GameName::parse(std::string_view text) {
  auto checked = single_component("game name", text);
  if (!checked) return std::unexpected(checked.error());
  return GameName(std::move(*checked));
}

Result<BackupDate, GenericError> BackupDate::parse(std::string_view text) {
  auto checked = single_component("backup date", text);
  if (!checked) return std::unexpected(checked.error());
  return BackupDate(std::move(*checked));
}

// localtime_r fills a buffer of our own, where localtime would share one between threads. The text
// counts whole seconds, so two instants within the same second give equal dates.
BackupDate BackupDate::at(std::chrono::system_clock::time_point when) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[64];
  std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &local);
  // Digits, "-" and "_" only: always one path component.
  return BackupDate(std::string(text, length));
}

bool is_backup_date(std::string_view text) {
  // Each 0 stands for any digit, the other characters for themselves: index 4 takes only "-",
  // index 10 only "_". Ranges are not checked, so a month of 99 passes.
  constexpr std::string_view kForm = "0000-00-00_00-00-00";
  if (text.size() != kForm.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    if (kForm[i] == '0' ? !digit : text[i] != kForm[i]) return false;
  }
  return true;
}

fs::path backup_tree(const Config& config) {
  return fs::path(config.backup_path);
}

fs::path game_folder(const Config& config, const GameName& name) {
  return backup_tree(config) / name.text();
}

fs::path catalogue_file(const Config& config, const GameName& name) {
  return game_folder(config, name) / kCatalogueName;
}

fs::path archive_file(const fs::path& folder, const BackupDate& date) {
  // The suffix is appended as text; replace_extension would cut a date such as "v1.2" down to
  // "v1".
  return folder / (date.text() + std::string(kArchiveSuffix));
}

std::optional<BackupDate> date_of_archive(std::string_view file_name) {
  if (!file_name.ends_with(kArchiveSuffix)) return std::nullopt;
  // "slot.zip" leaves the stem "slot"; ".zip" leaves an empty one, which parse refuses.
  auto date = BackupDate::parse(file_name.substr(0, file_name.size() - kArchiveSuffix.size()));
  if (!date) return std::nullopt;
  return std::move(*date);
}

fs::path safety_folder(const fs::path& folder) {
  return folder / kSafetyFolderName;
}

fs::path safety_archive_file(const fs::path& safety_folder, const BackupDate& date) {
  return safety_folder /
         (std::string(kSafetyArchivePrefix) + date.text() + std::string(kArchiveSuffix));
}

std::optional<BackupDate> date_of_safety_archive(std::string_view file_name) {
  if (!file_name.starts_with(kSafetyArchivePrefix)) return std::nullopt;
  return date_of_archive(file_name.substr(kSafetyArchivePrefix.size()));
}

fs::path deleting_folder(const Config& config) {
  return backup_tree(config) / kDeletingFolderName;
}

fs::path removing_folder(const Config& config) {
  return backup_tree(config) / kRemovingFolderName;
}

fs::path set_aside_folder(const Config& config, const GameName& name) {
  return deleting_folder(config) / name.text();
}

fs::path game_lock_file(const GameName& name) {
  ContentHash hash = content_hash(name.text().data(), name.text().size());
  char file[48];
  // Each half is padded to 16 hex digits, so the name is 5 + 32 = 37 characters whatever the hash,
  // and fits the buffer with its NUL.
  std::snprintf(file, sizeof file, "game-%016llx%016llx",
                static_cast<unsigned long long>(hash.high),
                static_cast<unsigned long long>(hash.low));
  return fs::path(kLocksFolder) / file;
}

// One file for all games, because every restore unpacks into the same scratch folder.
fs::path scratch_lock_file() {
  return fs::path(kLocksFolder) / "scratch";
}

// Ends in "/", so the two builders below append a file name directly.
std::string remote_game_folder(const GameName& name) {
  return std::string(kRemoteTree) + name.text() + "/";
}

std::string remote_catalogue_path(const GameName& name) {
  return remote_game_folder(name) + std::string(kCatalogueName);
}

std::string remote_archive_path(const GameName& name, const BackupDate& date) {
  return remote_game_folder(name) + date.text() + std::string(kArchiveSuffix);
}

namespace {
constexpr std::string_view kStagingSuffix = ".part";
}  // namespace

// Date "slot" with tag "ab1" gives the file name "slot.zip.ab1.part"; staging_of takes it apart
// from the end.
std::string remote_staging_path(const GameName& name, const BackupDate& date,
                                std::string_view tag) {
  return remote_archive_path(name, date) + "." + std::string(tag) + std::string(kStagingSuffix);
}

std::optional<std::pair<BackupDate, std::string>> staging_of(std::string_view file_name) {
  if (!file_name.ends_with(kStagingSuffix)) return std::nullopt;
  file_name.remove_suffix(kStagingSuffix.size());
  // A tag holds no dot, so the last dot is the one before it, even when the date has dots of its
  // own.
  std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string tag(file_name.substr(dot + 1));
  // all_of is true for empty text, so an empty tag needs its own test.
  if (tag.empty() ||
      !std::all_of(tag.begin(), tag.end(), [](unsigned char c) { return std::isalnum(c) != 0; })) {
    return std::nullopt;
  }
  auto date = date_of_archive(file_name.substr(0, dot));
  if (!date) return std::nullopt;
  return std::pair{std::move(*date), std::move(tag)};
}

}  // namespace quillfen
