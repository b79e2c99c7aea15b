// The server as every writer of its layout sees it (the two-way synchronisation, the always-sync
// mirror, the whole-set upload): a small interface over the storage operations, and the pieces of
// the protocol that keeps two machines writing at once from undoing each other's changes (see the
// README's section on the synchronisation): versions read with their tags, locks of a game's
// folder given back on every path, writes conditional on the version read and read back.
//
// Nothing here keeps state between calls beyond what a caller holds; safe from any thread for
// objects that are not shared.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/backup.hpp"
#include "core/places.hpp"
#include "util/errors.hpp"
#include "webdav/storage.hpp"

namespace quillfen {

// The cloud side as the synchronisation and the mirror read and write it, by remote path (layout
// as in cloud.hpp). WebDavSide is the WebDAV client; a test may put any other side in its place,
// such as one that fails at its n-th call.
class CloudSide {
 public:
  virtual ~CloudSide() = default;
  // The whole file at `path` and its strong entity tag; NotFound when there is none.
  virtual Result<TaggedFile, StorageError> read(std::string_view path) = 0;
  // The files directly in the folder `path`, by path, with what is known of each; NotFound when
  // the folder is not there.
  virtual Result<std::map<std::string, RemoteFileFacts>, StorageError> list(
      std::string_view path) = 0;
  // Receives the file at `path` into the local file `local` (mode 0644), telling `progress` of
  // the bytes as they arrive.
  virtual Result<void, TransferError> fetch(std::string_view path,
                                            const std::filesystem::path& local,
                                            TransferProgress progress) = 0;
  // Stores the local file `local` as `path`, telling `progress` of the bytes as they go.
  virtual Result<void, TransferError> send(std::string_view path,
                                           const std::filesystem::path& local,
                                           TransferProgress progress) = 0;
  // Stores `text` as `path`, keeping to `guard` (PreconditionFailed when its condition fails).
  virtual Result<void, StorageError> write(std::string_view path, std::string_view text,
                                           const WriteGuard& guard) = 0;
  // Removes the file at `path`; a missing file is success.
  virtual Result<void, StorageError> remove(std::string_view path, const RemoteLock* lock) = 0;
  // Renames the file `from` to `to`; unless `replace`, PreconditionFailed when `to` exists.
  virtual Result<void, StorageError> move(std::string_view from, std::string_view to, bool replace,
                                          const RemoteLock* lock) = 0;
  // Locks the folder `path` and all below it for this machine; nothing when the side offers no
  // locks; Locked when another holds it for longer than the side waits.
  virtual Result<std::optional<RemoteLock>, StorageError> lock(std::string_view path) = 0;
  virtual Result<void, StorageError> unlock(const RemoteLock& lock) = 0;
};

// The WebDAV server of `connection` as a CloudSide; `connection` must outlive it. Its locks name
// this machine and process as their holder.
class WebDavSide final : public CloudSide {
 public:
  explicit WebDavSide(const Connection& connection) : connection_(connection) {}
  Result<TaggedFile, StorageError> read(std::string_view path) override;
  Result<std::map<std::string, RemoteFileFacts>, StorageError> list(std::string_view path) override;
  Result<void, TransferError> fetch(std::string_view path, const std::filesystem::path& local,
                                    TransferProgress progress) override;
  Result<void, TransferError> send(std::string_view path, const std::filesystem::path& local,
                                   TransferProgress progress) override;
  Result<void, StorageError> write(std::string_view path, std::string_view text,
                                   const WriteGuard& guard) override;
  Result<void, StorageError> remove(std::string_view path, const RemoteLock* lock) override;
  Result<void, StorageError> move(std::string_view from, std::string_view to, bool replace,
                                  const RemoteLock* lock) override;
  Result<std::optional<RemoteLock>, StorageError> lock(std::string_view path) override;
  Result<void, StorageError> unlock(const RemoteLock& lock) override;

 private:
  const Connection& connection_;
};

// A remote text as read: its content (UTF-8 checked: ReadCloudInfoError otherwise) and its
// strong entity tag.
struct RemoteText {
  std::string text;
  std::optional<std::string> etag;
};
Result<RemoteText, BackendError> read_text(CloudSide& side, std::string_view path);

// Whether `error` is the server's word that a file is not there.
bool not_found(const BackendError& error);

// A remote file a writer may replace, as it was read: nothing when it was not there, else its
// text and tag, which the write that replaces it is conditional on.
struct ReadVersion {
  std::optional<RemoteText> file;

  bool operator==(const ReadVersion& other) const {
    return file.has_value() == other.file.has_value() && (!file || file->text == other.file->text);
  }
  // What a write replacing this version expects to find: no file, or the file read (where the
  // server gave a strong tag; else the lock the write holds is what keeps others out).
  WriteCondition condition() const {
    if (!file) return WriteCondition::absent();
    if (file->etag) return WriteCondition::tagged(*file->etag);
    return WriteCondition::any();
  }
};
Result<ReadVersion, BackendError> read_version(CloudSide& side, std::string_view path);

// Writes `text` to `path` on the condition that it is still `read` (under `lock` when given),
// then reads it back. PreconditionFailed (as a CloudError) when another writer came first; an
// Unexpected error when the server acknowledged the write but does not hold the text.
Result<void, BackendError> write_checked(CloudSide& side, std::string_view path,
                                         const std::string& text, const ReadVersion& read,
                                         const RemoteLock* lock);

// Whether `error` is a conditional write's refusal: another writer came first.
bool precondition_failed(const BackendError& error);

// The error for a write the server acknowledged but does not hold as sent.
BackendError server_did_not_keep(const std::string& what);

// A game's remote folder locked for this machine while a change is committed there, given back
// on every path. A lock that cannot be given back runs out by itself.
class RemoteFolderLock {
 public:
  explicit RemoteFolderLock(CloudSide& side) : side_(side) {}
  ~RemoteFolderLock() { release(); }
  RemoteFolderLock(const RemoteFolderLock&) = delete;
  RemoteFolderLock& operator=(const RemoteFolderLock&) = delete;

  // Locks `folder`; a side without locks leaves get() empty.
  Result<void, BackendError> take(const std::string& folder);
  // The lock, nullptr where the server offers none.
  const RemoteLock* get() const { return lock_ ? &*lock_ : nullptr; }
  void release();

 private:
  CloudSide& side_;
  std::optional<RemoteLock> lock_;
};

// One change of a game's folder on the server made by a writer other than the two-way
// synchronisation (the always-sync mirror, the whole-set upload), under the same protocol: with
// the game's folder locked, each staged archive is moved to its name (never over another file:
// PreconditionFailed, as a CloudError, when one is there), then the server's catalogue is read,
// `edit` applied to it (a catalogue that is missing or does not read starts empty), and written
// on the condition that it is still the one read, and read back; another writer first means read
// and edit again (a few times). `removals` go last, under the lock.
struct StagedMove {
  std::string staging;
  std::string remote;
};
Result<void, BackendError> commit_catalogue_change(CloudSide& side, const GameName& name,
                                                   const std::vector<StagedMove>& moves,
                                                   const std::function<void(BackupListInfo&)>& edit,
                                                   const std::vector<std::string>& removals);

}  // namespace quillfen
