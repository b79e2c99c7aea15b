// The cloud copy of the configuration and the backups on a WebDAV server.
//
// This module holds the cloud records of the configuration (Backend, CloudSettings), builds a
// connection from a Backend without touching the network (get_op), offers the five storage
// operations of a connection (implemented by the WebDAV client in cloud/webdav.cpp) and moves the
// cloud copy: the configuration, one catalogue, or everything at once.
//
// Remote layout below the root folder "/quillfen/": "Quillfen.config.json", and per game
// "./save_data/<name>/Backups.json" and "./save_data/<name>/<date>.zip". The whole-set transfers
// keep that layout whatever `backup_path` is, but read and write the local files below the
// configured `backup_path`.
//
// Every function may be called from several threads at once; a Connection is a plain value that
// keeps no per-call state, and each operation sends its requests one after another.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

// A WebDAV connection: the server address, the credentials (empty counts as absent), the remote
// root folder every remote path is relative to, and the limits that keep a dead server from
// holding a command for ever.
struct Connection {
  std::string endpoint;
  std::string username;
  std::string password;
  std::string root = "/quillfen/";
  // A request whose connection is not up within this time fails.
  std::chrono::milliseconds connect_timeout{10'000};
  // A request that moves less than one byte per second for this long fails.
  std::chrono::seconds stall_timeout{30};
};

// A member of a remote folder: its path relative to the root folder (a folder's ends in "/").
struct RemoteEntry {
  std::string path;
  bool is_folder = false;

  bool operator==(const RemoteEntry&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const RemoteEntry& entry) {
    return out << entry.path << (entry.is_folder ? " (folder)" : " (file)");
  }
};

// Builds the connection for `backend`. Fails with BackendError::Disabled for a Disabled back end
// and with a configuration-invalid CloudError when the endpoint is empty or not a URI.
Result<Connection, BackendError> get_op(const Backend& backend);

// Tests the connection built from `backend` by listing the root folder: success when the
// listing works or the root folder does not exist yet. Fails with the get_op error, or with a
// CloudError for any other answer (unreachable server, 401, 403, ...). Changes nothing.
Result<void, BackendError> check_backend(const Backend& backend);

// ---- Storage operations; remote paths are relative to the connection's root folder ----------
//
// A path is normalised first: white space at both ends trimmed, leading "/" dropped, empty
// segments collapsed; "." segments are kept (the server, or the HTTP client, resolves them). A
// path whose ".." segments would climb above the root fails with ConfigInvalid. Every failure
// is a StorageError: NotFound for 404, PermissionDenied for 401 and 403, Unexpected otherwise;
// its message names the method, the URL (without user information) and the status or the
// transport failure, and never holds the password.

// Stores `content` as the remote file `path`, creating missing parent folders (outermost first).
Result<void, StorageError> write_remote_file(const Connection& connection, std::string_view path,
                                             std::string_view content);
// The whole content of the remote file `path`.
Result<std::string, StorageError> read_remote_file(const Connection& connection,
                                                   std::string_view path);
// Deletes the remote file `path`; a missing file is success.
Result<void, StorageError> delete_remote_file(const Connection& connection, std::string_view path);
// Removes the remote folder `path` with everything below it; a missing folder is success.
Result<void, StorageError> remove_remote_folder(const Connection& connection,
                                                std::string_view path);
// The members of the remote folder `path`, in the server's order. NotFound when the folder is
// missing; Unexpected when the answer cannot be read or names entries outside the folder.
Result<std::vector<RemoteEntry>, StorageError> list_remote_folder(const Connection& connection,
                                                                  std::string_view path);

// ---- Synchronisation -------------------------------------------------------------------------

// Loads the configuration file again and stores its written form as the remote configuration.
Result<void, BackendError> upload_config(const Connection& connection);

// Stores the catalogue `info` as "./save_data/<name>/Backups.json".
Result<void, BackendError> upload_backup_info(const Connection& connection,
                                              const BackupListInfo& info);

// Uploads the configuration, then for each configured game in order its catalogue and the
// archive of every entry in catalogue order (printing "uploading <path>" for each). Stops at the
// first failure; what was written stays written. A game name or date that is not a single path
// component fails with Unexpected before its files are touched.
Result<void, BackendError> upload_all(const Connection& connection);

// Downloads the configuration and stores it with set_config, then for each of its games in order
// the catalogue (stored below `backup_path`) and every listed archive (printing
// "downloading <path>" for each). Every game name, catalogue name and date read from the server
// must be a single path component: the configuration is refused whole before anything is
// written, a catalogue before anything of its game is written. Stops at the first failure, with
// what was stored until then left in place.
Result<void, BackendError> download_all(const Connection& connection);

}  // namespace quillfen
