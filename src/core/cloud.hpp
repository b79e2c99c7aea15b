// The cloud copy of the configuration and the backups: the connection check and the whole-set
// transfers, built on the storage client (webdav/storage.hpp), the configuration and the backup
// engine.
//
// Remote layout below the root folder "/quillfen/": "Quillfen.config.json", and per game
// "./save_data/<name>/Backups.json" and "./save_data/<name>/<date>.zip". The whole-set transfers
// keep that layout whatever `backup_path` is, but read and write the local files below the
// configured `backup_path`.
//
// The two-way synchronisation (cloud_sync.hpp) merges the local set and the cloud copy instead;
// the always-sync mirror (cloud_mirror.hpp) follows single changes.
//
// Every function may be called from several threads at once.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "util/errors.hpp"
#include "util/progress.hpp"
#include "webdav/storage.hpp"

namespace quillfen {

// Tests the connection built from `backend` by listing the root folder: success when the
// listing works or the root folder does not exist yet. Fails with the get_op error, or with a
// CloudError for any other answer (unreachable server, 401, 403, ...). Changes nothing.
Result<void, BackendError> check_backend(const Backend& backend);

// Uploads the configuration (without its password: config_text_for_server), then for each
// configured game in order the archive of every entry in catalogue order (printing
// "uploading <path>" for each) and after them the catalogue, so the server's catalogue never
// lists an archive it lacks. Stops at the first failure; what was written stays written. A game
// name or date that is not a single path component fails with Unexpected before its files are
// touched.
// An archive that cannot be read stops the upload with IoError; one that is read and fails
// check_archive is never sent ("not uploading <path>: <problem>"), so a good copy on the server
// stays; its entry leaves the uploaded catalogue unless the server has
// its archive. Everything else goes on, and the upload then fails with Unexpected naming every
// archive left behind and its problem.
// Progress: "uploading" with no game for the configuration, then per game "uploading" with its
// archives and their local sizes as totals.
Result<void, BackendError> upload_all(const Connection& connection,
                                      Progress& progress = Progress::none());

// Downloads the configuration and every game's catalogue, and checks them all before anything
// local changes: every game name, catalogue name and date must be a single path component, and no
// text of the configuration that becomes a path may hold NUL. Then stores the configuration with
// set_config_synced, its back end replaced by this machine's, the one of `connection` (endpoint,
// user name and password), and for each of its games in order every listed archive (printing
// "downloading <path>" for each) and after them the catalogue (below `backup_path`), so a cut
// download leaves each catalogue listing only archives that are there. An archive is received
// without any lock held, checked (the size the server announced, a complete ZIP whose entries
// pass their CRC-32) and only then put in place under the game's lock; one that fails replaces
// nothing and the download fails naming it. Stops at the first failure, with what was stored
// until then left in place.
// Progress: "reading" with no game for the configuration, then "reading" for each game's
// catalogue, then per game "downloading" with its archives as the file total and their sizes as
// the server lists them as the byte total (null when it gives none); bytes are counted as they
// arrive.
Result<void, BackendError> download_all(const Connection& connection,
                                        Progress& progress = Progress::none());

}  // namespace quillfen
