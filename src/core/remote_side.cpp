/*
 * Passes the storage interface on to the WebDAV client functions and builds on it the reads,
 * checked writes and catalogue commits that several machines can run at once. A read yields a
 * version, the version yields the condition of the write that replaces it, and a second read
 * compares what the server then holds. A catalogue commit wraps this in a folder lock and starts
 * over from a fresh read when the condition fails. Storage errors are turned into backend errors
 * on the way up, and callers tell a missing file or a lost race from real failures by looking into
 * those.
 */
#include "core/remote_side.hpp"

#include <unistd.h>

#include <utility>

#include "core/cloud_common.hpp"

namespace quillfen {

namespace fs = std::filesystem;

namespace {

// The holder a remote lock names: which machine and process, for whoever finds it held.
std::string lock_owner() {
  char host[256] = {};
  // The size passed leaves out the last byte of the zeroed buffer, so a name cut to fit still ends
  // in a null. On failure the name is left empty and the process id alone tells holders apart.
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return std::string("Quillfen on ") + host + " pid " + std::to_string(::getpid());
}

}  // namespace

Result<TaggedFile, StorageError> WebDavSide::read(std::string_view path) {
  return read_remote_file_tagged(connection_, path);
}
Result<std::map<std::string, RemoteFileFacts>, StorageError> WebDavSide::list(
    std::string_view path) {
  return remote_file_facts(connection_, path);
}
Result<void, TransferError> WebDavSide::fetch(std::string_view path, const fs::path& local,
                                              TransferProgress progress) {
  return download_file(connection_, path, local, 0644, std::move(progress));
}
Result<void, TransferError> WebDavSide::send(std::string_view path, const fs::path& local,
                                             TransferProgress progress) {
  return upload_file(connection_, path, local, std::move(progress));
}
Result<void, StorageError> WebDavSide::write(std::string_view path, std::string_view text,
                                             const WriteGuard& guard) {
  return write_remote_file(connection_, path, text, guard);
}
Result<void, StorageError> WebDavSide::remove(std::string_view path, const RemoteLock* lock) {
  return delete_remote_file(connection_, path, lock);
}
Result<void, StorageError> WebDavSide::move(std::string_view from, std::string_view to,
                                            bool replace, const RemoteLock* lock) {
  return move_remote_file(connection_, from, to, replace, lock);
}
Result<std::optional<RemoteLock>, StorageError> WebDavSide::lock(std::string_view path) {
  return lock_remote_folder(connection_, path, lock_owner());
}
Result<void, StorageError> WebDavSide::unlock(const RemoteLock& lock) {
  return unlock_remote_folder(connection_, lock);
}

Result<RemoteText, BackendError> read_text(CloudSide& side, std::string_view path) {
  auto file = side.read(path);
  if (!file) return std::unexpected(backend_error(file.error()));
  auto text = utf8_text(std::move(file->content));
  if (!text) return std::unexpected(text.error());
  return RemoteText{std::move(*text), std::move(file->etag)};
}

// Only a storage error carried as a CloudError can match; a text that is not UTF-8, for one, is a
// different alternative and gives false.
bool not_found(const BackendError& error) {
  const auto* cloud = std::get_if<BackendError::CloudError>(&error.value);
  return cloud != nullptr && cloud->error.kind == StorageErrorKind::NotFound;
}

bool precondition_failed(const BackendError& error) {
  const auto* cloud = std::get_if<BackendError::CloudError>(&error.value);
  return cloud != nullptr && cloud->error.kind == StorageErrorKind::PreconditionFailed;
}

Result<ReadVersion, BackendError> read_version(CloudSide& side, std::string_view path) {
  auto text = read_text(side, path);
  // A missing file is a valid version, not a failure: its condition() demands that the file still
  // be absent, so two writers creating it cannot both succeed.
  if (!text && not_found(text.error())) return ReadVersion{};
  if (!text) return std::unexpected(text.error());
  return ReadVersion{std::move(*text)};
}

BackendError server_did_not_keep(const std::string& what) {
  return BackendError::Unexpected{
      GenericError("the server answered that it stored " + what + " but does not hold it as sent")};
}

Result<void, BackendError> write_checked(CloudSide& side, std::string_view path,
                                         const std::string& text, const ReadVersion& read,
                                         const RemoteLock* lock) {
  auto written = side.write(path, text, {lock, read.condition()});
  if (!written) return std::unexpected(backend_error(written.error()));
  auto back = read_version(side, path);
  if (!back) return std::unexpected(back.error());
  // Texts are compared, not tags, since a server may give no strong tag. A file that is gone again
  // counts as not kept.
  if (!back->file || back->file->text != text) {
    return std::unexpected(server_did_not_keep(std::string(path)));
  }
  return {};
}

Result<void, BackendError> RemoteFolderLock::take(const std::string& folder) {
  auto taken = side_.lock(folder);
  if (!taken) return std::unexpected(backend_error(taken.error()));
  // This may be an empty optional: take() still succeeds, and writes then rely on their conditions
  // alone.
  lock_ = std::move(*taken);
  return {};
}

void RemoteFolderLock::release() {
  if (lock_) (void)side_.unlock(*lock_);
  // Clearing the lock makes a second call do nothing, so the destructor may follow an explicit
  // release.
  lock_.reset();
}

namespace {

// How often a change is edited again when other writers keep coming first.
constexpr int kChangeAttempts = 6;

}  // namespace

Result<void, BackendError> commit_catalogue_change(CloudSide& side, const GameName& name,
                                                   const std::vector<StagedMove>& moves,
                                                   const std::function<void(BackupListInfo&)>& edit,
                                                   const std::vector<std::string>& removals) {
  // Declared before any step that can fail, so each early return below unlocks the folder through
  // the destructor.
  RemoteFolderLock lock(side);
  if (auto taken = lock.take(remote_game_folder(name)); !taken) return taken;
  // Archives get their final names before the catalogue is written, so an entry added by the edit
  // refers to a file already in place.
  for (const StagedMove& move : moves) {
    auto moved = side.move(move.staging, move.remote, false, lock.get());
    if (!moved) {
      (void)side.remove(move.staging, lock.get());
      return std::unexpected(backend_error(moved.error()));
    }
  }
  const std::string path = remote_catalogue_path(name);
  for (int attempt = 0;; ++attempt) {
    auto read = read_version(side, path);
    if (!read) return std::unexpected(read.error());
    BackupListInfo info{name.text(), {}};
    if (read->file) {
      if (auto parsed = parse_backup_list_info(read->file->text)) info = std::move(*parsed);
    }
    // Runs again on a freshly read catalogue after each lost race, up to six times in all, so it
    // must not depend on being called once.
    edit(info);
    auto text = write_backup_list_info(info);
    if (!text) return std::unexpected(BackendError::DeserializeError{text.error()});
    // An edit that changes nothing costs no write. A missing catalogue is written even when the
    // edit adds nothing.
    if (read->file && read->file->text == *text) break;
    auto written = write_checked(side, path, *text, *read, lock.get());
    if (written) break;
    // Only a lost race is worth another round; other errors return at once. With kChangeAttempts
    // at 6, attempts 0 to 4 loop again and attempt 5 returns the refusal.
    if (!precondition_failed(written.error()) || attempt + 1 == kChangeAttempts) {
      return written;
    }
  }
  // Files go only once the catalogue is settled, so a failure above deletes none of them. A
  // failure here leaves the new catalogue standing.
  for (const std::string& removal : removals) {
    auto removed = side.remove(removal, lock.get());
    if (!removed) return std::unexpected(backend_error(removed.error()));
  }
  return {};
}

}  // namespace quillfen
