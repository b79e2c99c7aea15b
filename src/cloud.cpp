#include "cloud.hpp"

#include <filesystem>
#include <iostream>
#include <mutex>

#include "backup.hpp"
#include "config.hpp"
#include "file_io.hpp"
#include "utf8.hpp"

namespace quillfen {

Result<void, BackendError> check_backend(const Backend& backend) {
  auto connection = get_op(backend);
  if (!connection) return std::unexpected(connection.error());
  auto listed = list_remote_folder(*connection, "/");
  if (!listed && listed.error().kind != StorageErrorKind::NotFound) {
    return std::unexpected(BackendError::CloudError{listed.error()});
  }
  return {};
}

namespace {

namespace fs = std::filesystem;

fs::path local_archive(const Config& config, const std::string& name, const std::string& date) {
  return fs::path(config.backup_path) / name / (date + ".zip");
}

BackendError cloud_error(StorageError error) {
  return BackendError::CloudError{std::move(error)};
}

// A name or date that is about to become part of a path must be one path component.
Result<void, BackendError> check_component(std::string_view what, const std::string& text) {
  if (is_single_component(text)) return {};
  return std::unexpected(BackendError::Unexpected{GenericError(
      std::string(what) + " " + quoted_form(text) + " is not a single folder or file name")});
}

Result<void, BackendError> check_catalogue(const BackupListInfo& info) {
  auto name = check_component("catalogue name", info.name);
  if (!name) return name;
  for (const Backup& backup : info.backups) {
    auto date = check_component("backup date", backup.date);
    if (!date) return date;
  }
  return {};
}

// A failure of the backup engine met during a transfer.
BackendError from_backup_error(const BackupError& error) {
  if (const auto* io = std::get_if<BackupError::IoError>(&error.value)) {
    return BackendError::IoError{io->error};
  }
  if (const auto* json = std::get_if<BackupError::DeserializeError>(&error.value)) {
    return BackendError::DeserializeError{json->error};
  }
  if (const auto* backend = std::get_if<BackupError::BackendError>(&error.value)) {
    return backend->error;
  }
  return BackendError::Unexpected{GenericError::wrapping(error)};
}

// Reads a remote file that must be UTF-8 text.
Result<std::string, BackendError> read_remote_text(const Connection& connection,
                                                   std::string_view path) {
  auto bytes = read_remote_file(connection, path);
  if (!bytes) return std::unexpected(cloud_error(bytes.error()));
  std::size_t valid = 0;
  while (valid < bytes->size()) {
    std::size_t length = utf8_sequence_length(*bytes, valid);
    if (length == 0) return std::unexpected(BackendError::ReadCloudInfoError{DecodeError(valid)});
    valid += length;
  }
  return std::move(*bytes);
}

Result<void, BackendError> upload_game(const Connection& connection, const Config& config,
                                       const Game& game) {
  auto name = check_component("game name", game.name);
  if (!name) return name;
  auto info = get_backup_list_info(game);
  if (!info) return std::unexpected(from_backup_error(info.error()));
  auto valid = check_catalogue(*info);
  if (!valid) return valid;
  auto catalogue = upload_backup_info(connection, *info);
  if (!catalogue) return catalogue;
  for (const Backup& backup : info->backups) {
    fs::path local = local_archive(config, game.name, backup.date);
    std::cout << "uploading " << local.string() << std::endl;
    auto bytes = read_whole_file(local.string());
    if (!bytes) return std::unexpected(BackendError::IoError{bytes.error()});
    auto written =
        write_remote_file(connection, remote_archive_path(game.name, backup.date), *bytes);
    if (!written) return std::unexpected(cloud_error(written.error()));
  }
  return {};
}

Result<void, BackendError> download_game(const Connection& connection, const Config& config,
                                         const Game& game) {
  auto text = read_remote_text(connection, remote_catalogue_path(game.name));
  if (!text) return std::unexpected(text.error());
  auto info = parse_backup_list_info(*text);
  if (!info) return std::unexpected(BackendError::DeserializeError{info.error()});
  auto valid = check_catalogue(*info);
  if (!valid) return valid;
  auto stored = set_backup_list_info(game, *info);
  if (!stored) return std::unexpected(from_backup_error(stored.error()));
  for (const Backup& backup : info->backups) {
    fs::path local = local_archive(config, game.name, backup.date);
    std::cout << "downloading " << local.string() << std::endl;
    auto bytes = read_remote_file(connection, remote_archive_path(game.name, backup.date));
    if (!bytes) return std::unexpected(cloud_error(bytes.error()));
    auto written = replace_file_atomically(local.string(), *bytes, 0644);
    if (!written) return std::unexpected(BackendError::IoError{written.error()});
  }
  return {};
}

}  // namespace

Result<void, BackendError> upload_all(const Connection& connection) {
  auto config = get_config();
  if (!config) return std::unexpected(BackendError(config.error()));
  auto uploaded = upload_config(connection);
  if (!uploaded) return uploaded;
  for (const Game& game : config->games) {
    auto sent = upload_game(connection, *config, game);
    if (!sent) return sent;
  }
  return {};
}

Result<void, BackendError> download_all(const Connection& connection) {
  auto text = read_remote_text(connection, kRemoteConfigPath);
  if (!text) return std::unexpected(text.error());
  auto config = parse_config(*text);
  if (!config) return std::unexpected(BackendError::DeserializeError{config.error()});
  for (const Game& game : config->games) {
    auto valid = check_component("game name", game.name);
    if (!valid) return valid;
  }
  {
    std::lock_guard guard(config_lock());
    auto stored = set_config(*config);
    if (!stored) return std::unexpected(BackendError(stored.error()));
  }
  for (const Game& game : config->games) {
    auto received = download_game(connection, *config, game);
    if (!received) return received;
  }
  return {};
}

}  // namespace quillfen
