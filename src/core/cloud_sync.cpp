#include "core/cloud_sync.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "archive/archive_check.hpp"
#include "core/backup.hpp"
#include "core/backup_time.hpp"
#include "core/cloud_common.hpp"
#include "core/cloud_mirror.hpp"
#include "core/config.hpp"
#include "core/remote_side.hpp"
#include "util/file_io.hpp"
#include "util/json_text.hpp"
#include "util/sha256.hpp"
#include "util/utf8.hpp"
#include "webdav/remote_path.hpp"

namespace quillfen {

namespace fs = std::filesystem;

// ---- Two-way synchronisation -------------------------------------------------------------------

namespace {

// ---- Reading both sides ----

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

// The remote configuration, nullopt when the server has none yet; every game name checked.
struct RemoteConfig {
  std::optional<Config> config;
  ReadVersion version;
};

Result<RemoteConfig, BackendError> read_remote_config(CloudSide& side) {
  auto version = read_version(side, kRemoteConfigPath);
  if (!version) return std::unexpected(version.error());
  if (!version->file) return RemoteConfig{};
  auto config = parse_config(version->file->text);
  if (!config) return std::unexpected(BackendError::DeserializeError{config.error()});
  for (const Game& game : config->games) {
    auto valid = game_name_from(game.name);
    if (!valid) return std::unexpected(valid.error());
  }
  return RemoteConfig{std::move(*config), std::move(*version)};
}

// A game's remote catalogue, nullopt when the server has none; its name and dates checked.
struct RemoteCatalogue {
  std::optional<BackupListInfo> info;
  ReadVersion version;
};

// A catalogue that does not read at all (a server that stored half of it) counts as none, so
// that the synchronisation writes it again from what both sides hold; one that reads but names
// what is no single path component is refused.
Result<RemoteCatalogue, BackendError> read_remote_catalogue(CloudSide& side, const GameName& name) {
  auto version = read_version(side, remote_catalogue_path(name));
  if (!version) return std::unexpected(version.error());
  if (!version->file) return RemoteCatalogue{};
  auto info = parse_backup_list_info(version->file->text);
  if (!info) {
    std::cout << "sync: the server's catalogue of " << quoted_form(name.text())
              << " does not read (" << info.error().display() << "); it is written again"
              << std::endl;
    return RemoteCatalogue{std::nullopt, std::move(*version)};
  }
  auto valid = check_catalogue(*info);
  if (!valid) return std::unexpected(valid.error());
  return RemoteCatalogue{std::move(*info), std::move(*version)};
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

// What a game's remote folder holds: its archives by date, with what the listing tells of each,
// and its staging files by path, with their date and tag. Empty when the folder is not there.
struct RemoteFolder {
  std::map<std::string, RemoteFileFacts> archives;
  std::map<std::string, std::pair<std::string, std::string>> staging;
};

Result<RemoteFolder, BackendError> remote_archives(CloudSide& side, const GameName& name) {
  auto listed = side.list(remote_game_folder(name));
  if (!listed && listed.error().kind == StorageErrorKind::NotFound) return RemoteFolder{};
  if (!listed) return std::unexpected(backend_error(listed.error()));
  RemoteFolder folder;
  for (const auto& [path, facts] : *listed) {
    std::string file_name = path.substr(path.rfind('/') + 1);
    if (auto date = date_of_archive(file_name)) {
      folder.archives[date->text()] = facts;
    } else if (auto staged = staging_of(file_name)) {
      folder.staging[path] = {staged->first.text(), staged->second};
    }
  }
  return folder;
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
  RemoteConfig remote;
  std::vector<GameName> names;
};

Result<BothConfigs, BackendError> read_both_configs(CloudSide& side) {
  auto local = get_config();
  if (!local) return std::unexpected(BackendError(local.error()));
  if (auto tree = backup_tree_ready(*local); !tree) return std::unexpected(tree.error());
  auto remote = read_remote_config(side);
  if (!remote) return std::unexpected(remote.error());
  auto names = game_names(*local, remote->config);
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
  // The remote catalogue as the merge sees it: as read, with the archives offered back added.
  std::optional<BackupListInfo> remote;
  // The remote catalogue as read, and its version, which the write replacing it expects.
  std::optional<BackupListInfo> remote_read;
  ReadVersion remote_version;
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
  // Dates the remote catalogue lists whose archive the server lacks or holds damaged, and why.
  std::map<std::string, std::string> broken;
  // Dates both sides list whose remote archive is broken: this machine sends its own again.
  std::set<std::string> repairs;
  // Remote entries whose archive cannot be had: left listed on the server as they are, and
  // neither listed here nor in the base, so that the next synchronisation tries again.
  std::vector<Backup> left_remote;
  // Staging files this machine's cut uploads left in the remote folder.
  std::vector<std::string> stale_staging;
};

// Whether a failed transfer of a remote archive says the server's copy is bad (missing or
// damaged), rather than that the server or the network failed.
bool remote_copy_bad(const TransferError& error) {
  const auto* storage = std::get_if<StorageError>(&error);
  return storage != nullptr && (storage->kind == StorageErrorKind::NotFound ||
                                storage->kind == StorageErrorKind::Damaged);
}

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

  // The remote archive of `date`, fetched once into a staged file and hashed; nullptr when the
  // server's copy is missing or damaged (plan.broken then says why).
  Result<const Staged*, BackendError> fetch(const std::string& date) {
    if (auto known = plan_.fetched.find(date); known != plan_.fetched.end()) return &known->second;
    if (plan_.broken.contains(date)) return nullptr;
    auto file = reserve_staging(plan_.folder, date);
    if (!file) return std::unexpected(file.error());
    Staged staged{std::move(*file), {}, 0};
    auto remote = remote_archive(name_, date);
    if (!remote) return std::unexpected(remote.error());
    auto received = side_.fetch(*remote, staged.file.path(), count_bytes(progress_));
    if (!received && remote_copy_bad(received.error())) {
      plan_.broken[date] = backend_error(received.error()).display();
      return nullptr;
    }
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
  // Nothing when the server's copy is broken: what it was cannot be told.
  Result<std::optional<bool>, BackendError> remote_holds(const std::string& date,
                                                         const ArchiveRecord& record) {
    if (plan_.broken.contains(date)) return std::optional<bool>();
    auto facts = plan_.remote_files.find(date);
    if (facts == plan_.remote_files.end()) return std::optional<bool>(false);
    if (facts->second.size && *facts->second.size != record.size) return std::optional<bool>(false);
    if (facts->second.etag && !record.remote_etag.empty() &&
        *facts->second.etag == record.remote_etag) {
      return std::optional<bool>(true);
    }
    auto staged = fetch(date);
    if (!staged) return std::unexpected(staged.error());
    if (*staged == nullptr) return std::optional<bool>();
    return std::optional<bool>((*staged)->sha256 == record.sha256);
  }

  Result<std::optional<bool>, BackendError> remote_is_base(const std::string& date) {
    const ArchiveRecord* record = base_record(date);
    if (record == nullptr) return std::optional<bool>();
    return remote_holds(date, *record);
  }

  // Whether both sides' archives of `date` hold the same bytes. A broken remote copy counts as
  // this side's: it is sent again.
  Result<bool, BackendError> same_on_both(const std::string& date, std::optional<bool> local_base,
                                          std::optional<bool> remote_base) {
    if (plan_.broken.contains(date)) return true;
    if (local_base == true && remote_base == true) return true;
    if (local_base.has_value() && remote_base.has_value() && *local_base != *remote_base) {
      return false;
    }
    auto mine = local_hash(date);
    if (!mine) return std::unexpected(mine.error());
    // Fetched even when the sizes already differ: a server copy cut short is no other backup but
    // a broken copy of this one, to be sent again.
    auto theirs = fetch(date);
    if (!theirs) return std::unexpected(theirs.error());
    if (*theirs == nullptr) return true;
    return (*theirs)->sha256 == *mine;
  }

  const GameName& name() const { return name_; }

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

// What is known of the archives of every date either catalogue lists, which remote archives
// without an entry may go, and which remote archives are broken.
Result<void, BackendError> find_facts(Planner& planner, GamePlan& plan) {
  std::set<std::string> here = dates_in(plan.local);
  std::set<std::string> there = dates_in(plan.remote);
  for (const std::string& date : there) {
    if (!plan.remote_files.contains(date)) {
      plan.broken[date] = "the server lists this backup but does not hold its archive";
    }
  }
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
      if (!*same && local_base == false && remote_base == true) {
        plan.facts.replaced_here.insert(date);
      }
      if (!*same && local_base == true && remote_base == false) {
        plan.facts.replaced_there.insert(date);
      }
      if (plan.broken.contains(date)) plan.repairs.insert(date);
    }
    // An archive of the base that only the server still lists may go once its deletion here
    // is merged.
    if (!here.contains(date) && remote_base != false) plan.remote_removable.insert(date);
  }
  return {};
}

// Sorts out the archives on the server that its catalogue does not list. This machine's own
// upload left by a cut synchronisation, and a backup of the base deleted here, may go; the
// server keeps every other one and it is offered back (listed again): an entry lost to a race
// or to a server that dropped a write is no deletion. A deletion made elsewhere and cut before
// its archive went is made again by the machine that made it, whose base still holds it.
Result<void, BackendError> sort_out_unlisted(
    Planner& planner, GamePlan& plan, const std::map<std::string, ArchiveRecord>& cut_uploads) {
  std::set<std::string> there = dates_in(plan.remote);
  std::map<std::string, const Backup*> here;
  if (plan.local) {
    for (const Backup& backup : plan.local->backups) here.emplace(backup.date, &backup);
  }
  std::vector<Backup> offered;
  for (const auto& [date, facts] : plan.remote_files) {
    if (there.contains(date)) continue;
    auto mine = here.find(date);
    std::optional<bool> ours;
    if (auto sent = cut_uploads.find(date); sent != cut_uploads.end()) {
      auto holds = planner.remote_holds(date, sent->second);
      if (!holds) return std::unexpected(holds.error());
      ours = holds->value_or(true);
      if (ours == true && mine != here.end()) {
        // Sent from here and still listed here: the merge sends it again in its place.
        auto hash = planner.local_hash(date);
        if (!hash) return std::unexpected(hash.error());
        if (*hash == sent->second.sha256) continue;
        ours = false;
      }
    }
    const BaseBackup* in_base = nullptr;
    if (plan.base) {
      if (auto found = plan.base->find(date); found != plan.base->end()) in_base = &found->second;
    }
    if (mine == here.end() && ours != true && in_base != nullptr) {
      auto is = planner.remote_is_base(date);
      if (!is) return std::unexpected(is.error());
      ours = is->value_or(true);
    }
    if (mine == here.end() && ours == true) {
      plan.remote_removable.insert(date);
      continue;
    }
    Backup backup{date, {}, {}};
    if (mine != here.end()) {
      backup = *mine->second;
    } else {
      auto archive = local_archive(plan.folder, date);
      if (!archive) return std::unexpected(archive.error());
      backup.path = archive->string();
      if (in_base != nullptr) backup.describe = in_base->describe;
    }
    std::cout << "sync: the server holds " << quoted_form(planner.name().text()) << " " << date
              << " unlisted; listing it again" << std::endl;
    offered.push_back(std::move(backup));
  }
  if (offered.empty()) return {};
  if (!plan.remote) plan.remote = BackupListInfo{planner.name().text(), {}};
  for (Backup& backup : offered) plan.remote->backups.push_back(std::move(backup));
  std::stable_sort(plan.remote->backups.begin(), plan.remote->backups.end(),
                   [](const Backup& a, const Backup& b) { return a.date < b.date; });
  return {};
}

// Why the server's date `date` is refused, or nothing: a date that is not of the form every
// backup gets (another program's, full-width digits), or one more than a day ahead of every
// clock on earth (local times run up to 14 hours ahead of UTC), would take "newest" for good.
std::optional<std::string> odd_date(const std::string& date) {
  std::optional<std::time_t> when = calendar_seconds(date);
  if (!is_backup_date(date) || !when) return "its date is not of the form 2024-05-01_09-07-03";
  constexpr std::time_t kAhead = (24 + 14) * 3600;
  if (*when > std::time(nullptr) + kAhead) return "its date lies in the future";
  return std::nullopt;
}

// Leaves the server's entries of odd dates (odd_date) out of the merge: they stay on the server
// as they are, their archives with them, and the report names them.
void refuse_odd_dates(GamePlan& plan) {
  if (!plan.remote) return;
  std::erase_if(plan.remote->backups, [&](const Backup& backup) {
    std::optional<std::string> why = odd_date(backup.date);
    if (!why) return false;
    plan.broken[backup.date] = *why;
    plan.left_remote.push_back(backup);
    plan.remote_files.erase(backup.date);
    return true;
  });
  std::erase_if(plan.remote_files,
                [](const auto& file) { return odd_date(file.first).has_value(); });
}

// Notes in `deleted` the backups of the base that this side no longer holds: deleted here since
// the last synchronisation (or replaced by a new backup of the same date).
void record_deletions(const GamePlan& plan, std::map<std::string, DeletedBackup>& deleted) {
  if (!plan.base) return;
  std::set<std::string> here = dates_in(plan.local);
  const std::time_t now = std::time(nullptr);
  for (const auto& [date, backup] : *plan.base) {
    if (!backup.archive || here.contains(date)) continue;
    deleted.try_emplace(backup.archive->sha256, DeletedBackup{date, backup.archive->size, now});
  }
}

// The file here that holds a side's archive of `date`, once the plan has brought it here: the
// local archive, or the remote one as fetched (the local one when both sides hold the same
// bytes). Empty when there is none.
fs::path archive_here(const GamePlan& plan, SyncSide side, const std::string& date) {
  if (side == SyncSide::Remote) {
    if (auto fetched = plan.fetched.find(date); fetched != plan.fetched.end()) {
      return fetched->second.file.path();
    }
    if (plan.facts.differing.contains(date) || !plan.local ||
        std::ranges::find(plan.local->backups, date, &Backup::date) == plan.local->backups.end()) {
      return {};
    }
  }
  auto archive = local_archive(plan.folder, date);
  return archive ? *archive : fs::path();
}

// Reads both catalogues and everything the merge needs, merges, and brings here every archive
// the local side lacks, without the game's lock.
Result<void, BackendError> make_plan(CloudSide& side, const Config& config, const GameName& name,
                                     const std::optional<SyncBase>& known_base, bool on_both_sides,
                                     const std::map<std::string, ArchiveRecord>& cut_uploads,
                                     std::map<std::string, DeletedBackup>& deleted, GamePlan& plan,
                                     Progress& progress) {
  progress.begin(ProgressStep::Reading, name.text());
  plan.folder = game_folder(config, name);
  auto local = read_local_catalogue(config, name);
  if (!local) return std::unexpected(local.error());
  plan.local = std::move(*local);
  auto remote = read_remote_catalogue(side, name);
  if (!remote) return std::unexpected(remote.error());
  plan.remote = remote->info;
  plan.remote_read = std::move(remote->info);
  plan.remote_version = std::move(remote->version);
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
  plan.remote_files = std::move(files->archives);
  refuse_odd_dates(plan);
  for (const auto& [path, staged] : files->staging) {
    auto sent = cut_uploads.find(staged.first);
    if (sent != cut_uploads.end() && sent->second.sha256.starts_with(staged.second)) {
      plan.stale_staging.push_back(path);
    }
  }

  record_deletions(plan, deleted);

  Planner planner(side, name, plan, progress);
  auto sorted = sort_out_unlisted(planner, plan, cut_uploads);
  if (!sorted) return sorted;
  auto found = find_facts(planner, plan);
  if (!found) return found;
  for (const std::string& date : plan.facts.replaced_here) {
    const ArchiveRecord& old = *plan.base->at(date).archive;
    deleted.try_emplace(old.sha256, DeletedBackup{date, old.size, std::time(nullptr)});
  }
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
  // A backup deleted here that the server lists again (another machine had it still, and sent it
  // back, under its date or another) goes again: its bytes are known.
  std::erase_if(plan.merge.entries, [&](const MergedEntry& entry) {
    if (entry.on_local || entry.source != SyncSide::Remote) return false;
    auto fetched = plan.fetched.find(entry.source_date);
    if (fetched == plan.fetched.end() || !deleted.contains(fetched->second.sha256)) return false;
    std::cout << "sync: " << quoted_form(name.text()) << " " << entry.source_date
              << " is a backup deleted here; removing it from the server again" << std::endl;
    plan.remote_removable.insert(entry.source_date);
    return true;
  });
  // A backup whose archive the server lacks or holds damaged, and that only the server has,
  // stays there as it is.
  std::erase_if(plan.merge.entries, [&](const MergedEntry& entry) {
    if (entry.on_local || entry.source != SyncSide::Remote ||
        !plan.broken.contains(entry.source_date)) {
      return false;
    }
    plan.left_remote.push_back(entry.backup);
    return true;
  });
  // The hashes the next base records for the archives this side already holds.
  for (const MergedEntry& entry : plan.merge.entries) {
    if (!entry.on_local) continue;
    auto hash = planner.local_hash(entry.backup.date);
    if (!hash) return std::unexpected(hash.error());
  }
  order_by_creation(plan.merge.entries, plan.local ? plan.local->backups : none,
                    plan.remote ? plan.remote->backups : none,
                    [&plan](SyncSide side, const std::string& date) {
                      return creation_moment(archive_here(plan, side, date), date);
                    });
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

// Sends the local archive of `date` to `remote` if it is still the file stamped `stamp` and
// passes its check; false when it is gone or another file took its place (deleted here
// meanwhile: the server must not list it), and when it is damaged (`problem` then says how): a
// damaged archive never reaches the server.
Result<bool, BackendError> upload_if_unchanged(CloudSide& side, const fs::path& folder,
                                               const std::string& date, const std::string& remote,
                                               const std::string& stamp, Progress& progress,
                                               std::optional<std::string>& problem) {
  auto file = local_archive(folder, date);
  if (!file) return std::unexpected(file.error());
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
  auto sent = side.send(remote, "/proc/self/fd/" + std::to_string(fd), count_bytes(progress));
  if (!sent) return std::unexpected(backend_error(sent.error()));
  return true;
}

// An archive sent to its staging file, waiting to be moved to its own name.
struct Sent {
  std::string date;
  std::string staging;
  std::string remote;
  std::uint64_t size = 0;
  // Whether a file is at the archive's own name already (this machine's cut upload, or a broken
  // copy being repaired), which the move then replaces.
  bool replaces = false;
};

// Whether the server lists every file of `sent` (by `path_of`) with its size.
Result<bool, BackendError> all_listed(CloudSide& side, const GameName& name,
                                      const std::vector<Sent>& sent,
                                      const std::string Sent::*path_of,
                                      std::map<std::string, RemoteFileFacts>* listing = nullptr) {
  if (sent.empty()) return true;
  auto listed = side.list(remote_game_folder(name));
  if (!listed) return std::unexpected(backend_error(listed.error()));
  // All are in the one folder listed: their names tell them apart.
  auto file_name = [](const std::string& path) { return path.substr(path.rfind('/') + 1); };
  std::map<std::string, const RemoteFileFacts*> by_name;
  for (const auto& [path, facts] : *listed) by_name[file_name(path)] = &facts;
  for (const Sent& file : sent) {
    auto found = by_name.find(file_name(file.*path_of));
    if (found == by_name.end() || (found->second->size && *found->second->size != file.size)) {
      return false;
    }
  }
  if (listing != nullptr) *listing = std::move(*listed);
  return true;
}

// Whether two listings name the same archives with the same sizes. Tags are left out: a server
// may tag a file weakly in its first second and strongly after.
bool same_archives(const std::map<std::string, RemoteFileFacts>& a,
                   const std::map<std::string, RemoteFileFacts>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.first == y.first && x.second.size == y.second.size;
  });
}

// How a game's commit on the cloud side ended.
struct RemoteOutcome {
  // The next base; nothing when the server's catalogue changed since the plan read it, and the
  // part must start again.
  std::optional<SyncBase> base;
  // Neither a lock nor a strong tag kept other machines from writing at the same moment.
  bool unguarded = false;
};

// Adds `kept`, an entry of the remote catalogue `remote`, to `target` right after the entry the
// remote catalogue lists before it (at the start when there is none).
void insert_in_remote_order(BackupListInfo& target, const Backup& kept,
                            const std::optional<BackupListInfo>& remote) {
  auto place = target.backups.begin();
  if (remote) {
    auto own = std::ranges::find(remote->backups, kept.date, &Backup::date);
    for (auto before = remote->backups.begin(); before != own; ++before) {
      auto found = std::ranges::find(target.backups, before->date, &Backup::date);
      if (found != target.backups.end()) place = std::next(found);
    }
  }
  target.backups.insert(place, kept);
}

// Brings the cloud to `target` after the local side, under the protocol every writer of the
// remote layout keeps (see the README's section on the synchronisation): archives are sent to
// staging files and checked against the listing; then, with the game's folder locked, the
// catalogue is read again (any change since the plan: start again), the archives are moved to
// their names (never over another machine's file), checked again, the catalogue is written on
// the condition that it is still the one read and read back, and removals follow. Entries
// whose local archive went meanwhile are left out of both the catalogue and the next base.
Result<RemoteOutcome, BackendError> commit_remote(CloudSide& side, const GameName& name,
                                                  const GamePlan& plan, BackupListInfo target,
                                                  const std::map<std::string, std::string>& stamps,
                                                  SyncState& state, Progress& progress,
                                                  std::map<std::string, std::string>& damaged) {
  std::vector<const MergedEntry*> uploads;
  for (const MergedEntry& entry : plan.merge.entries) {
    if (!entry.on_remote || plan.repairs.contains(entry.backup.date)) uploads.push_back(&entry);
  }
  auto hash_of = [&](const MergedEntry& entry) -> std::string {
    if (entry.source == SyncSide::Remote && plan.fetched.contains(entry.source_date)) {
      return plan.fetched.at(entry.source_date).sha256;
    }
    if (!entry.on_local) return plan.copies.at(entry.backup.date).sha256;
    return plan.local_hashes.at(entry.backup.date);
  };
  std::set<std::string> dropped;
  std::vector<Sent> sent;
  RemoteFolderLock lock(side);
  // Staged files are removed on every way out before they are moved; a failure to remove one
  // only leaves a file no catalogue names, which the next synchronisation removes.
  auto forget_staging = [&] {
    for (const Sent& file : sent) (void)side.remove(file.staging, lock.get());
  };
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
      auto checked = backup_date_from(date);
      if (!checked) return std::unexpected(checked.error());
      Sent file{date, remote_staging_path(name, *checked, hash_of(*entry).substr(0, 16)),
                remote_archive_path(name, *checked), size_in_stamp(stamps.at(date)),
                plan.remote_files.contains(date)};
      std::optional<std::string> problem;
      auto done = upload_if_unchanged(side, plan.folder, date, file.staging, stamps.at(date),
                                      progress, problem);
      if (!done) {
        forget_staging();
        return std::unexpected(done.error());
      }
      if (*done) sent.push_back(std::move(file));
      if (!*done) dropped.insert(date);
      if (problem) damaged[date] = *problem;
      progress.advance(1, 0);
    }
    progress.complete_step();
  }
  // A broken remote copy this machine could not send again stays listed as it is.
  std::erase_if(target.backups, [&](const Backup& backup) {
    return dropped.contains(backup.date) && !plan.repairs.contains(backup.date);
  });
  auto staged = all_listed(side, name, sent, &Sent::staging);
  if (!staged || !*staged) {
    forget_staging();
    if (!staged) return std::unexpected(staged.error());
    return std::unexpected(server_did_not_keep("the archives sent"));
  }

  for (const Backup& kept : plan.left_remote)
    insert_in_remote_order(target, kept, plan.remote_read);
  std::set<std::string> listed = dates_in(target);
  const bool new_catalogue = !plan.remote_read || *plan.remote_read != target;
  const bool removals =
      !plan.stale_staging.empty() ||
      std::any_of(plan.remote_removable.begin(), plan.remote_removable.end(),
                  [&](const std::string& date) { return !listed.contains(date); });

  const bool writes = !sent.empty() || new_catalogue || removals;
  if (writes) {
    if (auto taken = lock.take(remote_game_folder(name)); !taken) {
      forget_staging();
      return std::unexpected(taken.error());
    }
    // Another machine's synchronisation may have written the catalogue since it was read.
    auto now = read_remote_catalogue(side, name);
    if (!now) {
      forget_staging();
      return std::unexpected(now.error());
    }
    // The archives too: the plan read the listing without a lock, perhaps between another
    // machine's catalogue and the removals that followed it.
    auto files = remote_archives(side, name);
    if (!files) {
      forget_staging();
      return std::unexpected(files.error());
    }
    std::erase_if(files->archives,
                  [](const auto& file) { return odd_date(file.first).has_value(); });
    if (now->version != plan.remote_version || !same_archives(files->archives, plan.remote_files)) {
      forget_staging();
      lock.release();
      return RemoteOutcome{};
    }
  }
  for (const Sent& file : sent) {
    auto moved = side.move(file.staging, file.remote, file.replaces, lock.get());
    if (!moved && moved.error().kind == StorageErrorKind::PreconditionFailed) {
      // Another machine's archive took the name meanwhile (a server without locks).
      forget_staging();
      lock.release();
      return RemoteOutcome{};
    }
    if (!moved) {
      forget_staging();
      return std::unexpected(backend_error(moved.error()));
    }
  }
  std::map<std::string, RemoteFileFacts> listing;
  auto placed = all_listed(side, name, sent, &Sent::remote, &listing);
  if (!placed) return std::unexpected(placed.error());
  if (!*placed) return std::unexpected(server_did_not_keep("the archives moved into place"));

  if (new_catalogue) {
    auto text = write_backup_list_info(target);
    if (!text) return std::unexpected(BackendError::DeserializeError{text.error()});
    auto written =
        write_checked(side, remote_catalogue_path(name), *text, plan.remote_version, lock.get());
    if (!written && precondition_failed(written.error())) return RemoteOutcome{};
    if (!written) return std::unexpected(written.error());
  }
  for (const std::string& date : plan.remote_removable) {
    if (listed.contains(date)) continue;
    auto remote = remote_archive(name, date);
    if (!remote) return std::unexpected(remote.error());
    auto deleted = side.remove(*remote, lock.get());
    if (!deleted) return std::unexpected(backend_error(deleted.error()));
  }
  for (const std::string& path : plan.stale_staging) {
    auto deleted = side.remove(path, lock.get());
    if (!deleted) return std::unexpected(backend_error(deleted.error()));
  }
  RemoteOutcome outcome;
  // Without a lock only the server's own checks of conditions guard the write, and not every
  // server that gives tags keeps to them (nginx does not).
  outcome.unguarded = writes && lock.get() == nullptr;
  lock.release();

  // The tags the server gives the archives now, for the next synchronisation to trust.
  std::map<std::string, RemoteFileFacts> files = plan.remote_files;
  for (const auto& [path, facts] : listing) {
    if (auto date = date_of_archive(path.substr(path.rfind('/') + 1))) files[date->text()] = facts;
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
  outcome.base = std::move(next);
  return outcome;
}

// What both sides held once the local side was committed, for a part that starts again after
// the cloud side changed under it: the entries the server listed as it was read (with its
// descriptions, so that a change made here still counts as one), and the deletions made here
// that the server has yet to follow. Without it, a backup the server deleted meanwhile would
// be sent back as new, and one deleted here fetched back.
SyncBase base_after_local(const GamePlan& plan, const std::map<std::string, std::string>& stamps) {
  SyncBase base;
  std::map<std::string, const Backup*> remote;
  if (plan.remote) {
    for (const Backup& backup : plan.remote->backups) remote.emplace(backup.date, &backup);
  }
  for (const MergedEntry& entry : plan.merge.entries) {
    const std::string& date = entry.backup.date;
    auto listed = remote.find(date);
    auto stamp = stamps.find(date);
    if (!entry.on_remote || listed == remote.end() || stamp == stamps.end()) continue;
    std::string hash;
    if (entry.source == SyncSide::Remote && plan.fetched.contains(entry.source_date)) {
      hash = plan.fetched.at(entry.source_date).sha256;
    } else if (auto known = plan.local_hashes.find(date); known != plan.local_hashes.end()) {
      hash = known->second;
    } else {
      continue;
    }
    base[date] = {listed->second->describe,
                  ArchiveRecord{size_in_stamp(stamp->second), hash, stamp->second, {}}};
  }
  if (plan.base) {
    for (const std::string& date : plan.merge.gone) {
      auto known = plan.base->find(date);
      if (remote.contains(date) && known != plan.base->end()) base[date] = known->second;
    }
  }
  return base;
}

// How one attempt at a game's part ended: done with the next base, or to start again with the
// base `base`, or failed (`error`) with the base `base` where the local side had changed already.
struct Attempt {
  bool done = false;
  std::optional<SyncBase> base;
  bool unguarded = false;
  std::optional<BackendError> error;
};

// One attempt at a game's part: plan without the lock, commit the local side under it, then the
// cloud without it.
Result<Attempt, BackendError> sync_game_once(CloudSide& side, const Config& config,
                                             const GameName& name,
                                             const std::optional<SyncBase>& known_base,
                                             bool on_both_sides, SyncState& state,
                                             SyncReport* report, Progress& progress) {
  GamePlan plan;
  std::map<std::string, ArchiveRecord> cut_uploads;
  if (auto found = state.uploading.find(name.text()); found != state.uploading.end()) {
    cut_uploads = found->second;
  }
  auto planned = make_plan(side, config, name, known_base, on_both_sides, cut_uploads,
                           state.deleted[name.text()], plan, progress);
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
    if (!*unchanged) return Attempt{false, known_base, false, std::nullopt};
    auto committed = commit_local(config, name, plan, target);
    if (!committed) return std::unexpected(committed.error());
    stamps = std::move(*committed);
  }

  std::map<std::string, std::string> damaged;
  auto outcome = commit_remote(side, name, plan, target, stamps, state, progress, damaged);
  if (!outcome) return Attempt{false, base_after_local(plan, stamps), false, outcome.error()};
  if (!outcome->base) return Attempt{false, base_after_local(plan, stamps), false, std::nullopt};
  for (const auto& [date, problem] : damaged) {
    report->not_sent.push_back({name.text(), date, problem});
  }
  for (const Backup& left : plan.left_remote) {
    report->skipped.push_back({name.text(), left.date, plan.broken.at(left.date)});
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
  return Attempt{true, std::move(outcome->base), outcome->unguarded, std::nullopt};
}

// How often a game's part starts again when a side keeps changing under it.
constexpr int kGameAttempts = 6;

// A pause of a random length before a part starts again, so that two machines that met do not
// keep meeting.
void pause_before_retry(int attempt) {
  thread_local std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> spread(50, 250 * (attempt + 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(spread(random)));
}

// How a game's part ended: its next base (also after a failure, where the local side changed
// before it), and its failure.
struct GameResult {
  std::optional<SyncBase> base;
  std::optional<BackendError> error;
};

// Merges one game. Both catalogues are read just before the merge, and checked again before each
// side is written, so that a change made meanwhile (a backup here, another machine's
// synchronisation there) is merged rather than overwritten. A catalogue the cloud's
// configuration does not list is read too, so that none of its entries is dropped. No network
// transfer happens under the game's lock.
GameResult sync_game(CloudSide& side, const Config& config, const GameName& name,
                     const std::optional<SyncBase>& known_base, bool on_both_sides,
                     SyncState& state, SyncReport* report, Progress& progress) {
  std::optional<SyncBase> base = known_base;
  bool changed_here = false;
  auto failed = [&](BackendError error) {
    return GameResult{changed_here ? std::move(base) : std::nullopt, std::move(error)};
  };
  for (int attempt = 0; attempt < kGameAttempts; ++attempt) {
    if (attempt > 0) pause_before_retry(attempt);
    auto tried = sync_game_once(side, config, name, base, on_both_sides, state, report, progress);
    if (!tried) return failed(tried.error());
    if (tried->done) {
      if (tried->unguarded) report->unguarded = true;
      return GameResult{std::move(tried->base), std::nullopt};
    }
    if (tried->base != base) changed_here = true;
    base = std::move(tried->base);
    if (tried->error) return failed(std::move(*tried->error));
  }
  return failed(BackendError::Unexpected{GenericError(
      "the backups of " + quoted_form(name.text()) + " kept changing during the synchronisation")});
}

// ---- The configurations ----

// Adds to the local configuration the games only the cloud has, as the cloud defines them, and
// uploads the configuration (with always_sync on) when that or `changed_before` changed it.
Result<void, BackendError> add_remote_games(const Config& remote, bool changed_before) {
  bool changed = changed_before;
  auto saved = update_config([&](Config& config) {
    bool added = false;
    for (const Game& game : remote.games) {
      if (has_game(config, game.name)) continue;
      config.games.push_back(game);
      added = true;
    }
    changed = changed || added;
    return added;
  });
  if (!saved) return std::unexpected(BackendError(saved.error()));
  if (!changed) return {};
  auto mirrored = mirror_config(*saved);
  if (!mirrored) return std::unexpected(BackendError(mirrored.error()));
  return {};
}

// Adds to the cloud's configuration the games only this machine has, but those of `withheld`,
// and drops from it those of `deleted_here`, keeping the cloud's settings; a server without a
// configuration gets the local one. `first` is the configuration the synchronisation read first:
// a game it listed that is gone now was deleted by another machine meanwhile, and goes back only
// when this synchronisation sent it backups (`sent_to`: they outweigh the deletion, which could
// not have seen them). The configuration is read again first when there are such games. The
// write is conditional on the configuration read (another machine's write in between makes it
// read and merge again), and read back. Returns the configuration the server holds afterwards.
Result<std::optional<Config>, BackendError> add_local_games(
    CloudSide& side, const Config& local, RemoteConfig remote,
    const std::set<std::string>& deleted_here, const std::set<std::string>& withheld,
    const std::set<std::string>& sent_to) {
  const std::optional<Config> first = remote.config;
  for (int attempt = 0; attempt < kGameAttempts; ++attempt) {
    if (attempt > 0 || !sent_to.empty()) {
      if (attempt > 0) pause_before_retry(attempt);
      auto again = read_remote_config(side);
      if (!again) return std::unexpected(again.error());
      remote = std::move(*again);
    }
    Config merged;
    if (remote.config) {
      merged = *remote.config;
      std::erase_if(merged.games,
                    [&](const Game& game) { return deleted_here.contains(game.name); });
      for (const Game& game : local.games) {
        bool deleted_meanwhile = first && has_game(*first, game.name);
        if (!withheld.contains(game.name) && !has_game(merged, game.name) &&
            (!deleted_meanwhile || sent_to.contains(game.name))) {
          merged.games.push_back(game);
        }
      }
      if (merged == *remote.config) return std::move(remote.config);
    } else {
      // A server without a configuration gets the local file as it stands (less the password).
      auto current = get_config();
      if (!current) return std::unexpected(BackendError(current.error()));
      merged = std::move(*current);
    }
    auto text = config_text_for_server(merged);
    if (!text) return std::unexpected(BackendError::DeserializeError{text.error()});
    auto written = write_checked(side, kRemoteConfigPath, *text, remote.version, nullptr);
    if (!written && precondition_failed(written.error())) continue;
    if (!written) return std::unexpected(written.error());
    return std::optional<Config>(std::move(merged));
  }
  return std::unexpected(BackendError::Unexpected{
      GenericError("the configuration on the server kept changing during the synchronisation")});
}

// Whether the server holds every backup `local` lists, as the base recorded it: under its date,
// and the local archive (in `folder`) still the one recorded. A date the base does not know with
// its archive, or whose local archive is another backup now (a deletion and a backup within a
// second), counts as missing there.
Result<bool, BackendError> all_on_server(const fs::path& folder,
                                         const std::optional<BackupListInfo>& local,
                                         const std::set<std::string>& on_server,
                                         const SyncBase& base) {
  if (!local) return true;
  for (const Backup& backup : local->backups) {
    auto known = base.find(backup.date);
    if (!on_server.contains(backup.date) || known == base.end() || !known->second.archive) {
      return false;
    }
    const ArchiveRecord& record = *known->second.archive;
    auto archive = local_archive(folder, backup.date);
    if (!archive) return std::unexpected(archive.error());
    auto stamp = local_stamp(*archive);
    if (!stamp) return std::unexpected(backend_error(stamp.error()));
    if (*stamp == record.local_stamp) continue;
    auto hash = sha256_of_file(*archive);
    if (!hash) return std::unexpected(backend_error(hash.error()));
    if (*hash != record.sha256) return false;
  }
  return true;
}

// Whether the server's catalogue of the game `name`, deleted here, lists (as `dates`) only
// backups the base holds, as it recorded them: nothing another machine made since this one last
// synchronised. The folder's listing tells by size and entity tag; where the server gives no tag,
// a date and size the base knows count as its backup.
Result<bool, BackendError> nothing_new_there(CloudSide& side, const GameName& name,
                                             const std::set<std::string>& dates,
                                             const SyncBase& base) {
  auto folder = remote_archives(side, name);
  if (!folder) return std::unexpected(folder.error());
  for (const std::string& date : dates) {
    auto known = base.find(date);
    if (known == base.end()) return false;
    auto facts = folder->archives.find(date);
    // A base from before archives were recorded knows only the date; an archive gone from the
    // server holds nothing to keep.
    if (!known->second.archive || facts == folder->archives.end()) continue;
    const ArchiveRecord& record = *known->second.archive;
    if (facts->second.size && *facts->second.size != record.size) return false;
    if (facts->second.etag && !record.remote_etag.empty() &&
        *facts->second.etag != record.remote_etag) {
      return false;
    }
  }
  return true;
}

// Removes from the local configuration a game deleted on another machine, unless a backup the
// server lacks was made here since it was checked (false then). Only the configuration changes:
// the game's folder and its archives stay (delete_game would remove them), since this machine
// did not decide the deletion; whoever wants the game back here adds it again.
Result<bool, BackendError> drop_deleted_game(const Config& config, const GameName& name,
                                             const std::set<std::string>& on_server,
                                             const SyncBase& base) {
  auto lock = lock_game(name);
  auto local = read_local_catalogue(config, name);
  if (!local) return std::unexpected(local.error());
  auto held = all_on_server(game_folder(config, name), *local, on_server, base);
  if (!held) return std::unexpected(held.error());
  if (!*held) return false;
  auto saved = update_config([&](Config& current) {
    return std::erase_if(current.games,
                         [&](const Game& game) { return game.name == name.text(); }) > 0;
  });
  if (!saved) return std::unexpected(BackendError(saved.error()));
  return true;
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
  const std::optional<Config>& remote_config = sides->remote.config;
  progress.set_totals(sides->names.size(), std::nullopt);
  std::map<std::string, std::set<std::string>> remote_dates;
  for (const GameName& name : sides->names) {
    auto catalogue = read_remote_catalogue(side, name);
    if (!catalogue) return std::unexpected(catalogue.error());
    if (catalogue->info) {
      for (const Backup& backup : catalogue->info->backups) {
        remote_dates[name.text()].insert(backup.date);
      }
    }
    progress.advance(1, 0);
  }

  // The base belongs to one server; with another one the first merge is a plain union.
  SyncState state = read_sync_state();
  if (state.endpoint != endpoint || state.username != username) {
    // Deletions are facts about backups, not about one server: they stay.
    state = SyncState{endpoint, username, state.last_sync, {}, {}, std::move(state.deleted)};
  }

  // A game the base knows was listed by both configurations after the last synchronisation, so
  // the side that lacks it now deleted it. A server without a configuration was emptied, which
  // deletes nothing.
  SyncReport report;
  std::set<std::string> deleted_here;
  std::map<std::string, GameName> to_drop;
  std::set<std::string> withheld;
  if (remote_config) {
    for (const auto& [game, base] : state.games) {
      bool here = has_game(config, game);
      bool there = has_game(*remote_config, game);
      if (!here && there) {
        auto name = game_name_from(game);
        if (!name) return std::unexpected(name.error());
        auto nothing_new = nothing_new_there(side, *name, remote_dates[game], base);
        if (!nothing_new) return std::unexpected(nothing_new.error());
        if (*nothing_new) {
          deleted_here.insert(game);
        } else {
          std::cout << "sync: " << quoted_form(game)
                    << " was deleted here, but another machine backed it up since; it comes back"
                    << std::endl;
          report.back_after_deletion.push_back(game);
        }
      }
      if (!here || there) continue;
      auto name = game_name_from(game);
      if (!name) return std::unexpected(name.error());
      auto local = read_local_catalogue(config, *name);
      if (!local) return std::unexpected(local.error());
      auto held = all_on_server(game_folder(config, *name), *local, remote_dates[game], base);
      if (!held) return std::unexpected(held.error());
      if (*held) {
        withheld.insert(game);
        to_drop.emplace(game, std::move(*name));
      } else {
        // Backups made here since the deletion are nobody's to lose: the game stays, and goes
        // back on the server with them, so the other machines get it again.
        std::cout << "sync: " << quoted_form(game)
                  << " was deleted on another machine; kept here for the backups the server "
                     "lacks, and listed on the server again"
                  << std::endl;
        report.deleted_elsewhere.push_back({game, true});
      }
    }
  }

  // A game's part fails alone: it is left as it was and named in the report, the others go on.
  // Only when every game fails does the synchronisation fail. The base of a game one
  // configuration lacks is recorded only once both list it (or it is withheld from the server
  // on purpose), so that a cut synchronisation never makes a new game look deleted.
  std::optional<BackendError> first_failure;
  std::size_t games = 0;
  std::size_t failed_games = 0;
  std::map<std::string, SyncBase> pending;
  // The games whose part put on the server backups its catalogue did not list before.
  std::set<std::string> sent_to;
  for (const GameName& name : sides->names) {
    if (deleted_here.contains(name.text()) || to_drop.contains(name.text())) continue;
    ++games;
    bool on_both_sides =
        has_game(config, name.text()) && remote_config && has_game(*remote_config, name.text());
    std::optional<SyncBase> known_base;
    if (auto found = state.games.find(name.text()); found != state.games.end()) {
      known_base = found->second;
    }
    GameResult result =
        sync_game(side, config, name, known_base, on_both_sides, state, &report, progress);
    // A local disk that fails is no bad entry of the server's: it stops the synchronisation.
    if (result.error && std::holds_alternative<BackendError::IoError>(result.error->value)) {
      if (result.base && on_both_sides) {
        state.games[name.text()] = std::move(*result.base);
        (void)write_sync_state(state);
      }
      return std::unexpected(*result.error);
    }
    if (result.error) {
      std::cout << "sync: " << quoted_form(name.text())
                << " left as it was: " << result.error->display() << std::endl;
      report.skipped.push_back({name.text(), {}, result.error->display()});
      if (!first_failure) first_failure = *result.error;
      ++failed_games;
    }
    // After a failure too, where the local side changed before it: what came here from the
    // server was on both sides, and must not count as new here next time.
    if (!result.base) continue;
    const std::set<std::string>& listed_before = remote_dates[name.text()];
    if (std::ranges::any_of(*result.base, [&](const auto& entry) {
          return !listed_before.contains(entry.first);
        })) {
      sent_to.insert(name.text());
    }
    if (!on_both_sides) {
      pending[name.text()] = std::move(*result.base);
      continue;
    }
    state.games[name.text()] = std::move(*result.base);
    auto recorded = write_sync_state(state);
    if (!recorded) return std::unexpected(recorded.error());
  }
  if (first_failure && games > 0 && failed_games == games) {
    return std::unexpected(*first_failure);
  }

  progress.begin(ProgressStep::Reading, std::nullopt);
  // A game deleted here leaves the server's configuration only: its catalogue and archives stay
  // on the server, since another machine may still list the game and its backups there.
  // A deletion leaves the server's configuration only while no machine can add to the game's
  // folder: under its lock, the catalogue is read once more, and a backup another machine put
  // there since the first read outweighs the deletion. The locks are held until the
  // configuration is written, so a machine adding to the folder afterwards finds the game gone
  // from it, and puts it back.
  std::vector<std::unique_ptr<RemoteFolderLock>> deletions_held;
  for (const std::string& game : std::set(deleted_here)) {
    auto name = game_name_from(game);
    if (!name) return std::unexpected(name.error());
    auto lock = std::make_unique<RemoteFolderLock>(side);
    if (auto taken = lock->take(remote_game_folder(*name)); !taken) {
      return std::unexpected(taken.error());
    }
    auto catalogue = read_remote_catalogue(side, *name);
    if (!catalogue) return std::unexpected(catalogue.error());
    std::set<std::string> dates = dates_in(catalogue->info);
    auto nothing_new = nothing_new_there(side, *name, dates, state.games[game]);
    if (!nothing_new) return std::unexpected(nothing_new.error());
    if (*nothing_new) {
      deletions_held.push_back(std::move(lock));
      continue;
    }
    std::cout << "sync: " << quoted_form(game)
              << " was deleted here, but another machine backed it up meanwhile; it stays on the "
                 "server and comes back at the next synchronisation"
              << std::endl;
    deleted_here.erase(game);
    report.back_after_deletion.push_back(game);
  }
  auto remote_done =
      add_local_games(side, config, std::move(sides->remote), deleted_here, withheld, sent_to);
  deletions_held.clear();
  if (!remote_done) return std::unexpected(remote_done.error());
  for (const std::string& game : deleted_here) state.games.erase(game);
  bool dropped_any = false;
  for (const auto& [game, name] : to_drop) {
    auto dropped = drop_deleted_game(config, name, remote_dates[game], state.games[game]);
    if (!dropped) return std::unexpected(dropped.error());
    if (*dropped) {
      std::cout << "sync: " << quoted_form(game)
                << " was deleted on another machine; removed here too" << std::endl;
      state.games.erase(game);
      dropped_any = true;
    } else {
      std::cout << "sync: " << quoted_form(game)
                << " was deleted on another machine; kept here for a backup made meanwhile"
                << std::endl;
    }
    report.deleted_elsewhere.push_back({game, !*dropped});
  }
  if (*remote_done) {
    auto local_done = add_remote_games(**remote_done, dropped_any);
    if (!local_done) return std::unexpected(local_done.error());
  }
  for (auto& [game, base] : pending) state.games[game] = std::move(base);
  // A game neither configuration lists any more needs no base.
  std::erase_if(state.games, [&](const auto& entry) {
    return !has_game(config, entry.first) &&
           !(*remote_done && has_game(**remote_done, entry.first));
  });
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
    if (remote->info) {
      for (const Backup& backup : remote->info->backups) theirs.insert(backup.date);
    }
    for (const std::string& date : mine) counts.only_local += theirs.contains(date) ? 0 : 1;
    for (const std::string& date : theirs) counts.only_remote += mine.contains(date) ? 0 : 1;
  }
  return counts;
}

}  // namespace quillfen
