// The cloud copy of the configuration and the backups: the connection check and the whole-set
// transfers, built on the storage client (webdav/storage.hpp), the configuration and the backup
// engine.
//
// Remote layout below the root folder "/quillfen/": "Quillfen.config.json", and per game
// "./save_data/<name>/Backups.json" and "./save_data/<name>/<date>.zip". The whole-set transfers
// keep that layout whatever `backup_path` is, but read and write the local files below the
// configured `backup_path`.
//
// Every function may be called from several threads at once.
#pragma once

#include "config.hpp"
#include "errors.hpp"
#include "webdav/storage.hpp"

namespace quillfen {

// Tests the connection built from `backend` by listing the root folder: success when the
// listing works or the root folder does not exist yet. Fails with the get_op error, or with a
// CloudError for any other answer (unreachable server, 401, 403, ...). Changes nothing.
Result<void, BackendError> check_backend(const Backend& backend);

// Uploads the configuration, then for each configured game in order its catalogue and the
// archive of every entry in catalogue order (printing "uploading <path>" for each). Stops at the
// first failure; what was written stays written. A game name or date that is not a single path
// component fails with Unexpected before its files are touched.
Result<void, BackendError> upload_all(const Connection& connection);

// Downloads the configuration and stores it with set_config, then for each of its games in order
// the catalogue (stored below `backup_path`) and every listed archive (printing
// "downloading <path>" for each). Every game name, catalogue name and date read from the server
// must be a single path component, and no text of the configuration that becomes a path may hold
// NUL: the configuration is refused whole before anything is written, a catalogue before
// anything of its game is written. Stops at the first failure, with what was stored until then
// left in place.
Result<void, BackendError> download_all(const Connection& connection);

}  // namespace quillfen
