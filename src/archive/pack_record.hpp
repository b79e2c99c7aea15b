// The record kept beside (never inside) the backup tree for each archive that may serve as the
// source of a later one: which archive it describes, and each file entry's header fields, content
// hash and compressed-bytes hash, with what the file was when packed (see zip_writer.hpp).
//
// A record is a cache, never trusted over the data: it describes its archive only while that
// file keeps the identity recorded (device, inode, size, modification time), every copy of an
// entry's bytes is checked against the recorded hash as it is made, and a record that fails its
// own checksum reads as none. Records are small binary files, owner-only, replaced in one rename
// without waiting for the disk: after a crash a record is the old one, the new one, or a torn one
// that fails its checksum, and a backup is never held up by its cache.
//
// Pure functions and a read-only index; safe from any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/zip_writer.hpp"
#include "util/errors.hpp"
#include "util/file_io.hpp"

namespace quillfen::zip {

// What tells one archive file from another one put at its path, or from itself rewritten.
struct ArchiveIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const ArchiveIdentity&) const = default;
};
ArchiveIdentity identity_of(const struct stat& st);

struct PackRecord {
  // The archive's path as it was given when it was packed.
  std::string archive;
  ArchiveIdentity identity;
  std::deque<PackedEntry> entries;
  bool operator==(const PackRecord&) const = default;
};

std::string encode_pack_record(const PackRecord& record);
// Nothing when `bytes` are not a whole, intact record of this version.
std::optional<PackRecord> parse_pack_record(std::string_view bytes);

// Where the record of archives packed into `archive_folder` lives in `records_folder`: one file
// per folder of archives, named by a hash of the folder's absolute path, so that the records of
// two games (and of a game's backups and its safety archives) never collide.
std::filesystem::path record_path(const std::filesystem::path& records_folder,
                                  const std::filesystem::path& archive_folder);

// Writes `record` of the archive `archive` beside the record of its folder, to replace it with
// PendingFile::commit_unflushed (not flushed: a record torn by a crash fails its checksum). The
// folder `records_folder` is made owner-only (0700) when missing, the file is owner-only (0600).
Result<PendingFile, IoError> write_pack_record(const std::filesystem::path& records_folder,
                                               const std::filesystem::path& archive,
                                               const PackRecord& record);
// Writes `record` as write_pack_record does and puts it in place.
Result<void, IoError> store_pack_record(const std::filesystem::path& records_folder,
                                        const std::filesystem::path& archive,
                                        const PackRecord& record);

// The record of the archive `archive`, open as `fd`, when its folder's record describes exactly
// this file; nothing when the record is missing, unreadable, damaged or of another archive.
std::optional<PackRecord> load_pack_record(const std::filesystem::path& records_folder,
                                           const std::filesystem::path& archive, int fd);

// The modification time of a file packed into an entry described from its archive alone: not
// known, so any file of the entry's size is worth hashing against it.
inline constexpr std::int64_t kUnknownTime = std::numeric_limits<std::int64_t>::min();

// A record of the archive `archive`, open as `fd`, made from the archive alone for when its own
// record is lost (a deleted cache, an archive fetched from another machine): each deflated file
// entry laid out as ours are that decodes to its size and CRC-32 is described by the hashes of
// its contents and of its compressed bytes, with kUnknownTime for its file's time and no pieces.
// Entries that do not decode are left out. Nothing when the archive cannot be read.
std::optional<PackRecord> rebuild_pack_record(const std::filesystem::path& archive, int fd);

// The entries that the archives given as sources offer for copying, by entry name.
class ReuseIndex {
 public:
  // Opens each archive of `sources` that exists, with the record that describes it: its folder's
  // record, else one rebuilt from the archive and stored as its folder's record. An archive that
  // cannot be read offers nothing. The archives stay open while the index lives.
  static ReuseIndex open(const std::filesystem::path& records_folder,
                         const std::vector<std::filesystem::path>& sources);

  // The entries recorded under `name` for a file that now has `origin`'s size and time, in
  // the order of the sources: the candidates worth hashing the file for.
  std::vector<CopySource> candidates(std::string_view name, const FileOrigin& origin) const;

  // The pieces of the first entry recorded under `name` that was streamed in pieces, whatever
  // its file was when packed: a changed large file may still hold many of them.
  std::optional<PieceSource> pieces(std::string_view name) const;

  bool empty() const { return offers_.empty(); }

 private:
  struct Offer {
    int fd;
    const PackedEntry* entry;
  };
  // The offers recorded under `name`, in the order of the sources.
  std::span<const Offer> offers_of(std::string_view name) const;

  std::vector<OwnedFd> archives_;
  std::vector<PackRecord> records_;
  // Every entry offered, by the hash of its name and then in the order of the sources: one
  // sorted list, where a map would allocate for each of thousands of names. The hashes are kept
  // apart, side by side, for the search: thousands of them fit the cache, the offers do not.
  std::vector<Offer> offers_;
  std::vector<std::size_t> hashes_;
};

}  // namespace quillfen::zip
