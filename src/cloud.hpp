// The cloud copy of the configuration and the backups on a WebDAV server.
//
// This module holds the cloud records of the configuration (Backend, CloudSettings), builds a
// connection from a Backend without touching the network (get_op), and uploads the configuration
// after it was saved. Every function may be called from several threads at once; a Connection
// keeps no per-call state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "errors.hpp"

namespace quillfen {

struct BackupListInfo;

// Where the cloud copy lives: nowhere, or on a WebDAV server.
struct Backend {
  struct Disabled {
    bool operator==(const Disabled&) const = default;
  };
  struct WebDAV {
    std::string endpoint;
    std::string username;
    std::string password;
    bool operator==(const WebDAV&) const = default;
  };
  std::variant<Disabled, WebDAV> value;

  bool operator==(const Backend&) const = default;
};

struct CloudSettings {
  bool always_sync = false;
  // Stored and carried unchanged; nothing acts on it.
  std::uint64_t auto_sync_interval = 0;
  Backend backend;

  bool operator==(const CloudSettings&) const = default;
};

// A WebDAV connection: the server address, the credentials (empty counts as absent) and the
// remote root folder every remote path is relative to.
struct Connection {
  std::string endpoint;
  std::string username;
  std::string password;
  std::string root = "/quillfen/";
};

// Builds the connection for `backend`. Fails with BackendError::Disabled for a Disabled back end
// and with a configuration-invalid CloudError when the endpoint is empty or not a URI.
Result<Connection, BackendError> get_op(const Backend& backend);

// ---- Storage operations; remote paths are relative to the connection's root folder ----------

// Stores `content` as the remote file `path`, creating missing parent folders.
Result<void, StorageError> write_remote_file(const Connection& connection, std::string_view path,
                                             std::string_view content);
// Deletes the remote file `path`; a missing file is success.
Result<void, StorageError> delete_remote_file(const Connection& connection, std::string_view path);
// Removes the remote folder `path` with everything below it; a missing folder is success.
Result<void, StorageError> remove_remote_folder(const Connection& connection,
                                                std::string_view path);

// ---- Synchronisation -------------------------------------------------------------------------

// Loads the configuration file again and stores its written form as the remote configuration.
Result<void, BackendError> upload_config(const Connection& connection);

// Stores the catalogue `info` as "./save_data/<name>/Backups.json".
Result<void, BackendError> upload_backup_info(const Connection& connection,
                                              const BackupListInfo& info);

}  // namespace quillfen
