// Moving restored saves from the scratch folder to their live places, as one change that neither
// a failure nor a kill can split.
//
// Each file is put in place through a rename (or, across file systems, a temporary sibling and a
// rename), so a crash never leaves a half-written save. A live file that is replaced keeps its
// permission bits and owner: the restore changes its contents only. The live file it replaces is
// kept under a temporary sibling name until the whole restore is committed, and a record in the
// data folder names every change before the first is made, so that after a failed move, or at
// the next start after a kill, the live saves are put back all old (or, once committed, left all
// new), never mixed, with no kept file left beside them.
// Before the first move, SpaceNeeds tells whether every file system has room for what will be
// copied onto it. Files and folders at the destination that the source does not hold stay
// untouched. Failures are FsError values whose message names the file.
//
// Safe to call from several threads for different paths and records.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.hpp"

namespace quillfen::zip {

// The bytes that moving unpacked files will write on each file system: nothing for a file that a
// rename moves (same file system), else its size in whole blocks. Kept live files still hold their
// space until the commit, so nothing is subtracted for them.
class SpaceNeeds {
 public:
  // Adds the regular files below (or at) the unpacked `source` as moved to `destination`.
  Result<void, FsError> add(const std::filesystem::path& source,
                            const std::filesystem::path& destination);
  // Adds `bytes` to be written into the existing folder `folder` as the file `name` there.
  Result<void, FsError> add_bytes(const std::filesystem::path& folder, std::uint64_t bytes,
                                  std::string_view name);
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
  // `what` names the file, for the message when it does not fit.
  Result<void, FsError> count(dev_t device, const std::filesystem::path& probe, std::uint64_t bytes,
                              const std::function<std::filesystem::path()>& what);
  std::map<dev_t, FileSystem> file_systems_;
  std::map<std::filesystem::path, dev_t> folder_devices_;
  std::size_t files_counted_ = 0;
};

// The moves of one restore, decided in full before the first of them, so that a record of all
// of them can be made durable first. Each unpacked file or folder is either added where nothing
// was, or replaces an existing file whose old file is then kept under a temporary sibling name
// chosen here. Missing parent folders are planned too.
class MovePlan {
 public:
  // Plans the creation of the missing folders of `folder`, outermost first.
  Result<void, FsError> add_parents(const std::filesystem::path& folder);
  // Plans merging the unpacked folder `source` into `destination` (added whole when missing):
  // every file replaces the one of the same name, missing folders are added. Existing folders of
  // the destination that are one of `keep_out` (compared as files, not as names) get nothing.
  // Fails (moving nothing) when `source` is not a folder, a name below it is not UTF-8 text, or
  // a file would replace a folder or go into something that is not one.
  Result<void, FsError> add_folder(const std::filesystem::path& source,
                                   const std::filesystem::path& destination,
                                   const std::vector<std::filesystem::path>& keep_out);
  // Plans replacing `destination` with the unpacked regular file `source`; a destination that is
  // a link to a file is replaced at the link's target.
  Result<void, FsError> add_file(const std::filesystem::path& source,
                                 const std::filesystem::path& destination);

  // One planned move.
  struct Step {
    enum class Kind { MakeFolder, Add, Replace };
    Kind kind = Kind::Add;
    std::filesystem::path source;  // Add, Replace: the unpacked file or folder
    std::filesystem::path live;    // where it goes
    std::filesystem::path kept;    // Replace: the name the old file is kept as
    bool folder = false;           // Add: `source` is a folder
  };
  const std::vector<Step>& steps() const { return steps_; }

 private:
  Result<void, FsError> plan_file(const std::filesystem::path& source,
                                  const std::filesystem::path& destination);
  std::vector<Step> steps_;
};

// Makes the moves of a plan as one change that neither a failure nor a kill can split.
//
// Before the first move, the record file names every path the moves may change and, for each
// replaced file, the name its old file is kept as; it is flushed with its folder, so that the
// record on disk always covers every move made. Once every move is made (and flushed), the record
// is marked committed, and only then are the kept files removed; the record goes last. A run
// killed before the mark is rolled back by settle_unfinished_moves, one killed after it rolled
// forward. While a journal holds its record, the record is locked (flock) against other
// processes. The record is owner-only.
//
// One journal belongs to one thread; the caller makes sure one record file has one journal.
class MoveJournal {
 public:
  // Writes the record of `plan` to `record` (whose folder must exist); nothing moves yet.
  static Result<MoveJournal, FsError> begin(std::filesystem::path record, MovePlan plan);

  MoveJournal(MoveJournal&& other) noexcept;
  MoveJournal& operator=(MoveJournal&&) = delete;
  MoveJournal(const MoveJournal&) = delete;
  MoveJournal& operator=(const MoveJournal&) = delete;
  // Takes back what was neither committed nor undone.
  ~MoveJournal();

  // Makes the planned moves in order. Stops at the first failure and returns it (FsError naming
  // the file); the caller then calls undo(). A replaced file keeps its permission bits and owner;
  // an added file keeps the unpacked file's bits. Files are put in place by renames, or across
  // file systems by a copy to a temporary sibling and a rename, so none is ever half-written.
  Result<void, FsError> run();
  // Makes the moves final: flushes them, marks the record committed, removes the kept files and
  // the record. When the moves or the mark cannot be flushed, everything is undone instead and
  // the error returned. A kept file or record that cannot be removed is left to
  // settle_unfinished_moves and is no failure: the change is made.
  Result<void, FsError> commit();
  // Takes back the moves made, newest first: replaced files get their kept file back, added
  // paths go. Goes on past failures and returns the first; the record then stays, for
  // settle_unfinished_moves to finish the undo.
  Result<void, FsError> undo();

 private:
  MoveJournal(std::filesystem::path record, MovePlan plan, int lock);
  void release();

  std::filesystem::path record_;
  MovePlan plan_;
  // The descriptor holding the record's lock; -1 once the journal is settled.
  int lock_ = -1;
  // The steps tried so far (the last of them perhaps in part).
  std::size_t tried_ = 0;
};

// What settle_unfinished_moves did.
enum class Settled { NothingLeft, RolledBack, RolledForward, HeldByAnotherProcess };

// Finishes the moves that a run killed midway (or unable to tidy up) left recorded in `record`:
// a record marked committed has every move made, so only its kept files are removed; any other
// is rolled back, newest first (every kept file put back, every added path removed), since its
// moves may be in part and its own result was never announced. Each step tolerates having been
// done already, so a kill during this call leaves a record that the next call finishes. The
// record is removed at the end, once the folder `unmoved` (where the moves came from; what is
// left there was never moved) is removed too, so that nothing of the run outlives its record.
// HeldByAnotherProcess, touching nothing, while a live journal holds the record. Fails, keeping
// the record, when it cannot be read or a step fails.
Result<Settled, FsError> settle_unfinished_moves(const std::filesystem::path& record,
                                                 const std::filesystem::path& unmoved);

}  // namespace quillfen::zip
