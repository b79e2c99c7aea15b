// The WebDAV storage client: a connection to a server and the five storage operations every
// cloud step is made of (implemented over libcurl in webdav.cpp).
//
// A Connection is a plain value that keeps no per-call state: every operation may be called from
// several threads at once, and each sends its requests one after another.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/errors.hpp"
#include "util/file_io.hpp"

namespace quillfen {

// A WebDAV connection: the server address, the credentials (empty counts as absent), the remote
// root folder every remote path is relative to, and the limits that keep a dead server from
// holding a command for ever.
struct Connection {
  std::string endpoint;
  std::string username;
  std::string password;
  std::string root = "/quillfen/";
  // A request whose connection is not up within this time fails.
  std::chrono::milliseconds connect_timeout{10'000};
  // A request that moves fewer than `floor_rate` bytes per second, averaged over `stall_timeout`,
  // fails: a server trickling a few bytes would otherwise hold a command (and whatever waits for
  // it) for hours. 8 KiB/s is far below any line a backup is worth sending over.
  std::uint64_t floor_rate = 8 * 1024;
  std::chrono::seconds stall_timeout{30};
  // A request without a streamed body (a catalogue, the configuration, a listing, MKCOL, DELETE)
  // fails when it takes longer than this in all; at the floor rate the largest answer allowed
  // below would take half an hour.
  std::chrono::seconds small_request_timeout{120};
  // The most bytes an answer read into memory may hold. A catalogue entry takes about 100 bytes
  // and a listed file about 500, so 16 MiB is well over 100,000 backups or 30,000 listed files,
  // and what parsing it costs stays a few hundred MiB at worst.
  std::size_t answer_limit = 16u << 20;
  // What a lock on a remote folder asks the server for: it ends by itself after this long, so a
  // client killed while holding one holds up the others only this long.
  std::chrono::seconds lock_timeout{30};
  // How long a write waits, a little at a time, for another client's lock to go (423), before it
  // fails with Locked: longer than lock_timeout, so that a dead client's lock runs out first.
  std::chrono::milliseconds locked_wait{45'000};
};

// A write lock the server granted on a remote folder and everything below it: the folder's
// normalised path (ending in "/") and the token that every change below it must carry.
struct RemoteLock {
  std::string folder;
  std::string token;
};

// What a write expects of the remote file it replaces. A server that keeps entity tags refuses
// the write with PreconditionFailed when the file is otherwise; one that keeps none ignores it.
struct WriteCondition {
  enum class Kind { Any, Absent, Tagged };
  Kind kind = Kind::Any;
  std::string etag;

  static WriteCondition any() { return {}; }
  // There must be no file yet ("If-None-Match: *").
  static WriteCondition absent() { return {Kind::Absent, {}}; }
  // The file must still be the one whose strong tag is `etag` ("If-Match").
  static WriteCondition tagged(std::string etag) { return {Kind::Tagged, std::move(etag)}; }
};

// What a write carries: the lock it writes under, if any, and its condition.
struct WriteGuard {
  const RemoteLock* lock = nullptr;
  WriteCondition condition;
};

// A member of a remote folder: its path relative to the root folder (a folder's ends in "/").
struct RemoteEntry {
  std::string path;
  bool is_folder = false;

  bool operator==(const RemoteEntry&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const RemoteEntry& entry) {
    return out << entry.path << (entry.is_folder ? " (folder)" : " (file)");
  }
};

// ---- Storage operations; remote paths are relative to the connection's root folder ----------
//
// A path is normalised first: white space at both ends trimmed, leading "/" dropped, empty
// segments collapsed; "." segments are kept (the server, or the HTTP client, resolves them). A
// path whose ".." segments would climb above the root fails with ConfigInvalid. Every failure
// is a StorageError: NotFound for 404, PermissionDenied for 401 and 403, Unexpected otherwise;
// PreconditionFailed for 412 (a condition of the write did not hold), Locked for 423 (another
// client's lock, once waited out for `locked_wait`); its message names the method, the URL
// (without user information) and the status or the transport failure, and never holds the
// password. Every request ends at the connection's limits:
// its floor rate, and for requests without a streamed body its total time; an answer read into
// memory larger than `answer_limit` fails (only the first bytes of an error answer are kept).

// Stores `content` as the remote file `path`, creating missing parent folders (outermost first).
// A parent folder another client creates meanwhile is no failure.
Result<void, StorageError> write_remote_file(const Connection& connection, std::string_view path,
                                             std::string_view content,
                                             const WriteGuard& guard = {});
// The whole content of the remote file `path`.
Result<std::string, StorageError> read_remote_file(const Connection& connection,
                                                   std::string_view path);
// A remote file's content and the strong entity tag the server gave it (none when it gave none,
// or a weak one).
struct TaggedFile {
  std::string content;
  std::optional<std::string> etag;
};
Result<TaggedFile, StorageError> read_remote_file_tagged(const Connection& connection,
                                                         std::string_view path);

// ---- Transfers of bodies too large to hold: piece by piece, in bounded memory ----

// Fills `room` with the next bytes of a body being sent: how many (0 at its end), or nothing
// when they cannot be had (the request is then abandoned).
using BodySource = std::function<std::optional<std::size_t>(std::span<char> room)>;
// Takes the next bytes of a body being received; false abandons the request.
using BodySink = std::function<bool(std::string_view bytes)>;

// write_remote_file with a body of `size` bytes read from `source` as it is sent. A source that
// ends early or fails makes the request fail.
Result<void, StorageError> write_remote_file_from(const Connection& connection,
                                                  std::string_view path, std::uint64_t size,
                                                  const BodySource& source,
                                                  const WriteGuard& guard = {});
// read_remote_file, handing the content to `sink` as it arrives; only the content of a
// successful answer reaches it. A sink that refuses more makes the request fail.
Result<void, StorageError> read_remote_file_into(const Connection& connection,
                                                 std::string_view path, const BodySink& sink);

// A transfer between a local file and a remote one fails on the local side or on the server.
using TransferError = std::variant<IoError, StorageError>;
// Told of the bytes a transfer has moved since it was last told.
using TransferProgress = std::function<void(std::uint64_t bytes)>;

// Stores the local file `local` as the remote file `path`; another client's lock on its folder
// is waited out as for any write (the file is then sent again from its start).
Result<void, TransferError> upload_file(const Connection& connection, std::string_view path,
                                        const std::filesystem::path& local,
                                        const TransferProgress& on_moved = nullptr,
                                        const WriteGuard& guard = {});
// Receives the remote archive `path` into a pending file that is to replace `local` (permission
// bits `mode`; the folder of `local` must exist) and checks it, without putting it in place: the
// caller commits it, under whatever lock guards `local`, so no lock is held while bytes arrive.
// A Damaged StorageError that names the URL when the answer ends short of the Content-Length
// the server announced, or when what arrived is not a complete ZIP archive whose every entry
// decompresses to its recorded size and CRC-32 (check_archive): such bytes are never kept.
Result<PendingFile, TransferError> fetch_archive(const Connection& connection,
                                                 std::string_view path,
                                                 const std::filesystem::path& local, mode_t mode,
                                                 const TransferProgress& on_moved = nullptr);
// fetch_archive, then the commit that replaces `local`; on failure `local` is untouched.
Result<void, TransferError> download_file(const Connection& connection, std::string_view path,
                                          const std::filesystem::path& local, mode_t mode,
                                          const TransferProgress& on_moved = nullptr);

// Deletes the remote file `path`, under `lock` when given; a missing file is success.
Result<void, StorageError> delete_remote_file(const Connection& connection, std::string_view path,
                                              const RemoteLock* lock = nullptr);
// Renames the remote file `from` to `to`, under `lock` when given (it must cover both). Unless
// `replace`, PreconditionFailed when `to` exists already: the server checks and moves at once,
// so no other client's file is ever overwritten.
Result<void, StorageError> move_remote_file(const Connection& connection, std::string_view from,
                                            std::string_view to, bool replace,
                                            const RemoteLock* lock = nullptr);

// Takes an exclusive write lock on the remote folder `path` (created first when missing) and
// everything below it, for `lock_timeout`, naming `owner` (letters, digits, ".", "-" and spaces
// are kept) as its holder. Another client's lock is waited out for up to `locked_wait`, then the
// call fails with Locked. Nothing (no lock) when the server offers no locks (it refuses or fails
// the method: 405, 501, 500).
Result<std::optional<RemoteLock>, StorageError> lock_remote_folder(const Connection& connection,
                                                                   std::string_view path,
                                                                   std::string_view owner);
// Gives `lock` back; one that ran out meanwhile is success too.
Result<void, StorageError> unlock_remote_folder(const Connection& connection,
                                                const RemoteLock& lock);
// Removes the remote folder `path` with everything below it; a missing folder is success.
Result<void, StorageError> remove_remote_folder(const Connection& connection,
                                                std::string_view path);
// The members of the remote folder `path`, in the server's order. NotFound when the folder is
// missing; Unexpected when the answer cannot be read or names entries outside the folder.
Result<std::vector<RemoteEntry>, StorageError> list_remote_folder(const Connection& connection,
                                                                  std::string_view path);
// The sizes the server gives for the files of the remote folder `path`, by their paths as
// list_remote_folder names them; files it gives none for are left out. Fails like
// list_remote_folder.
Result<std::map<std::string, std::uint64_t>, StorageError> remote_file_sizes(
    const Connection& connection, std::string_view path);

// What a listing tells of a remote file: its size and its strong entity tag, when the server
// gives them. A strong tag changes whenever the file's bytes do.
struct RemoteFileFacts {
  std::optional<std::uint64_t> size;
  std::optional<std::string> etag;

  bool operator==(const RemoteFileFacts&) const = default;
};
// The files of the remote folder `path` with what the listing tells of each, by their paths as
// list_remote_folder names them. Fails like list_remote_folder.
Result<std::map<std::string, RemoteFileFacts>, StorageError> remote_file_facts(
    const Connection& connection, std::string_view path);

}  // namespace quillfen
