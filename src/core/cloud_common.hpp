// What the whole-set transfers and the two-way synchronisation share: the conversion of storage
// and backup failures into BackendError, the checks of names and dates read from a server,
// reading a remote text, and counting transfer bytes into a Progress.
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

// A cloud failure as the user sees it, with every form of the backend's credentials masked:
// whatever part of a server's answer a message quotes, the password never leaves.
std::string without_secrets(const std::string& message, const Backend& backend);

// Counts a transfer's bytes into `progress` as they move; nothing when no one watches.
TransferProgress count_bytes(Progress& progress);

// A game name or a backup date read from a server or a catalogue; Unexpected naming it when it
// cannot name a folder or file.
Result<GameName, BackendError> game_name_from(std::string_view text);

// check_backup_tree before a transfer touches the local backup tree of `config`; its failure
// (an unplugged disk) in words.
Result<void, BackendError> backup_tree_ready(const Config& config);
Result<BackupDate, BackendError> backup_date_from(std::string_view text);
// Checks the catalogue's name and every date in it before anything is written for it.
Result<void, BackendError> check_catalogue(const BackupListInfo& info);

// `bytes` when they are UTF-8 text, else ReadCloudInfoError.
Result<std::string, BackendError> utf8_text(std::string bytes);
// Reads a remote file that must be UTF-8 text (ReadCloudInfoError otherwise).
Result<std::string, BackendError> read_remote_text(const Connection& connection,
                                                   std::string_view path);

// The sizes of the archives of `dates` on the server together, as one listing of the game's
// folder gives them; nothing when it does not give them all.
std::optional<std::uint64_t> remote_bytes(const Connection& connection, const GameName& name,
                                          const std::vector<std::string>& dates);

}  // namespace quillfen
