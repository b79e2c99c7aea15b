#include "cloud.hpp"

#include <regex>

#include "backup.hpp"
#include "config.hpp"

namespace quillfen {

namespace {

// An absolute URI with a scheme and an authority, and nothing a URI cannot hold.
bool is_valid_endpoint(const std::string& endpoint) {
  static const std::regex kUri(
      R"(^[A-Za-z][A-Za-z0-9+.\-]*://[^\s/?#@]*@?[^\s/?#]+([/?#][^\s]*)?$)");
  for (unsigned char c : endpoint) {
    if (c < 0x21 || c == 0x7F) return false;
  }
  return std::regex_match(endpoint, kUri);
}

}  // namespace

Result<Connection, BackendError> get_op(const Backend& backend) {
  const auto* webdav = std::get_if<Backend::WebDAV>(&backend.value);
  if (webdav == nullptr) return std::unexpected(BackendError::Disabled{});
  if (webdav->endpoint.empty()) {
    return std::unexpected(BackendError::CloudError{
        StorageError(StorageErrorKind::ConfigInvalid, "endpoint is empty")});
  }
  if (!is_valid_endpoint(webdav->endpoint)) {
    return std::unexpected(BackendError::CloudError{
        StorageError(StorageErrorKind::ConfigInvalid, "endpoint is invalid")});
  }
  return Connection{webdav->endpoint, webdav->username, webdav->password};
}

namespace {

// WebDAV transfers come with the WebDAV client; until then every transfer fails plainly.
StorageError transfers_not_available() {
  return StorageError(StorageErrorKind::Unexpected, "WebDAV transfers are not available yet");
}

}  // namespace

Result<void, StorageError> write_remote_file(const Connection&, std::string_view,
                                             std::string_view) {
  return std::unexpected(transfers_not_available());
}

Result<void, StorageError> delete_remote_file(const Connection&, std::string_view) {
  return std::unexpected(transfers_not_available());
}

Result<void, StorageError> remove_remote_folder(const Connection&, std::string_view) {
  return std::unexpected(transfers_not_available());
}

Result<void, BackendError> upload_config(const Connection& connection) {
  auto config = get_config();
  if (!config) return std::unexpected(BackendError(config.error()));
  auto text = write_config(*config);
  if (!text) return std::unexpected(BackendError::DeserializeError{text.error()});
  auto written = write_remote_file(connection, "/Quillfen.config.json", *text);
  if (!written) return std::unexpected(BackendError::CloudError{written.error()});
  return {};
}

Result<void, BackendError> upload_backup_info(const Connection& connection,
                                              const BackupListInfo& info) {
  auto text = write_backup_list_info(info);
  if (!text) return std::unexpected(BackendError::DeserializeError{text.error()});
  auto written = write_remote_file(connection, "./save_data/" + info.name + "/Backups.json", *text);
  if (!written) return std::unexpected(BackendError::CloudError{written.error()});
  return {};
}

}  // namespace quillfen
