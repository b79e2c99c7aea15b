/*
 * Turns failures of the storage client and the backup engine into BackendError, and checks text,
 * names and dates before a transfer relies on them. The checks stop at the first failure and hand
 * it back as a Result. Remote text passes through read_remote_file and then utf8_text, so a caller
 * receives either valid UTF-8 or an error. No state is kept between calls.
 */
#include "core/cloud_common.hpp"

#include <map>
#include <utility>

#include "core/backup_tree.hpp"
#include "util/utf8.hpp"
#include "webdav/remote_path.hpp"

namespace quillfen {

namespace fs = std::filesystem;

BackendError backend_error(StorageError error) {
  return BackendError::CloudError{std::move(error)};
}

BackendError backend_error(const TransferError& error) {
  if (const auto* io = std::get_if<IoError>(&error)) return BackendError::IoError{*io};
  // std::get throws when the variant holds another alternative, so a further kind of TransferError
  // needs its own branch above.
  return backend_error(std::get<StorageError>(error));
}

std::string without_secrets(const std::string& message, const Backend& backend) {
  const auto* webdav = std::get_if<Backend::WebDAV>(&backend.value);
  if (webdav == nullptr) return message;
  return webdav::mask_secrets(message, webdav->username, webdav->password);
}

// The returned callback refers to `progress`, which must outlive the transfer that calls it.
TransferProgress count_bytes(Progress& progress) {
  if (!progress.watched()) return nullptr;
  return [&progress](std::uint64_t bytes) { progress.advance(0, bytes); };
}

Result<void, BackendError> backup_tree_ready(const Config& config) {
  auto ready = check_backup_tree(config);
  if (!ready)
    return std::unexpected(BackendError::Unexpected{GenericError(ready.error().display())});
  return {};
}

Result<GameName, BackendError> game_name_from(std::string_view text) {
  auto name = GameName::parse(text);
  if (!name) return std::unexpected(BackendError::Unexpected{name.error()});
  return std::move(*name);
}

Result<BackupDate, BackendError> backup_date_from(std::string_view text) {
  auto date = BackupDate::parse(text);
  if (!date) return std::unexpected(BackendError::Unexpected{date.error()});
  return std::move(*date);
}

// An empty backup list passes once the name does.
Result<void, BackendError> check_catalogue(const BackupListInfo& info) {
  auto name = game_name_from(info.name);
  if (!name) return std::unexpected(name.error());
  for (const Backup& backup : info.backups) {
    auto date = backup_date_from(backup.date);
    if (!date) return std::unexpected(date.error());
  }
  return {};
}

BackendError backend_error(const BackupError& error) {
  if (const auto* io = std::get_if<BackupError::IoError>(&error.value)) {
    return BackendError::IoError{io->error};
  }
  if (const auto* json = std::get_if<BackupError::DeserializeError>(&error.value)) {
    return BackendError::DeserializeError{json->error};
  }
  // A failure that already is a BackendError is handed on unchanged, so its kind survives instead
  // of being wrapped as Unexpected below.
  if (const auto* backend = std::get_if<BackupError::BackendError>(&error.value)) {
    return backend->error;
  }
  return BackendError::Unexpected{GenericError::wrapping(error)};
}

Result<std::string, BackendError> utf8_text(std::string bytes) {
  std::size_t valid = 0;
  while (valid < bytes.size()) {
    std::size_t length = utf8_sequence_length(bytes, valid);
    // `valid` is the offset of the first bad sequence: "ab" followed by the byte 0xFF fails with
    // DecodeError(2).
    if (length == 0) return std::unexpected(BackendError::ReadCloudInfoError{DecodeError(valid)});
    valid += length;
  }
  return bytes;
}

Result<std::string, BackendError> read_remote_text(const Connection& connection,
                                                   std::string_view path) {
  auto bytes = read_remote_file(connection, path);
  if (!bytes) return std::unexpected(backend_error(bytes.error()));
  return utf8_text(std::move(*bytes));
}

std::optional<std::uint64_t> remote_bytes(const Connection& connection, const GameName& name,
                                          const std::vector<std::string>& dates) {
  // With no dates the total is known to be zero, so no request is made.
  if (dates.empty()) return 0;
  auto sizes = remote_file_sizes(connection, remote_game_folder(name));
  if (!sizes) return std::nullopt;
  std::map<std::string, std::uint64_t> by_date;
  for (const auto& [path, size] : *sizes) {
    // Without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole path is taken as the
    // file name.
    if (auto date = date_of_archive(path.substr(path.rfind('/') + 1))) by_date[date->text()] = size;
  }
  std::uint64_t total = 0;
  for (const std::string& date : dates) {
    auto found = by_date.find(date);
    // One missing size makes the total unknown: with 10 and 20 found and a third absent, the
    // answer is nullopt, not 30.
    if (found == by_date.end()) return std::nullopt;
    total += found->second;
  }
  return total;
}

}  // namespace quillfen
