/*
 * Converts a SyncState to and from its JSON file. Reading goes from file text to a JSON tree and
 * then through RecordReader into small records, which are regrouped into maps keyed by game name
 * and then by date or hash. Writing walks the same maps back into arrays and replaces the whole
 * file, so a caller that wants to change one part has to read the state, alter it and write all of
 * it back. The reader and writer share the field names and must change together.
 */
#include "core/sync_state.hpp"

#include <iostream>
#include <set>
#include <utility>

#include "util/file_io.hpp"
#include "util/json_text.hpp"

namespace quillfen {

namespace {

// The date stands beside the backup here because it becomes the key of the map, and BaseBackup has
// no room for it.
struct RecordedBackup {
  std::string date;
  BaseBackup backup;
};

// One backup of the record. The archive's fields came with the hashes, so a record without them
// (from an older version) is read as a backup whose archive is unknown.
Result<RecordedBackup, JsonError> read_recorded_backup(const JsonNode& item) {
  RecordedBackup entry;
  std::optional<std::uint64_t> size;
  std::optional<std::string> sha256;
  ArchiveRecord archive;
  auto done = RecordReader(item, "SyncBackup")
                  .field("date", into(entry.date, read_string))
                  .optional_field("describe", into(entry.backup.describe, read_string))
                  .optional_field("size", into(size, read_u64))
                  .optional_field("sha256", into(sha256, read_string))
                  .optional_field("local_stamp", into(archive.local_stamp, read_string))
                  .optional_field("remote_etag", into(archive.remote_etag, read_string))
                  .finish();
  if (!done) return std::unexpected(done.error());
  // Size and hash only mean something together, so with either one absent the archive stays
  // unknown and the stamp and entity tag read above are dropped with it.
  if (size && sha256) {
    archive.size = *size;
    archive.sha256 = std::move(*sha256);
    entry.backup.archive = std::move(archive);
  }
  return entry;
}

Result<std::vector<RecordedBackup>, JsonError> read_recorded_backups(const JsonNode& node) {
  return read_array<RecordedBackup>(node, read_recorded_backup);
}

// As with RecordedBackup, the hash is kept apart because it becomes the key in SyncState::deleted.
struct RecordedDeletion {
  std::string sha256;
  DeletedBackup deletion;
};

Result<RecordedDeletion, JsonError> read_recorded_deletion(const JsonNode& item) {
  RecordedDeletion entry;
  std::uint64_t found = 0;
  auto done = RecordReader(item, "SyncDeletion")
                  .field("sha256", into(entry.sha256, read_string))
                  .field("date", into(entry.deletion.date, read_string))
                  .field("size", into(entry.deletion.size, read_u64))
                  .field("found", into(found, read_u64))
                  .finish();
  if (!done) return std::unexpected(done.error());
  entry.deletion.found = static_cast<std::time_t>(found);
  return entry;
}

Result<std::vector<RecordedDeletion>, JsonError> read_recorded_deletions(const JsonNode& node) {
  return read_array<RecordedDeletion>(node, read_recorded_deletion);
}

// How long a deletion is remembered: longer than any machine stays away from the server.
constexpr std::time_t kDeletionMemory = 366 * 24 * 3600;

// There are two layers: the Result tells whether the field could be read, the optional inside
// whether a synchronisation ever succeeded. A JSON null is therefore a success holding nothing,
// while a value read_u64 refuses is an error.
Result<std::optional<std::time_t>, JsonError> read_time(const JsonNode& node) {
  if (node.kind == JsonNode::Kind::Null) return std::optional<std::time_t>();
  auto seconds = read_u64(node);
  if (!seconds) return std::unexpected(seconds.error());
  return std::optional<std::time_t>(static_cast<std::time_t>(*seconds));
}

// All or nothing: an error in one entry of one game fails the whole parse, and the partly filled
// state is discarded. read_sync_state then starts from an empty record.
Result<SyncState, JsonError> parse_sync_state(std::string_view text) {
  auto node = parse_json(text);
  if (!node) return std::unexpected(node.error());
  SyncState state;
  auto games = [&state](const JsonNode& list) -> std::optional<JsonError> {
    if (list.kind != JsonNode::Kind::Array) return invalid_type(list, "a sequence");
    for (const JsonNode& item : list.items) {
      std::string name;
      std::vector<RecordedBackup> backups;
      std::vector<RecordedBackup> uploading;
      std::vector<RecordedDeletion> deleted;
      auto done = RecordReader(item, "SyncGame")
                      .field("name", into(name, read_string))
                      .field("backups", into(backups, read_recorded_backups))
                      .optional_field("uploading", into(uploading, read_recorded_backups))
                      .optional_field("deleted", into(deleted, read_recorded_deletions))
                      .finish();
      if (!done) return done.error();
      for (RecordedDeletion& entry : deleted) {
        state.deleted[name][entry.sha256] = std::move(entry.deletion);
      }
      SyncBase& base = state.games[name];
      // emplace keeps the first of two backups with the same date, as by_date does for the
      // catalogues; the assignments for deletions and uploads keep the last.
      for (RecordedBackup& entry : backups) base.emplace(entry.date, std::move(entry.backup));
      for (RecordedBackup& entry : uploading) {
        // An upload is remembered by what was sent, so an entry without size and hash has nothing
        // to store and is skipped.
        if (entry.backup.archive) state.uploading[name][entry.date] = *entry.backup.archive;
      }
    }
    return std::nullopt;
  };
  auto done = RecordReader(*node, "SyncState")
                  .field("endpoint", into(state.endpoint, read_string))
                  .field("username", into(state.username, read_string))
                  .field("last_sync", into(state.last_sync, read_time))
                  .field("games", games)
                  .finish();
  if (!done) return std::unexpected(done.error());
  return state;
}

// Serves both lists that read_recorded_backup reads: the base passes its description, an upload
// passes null and gets no "describe" field. Empty stamps and tags are left out and come back as
// empty strings.
nlohmann::ordered_json archive_json(const std::string& date, const ArchiveRecord& archive,
                                    const std::string* describe) {
  nlohmann::ordered_json entry;
  entry["date"] = date;
  if (describe != nullptr) entry["describe"] = *describe;
  entry["size"] = archive.size;
  entry["sha256"] = archive.sha256;
  if (!archive.local_stamp.empty()) entry["local_stamp"] = archive.local_stamp;
  if (!archive.remote_etag.empty()) entry["remote_etag"] = archive.remote_etag;
  return entry;
}

}  // namespace

// The record, or an empty one when there is none yet. An unreadable record counts as none: its
// only loss is that the next merge is a plain union, which deletes nothing.
SyncState read_sync_state() {
  auto text = read_whole_file(std::string(kSyncStatePath));
  if (!text) return {};
  auto state = parse_sync_state(*text);
  if (!state) {
    std::cout << "ignoring " << kSyncStatePath << ": " << state.error().display() << std::endl;
    return {};
  }
  return std::move(*state);
}

Result<void, BackendError> write_sync_state(const SyncState& state) {
  nlohmann::ordered_json out;
  out["endpoint"] = state.endpoint;
  out["username"] = state.username;
  out["last_sync"] = state.last_sync
                         ? nlohmann::ordered_json(static_cast<std::uint64_t>(*state.last_sync))
                         : nlohmann::ordered_json(nullptr);
  out["games"] = nlohmann::ordered_json::array();
  // A game may be known only by a cut upload or a deletion, without a base, so the names come from
  // all three maps. The set writes each game once, in name order.
  std::set<std::string> names;
  for (const auto& [name, base] : state.games) names.insert(name);
  for (const auto& [name, sent] : state.uploading) {
    if (!sent.empty()) names.insert(name);
  }
  const std::time_t now = std::time(nullptr);
  for (const auto& [name, deletions] : state.deleted) {
    if (!deletions.empty()) names.insert(name);
  }
  for (const std::string& name : names) {
    nlohmann::ordered_json game;
    game["name"] = name;
    // "backups" is written even when empty, since the parser does not read it as an optional
    // field.
    game["backups"] = nlohmann::ordered_json::array();
    if (auto found = state.games.find(name); found != state.games.end()) {
      for (const auto& [date, backup] : found->second) {
        if (backup.archive) {
          game["backups"].push_back(archive_json(date, *backup.archive, &backup.describe));
        } else {
          // Without an archive only these two fields are written, so that the next read again
          // finds the archive unknown instead of one of size 0.
          game["backups"].push_back({{"date", date}, {"describe", backup.describe}});
        }
      }
    }
    if (auto found = state.uploading.find(name); found != state.uploading.end()) {
      if (!found->second.empty()) game["uploading"] = nlohmann::ordered_json::array();
      for (const auto& [date, archive] : found->second) {
        game["uploading"].push_back(archive_json(date, archive, nullptr));
      }
    }
    if (auto found = state.deleted.find(name); found != state.deleted.end()) {
      // The list is built aside because every deletion in it may have expired, and then no
      // "deleted" field is written.
      nlohmann::ordered_json deleted = nlohmann::ordered_json::array();
      for (const auto& [sha256, deletion] : found->second) {
        // Old deletions are dropped here, at writing, and not when the record is read. The limit
        // is 31,622,400 seconds: one found exactly that long ago stays, one a second older goes. A
        // found time ahead of the clock gives a negative age and stays too.
        if (now - deletion.found > kDeletionMemory) continue;
        deleted.push_back({{"sha256", sha256},
                           {"date", deletion.date},
                           {"size", deletion.size},
                           {"found", static_cast<std::uint64_t>(deletion.found)}});
      }
      if (!deleted.empty()) game["deleted"] = std::move(deleted);
    }
    out["games"].push_back(std::move(game));
  }
  auto text = write_pretty_json(out);
  if (!text) return std::unexpected(BackendError::DeserializeError{text.error()});
  // Mode 0600 lets only the owner read and write the record, which holds the server address and
  // user name.
  auto written = replace_file_atomically(std::string(kSyncStatePath), *text, 0600);
  if (!written) return std::unexpected(BackendError::IoError{written.error()});
  return {};
}

// Reads and parses the whole file at each call; nothing is cached.
std::optional<std::time_t> last_sync_time() {
  return read_sync_state().last_sync;
}

}  // namespace quillfen
