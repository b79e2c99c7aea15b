// What the whole-set transfers and the two-way synchronisation share: the conversion of storage
// and backup failures into BackendError, the single-component check of names and dates read from
// a server, reading a remote text, and counting transfer bytes into a Progress.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/backup.hpp"
#include "util/errors.hpp"
#include "util/progress.hpp"
#include "webdav/storage.hpp"

namespace quillfen {

// Error converters are named for the kind they make, overloaded by the kind they take: a storage
// or transfer failure of the WebDAV client, and a failure of the backup engine met during a
// transfer.
BackendError backend_error(StorageError error);
BackendError backend_error(const TransferError& error);
BackendError backend_error(const BackupError& error);

// Counts a transfer's bytes into `progress` as they move; nothing when no one watches.
TransferProgress count_bytes(Progress& progress);

// Unexpected, naming `what`, unless `text` is one path component: a name or date read from a
// server must be one before it becomes part of a path.
Result<void, BackendError> check_component(std::string_view what, const std::string& text);
// The catalogue's name and every date in it, as check_component does.
Result<void, BackendError> check_catalogue(const BackupListInfo& info);

// `bytes` when they are UTF-8 text, else ReadCloudInfoError.
Result<std::string, BackendError> utf8_text(std::string bytes);
// Reads a remote file that must be UTF-8 text (ReadCloudInfoError otherwise).
Result<std::string, BackendError> read_remote_text(const Connection& connection,
                                                   std::string_view path);

// The sizes of the archives of `dates` on the server together, as one listing of the game's
// folder gives them; nothing when it does not give them all.
std::optional<std::uint64_t> remote_bytes(const Connection& connection, const std::string& name,
                                          const std::vector<std::string>& dates);

}  // namespace quillfen
