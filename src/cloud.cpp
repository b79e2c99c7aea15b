#include "cloud.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "backup.hpp"
#include "config.hpp"
#include "file_io.hpp"
#include "json_text.hpp"
#include "utf8.hpp"
#include "webdav/remote_path.hpp"

namespace quillfen {

Result<void, BackendError> check_backend(const Backend& backend) {
  auto connection = get_op(backend);
  if (!connection) return std::unexpected(connection.error());
  auto listed = list_remote_folder(*connection, "/");
  if (!listed && listed.error().kind != StorageErrorKind::NotFound) {
    return std::unexpected(BackendError::CloudError{listed.error()});
  }
  return {};
}

namespace {

namespace fs = std::filesystem;

fs::path local_archive(const Config& config, const std::string& name, const std::string& date) {
  return fs::path(config.backup_path) / name / (date + ".zip");
}

BackendError cloud_error(StorageError error) {
  return BackendError::CloudError{std::move(error)};
}

BackendError transfer_error(const TransferError& error) {
  if (const auto* io = std::get_if<IoError>(&error)) return BackendError::IoError{*io};
  return cloud_error(std::get<StorageError>(error));
}

// Counts a transfer's bytes into `progress` as they move, when someone watches.
TransferProgress count_bytes(Progress* progress) {
  if (progress == nullptr) return nullptr;
  return [progress](std::uint64_t bytes) { progress->advance(0, bytes); };
}

// A name or date that is about to become part of a path must be one path component.
Result<void, BackendError> check_component(std::string_view what, const std::string& text) {
  if (is_single_component(text)) return {};
  return std::unexpected(BackendError::Unexpected{GenericError(
      std::string(what) + " " + quoted_form(text) + " is not a single folder or file name")});
}

Result<void, BackendError> check_catalogue(const BackupListInfo& info) {
  auto name = check_component("catalogue name", info.name);
  if (!name) return name;
  for (const Backup& backup : info.backups) {
    auto date = check_component("backup date", backup.date);
    if (!date) return date;
  }
  return {};
}

// A failure of the backup engine met during a transfer.
BackendError from_backup_error(const BackupError& error) {
  if (const auto* io = std::get_if<BackupError::IoError>(&error.value)) {
    return BackendError::IoError{io->error};
  }
  if (const auto* json = std::get_if<BackupError::DeserializeError>(&error.value)) {
    return BackendError::DeserializeError{json->error};
  }
  if (const auto* backend = std::get_if<BackupError::BackendError>(&error.value)) {
    return backend->error;
  }
  return BackendError::Unexpected{GenericError::wrapping(error)};
}

// Reads a remote file that must be UTF-8 text.
Result<std::string, BackendError> read_remote_text(const Connection& connection,
                                                   std::string_view path) {
  auto bytes = read_remote_file(connection, path);
  if (!bytes) return std::unexpected(cloud_error(bytes.error()));
  std::size_t valid = 0;
  while (valid < bytes->size()) {
    std::size_t length = utf8_sequence_length(*bytes, valid);
    if (length == 0) return std::unexpected(BackendError::ReadCloudInfoError{DecodeError(valid)});
    valid += length;
  }
  return std::move(*bytes);
}

std::vector<std::string> dates_of(const BackupListInfo& info) {
  std::vector<std::string> dates;
  for (const Backup& backup : info.backups) dates.push_back(backup.date);
  return dates;
}

// The sizes of the archives of `dates` in the local game folder `folder` together; nothing when
// one of them cannot be looked at.
std::optional<std::uint64_t> local_bytes(const fs::path& folder,
                                         const std::vector<std::string>& dates) {
  std::uint64_t total = 0;
  for (const std::string& date : dates) {
    std::error_code error;
    std::uintmax_t size = fs::file_size(folder / (date + ".zip"), error);
    if (error) return std::nullopt;
    total += size;
  }
  return total;
}

// The sizes of the archives of `dates` on the server together, as one listing of the game's
// folder gives them; nothing when it does not give them all.
std::optional<std::uint64_t> remote_bytes(const Connection& connection, const std::string& name,
                                          const std::vector<std::string>& dates) {
  if (dates.empty()) return 0;
  auto sizes = remote_file_sizes(connection, remote_game_folder(name));
  if (!sizes) return std::nullopt;
  std::map<std::string, std::uint64_t> by_name;
  for (const auto& [path, size] : *sizes) by_name[path.substr(path.rfind('/') + 1)] = size;
  std::uint64_t total = 0;
  for (const std::string& date : dates) {
    auto found = by_name.find(date + ".zip");
    if (found == by_name.end()) return std::nullopt;
    total += found->second;
  }
  return total;
}

Result<void, BackendError> upload_game(const Connection& connection, const Config& config,
                                       const Game& game, Progress* progress) {
  auto name = check_component("game name", game.name);
  if (!name) return name;
  auto info = get_backup_list_info(game);
  if (!info) return std::unexpected(from_backup_error(info.error()));
  auto valid = check_catalogue(*info);
  if (!valid) return valid;
  if (progress != nullptr) {
    progress->begin(ProgressStep::Uploading, game.name);
    progress->set_totals(info->backups.size(),
                         local_bytes(game_folder(config, game.name), dates_of(*info)));
  }
  // The archives first: a cut upload leaves the server's catalogue listing only archives it has.
  for (const Backup& backup : info->backups) {
    fs::path local = local_archive(config, game.name, backup.date);
    std::cout << "uploading " << local.string() << std::endl;
    auto sent = upload_file(connection, remote_archive_path(game.name, backup.date), local,
                            count_bytes(progress));
    if (!sent) return std::unexpected(transfer_error(sent.error()));
    if (progress != nullptr) progress->advance(1, 0);
  }
  auto catalogue = upload_backup_info(connection, *info);
  if (!catalogue) return catalogue;
  if (progress != nullptr) progress->complete_step();
  return {};
}

// The server's catalogue of the game `name`, its name and dates checked.
Result<BackupListInfo, BackendError> fetch_catalogue(const Connection& connection,
                                                     const std::string& name, Progress* progress) {
  if (progress != nullptr) progress->begin(ProgressStep::Reading, name);
  auto text = read_remote_text(connection, remote_catalogue_path(name));
  if (!text) return std::unexpected(text.error());
  auto info = parse_backup_list_info(*text);
  if (!info) return std::unexpected(BackendError::DeserializeError{info.error()});
  auto valid = check_catalogue(*info);
  if (!valid) return std::unexpected(valid.error());
  return std::move(*info);
}

// Receives the archive of `date` and puts it in place. The game's lock is taken only once the
// archive has arrived and passed its check, so a backup of the game never waits on the server.
Result<void, BackendError> download_archive(const Connection& connection, const Config& config,
                                            const std::string& name, const std::string& date,
                                            Progress* progress) {
  fs::path local = local_archive(config, name, date);
  std::cout << "downloading " << local.string() << std::endl;
  auto file = fetch_archive(connection, remote_archive_path(name, date), local, 0644,
                            count_bytes(progress));
  if (!file) return std::unexpected(transfer_error(file.error()));
  auto lock = lock_game(name);
  if (auto committed = file->commit(); !committed) {
    return std::unexpected(BackendError::IoError{committed.error()});
  }
  return {};
}

// Puts the server's catalogue `info` of `game` in place after every archive it lists, so a cut
// download leaves the old catalogue, never one that lists what is not there.
Result<void, BackendError> download_game(const Connection& connection, const Config& config,
                                         const Game& game, const BackupListInfo& info,
                                         Progress* progress) {
  fs::path folder = game_folder(config, game.name);
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected(BackendError::IoError{IoError(error, folder.string())});
  if (progress != nullptr) {
    // One more request, only when someone watches: the listing that gives the sizes.
    progress->begin(ProgressStep::Downloading, game.name);
    progress->set_totals(info.backups.size(), remote_bytes(connection, game.name, dates_of(info)));
  }
  for (const Backup& backup : info.backups) {
    auto received = download_archive(connection, config, game.name, backup.date, progress);
    if (!received) return received;
    if (progress != nullptr) progress->advance(1, 0);
  }
  {
    auto lock = lock_game(game.name);
    auto stored = write_game_catalogue(config, game.name, info);
    if (!stored) return std::unexpected(from_backup_error(stored.error()));
  }
  if (progress != nullptr) progress->complete_step();
  return {};
}

}  // namespace

Result<void, BackendError> upload_all(const Connection& connection, Progress* progress) {
  auto config = get_config();
  if (!config) return std::unexpected(BackendError(config.error()));
  if (progress != nullptr) progress->begin(ProgressStep::Uploading, std::nullopt);
  auto uploaded = upload_config(connection);
  if (!uploaded) return uploaded;
  for (const Game& game : config->games) {
    auto sent = upload_game(connection, *config, game, progress);
    if (!sent) return sent;
  }
  return {};
}

Result<void, BackendError> download_all(const Connection& connection, Progress* progress) {
  if (progress != nullptr) progress->begin(ProgressStep::Reading, std::nullopt);
  auto text = read_remote_text(connection, kRemoteConfigPath);
  if (!text) return std::unexpected(text.error());
  auto config = parse_config(*text);
  if (!config) return std::unexpected(BackendError::DeserializeError{config.error()});
  for (const Game& game : config->games) {
    auto valid = check_component("game name", game.name);
    if (!valid) return valid;
  }
  // Every name and date the server gives is checked before anything local changes.
  std::vector<BackupListInfo> catalogues;
  for (const Game& game : config->games) {
    auto info = fetch_catalogue(connection, game.name, progress);
    if (!info) return std::unexpected(info.error());
    catalogues.push_back(std::move(*info));
  }
  {
    std::lock_guard guard(config_lock());
    auto stored = set_config(*config);
    if (!stored) return std::unexpected(BackendError(stored.error()));
  }
  for (std::size_t i = 0; i < config->games.size(); ++i) {
    auto received = download_game(connection, *config, config->games[i], catalogues[i], progress);
    if (!received) return received;
  }
  return {};
}

// ---- Two-way synchronisation -------------------------------------------------------------------

namespace {

// ---- This machine's record ----

struct SyncState {
  std::string endpoint;
  std::string username;
  std::optional<std::time_t> last_sync;
  std::map<std::string, SyncBase> games;
};

Result<SyncBase, JsonError> read_base_backups(const JsonNode& node) {
  struct Entry {
    std::string date;
    std::string describe;
  };
  auto entries = read_array<Entry>(node, [](const JsonNode& item) -> Result<Entry, JsonError> {
    Entry entry;
    auto done = RecordReader(item, "SyncBackup")
                    .field("date", into(entry.date, read_string))
                    .field("describe", into(entry.describe, read_string))
                    .finish();
    if (!done) return std::unexpected(done.error());
    return entry;
  });
  if (!entries) return std::unexpected(entries.error());
  SyncBase base;
  for (Entry& entry : *entries) base.emplace(std::move(entry.date), std::move(entry.describe));
  return base;
}

Result<std::optional<std::time_t>, JsonError> read_time(const JsonNode& node) {
  if (node.kind == JsonNode::Kind::Null) return std::optional<std::time_t>();
  auto seconds = read_u64(node);
  if (!seconds) return std::unexpected(seconds.error());
  return std::optional<std::time_t>(static_cast<std::time_t>(*seconds));
}

Result<SyncState, JsonError> parse_sync_state(std::string_view text) {
  auto node = parse_json(text);
  if (!node) return std::unexpected(node.error());
  SyncState state;
  auto games = [&state](const JsonNode& list) -> std::optional<JsonError> {
    if (list.kind != JsonNode::Kind::Array) return invalid_type(list, "a sequence");
    for (const JsonNode& item : list.items) {
      std::string name;
      SyncBase base;
      auto done = RecordReader(item, "SyncGame")
                      .field("name", into(name, read_string))
                      .field("backups", into(base, read_base_backups))
                      .finish();
      if (!done) return done.error();
      state.games[name] = std::move(base);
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
  for (const auto& [name, base] : state.games) {
    nlohmann::ordered_json game;
    game["name"] = name;
    game["backups"] = nlohmann::ordered_json::array();
    for (const auto& [date, describe] : base) {
      nlohmann::ordered_json entry;
      entry["date"] = date;
      entry["describe"] = describe;
      game["backups"].push_back(std::move(entry));
    }
    out["games"].push_back(std::move(game));
  }
  auto text = write_pretty_json(out);
  if (!text) return std::unexpected(BackendError::DeserializeError{text.error()});
  auto written = replace_file_atomically(std::string(kSyncStatePath), *text, 0600);
  if (!written) return std::unexpected(BackendError::IoError{written.error()});
  return {};
}

// ---- Reading both sides ----

bool not_found(const BackendError& error) {
  const auto* cloud = std::get_if<BackendError::CloudError>(&error.value);
  return cloud != nullptr && cloud->error.kind == StorageErrorKind::NotFound;
}

// The remote configuration, nullopt when the server has none yet; every game name checked.
Result<std::optional<Config>, BackendError> read_remote_config(const Connection& connection) {
  auto text = read_remote_text(connection, kRemoteConfigPath);
  if (!text && not_found(text.error())) return std::optional<Config>();
  if (!text) return std::unexpected(text.error());
  auto config = parse_config(*text);
  if (!config) return std::unexpected(BackendError::DeserializeError{config.error()});
  for (const Game& game : config->games) {
    auto valid = check_component("game name", game.name);
    if (!valid) return std::unexpected(valid.error());
  }
  return std::optional<Config>(std::move(*config));
}

// A game's remote catalogue, nullopt when the server has none; its name and dates checked.
Result<std::optional<BackupListInfo>, BackendError> read_remote_catalogue(
    const Connection& connection, const std::string& name) {
  auto text = read_remote_text(connection, remote_catalogue_path(name));
  if (!text && not_found(text.error())) return std::optional<BackupListInfo>();
  if (!text) return std::unexpected(text.error());
  auto info = parse_backup_list_info(*text);
  if (!info) return std::unexpected(BackendError::DeserializeError{info.error()});
  auto valid = check_catalogue(*info);
  if (!valid) return std::unexpected(valid.error());
  return std::optional<BackupListInfo>(std::move(*info));
}

// A game's local catalogue, nullopt when it has none; its name and dates checked.
Result<std::optional<BackupListInfo>, BackendError> read_local_catalogue(const Config& config,
                                                                         const std::string& name) {
  auto info = read_game_catalogue(config, name);
  if (!info) {
    const auto* io = std::get_if<BackupError::IoError>(&info.error().value);
    if (io != nullptr && io->error.code == std::errc::no_such_file_or_directory) {
      return std::optional<BackupListInfo>();
    }
    return std::unexpected(from_backup_error(info.error()));
  }
  auto valid = check_catalogue(*info);
  if (!valid) return std::unexpected(valid.error());
  return std::optional<BackupListInfo>(std::move(*info));
}

bool has_game(const Config& config, const std::string& name) {
  return std::any_of(config.games.begin(), config.games.end(),
                     [&](const Game& game) { return game.name == name; });
}

// The game names of both configurations, each once: the local ones in order, then the rest.
Result<std::vector<std::string>, BackendError> game_names(const Config& local,
                                                          const std::optional<Config>& remote) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  auto add = [&](const Config& config) -> Result<void, BackendError> {
    for (const Game& game : config.games) {
      auto valid = check_component("game name", game.name);
      if (!valid) return valid;
      if (seen.insert(game.name).second) names.push_back(game.name);
    }
    return {};
  };
  auto added = add(local);
  if (added && remote) added = add(*remote);
  if (!added) return std::unexpected(added.error());
  return names;
}

// ---- Applying a merge to one side ----

// The moves one side is made of; the merge decides what, apply_side the order.
struct SideWriter {
  SyncSide side;
  // Puts the archive of an entry this side lacks in place, under the entry's date, counting its
  // bytes into the progress given.
  std::function<Result<void, BackendError>(const MergedEntry&, Progress*)> copy_archive;
  // The bytes copy_archive will move for these entries, when they can be told.
  std::function<std::optional<std::uint64_t>(const std::vector<const MergedEntry*>&)> bytes_to_copy;
  std::function<Result<void, BackendError>(const BackupListInfo&)> write_catalogue;
  std::function<Result<void, BackendError>(const std::string& date)> delete_archive;
};

// Brings one side from `current` to `target` so that its catalogue never lists an archive that is
// not there: new archives first; a date whose archive is replaced (another backup takes that
// date) is first dropped from the catalogue; then the catalogue; removals last.
// Progress follows the archives moved to this side, under the game `name`.
Result<void, BackendError> apply_side(const SideWriter& writer,
                                      const std::optional<BackupListInfo>& current,
                                      const BackupListInfo& target, const CatalogueMerge& merge,
                                      const std::string& name, Progress* progress) {
  std::set<std::string> listed;
  if (current) {
    for (const Backup& backup : current->backups) listed.insert(backup.date);
  }
  std::vector<const MergedEntry*> fresh;
  std::vector<const MergedEntry*> replaced;
  for (const MergedEntry& entry : merge.entries) {
    bool here = writer.side == SyncSide::Local ? entry.on_local : entry.on_remote;
    if (here) continue;
    (listed.contains(entry.backup.date) ? replaced : fresh).push_back(&entry);
  }
  bool moves = !fresh.empty() || !replaced.empty();
  if (progress != nullptr && moves) {
    progress->begin(
        writer.side == SyncSide::Local ? ProgressStep::Downloading : ProgressStep::Uploading, name);
    std::vector<const MergedEntry*> moved = fresh;
    moved.insert(moved.end(), replaced.begin(), replaced.end());
    progress->set_totals(moved.size(), writer.bytes_to_copy(moved));
  }
  auto transfer = [&](const MergedEntry& entry) -> Result<void, BackendError> {
    auto copied = writer.copy_archive(entry, progress);
    if (!copied) return copied;
    if (progress != nullptr) progress->advance(1, 0);
    return {};
  };
  for (const MergedEntry* entry : fresh) {
    auto moved = transfer(*entry);
    if (!moved) return moved;
  }
  if (!replaced.empty()) {
    BackupListInfo meanwhile{target.name, {}};
    for (const Backup& backup : target.backups) {
      if (std::none_of(replaced.begin(), replaced.end(), [&](const MergedEntry* entry) {
            return entry->backup.date == backup.date;
          })) {
        meanwhile.backups.push_back(backup);
      }
    }
    auto written = writer.write_catalogue(meanwhile);
    if (!written) return written;
    for (const MergedEntry* entry : replaced) {
      auto moved = transfer(*entry);
      if (!moved) return moved;
    }
  }
  if (progress != nullptr && moves) progress->complete_step();
  if (!current || *current != target || !replaced.empty()) {
    auto written = writer.write_catalogue(target);
    if (!written) return written;
  }
  for (const std::string& date : merge.gone) {
    auto removed = writer.delete_archive(date);
    if (!removed) return removed;
  }
  return {};
}

SideWriter local_writer(const Connection& connection, const std::string& name,
                        const Config& config) {
  std::filesystem::path folder = game_folder(config, name);
  auto archive = [folder](const std::string& date) { return folder / (date + ".zip"); };
  return {
      SyncSide::Local,
      [&connection, name, folder, archive](const MergedEntry& entry,
                                           Progress* progress) -> Result<void, BackendError> {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error) return std::unexpected(BackendError::IoError{IoError(error, folder)});
        std::filesystem::path destination = archive(entry.backup.date);
        if (entry.source == SyncSide::Local) {
          auto copied = copy_file_atomically(archive(entry.source_date), destination, 0644);
          if (!copied) return std::unexpected(BackendError::IoError{copied.error()});
          return {};
        }
        auto received = download_file(connection, remote_archive_path(name, entry.source_date),
                                      destination, 0644, count_bytes(progress));
        if (!received) return std::unexpected(transfer_error(received.error()));
        return {};
      },
      [&connection, name,
       folder](const std::vector<const MergedEntry*>& entries) -> std::optional<std::uint64_t> {
        // Copied from this side's own archives or downloaded from the server's.
        std::vector<std::string> here;
        std::vector<std::string> there;
        for (const MergedEntry* entry : entries) {
          (entry->source == SyncSide::Local ? here : there).push_back(entry->source_date);
        }
        auto copied = local_bytes(folder, here);
        auto downloaded = remote_bytes(connection, name, there);
        if (!copied || !downloaded) return std::nullopt;
        return *copied + *downloaded;
      },
      [&config, name](const BackupListInfo& info) -> Result<void, BackendError> {
        auto written = write_game_catalogue(config, name, info);
        if (!written) return std::unexpected(from_backup_error(written.error()));
        return {};
      },
      [archive](const std::string& date) -> Result<void, BackendError> {
        std::filesystem::path file = archive(date);
        if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
          return std::unexpected(BackendError::IoError{IoError::last(file)});
        }
        return {};
      },
  };
}

// Runs after the local side, which then holds every archive of the merged catalogue.
SideWriter remote_writer(const Connection& connection, const std::string& name,
                         const Config& config) {
  std::filesystem::path folder = game_folder(config, name);
  return {
      SyncSide::Remote,
      [&connection, name, folder](const MergedEntry& entry,
                                  Progress* progress) -> Result<void, BackendError> {
        const std::string& date = entry.backup.date;
        auto sent = upload_file(connection, remote_archive_path(name, date),
                                folder / (date + ".zip"), count_bytes(progress));
        if (!sent) return std::unexpected(transfer_error(sent.error()));
        return {};
      },
      [folder](const std::vector<const MergedEntry*>& entries) -> std::optional<std::uint64_t> {
        std::vector<std::string> dates;
        for (const MergedEntry* entry : entries) dates.push_back(entry->backup.date);
        return local_bytes(folder, dates);
      },
      [&connection, name](const BackupListInfo& info) -> Result<void, BackendError> {
        auto text = write_backup_list_info(info);
        if (!text) return std::unexpected(BackendError::DeserializeError{text.error()});
        auto written = write_remote_file(connection, remote_catalogue_path(name), *text);
        if (!written) return std::unexpected(cloud_error(written.error()));
        return {};
      },
      [&connection, name](const std::string& date) -> Result<void, BackendError> {
        auto deleted = delete_remote_file(connection, remote_archive_path(name, date));
        if (!deleted) return std::unexpected(cloud_error(deleted.error()));
        return {};
      },
  };
}

// ---- One game ----

// Whether the local file `local` and the remote file `remote` hold the same bytes, compared as
// the remote one arrives.
Result<bool, BackendError> same_contents(const Connection& connection,
                                         const std::filesystem::path& local,
                                         const std::string& remote) {
  int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(BackendError::IoError{IoError::last(local.string())});
  FdCloser closer(fd);
  std::optional<IoError> failure;
  bool differs = false;
  std::vector<char> mine;
  BodySink compare = [&](std::string_view theirs) {
    mine.resize(theirs.size());
    std::size_t got = 0;
    while (got < theirs.size()) {
      ssize_t n = ::read(fd, mine.data() + got, theirs.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failure = IoError::last(local.string());
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    differs = got != theirs.size() || std::memcmp(mine.data(), theirs.data(), got) != 0;
    return !failure && !differs;
  };
  auto read = read_remote_file_into(connection, remote, compare);
  if (failure) return std::unexpected(BackendError::IoError{*failure});
  if (differs) return false;
  if (!read) return std::unexpected(cloud_error(read.error()));
  // The local file may go on where the remote one ended.
  char extra = 0;
  ssize_t n = TEMP_FAILURE_RETRY(::read(fd, &extra, 1));
  if (n < 0) return std::unexpected(BackendError::IoError{IoError::last(local.string())});
  return n == 0;
}

// The shared dates of a merge without common history whose archives differ on the two sides.
Result<std::set<std::string>, BackendError> differing_dates(const Connection& connection,
                                                            const Config& config,
                                                            const std::string& name,
                                                            const std::vector<std::string>& dates) {
  std::set<std::string> differing;
  for (const std::string& date : dates) {
    auto same = same_contents(connection, game_folder(config, name) / (date + ".zip"),
                              remote_archive_path(name, date));
    if (!same) return std::unexpected(same.error());
    if (!*same) differing.insert(date);
  }
  return differing;
}

// Merges one game under its lock and returns the new base. Both catalogues are read here, just
// before the merge, so that a change made meanwhile (a backup here, another machine's sync there)
// is merged rather than overwritten. A catalogue the cloud's configuration does not list is read
// too, so that none of its entries is dropped.
Result<SyncBase, BackendError> sync_game(const Connection& connection, const Config& config,
                                         const std::string& name,
                                         const std::optional<SyncBase>& known_base,
                                         bool on_both_sides, SyncReport* report,
                                         Progress* progress) {
  auto lock = lock_game(name);
  if (progress != nullptr) progress->begin(ProgressStep::Reading, name);
  auto local = read_local_catalogue(config, name);
  if (!local) return std::unexpected(local.error());
  auto read = read_remote_catalogue(connection, name);
  if (!read) return std::unexpected(read.error());
  const std::optional<BackupListInfo>& remote = *read;
  // The base speaks only of a game both sides list: where a side lacks the game or its
  // catalogue, nothing was deleted there, and the merge is a plain union.
  std::optional<SyncBase> base;
  if (on_both_sides && *local && remote) base = known_base;
  const std::vector<Backup> none;
  const std::vector<Backup>& mine = *local ? (*local)->backups : none;
  const std::vector<Backup>& theirs = remote ? remote->backups : none;

  auto differing = differing_dates(connection, config, name, dates_to_compare(mine, theirs, base));
  if (!differing) return std::unexpected(differing.error());
  CatalogueMerge merge =
      merge_catalogues(mine, theirs, base, *differing, game_folder(config, name).string());
  BackupListInfo target{*local ? (*local)->name : remote ? remote->name : name, {}};
  SyncBase next;
  for (const MergedEntry& entry : merge.entries) {
    target.backups.push_back(entry.backup);
    next.emplace(entry.backup.date, entry.backup.describe);
  }

  auto here =
      apply_side(local_writer(connection, name, config), *local, target, merge, name, progress);
  if (!here) return std::unexpected(here.error());
  auto there =
      apply_side(remote_writer(connection, name, config), remote, target, merge, name, progress);
  if (!there) return std::unexpected(there.error());

  for (const DescribeConflict& conflict : merge.conflicts) {
    std::cout << "sync conflict: " << quoted_form(name) << " " << conflict.date
              << ": kept the local description" << std::endl;
    report->conflicts.push_back({name, conflict});
  }
  for (const MovedBackup& moved : merge.moved) {
    std::cout << "sync: " << quoted_form(name) << " " << moved.from << " of this machine is now "
              << moved.to << std::endl;
    report->moved.push_back({name, moved});
  }
  return next;
}

// ---- The configurations ----

// Adds to the local configuration the games only the cloud has, as the cloud defines them.
Result<void, BackendError> add_remote_games(const Config& remote) {
  std::lock_guard guard(config_lock());
  auto config = get_config();
  if (!config) return std::unexpected(BackendError(config.error()));
  bool changed = false;
  for (const Game& game : remote.games) {
    if (has_game(*config, game.name)) continue;
    config->games.push_back(game);
    changed = true;
  }
  if (!changed) return {};
  auto saved = set_config(*config);
  if (!saved) return std::unexpected(BackendError(saved.error()));
  return {};
}

// Adds to the cloud's configuration the games only this machine has, keeping the cloud's
// settings; a server without a configuration gets the local one.
Result<void, BackendError> add_local_games(const Connection& connection, const Config& local,
                                           const std::optional<Config>& remote) {
  if (!remote) return upload_config(connection);
  Config merged = *remote;
  for (const Game& game : local.games) {
    if (!has_game(merged, game.name)) merged.games.push_back(game);
  }
  if (merged == *remote) return {};
  auto text = write_config(merged);
  if (!text) return std::unexpected(BackendError::DeserializeError{text.error()});
  auto written = write_remote_file(connection, kRemoteConfigPath, *text);
  if (!written) return std::unexpected(cloud_error(written.error()));
  return {};
}

}  // namespace

Result<SyncReport, BackendError> sync_all(const Connection& connection, Progress* progress) {
  static std::mutex one_at_a_time;
  std::lock_guard running(one_at_a_time);

  // Everything the server says is read and checked before anything is written (each game's part
  // reads its catalogues again when it starts).
  auto config = get_config();
  if (!config) return std::unexpected(BackendError(config.error()));
  auto remote_config = read_remote_config(connection);
  if (!remote_config) return std::unexpected(remote_config.error());
  auto names = game_names(*config, *remote_config);
  if (!names) return std::unexpected(names.error());
  if (progress != nullptr) progress->set_totals(names->size(), std::nullopt);
  for (const std::string& name : *names) {
    auto catalogue = read_remote_catalogue(connection, name);
    if (!catalogue) return std::unexpected(catalogue.error());
    if (progress != nullptr) progress->advance(1, 0);
  }

  // The base belongs to one server; with another one the first merge is a plain union.
  SyncState state = read_sync_state();
  std::string endpoint = webdav::redact_url(connection.endpoint);
  if (state.endpoint != endpoint || state.username != connection.username) {
    state = SyncState{endpoint, connection.username, state.last_sync, {}};
  }

  SyncReport report;
  for (const std::string& name : *names) {
    bool on_both_sides =
        has_game(*config, name) && *remote_config && has_game(**remote_config, name);
    std::optional<SyncBase> known_base;
    if (auto found = state.games.find(name); found != state.games.end()) {
      known_base = found->second;
    }
    auto base = sync_game(connection, *config, name, known_base, on_both_sides, &report, progress);
    if (!base) return std::unexpected(base.error());
    state.games[name] = std::move(*base);
    auto recorded = write_sync_state(state);
    if (!recorded) return std::unexpected(recorded.error());
  }

  if (progress != nullptr) progress->begin(ProgressStep::Reading, std::nullopt);
  auto remote_done = add_local_games(connection, *config, *remote_config);
  if (!remote_done) return std::unexpected(remote_done.error());
  if (*remote_config) {
    auto local_done = add_remote_games(**remote_config);
    if (!local_done) return std::unexpected(local_done.error());
  }
  state.last_sync = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  auto recorded = write_sync_state(state);
  if (!recorded) return std::unexpected(recorded.error());
  return report;
}

Result<BackupCounts, BackendError> compare_all(const Connection& connection) {
  auto config = get_config();
  if (!config) return std::unexpected(BackendError(config.error()));
  auto remote_config = read_remote_config(connection);
  if (!remote_config) return std::unexpected(remote_config.error());
  auto names = game_names(*config, *remote_config);
  if (!names) return std::unexpected(names.error());
  BackupCounts counts;
  for (const std::string& name : *names) {
    std::set<std::string> mine;
    std::set<std::string> theirs;
    auto local = read_local_catalogue(*config, name);
    if (!local) return std::unexpected(local.error());
    if (*local) {
      for (const Backup& backup : (*local)->backups) mine.insert(backup.date);
    }
    auto remote = read_remote_catalogue(connection, name);
    if (!remote) return std::unexpected(remote.error());
    if (*remote) {
      for (const Backup& backup : (*remote)->backups) theirs.insert(backup.date);
    }
    for (const std::string& date : mine) counts.only_local += theirs.contains(date) ? 0 : 1;
    for (const std::string& date : theirs) counts.only_remote += mine.contains(date) ? 0 : 1;
  }
  return counts;
}

std::optional<std::time_t> last_sync_time() {
  return read_sync_state().last_sync;
}

}  // namespace quillfen
