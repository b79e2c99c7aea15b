#include "core/cloud_sync.hpp"

#include <fcntl.h>
#include <sys/stat.h>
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
#include <utility>
#include <vector>

#include "archive/archive_check.hpp"
#include "core/backup.hpp"
#include "core/cloud_common.hpp"
#include "core/cloud_mirror.hpp"
#include "core/config.hpp"
#include "util/file_io.hpp"
#include "util/json_text.hpp"
#include "util/sha256.hpp"
#include "util/utf8.hpp"
#include "webdav/remote_path.hpp"

namespace quillfen {

namespace fs = std::filesystem;

// ---- Two-way synchronisation -------------------------------------------------------------------

namespace {

// ---- The cloud side over WebDAV ----

class WebDavSide final : public CloudSide {
 public:
  explicit WebDavSide(const Connection& connection) : connection_(connection) {}
  Result<std::string, StorageError> read(std::string_view path) override {
    return read_remote_file(connection_, path);
  }
  Result<std::map<std::string, RemoteFileFacts>, StorageError> list(
      std::string_view path) override {
    return remote_file_facts(connection_, path);
  }
  Result<void, TransferError> fetch(std::string_view path, const fs::path& local,
                                    TransferProgress progress) override {
    return download_file(connection_, path, local, 0644, std::move(progress));
  }
  Result<void, TransferError> send(std::string_view path, const fs::path& local,
                                   TransferProgress progress) override {
    return upload_file(connection_, path, local, std::move(progress));
  }
  Result<void, StorageError> write(std::string_view path, std::string_view text) override {
    return write_remote_file(connection_, path, text);
  }
  Result<void, StorageError> remove(std::string_view path) override {
    return delete_remote_file(connection_, path);
  }

 private:
  const Connection& connection_;
};

// ---- Reading both sides ----

Result<std::string, BackendError> read_text(CloudSide& side, std::string_view path) {
  auto bytes = side.read(path);
  if (!bytes) return std::unexpected(backend_error(bytes.error()));
  return utf8_text(std::move(*bytes));
}

// The sizes of the archives of `dates` together as the listing `files` gives them; nothing when
// it does not give them all.
std::optional<std::uint64_t> listed_bytes(const std::map<std::string, RemoteFileFacts>& files,
                                          const std::vector<std::string>& dates) {
  std::uint64_t total = 0;
  for (const std::string& date : dates) {
    auto found = files.find(date);
    if (found == files.end() || !found->second.size) return std::nullopt;
    total += *found->second.size;
  }
  return total;
}

bool not_found(const BackendError& error) {
  const auto* cloud = std::get_if<BackendError::CloudError>(&error.value);
  return cloud != nullptr && cloud->error.kind == StorageErrorKind::NotFound;
}

// The remote configuration, nullopt when the server has none yet; every game name checked.
Result<std::optional<Config>, BackendError> read_remote_config(CloudSide& side) {
  auto text = read_text(side, kRemoteConfigPath);
  if (!text && not_found(text.error())) return std::optional<Config>();
  if (!text) return std::unexpected(text.error());
  auto config = parse_config(*text);
  if (!config) return std::unexpected(BackendError::DeserializeError{config.error()});
  for (const Game& game : config->games) {
    auto valid = game_name_from(game.name);
    if (!valid) return std::unexpected(valid.error());
  }
  return std::optional<Config>(std::move(*config));
}

// A game's remote catalogue, nullopt when the server has none; its name and dates checked.
Result<std::optional<BackupListInfo>, BackendError> read_remote_catalogue(CloudSide& side,
                                                                          const GameName& name) {
  auto text = read_text(side, remote_catalogue_path(name));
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
                                                                         const GameName& name) {
  auto info = read_game_catalogue(config, name);
  if (!info) {
    const auto* io = std::get_if<BackupError::IoError>(&info.error().value);
    if (io != nullptr && io->error.code == std::errc::no_such_file_or_directory) {
      return std::optional<BackupListInfo>();
    }
    return std::unexpected(backend_error(info.error()));
  }
  auto valid = check_catalogue(*info);
  if (!valid) return std::unexpected(valid.error());
  return std::optional<BackupListInfo>(std::move(*info));
}

// The archives of a game's remote folder by date, with what the listing tells of each; empty
// when the folder is not there.
Result<std::map<std::string, RemoteFileFacts>, BackendError> remote_archives(CloudSide& side,
                                                                             const GameName& name) {
  auto listed = side.list(remote_game_folder(name));
  if (!listed && listed.error().kind == StorageErrorKind::NotFound) {
    return std::map<std::string, RemoteFileFacts>();
  }
  if (!listed) return std::unexpected(backend_error(listed.error()));
  std::map<std::string, RemoteFileFacts> archives;
  for (const auto& [path, facts] : *listed) {
    if (auto date = date_of_archive(path.substr(path.rfind('/') + 1))) {
      archives[date->text()] = facts;
    }
  }
  return archives;
}

bool has_game(const Config& config, const std::string& name) {
  return std::any_of(config.games.begin(), config.games.end(),
                     [&](const Game& game) { return game.name == name; });
}

// The game names of both configurations, each once: the local ones in order, then the rest.
Result<std::vector<GameName>, BackendError> game_names(const Config& local,
                                                       const std::optional<Config>& remote) {
  std::vector<GameName> names;
  std::set<GameName> seen;
  auto add = [&](const Config& config) -> Result<void, BackendError> {
    for (const Game& game : config.games) {
      auto name = game_name_from(game.name);
      if (!name) return std::unexpected(name.error());
      if (seen.insert(*name).second) names.push_back(std::move(*name));
    }
    return {};
  };
  auto added = add(local);
  if (added && remote) added = add(*remote);
  if (!added) return std::unexpected(added.error());
  return names;
}

// Both configurations and the names of every game either lists, each checked.
struct BothConfigs {
  Config local;
  std::optional<Config> remote;
  std::vector<GameName> names;
};

Result<BothConfigs, BackendError> read_both_configs(CloudSide& side) {
  auto local = get_config();
  if (!local) return std::unexpected(BackendError(local.error()));
  auto remote = read_remote_config(side);
  if (!remote) return std::unexpected(remote.error());
  auto names = game_names(*local, *remote);
  if (!names) return std::unexpected(names.error());
  return BothConfigs{std::move(*local), std::move(*remote), std::move(*names)};
}

// ---- Local archives ----

// The archive of `date` in the local game folder `folder`, and on the server. Every date a
// synchronisation handles comes from a checked catalogue or from the merge; it is checked again as
// it becomes a path.
Result<fs::path, BackendError> local_archive(const fs::path& folder, const std::string& date) {
  auto checked = backup_date_from(date);
  if (!checked) return std::unexpected(checked.error());
  return archive_file(folder, *checked);
}

Result<std::string, BackendError> remote_archive(const GameName& name, const std::string& date) {
  auto checked = backup_date_from(date);
  if (!checked) return std::unexpected(checked.error());
  return remote_archive_path(name, *checked);
}

// The identity of an open file or a path: device, inode, size, modification and change times.
// An archive is only ever replaced by a rename, which changes the inode and the change time, so
// an equal stamp means the bytes hashed before are still there.
std::string stamp_of(const struct stat& info) {
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" +
         std::to_string(info.st_size) + ":" + std::to_string(info.st_mtim.tv_sec) + "." +
         std::to_string(info.st_mtim.tv_nsec) + ":" + std::to_string(info.st_ctim.tv_sec) + "." +
         std::to_string(info.st_ctim.tv_nsec);
}

Result<std::string, IoError> local_stamp(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return std::unexpected(IoError::last(file.string()));
  return stamp_of(info);
}

std::uint64_t size_in_stamp(const std::string& stamp) {
  std::size_t second = stamp.find(':', stamp.find(':') + 1);
  return std::stoull(stamp.substr(second + 1));
}

// A file of this synchronisation below the game's folder under a temporary sibling name (never
// packed, never listed, removed at start if a kill leaves it); removed when dropped.
class StagedFile {
 public:
  StagedFile() = default;
  explicit StagedFile(fs::path path) : path_(std::move(path)) {}
  StagedFile(StagedFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  StagedFile& operator=(StagedFile&& other) noexcept {
    drop();
    path_ = std::exchange(other.path_, {});
    return *this;
  }
  ~StagedFile() { drop(); }

  const fs::path& path() const { return path_; }
  // Puts the file in place as `destination`; it is no longer this object's afterwards.
  Result<void, IoError> commit(const fs::path& destination) {
    if (::rename(path_.c_str(), destination.c_str()) != 0) {
      return std::unexpected(IoError::last(destination.string()));
    }
    path_.clear();
    return {};
  }

 private:
  void drop() {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }
  fs::path path_;
};

// A remote archive brought here, or a local one copied, waiting beside its destination.
struct Staged {
  StagedFile file;
  std::string sha256;
  std::uint64_t size = 0;
};

// A file beside the archive of `date` in `folder`, to receive it; creates the folder when missing.
Result<StagedFile, BackendError> reserve_staging(const fs::path& folder, const std::string& date) {
  auto archive = local_archive(folder, date);
  if (!archive) return std::unexpected(archive.error());
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected(BackendError::IoError{IoError(error, folder)});
  auto reserved = reserve_temporary_sibling(*archive);
  if (!reserved) return std::unexpected(BackendError::IoError{reserved.error()});
  return StagedFile(*reserved);
}

Result<void, BackendError> hash_staged(Staged& staged) {
  auto hash = sha256_of_file(staged.file.path());
  if (!hash) return std::unexpected(BackendError::IoError{hash.error()});
  std::error_code error;
  staged.size = fs::file_size(staged.file.path(), error);
  if (error) return std::unexpected(BackendError::IoError{IoError(error, staged.file.path())});
  staged.sha256 = std::move(*hash);
  return {};
}

// ---- One game ----

// One game's part of a synchronisation, worked out outside the game's lock: both catalogues as
// they were read, what is known of every archive, the merge, and the archives fetched for it.
struct GamePlan {
  std::optional<BackupListInfo> local;
  std::optional<BackupListInfo> remote;
  std::optional<SyncBase> base;
  fs::path folder;
  // Of each local archive the catalogue lists: its stamp when the plan was made.
  std::map<std::string, std::string> local_stamps;
  std::map<std::string, std::string> local_hashes;
  std::map<std::string, RemoteFileFacts> remote_files;
  // Remote archives by date, and moved local archives by their new date.
  std::map<std::string, Staged> fetched;
  std::map<std::string, Staged> copies;
  ArchiveFacts facts;
  CatalogueMerge merge;
  // Remote archives this synchronisation may remove: proven to be the base's backup, or this
  // machine's own upload left unlisted by a cut synchronisation.
  std::set<std::string> remote_removable;
};

// Works out a game's plan; every network transfer of the local side happens here.
class Planner {
 public:
  Planner(CloudSide& side, const GameName& name, GamePlan& plan, Progress& progress)
      : side_(side), name_(name), plan_(plan), progress_(progress) {}

  // The SHA-256 of the local archive of `date`, read only when the base's record does not vouch
  // for the file as it stands.
  Result<std::string, BackendError> local_hash(const std::string& date) {
    if (auto known = plan_.local_hashes.find(date); known != plan_.local_hashes.end()) {
      return known->second;
    }
    const ArchiveRecord* record = base_record(date);
    auto stamp = plan_.local_stamps.find(date);
    if (record != nullptr && stamp != plan_.local_stamps.end() &&
        stamp->second == record->local_stamp) {
      return plan_.local_hashes[date] = record->sha256;
    }
    auto archive = local_archive(plan_.folder, date);
    if (!archive) return std::unexpected(archive.error());
    auto hash = sha256_of_file(*archive);
    if (!hash) return std::unexpected(BackendError::IoError{hash.error()});
    return plan_.local_hashes[date] = *hash;
  }

  // The remote archive of `date`, fetched once into a staged file and hashed.
  Result<const Staged*, BackendError> fetch(const std::string& date) {
    if (auto known = plan_.fetched.find(date); known != plan_.fetched.end()) return &known->second;
    auto file = reserve_staging(plan_.folder, date);
    if (!file) return std::unexpected(file.error());
    Staged staged{std::move(*file), {}, 0};
    auto remote = remote_archive(name_, date);
    if (!remote) return std::unexpected(remote.error());
    auto received = side_.fetch(*remote, staged.file.path(), count_bytes(progress_));
    if (!received) return std::unexpected(backend_error(received.error()));
    auto hashed = hash_staged(staged);
    if (!hashed) return std::unexpected(hashed.error());
    return &(plan_.fetched[date] = std::move(staged));
  }

  // Whether the local archive of `date` is the base's backup; nullopt when the base has no
  // record of its archive.
  Result<std::optional<bool>, BackendError> local_is_base(const std::string& date) {
    const ArchiveRecord* record = base_record(date);
    if (record == nullptr) return std::optional<bool>();
    auto stamp = plan_.local_stamps.find(date);
    if (stamp != plan_.local_stamps.end() && size_in_stamp(stamp->second) != record->size) {
      return std::optional<bool>(false);
    }
    auto hash = local_hash(date);
    if (!hash) return std::unexpected(hash.error());
    return std::optional<bool>(*hash == record->sha256);
  }

  // Whether the remote archive of `date` holds `record`'s bytes: a different size says no at
  // once, an unchanged strong entity tag says yes, anything else is settled by its contents.
  Result<bool, BackendError> remote_holds(const std::string& date, const ArchiveRecord& record) {
    auto facts = plan_.remote_files.find(date);
    if (facts == plan_.remote_files.end()) return false;
    if (facts->second.size && *facts->second.size != record.size) return false;
    if (facts->second.etag && !record.remote_etag.empty() &&
        *facts->second.etag == record.remote_etag) {
      return true;
    }
    auto staged = fetch(date);
    if (!staged) return std::unexpected(staged.error());
    return (*staged)->sha256 == record.sha256;
  }

  Result<std::optional<bool>, BackendError> remote_is_base(const std::string& date) {
    const ArchiveRecord* record = base_record(date);
    if (record == nullptr) return std::optional<bool>();
    auto holds = remote_holds(date, *record);
    if (!holds) return std::unexpected(holds.error());
    return std::optional<bool>(*holds);
  }

  // Whether both sides' archives of `date` hold the same bytes.
  Result<bool, BackendError> same_on_both(const std::string& date, std::optional<bool> local_base,
                                          std::optional<bool> remote_base) {
    if (local_base == true && remote_base == true) return true;
    if (local_base.has_value() && remote_base.has_value() && *local_base != *remote_base) {
      return false;
    }
    auto mine = local_hash(date);
    if (!mine) return std::unexpected(mine.error());
    auto facts = plan_.remote_files.find(date);
    std::uint64_t size = size_in_stamp(plan_.local_stamps.at(date));
    if (facts != plan_.remote_files.end() && facts->second.size && *facts->second.size != size) {
      return false;
    }
    auto theirs = fetch(date);
    if (!theirs) return std::unexpected(theirs.error());
    return (*theirs)->sha256 == *mine;
  }

 private:
  const ArchiveRecord* base_record(const std::string& date) const {
    if (!plan_.base) return nullptr;
    auto found = plan_.base->find(date);
    if (found == plan_.base->end() || !found->second.archive) return nullptr;
    return &*found->second.archive;
  }

  CloudSide& side_;
  const GameName& name_;
  GamePlan& plan_;
  Progress& progress_;
};

std::set<std::string> dates_in(const std::optional<BackupListInfo>& info) {
  std::set<std::string> dates;
  if (info) {
    for (const Backup& backup : info->backups) dates.insert(backup.date);
  }
  return dates;
}

// What is known of the archives of every date either catalogue lists, and which remote archives
// without an entry may go.
Result<void, BackendError> find_facts(Planner& planner, GamePlan& plan,
                                      const std::map<std::string, ArchiveRecord>& cut_uploads) {
  std::set<std::string> here = dates_in(plan.local);
  std::set<std::string> there = dates_in(plan.remote);
  std::set<std::string> all = here;
  all.insert(there.begin(), there.end());
  for (const std::string& date : all) {
    std::optional<bool> local_base;
    std::optional<bool> remote_base;
    if (here.contains(date)) {
      auto is = planner.local_is_base(date);
      if (!is) return std::unexpected(is.error());
      local_base = *is;
    }
    if (there.contains(date)) {
      auto is = planner.remote_is_base(date);
      if (!is) return std::unexpected(is.error());
      remote_base = *is;
    }
    if (local_base == false || remote_base == false) plan.facts.not_base.insert(date);
    if (here.contains(date) && there.contains(date)) {
      auto same = planner.same_on_both(date, local_base, remote_base);
      if (!same) return std::unexpected(same.error());
      if (!*same) plan.facts.differing.insert(date);
    }
    // An archive of the base that only the server still lists may go once its deletion here
    // is merged.
    if (!here.contains(date) && remote_base != false) plan.remote_removable.insert(date);
  }
  // Archives on the server that no catalogue lists: a deletion cut off before its archive went
  // (the base's backup), or this machine's own upload cut off before its catalogue. Anything
  // else may be another machine's, written before the catalogue that will list it.
  for (const auto& [date, facts] : plan.remote_files) {
    if (all.contains(date)) continue;
    std::optional<bool> ours;
    if (plan.base && plan.base->contains(date)) {
      auto is = planner.remote_is_base(date);
      if (!is) return std::unexpected(is.error());
      ours = is->value_or(true);
    }
    if (ours != true) {
      if (auto sent = cut_uploads.find(date); sent != cut_uploads.end()) {
        auto holds = planner.remote_holds(date, sent->second);
        if (!holds) return std::unexpected(holds.error());
        ours = *holds;
      }
    }
    if (ours == true) plan.remote_removable.insert(date);
  }
  return {};
}

// Reads both catalogues and everything the merge needs, merges, and brings here every archive
// the local side lacks, without the game's lock.
Result<void, BackendError> make_plan(CloudSide& side, const Config& config, const GameName& name,
                                     const std::optional<SyncBase>& known_base, bool on_both_sides,
                                     const std::map<std::string, ArchiveRecord>& cut_uploads,
                                     GamePlan& plan, Progress& progress) {
  progress.begin(ProgressStep::Reading, name.text());
  plan.folder = game_folder(config, name);
  auto local = read_local_catalogue(config, name);
  if (!local) return std::unexpected(local.error());
  plan.local = std::move(*local);
  auto remote = read_remote_catalogue(side, name);
  if (!remote) return std::unexpected(remote.error());
  plan.remote = std::move(*remote);
  // The base speaks only of a game both sides list: where a side lacks the game or its
  // catalogue, nothing was deleted there, and the merge is a plain union.
  if (on_both_sides && plan.local && plan.remote) plan.base = known_base;
  for (const std::string& date : dates_in(plan.local)) {
    auto archive = local_archive(plan.folder, date);
    if (!archive) return std::unexpected(archive.error());
    auto stamp = local_stamp(*archive);
    if (!stamp) return std::unexpected(BackendError::IoError{stamp.error()});
    plan.local_stamps[date] = *stamp;
  }
  auto files = remote_archives(side, name);
  if (!files) return std::unexpected(files.error());
  plan.remote_files = std::move(*files);

  Planner planner(side, name, plan, progress);
  auto found = find_facts(planner, plan, cut_uploads);
  if (!found) return found;
  const std::vector<Backup> none;
  plan.merge = merge_catalogues(plan.local ? plan.local->backups : none,
                                plan.remote ? plan.remote->backups : none, plan.base, plan.facts);

  // Every archive the local side lacks waits beside its destination before the lock is taken.
  std::vector<const MergedEntry*> downloads;
  for (const MergedEntry& entry : plan.merge.entries) {
    if (entry.on_local) continue;
    if (entry.source == SyncSide::Remote) {
      if (!plan.fetched.contains(entry.source_date)) downloads.push_back(&entry);
      continue;
    }
    auto file = reserve_staging(plan.folder, entry.backup.date);
    if (!file) return std::unexpected(file.error());
    Staged copy{std::move(*file), {}, 0};
    auto source = local_archive(plan.folder, entry.source_date);
    if (!source) return std::unexpected(source.error());
    auto copied = copy_file_atomically(*source, copy.file.path(), 0644);
    if (!copied) return std::unexpected(BackendError::IoError{copied.error()});
    auto hashed = hash_staged(copy);
    if (!hashed) return std::unexpected(hashed.error());
    plan.copies[entry.backup.date] = std::move(copy);
  }
  if (!downloads.empty()) {
    progress.begin(ProgressStep::Downloading, name.text());
    std::vector<std::string> dates;
    for (const MergedEntry* entry : downloads) dates.push_back(entry->source_date);
    progress.set_totals(downloads.size(), listed_bytes(plan.remote_files, dates));
  }
  for (const MergedEntry* entry : downloads) {
    auto fetched = planner.fetch(entry->source_date);
    if (!fetched) return std::unexpected(fetched.error());
    progress.advance(1, 0);
  }
  if (!downloads.empty()) progress.complete_step();
  // The hashes the next base records for the archives this side already holds.
  for (const MergedEntry& entry : plan.merge.entries) {
    if (!entry.on_local) continue;
    auto hash = planner.local_hash(entry.backup.date);
    if (!hash) return std::unexpected(hash.error());
  }
  return {};
}

// Whether the local side still is as the plan read it: the same catalogue, and every archive it
// lists the same file. The caller holds the game's lock.
Result<bool, BackendError> local_unchanged(const Config& config, const GameName& name,
                                           const GamePlan& plan) {
  auto now = read_local_catalogue(config, name);
  if (!now) return std::unexpected(now.error());
  if (*now != plan.local) return false;
  for (const auto& [date, stamp] : plan.local_stamps) {
    auto archive = local_archive(plan.folder, date);
    if (!archive) return std::unexpected(archive.error());
    auto current = local_stamp(*archive);
    if (!current || *current != stamp) return false;
  }
  return true;
}

BackendError backend_error(IoError error) {
  return BackendError::IoError{std::move(error)};
}

// Brings the local side to `target` under the game's lock, from staged files only: new archives
// first; a date whose archive another backup takes is first dropped from the catalogue; then the
// catalogue; removals last. Returns the stamps of the target's archives as they now stand.
Result<std::map<std::string, std::string>, BackendError> commit_local(
    const Config& config, const GameName& name, GamePlan& plan, const BackupListInfo& target) {
  std::set<std::string> listed = dates_in(plan.local);
  std::vector<const MergedEntry*> fresh;
  std::vector<const MergedEntry*> replaced;
  for (const MergedEntry& entry : plan.merge.entries) {
    if (entry.on_local) continue;
    (listed.contains(entry.backup.date) ? replaced : fresh).push_back(&entry);
  }
  auto put_in_place = [&](const MergedEntry& entry) -> Result<void, BackendError> {
    Staged& staged = entry.source == SyncSide::Remote ? plan.fetched.at(entry.source_date)
                                                      : plan.copies.at(entry.backup.date);
    auto archive = local_archive(plan.folder, entry.backup.date);
    if (!archive) return std::unexpected(archive.error());
    auto done = staged.file.commit(*archive);
    if (!done) return std::unexpected(backend_error(done.error()));
    return {};
  };
  auto write = [&](const BackupListInfo& info) -> Result<void, BackendError> {
    auto written = write_game_catalogue(config, name, info);
    if (!written) return std::unexpected(backend_error(written.error()));
    return {};
  };
  for (const MergedEntry* entry : fresh) {
    auto done = put_in_place(*entry);
    if (!done) return std::unexpected(done.error());
  }
  if (!replaced.empty()) {
    BackupListInfo meanwhile{target.name, {}};
    for (const Backup& backup : target.backups) {
      bool taken = std::any_of(replaced.begin(), replaced.end(), [&](const MergedEntry* entry) {
        return entry->backup.date == backup.date;
      });
      if (!taken) meanwhile.backups.push_back(backup);
    }
    auto written = write(meanwhile);
    if (!written) return std::unexpected(written.error());
    for (const MergedEntry* entry : replaced) {
      auto done = put_in_place(*entry);
      if (!done) return std::unexpected(done.error());
    }
  }
  if (!plan.local || *plan.local != target || !replaced.empty()) {
    auto written = write(target);
    if (!written) return std::unexpected(written.error());
  }
  for (const std::string& date : plan.merge.gone) {
    auto file = local_archive(plan.folder, date);
    if (!file) return std::unexpected(file.error());
    if (::unlink(file->c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(backend_error(IoError::last(file->string())));
    }
  }
  std::map<std::string, std::string> stamps;
  for (const Backup& backup : target.backups) {
    auto archive = local_archive(plan.folder, backup.date);
    if (!archive) return std::unexpected(archive.error());
    auto stamp = local_stamp(*archive);
    if (!stamp) return std::unexpected(backend_error(stamp.error()));
    stamps[backup.date] = *stamp;
  }
  return stamps;
}

// Sends the local archive of `date` if it is still the file stamped `stamp` and passes its
// check; false when it is gone or another file took its place (deleted here meanwhile: the
// server must not list it), and when it is damaged (`problem` then says how): a damaged archive
// never reaches the server.
Result<bool, BackendError> upload_if_unchanged(CloudSide& side, const GameName& name,
                                               const fs::path& folder, const std::string& date,
                                               const std::string& stamp, Progress& progress,
                                               std::optional<std::string>& problem) {
  auto file = local_archive(folder, date);
  if (!file) return std::unexpected(file.error());
  auto remote = remote_archive(name, date);
  if (!remote) return std::unexpected(remote.error());
  int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return false;
  if (fd < 0) return std::unexpected(backend_error(IoError::last(file->string())));
  OwnedFd closer(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(backend_error(IoError::last(file->string())));
  if (stamp_of(info) != stamp) return false;
  auto source = zip::FileSource::open(fd, file->string());
  if (!source) return std::unexpected(backend_error(source.error()));
  bool unreadable = false;
  if (auto sound = check_archive(**source, unreadable); !sound) {
    // Not read is not damaged: the synchronisation fails as a failed upload would.
    if (unreadable) {
      return std::unexpected(
          backend_error(IoError(std::make_error_code(std::errc::io_error), file->string())));
    }
    std::cout << "sync: not uploading " << file->string() << ": " << sound.error().message
              << std::endl;
    problem = sound.error().message;
    return false;
  }
  // The open descriptor keeps these very bytes readable even if the file is deleted meanwhile.
  auto sent = side.send(*remote, "/proc/self/fd/" + std::to_string(fd), count_bytes(progress));
  if (!sent) return std::unexpected(backend_error(sent.error()));
  return true;
}

// Brings the cloud to `target` after the local side: archives first, then the catalogue, then
// removals. Entries whose local archive went meanwhile are left out of both the catalogue and
// the next base. Nothing (no base) when the server's catalogue changed since the plan read it.
Result<std::optional<SyncBase>, BackendError> commit_remote(
    CloudSide& side, const GameName& name, const GamePlan& plan, BackupListInfo target,
    const std::map<std::string, std::string>& stamps, SyncState& state, Progress& progress,
    std::map<std::string, std::string>& damaged) {
  std::vector<const MergedEntry*> uploads;
  for (const MergedEntry& entry : plan.merge.entries) {
    if (!entry.on_remote) uploads.push_back(&entry);
  }
  auto hash_of = [&](const MergedEntry& entry) -> std::string {
    if (entry.source == SyncSide::Remote) return plan.fetched.at(entry.source_date).sha256;
    if (!entry.on_local) return plan.copies.at(entry.backup.date).sha256;
    return plan.local_hashes.at(entry.backup.date);
  };
  std::set<std::string> dropped;
  if (!uploads.empty()) {
    for (const MergedEntry* entry : uploads) {
      const std::string& date = entry->backup.date;
      state.uploading[name.text()][date] = {
          size_in_stamp(stamps.at(date)), hash_of(*entry), {}, {}};
    }
    auto recorded = write_sync_state(state);
    if (!recorded) return std::unexpected(recorded.error());
    if (progress.watched()) {
      progress.begin(ProgressStep::Uploading, name.text());
      std::uint64_t bytes = 0;
      for (const MergedEntry* entry : uploads)
        bytes += size_in_stamp(stamps.at(entry->backup.date));
      progress.set_totals(uploads.size(), bytes);
    }
    for (const MergedEntry* entry : uploads) {
      const std::string& date = entry->backup.date;
      std::optional<std::string> problem;
      auto sent =
          upload_if_unchanged(side, name, plan.folder, date, stamps.at(date), progress, problem);
      if (!sent) return std::unexpected(sent.error());
      if (!*sent) dropped.insert(date);
      if (problem) damaged[date] = *problem;
      progress.advance(1, 0);
    }
    progress.complete_step();
  }
  std::erase_if(target.backups,
                [&](const Backup& backup) { return dropped.contains(backup.date); });

  // Another machine's synchronisation may have written the catalogue since it was read.
  auto now = read_remote_catalogue(side, name);
  if (!now) return std::unexpected(now.error());
  if (*now != plan.remote) return std::optional<SyncBase>();
  if (!plan.remote || *plan.remote != target) {
    auto text = write_backup_list_info(target);
    if (!text) return std::unexpected(BackendError::DeserializeError{text.error()});
    auto written = side.write(remote_catalogue_path(name), *text);
    if (!written) return std::unexpected(backend_error(written.error()));
  }
  std::set<std::string> listed = dates_in(target);
  for (const std::string& date : plan.remote_removable) {
    if (listed.contains(date)) continue;
    auto remote = remote_archive(name, date);
    if (!remote) return std::unexpected(remote.error());
    auto deleted = side.remove(*remote);
    if (!deleted) return std::unexpected(backend_error(deleted.error()));
  }

  // The tags the server gives the archives now, for the next synchronisation to trust.
  std::map<std::string, RemoteFileFacts> files = plan.remote_files;
  if (!uploads.empty()) {
    auto listed_now = remote_archives(side, name);
    if (!listed_now) return std::unexpected(listed_now.error());
    files = std::move(*listed_now);
  }
  SyncBase next;
  for (const MergedEntry& entry : plan.merge.entries) {
    const std::string& date = entry.backup.date;
    if (dropped.contains(date)) continue;
    ArchiveRecord record{size_in_stamp(stamps.at(date)), hash_of(entry), stamps.at(date), {}};
    auto facts = files.find(date);
    if (facts != files.end() && facts->second.etag &&
        (!facts->second.size || *facts->second.size == record.size)) {
      record.remote_etag = *facts->second.etag;
    }
    next[date] = {entry.backup.describe, std::move(record)};
  }
  state.uploading.erase(name.text());
  return std::optional<SyncBase>(std::move(next));
}

// One attempt at a game's part: plan without the lock, commit the local side under it, then the
// cloud without it. Nothing (no base) when a side changed meanwhile and the part must start
// again.
Result<std::optional<SyncBase>, BackendError> sync_game_once(
    CloudSide& side, const Config& config, const GameName& name,
    const std::optional<SyncBase>& known_base, bool on_both_sides, SyncState& state,
    SyncReport* report, Progress& progress) {
  GamePlan plan;
  std::map<std::string, ArchiveRecord> cut_uploads;
  if (auto found = state.uploading.find(name.text()); found != state.uploading.end()) {
    cut_uploads = found->second;
  }
  auto planned =
      make_plan(side, config, name, known_base, on_both_sides, cut_uploads, plan, progress);
  if (!planned) return std::unexpected(planned.error());
  BackupListInfo target{plan.local    ? plan.local->name
                        : plan.remote ? plan.remote->name
                                      : name.text(),
                        {}};
  for (const MergedEntry& entry : plan.merge.entries) {
    Backup backup = entry.backup;
    if (entry.source_date != backup.date) {
      // A backup moved to a free date is listed with the path of its new archive.
      auto archive = local_archive(plan.folder, backup.date);
      if (!archive) return std::unexpected(archive.error());
      backup.path = archive->string();
    }
    target.backups.push_back(std::move(backup));
  }

  std::map<std::string, std::string> stamps;
  {
    auto lock = lock_game(name);
    auto unchanged = local_unchanged(config, name, plan);
    if (!unchanged) return std::unexpected(unchanged.error());
    if (!*unchanged) return std::optional<SyncBase>();
    auto committed = commit_local(config, name, plan, target);
    if (!committed) return std::unexpected(committed.error());
    stamps = std::move(*committed);
  }

  std::map<std::string, std::string> damaged;
  auto next = commit_remote(side, name, plan, target, stamps, state, progress, damaged);
  if (!next || !*next) return next;
  for (const auto& [date, problem] : damaged) {
    report->not_sent.push_back({name.text(), date, problem});
  }
  for (const DescribeConflict& conflict : plan.merge.conflicts) {
    std::cout << "sync conflict: " << quoted_form(name.text()) << " " << conflict.date
              << ": kept the local description" << std::endl;
    report->conflicts.push_back({name.text(), conflict});
  }
  for (const MovedBackup& moved : plan.merge.moved) {
    std::cout << "sync: " << quoted_form(name.text()) << " " << moved.from
              << " of this machine is now " << moved.to << std::endl;
    report->moved.push_back({name.text(), moved});
  }
  return next;
}

// How often a game's part starts again when a side keeps changing under it.
constexpr int kGameAttempts = 4;

// Merges one game and returns its new base. Both catalogues are read just before the merge, and
// checked again before each side is written, so that a change made meanwhile (a backup here,
// another machine's synchronisation there) is merged rather than overwritten. A catalogue the
// cloud's configuration does not list is read too, so that none of its entries is dropped. No
// network transfer happens under the game's lock.
Result<SyncBase, BackendError> sync_game(CloudSide& side, const Config& config,
                                         const GameName& name,
                                         const std::optional<SyncBase>& known_base,
                                         bool on_both_sides, SyncState& state, SyncReport* report,
                                         Progress& progress) {
  for (int attempt = 0; attempt < kGameAttempts; ++attempt) {
    auto next =
        sync_game_once(side, config, name, known_base, on_both_sides, state, report, progress);
    if (!next) return std::unexpected(next.error());
    if (*next) return std::move(**next);
  }
  return std::unexpected(BackendError::Unexpected{GenericError(
      "the backups of " + quoted_form(name.text()) + " kept changing during the synchronisation")});
}

// ---- The configurations ----

// Adds to the local configuration the games only the cloud has, as the cloud defines them.
Result<void, BackendError> add_remote_games(const Config& remote) {
  bool changed = false;
  auto saved = update_config([&](Config& config) {
    for (const Game& game : remote.games) {
      if (has_game(config, game.name)) continue;
      config.games.push_back(game);
      changed = true;
    }
    return changed;
  });
  if (!saved) return std::unexpected(BackendError(saved.error()));
  if (!changed) return {};
  auto mirrored = mirror_config(*saved);
  if (!mirrored) return std::unexpected(BackendError(mirrored.error()));
  return {};
}

// Adds to the cloud's configuration the games only this machine has, keeping the cloud's
// settings; a server without a configuration gets the local one.
Result<void, BackendError> add_local_games(CloudSide& side, const Config& local,
                                           const std::optional<Config>& remote) {
  Config merged;
  if (remote) {
    merged = *remote;
    for (const Game& game : local.games) {
      if (!has_game(merged, game.name)) merged.games.push_back(game);
    }
    if (merged == *remote) return {};
  } else {
    // A server without a configuration gets the local file as it stands.
    auto current = get_config();
    if (!current) return std::unexpected(BackendError(current.error()));
    merged = std::move(*current);
  }
  auto text = config_text_for_server(merged);
  if (!text) return std::unexpected(BackendError::DeserializeError{text.error()});
  auto written = side.write(kRemoteConfigPath, *text);
  if (!written) return std::unexpected(backend_error(written.error()));
  return {};
}

// The lock that keeps two synchronisations with one server (address and user) from running at
// once in this process; synchronisations with different servers run side by side.
std::mutex& server_lock(const std::string& endpoint, const std::string& username) {
  static std::mutex guard;
  static std::map<std::pair<std::string, std::string>, std::mutex> locks;
  std::lock_guard held(guard);
  return locks[{endpoint, username}];
}

}  // namespace

Result<SyncReport, BackendError> sync_all(const Connection& connection, Progress& progress) {
  WebDavSide side(connection);
  return sync_with(side, webdav::redact_url(connection.endpoint), connection.username, progress);
}

Result<SyncReport, BackendError> sync_with(CloudSide& side, const std::string& endpoint,
                                           const std::string& username, Progress& progress) {
  std::lock_guard running(server_lock(endpoint, username));

  // Everything the server says is read and checked before anything is written (each game's part
  // reads its catalogues again when it starts).
  auto sides = read_both_configs(side);
  if (!sides) return std::unexpected(sides.error());
  const Config& config = sides->local;
  const std::optional<Config>& remote_config = sides->remote;
  progress.set_totals(sides->names.size(), std::nullopt);
  for (const GameName& name : sides->names) {
    auto catalogue = read_remote_catalogue(side, name);
    if (!catalogue) return std::unexpected(catalogue.error());
    progress.advance(1, 0);
  }

  // The base belongs to one server; with another one the first merge is a plain union.
  SyncState state = read_sync_state();
  if (state.endpoint != endpoint || state.username != username) {
    state = SyncState{endpoint, username, state.last_sync, {}, {}};
  }

  SyncReport report;
  for (const GameName& name : sides->names) {
    bool on_both_sides =
        has_game(config, name.text()) && remote_config && has_game(*remote_config, name.text());
    std::optional<SyncBase> known_base;
    if (auto found = state.games.find(name.text()); found != state.games.end()) {
      known_base = found->second;
    }
    auto base = sync_game(side, config, name, known_base, on_both_sides, state, &report, progress);
    if (!base) return std::unexpected(base.error());
    state.games[name.text()] = std::move(*base);
    auto recorded = write_sync_state(state);
    if (!recorded) return std::unexpected(recorded.error());
  }

  progress.begin(ProgressStep::Reading, std::nullopt);
  auto remote_done = add_local_games(side, config, remote_config);
  if (!remote_done) return std::unexpected(remote_done.error());
  if (remote_config) {
    auto local_done = add_remote_games(*remote_config);
    if (!local_done) return std::unexpected(local_done.error());
  }
  state.last_sync = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  auto recorded = write_sync_state(state);
  if (!recorded) return std::unexpected(recorded.error());
  return report;
}

Result<BackupCounts, BackendError> compare_all(const Connection& connection) {
  WebDavSide side(connection);
  auto sides = read_both_configs(side);
  if (!sides) return std::unexpected(sides.error());
  BackupCounts counts;
  for (const GameName& name : sides->names) {
    std::set<std::string> mine;
    std::set<std::string> theirs;
    auto local = read_local_catalogue(sides->local, name);
    if (!local) return std::unexpected(local.error());
    if (*local) {
      for (const Backup& backup : (*local)->backups) mine.insert(backup.date);
    }
    auto remote = read_remote_catalogue(side, name);
    if (!remote) return std::unexpected(remote.error());
    if (*remote) {
      for (const Backup& backup : (*remote)->backups) theirs.insert(backup.date);
    }
    for (const std::string& date : mine) counts.only_local += theirs.contains(date) ? 0 : 1;
    for (const std::string& date : theirs) counts.only_remote += mine.contains(date) ? 0 : 1;
  }
  return counts;
}

}  // namespace quillfen
