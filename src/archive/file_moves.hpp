// Moving restored saves from the scratch folder to their live places, as one change.
//
// Each file is put in place through a rename (or, across file systems, a temporary sibling and a
// rename), so a crash never leaves a half-written save. A live file that is replaced keeps its
// permission bits and owner: the restore changes its contents only. The live file it replaces is
// kept under a temporary sibling name until the caller commits the whole restore, so that when a
// later move fails every earlier one is taken back and the live saves are all old, never mixed.
// Before the first move, SpaceNeeds tells whether every file system has room for what will be
// copied onto it. Files and folders at the destination that the source does not hold stay
// untouched. Failures are FsError values whose message names the file.
//
// Safe to call from several threads for different paths; one MoveJournal belongs to one thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <vector>

#include "errors.hpp"

namespace quillfen::zip {

// The bytes that moving unpacked files will write on each file system: nothing for a file that a
// rename moves (same file system), else its size in whole blocks. Kept live files still hold their
// space until the commit, so nothing is subtracted for them.
class SpaceNeeds {
 public:
  // Adds the regular files below (or at) the unpacked `source` as moved to `destination`.
  Result<void, FsError> add(const std::filesystem::path& source,
                            const std::filesystem::path& destination);
  // Adds `bytes` to be written into the existing folder `folder` as `what` (a name for messages).
  Result<void, FsError> add_bytes(const std::filesystem::path& folder, std::uint64_t bytes,
                                  const std::filesystem::path& what);
  // Fails, naming the first file that does not fit, when a file system lacks room.
  Result<void, FsError> check() const;

 private:
  struct FileSystem {
    std::uint64_t block = 1;
    std::uint64_t available = 0;
    std::uint64_t needed = 0;
    // The first file that did not fit, and when it was counted.
    std::filesystem::path first_beyond;
    std::size_t counted_at = 0;
  };
  Result<void, FsError> count(dev_t device, const std::filesystem::path& probe, std::uint64_t bytes,
                              const std::filesystem::path& what);
  std::map<dev_t, FileSystem> file_systems_;
  std::map<std::filesystem::path, dev_t> folder_devices_;
  std::size_t files_counted_ = 0;
};

// What the moves changed in the live saves, so that it can be taken back or made final.
class MoveJournal {
 public:
  MoveJournal() = default;
  MoveJournal(const MoveJournal&) = delete;
  MoveJournal& operator=(const MoveJournal&) = delete;
  // Takes back what was not committed.
  ~MoveJournal();

  // Takes back every recorded change, newest first: replaced files get their old file back,
  // added files and folders go. Goes on past failures and returns the first.
  Result<void, FsError> undo();
  // Makes the changes final: removes the kept old files.
  void commit();

  // Recorded by the moves: `live` replaced (its old file kept as `kept`), added as a file, made
  // as an empty folder, or added as a whole folder.
  void replaced(const std::filesystem::path& live, const std::filesystem::path& kept);
  void added_file(const std::filesystem::path& live);
  void made_folder(const std::filesystem::path& live);
  void added_folder(const std::filesystem::path& live);

 private:
  enum class Change { Replaced, AddedFile, MadeFolder, AddedFolder };
  struct Step {
    Change change;
    std::filesystem::path live;
    // The kept old file of a replaced one.
    std::filesystem::path kept;
  };
  std::vector<Step> steps_;
};

// Merges folder `source` into folder `destination` (created without parents when missing):
// every sub-folder is created unless it exists, every file replaces the one of the same name,
// then `source` is removed. `source` must be an existing folder. Existing folders of the
// destination that are one of `keep_out` (compared as files, not as names) get nothing: what the
// source holds for them is dropped. Every change is recorded in `journal`.
Result<void, FsError> move_folder(const std::filesystem::path& source,
                                  const std::filesystem::path& destination,
                                  const std::vector<std::filesystem::path>& keep_out,
                                  MoveJournal& journal);

// Replaces `destination` with the regular file `source` and removes `source`. An existing
// destination keeps its permission bits and owner; a new one takes `source`'s bits. A
// destination that is a link to a file is replaced at the link's target. Recorded in `journal`.
Result<void, FsError> move_file(const std::filesystem::path& source,
                                const std::filesystem::path& destination, MoveJournal& journal);

}  // namespace quillfen::zip
