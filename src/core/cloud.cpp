#include "core/cloud.hpp"

#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "archive/archive_check.hpp"
#include "core/backup.hpp"
#include "core/cloud_common.hpp"
#include "core/cloud_mirror.hpp"
#include "core/config.hpp"
#include "core/remote_side.hpp"
#include "util/file_io.hpp"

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
  for (const std::string& text : dates) {
    auto date = BackupDate::parse(text);
    if (!date) return std::nullopt;
    std::error_code error;
    std::uintmax_t size = fs::file_size(archive_file(folder, *date), error);
    if (error) return std::nullopt;
    total += size;
  }
  return total;
}

// A local archive the whole-set upload left behind because it failed its check.
struct NotSent {
  fs::path archive;
  std::string problem;
};

// The dates of the server's archives of the game `name`; none when its folder is missing.
Result<std::set<std::string>, BackendError> remote_dates(const Connection& connection,
                                                         const GameName& name) {
  std::set<std::string> dates;
  auto listed = list_remote_folder(connection, remote_game_folder(name));
  if (!listed && listed.error().kind == StorageErrorKind::NotFound) return dates;
  if (!listed) return std::unexpected(backend_error(listed.error()));
  for (const RemoteEntry& entry : *listed) {
    if (entry.is_folder) continue;
    if (auto date = date_of_archive(entry.path.substr(entry.path.rfind('/') + 1))) {
      dates.insert(date->text());
    }
  }
  return dates;
}

// Leaves out of the catalogue to upload the entries of `damaged` dates the server has no archive
// for, so the server's catalogue never lists an archive it lacks; an entry whose archive the
// server keeps stays listed, its archive untouched.
Result<void, BackendError> drop_unsent(const Connection& connection, const GameName& name,
                                       const std::set<std::string>& damaged, BackupListInfo& info) {
  if (damaged.empty()) return {};
  auto on_server = remote_dates(connection, name);
  if (!on_server) return std::unexpected(on_server.error());
  std::erase_if(info.backups, [&](const Backup& backup) {
    return damaged.contains(backup.date) && !on_server->contains(backup.date);
  });
  return {};
}

// Sends every archive of the game that passes its check, then its catalogue. An archive that
// fails the check is never sent (a good copy on the server stays) and joins `not_sent`.
Result<void, BackendError> upload_game(const Connection& connection, const Config& config,
                                       const Game& game, Progress& progress,
                                       std::vector<NotSent>& not_sent) {
  auto name = game_name_from(game.name);
  if (!name) return std::unexpected(name.error());
  auto info = get_backup_list_info(game);
  if (!info) return std::unexpected(backend_error(info.error()));
  auto valid = check_catalogue(*info);
  if (!valid) return valid;
  fs::path folder = game_folder(config, *name);
  if (progress.watched()) {
    progress.begin(ProgressStep::Uploading, game.name);
    progress.set_totals(info->backups.size(), local_bytes(folder, dates_of(*info)));
  }
  // The archives first: a cut upload leaves the server's catalogue listing only archives it has.
  std::set<std::string> damaged;
  for (const Backup& backup : info->backups) {
    auto date = backup_date_from(backup.date);
    if (!date) return std::unexpected(date.error());
    fs::path local = archive_file(folder, *date);
    // An archive that cannot be read stops the upload, as its sending would; one that is read
    // and found damaged stays here.
    auto sound = check_archive(local);
    if (!sound) {
      if (const auto* unread =
              std::get_if<BackupFileError::CreateFileFailed>(&sound.error().value)) {
        std::cout << "uploading " << local.string() << std::endl;
        return std::unexpected(BackendError::IoError{unread->error});
      }
      std::string problem = check_problem(sound.error());
      std::cout << "not uploading " << local.string() << ": " << problem << std::endl;
      not_sent.push_back({local, problem});
      damaged.insert(backup.date);
      progress.advance(1, 0);
      continue;
    }
    std::cout << "uploading " << local.string() << std::endl;
    auto sent =
        upload_file(connection, remote_archive_path(*name, *date), local, count_bytes(progress));
    if (!sent) return std::unexpected(backend_error(sent.error()));
    progress.advance(1, 0);
  }
  if (auto dropped = drop_unsent(connection, *name, damaged, *info); !dropped) return dropped;
  // The upload replaces the server's catalogue whole, but with the game's folder locked and read
  // back, so that it never lands in the middle of another machine's synchronisation unseen.
  WebDavSide side(connection);
  auto catalogue =
      commit_catalogue_change(side, *name, {}, [&](BackupListInfo& remote) { remote = *info; }, {});
  if (!catalogue) return catalogue;
  progress.complete_step();
  return {};
}

// The failure of an upload that sent everything but the damaged archives.
BackendError not_sent_error(const std::vector<NotSent>& not_sent) {
  std::string message = "damaged archives were not uploaded:";
  for (const NotSent& archive : not_sent) {
    message += " " + quoted_form(archive.archive.string()) + " (" + archive.problem + ");";
  }
  message.pop_back();
  return BackendError::Unexpected{GenericError(message)};
}

// The server's catalogue of the game `name`, its name and dates checked.
Result<BackupListInfo, BackendError> fetch_catalogue(const Connection& connection,
                                                     const GameName& name, Progress& progress) {
  progress.begin(ProgressStep::Reading, name.text());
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
                                            const GameName& name, const BackupDate& date,
                                            Progress& progress) {
  fs::path local = archive_file(game_folder(config, name), date);
  std::cout << "downloading " << local.string() << std::endl;
  auto file = fetch_archive(connection, remote_archive_path(name, date), local, 0644,
                            count_bytes(progress));
  if (!file) return std::unexpected(backend_error(file.error()));
  auto lock = lock_game(name);
  if (auto committed = file->commit(); !committed) {
    return std::unexpected(BackendError::IoError{committed.error()});
  }
  return {};
}

// Puts the server's catalogue `info` of `game` in place after every archive it lists, so a cut
// download leaves the old catalogue, never one that lists what is not there.
Result<void, BackendError> download_game(const Connection& connection, const Config& config,
                                         const GameName& name, const BackupListInfo& info,
                                         Progress& progress) {
  fs::path folder = game_folder(config, name);
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected(BackendError::IoError{IoError(error, folder.string())});
  if (progress.watched()) {
    // One more request, only when someone watches: the listing that gives the sizes.
    progress.begin(ProgressStep::Downloading, name.text());
    progress.set_totals(info.backups.size(), remote_bytes(connection, name, dates_of(info)));
  }
  for (const Backup& backup : info.backups) {
    auto date = backup_date_from(backup.date);
    if (!date) return std::unexpected(date.error());
    auto received = download_archive(connection, config, name, *date, progress);
    if (!received) return received;
    progress.advance(1, 0);
  }
  {
    auto lock = lock_game(name);
    auto stored = write_game_catalogue(config, name, info);
    if (!stored) return std::unexpected(backend_error(stored.error()));
  }
  progress.complete_step();
  return {};
}

// The back end this machine reached the server with. A downloaded configuration names whoever
// uploaded it, and its password is empty (or, in an old copy, another user's): taking it would
// lose this machine's login or log in as someone else from then on.
Backend backend_of(const Connection& connection) {
  return Backend{Backend::WebDAV{connection.endpoint, connection.username, connection.password}};
}

}  // namespace

Result<void, BackendError> upload_all(const Connection& connection, Progress& progress) {
  auto config = get_config();
  if (!config) return std::unexpected(BackendError(config.error()));
  if (auto tree = backup_tree_ready(*config); !tree) return tree;
  progress.begin(ProgressStep::Uploading, std::nullopt);
  auto uploaded = upload_config(connection);
  if (!uploaded) return uploaded;
  std::vector<NotSent> not_sent;
  for (const Game& game : config->games) {
    auto sent = upload_game(connection, *config, game, progress, not_sent);
    if (!sent) return sent;
  }
  if (!not_sent.empty()) return std::unexpected(not_sent_error(not_sent));
  return {};
}

Result<void, BackendError> download_all(const Connection& connection, Progress& progress) {
  progress.begin(ProgressStep::Reading, std::nullopt);
  auto text = read_remote_text(connection, kRemoteConfigPath);
  if (!text) return std::unexpected(text.error());
  auto config = parse_config(*text);
  if (!config) return std::unexpected(BackendError::DeserializeError{config.error()});
  std::vector<GameName> names;
  for (const Game& game : config->games) {
    auto name = game_name_from(game.name);
    if (!name) return std::unexpected(name.error());
    names.push_back(std::move(*name));
  }
  // Every name and date the server gives is checked before anything local changes.
  std::vector<BackupListInfo> catalogues;
  for (const GameName& name : names) {
    auto info = fetch_catalogue(connection, name, progress);
    if (!info) return std::unexpected(info.error());
    catalogues.push_back(std::move(*info));
  }
  config->settings.cloud_settings.backend = backend_of(connection);
  if (auto tree = backup_tree_ready(*config); !tree) return tree;
  auto stored = set_config_synced(*config);
  if (!stored) return std::unexpected(BackendError(stored.error()));
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto received = download_game(connection, *config, names[i], catalogues[i], progress);
    if (!received) return received;
  }
  return {};
}

}  // namespace quillfen
