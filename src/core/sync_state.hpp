// This machine's record of its two-way synchronisations, the file "./Quillfen.sync.json" beside
// the configuration: the server it last synchronised with (address without user information, and
// user name), the time of its last successful synchronisation, and per game the base of the next
// merge with what is known of each archive. It never travels to the server.
//
// Reading is forgiving (an unreadable record is an empty one: the next merge is a plain union,
// which deletes nothing); writing replaces the file whole, owner-only. Not locked: the caller
// serialises synchronisations.
#pragma once

#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/sync_merge.hpp"
#include "util/errors.hpp"

namespace quillfen {

inline constexpr std::string_view kSyncStatePath = "./Quillfen.sync.json";

// A backup deleted on this machine, as a synchronisation found it: gone here while the base held
// it. Kept by its archive's SHA-256, so that the same bytes met again on the server (listed again
// by a machine that still had them, under that date or another) are known as deleted, not new.
struct DeletedBackup {
  std::string date;
  std::uint64_t size = 0;
  // When the deletion was found, in seconds since 1970; a record a year old is dropped.
  std::time_t found = 0;

  bool operator==(const DeletedBackup&) const = default;
};

struct SyncState {
  std::string endpoint;
  std::string username;
  std::optional<std::time_t> last_sync;
  // Per game both sides listed after the last synchronisation, its base: so a game either
  // configuration lacks and this one knows was deleted there, not added on the other.
  std::map<std::string, SyncBase> games;
  // Per game, the archives this machine began to upload and whose catalogue entry may not have
  // followed (a cut synchronisation): date -> what was sent. The next synchronisation of the
  // game removes those the server still holds unlisted.
  std::map<std::string, std::map<std::string, ArchiveRecord>> uploading;
  // Per game, the backups deleted here: archive SHA-256 -> the deletion.
  std::map<std::string, std::map<std::string, DeletedBackup>> deleted;
};

// The record, or an empty one when there is none yet or it cannot be read (which is reported on
// standard output).
SyncState read_sync_state();

// Replaces the record with `state`.
Result<void, BackendError> write_sync_state(const SyncState& state);

// When the last synchronisation succeeded; nullopt when none did (or the record is unreadable).
std::optional<std::time_t> last_sync_time();

}  // namespace quillfen
