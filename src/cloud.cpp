#include "cloud.hpp"

#include <regex>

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

Result<void, BackendError> upload_config(const Connection&) {
  return std::unexpected(
      BackendError::Unexpected{GenericError("WebDAV transfers are not available yet")});
}

}  // namespace quillfen
