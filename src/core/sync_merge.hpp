// The three-way merge of one game's catalogues behind the two-way synchronisation: the local
// catalogue, the remote one, and the base (what both held after this machine's last successful
// synchronisation). Pure functions on values, no files and no network; safe from any thread.
//
// A backup is known by its date (its archive's name) and its archive's contents: a date can be
// re-used (a deletion and a backup in the same second, another machine's clock), so the base
// records what each of its backups' archives was, and the caller tells which archives are no
// longer the base's. An entry on one side only is copied to the other, unless the base holds it
// with that very archive: then the other side deleted it, and it goes here too. A description
// changed on one side since the base wins; changed on both, the local one wins and a conflict is
// reported. A date whose base backup one side replaced by a new one (a deletion and a backup in
// the same second) holds the new one on both sides. Two different backups of one date otherwise
// (made in the same second on two machines) are both kept: the remote one keeps the date, since
// other machines may already hold it under that name, and the local one moves to the next second
// that no side uses.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/backup.hpp"

namespace quillfen {

// What an archive was when both sides held it: its size and SHA-256, and where it was seen then,
// so that an unchanged file need not be read again. `local_stamp` names the local file's
// identity (device, inode, size, modification and change times); `remote_etag` the strong
// entity tag the server gave. Both are only hints that the bytes are still those hashed: a
// differing hint means "read it again", never "different".
struct ArchiveRecord {
  std::uint64_t size = 0;
  std::string sha256;
  std::string local_stamp;
  std::string remote_etag;

  bool operator==(const ArchiveRecord&) const = default;
};

// One backup of the base: its description, and its archive when known (bases written before
// archives were recorded have none).
struct BaseBackup {
  std::string describe;
  std::optional<ArchiveRecord> archive;

  bool operator==(const BaseBackup&) const = default;
};

// The base of one game: date -> every backup both sides held after the last successful
// synchronisation.
using SyncBase = std::map<std::string, BaseBackup>;

// What the caller found out about the archives of the dates the two catalogues list.
struct ArchiveFacts {
  // Dates both sides list whose archives differ.
  std::set<std::string> differing;
  // Dates the base holds whose archive on a side that lists them is not the base's (a different
  // backup under a re-used date).
  std::set<std::string> not_base;
  // Of the differing dates, those where one side still holds the base's backup and the other
  // another one: that side deleted the base's backup and made a new one of the same date, which
  // takes its place on both sides.
  std::set<std::string> replaced_here;
  std::set<std::string> replaced_there;
};

enum class SyncSide { Local, Remote };

// One entry of the merged catalogue and where its archive comes from.
struct MergedEntry {
  Backup backup;
  // Whether this backup's archive is already listed under backup.date on each side.
  bool on_local = false;
  bool on_remote = false;
  // The side and date whose archive holds this backup, for a side that lacks it.
  SyncSide source = SyncSide::Local;
  std::string source_date;

  bool operator==(const MergedEntry&) const = default;
};

// A description changed on both sides; the local one was kept.
struct DescribeConflict {
  std::string date;
  std::string local_describe;
  std::string remote_describe;

  bool operator==(const DescribeConflict&) const = default;
};

// A local backup that moved to another date because the remote side has a different backup of
// its date.
struct MovedBackup {
  std::string from;
  std::string to;

  bool operator==(const MovedBackup&) const = default;
};

struct CatalogueMerge {
  // What both catalogues hold afterwards, by date (oldest first; see order_by_creation).
  std::vector<MergedEntry> entries;
  // Dates whose archives go on both sides: deleted on one side since the base.
  std::vector<std::string> gone;
  std::vector<DescribeConflict> conflicts;
  std::vector<MovedBackup> moved;
};

// Merges `local` and `remote` against `base` (nullopt: no common history, a plain union), with
// what `facts` says of their archives. Of several entries of one date on a side, the first
// counts. A moved backup keeps the path of the archive it moves from: the caller names its new one.
CatalogueMerge merge_catalogues(const std::vector<Backup>& local, const std::vector<Backup>& remote,
                                const std::optional<SyncBase>& base, const ArchiveFacts& facts);

// When a side's backup of a date was made (see creation_moment); nullopt when nothing tells.
using MomentOf = std::function<std::optional<std::int64_t>(SyncSide side, const std::string& date)>;

// Puts `entries` (merged from `local` and `remote`) in creation order, the order both catalogues
// keep, so that the last entry is the newest backup on every machine. Each catalogue's own order
// stands: an entry the remote catalogue lists keeps its place among the remote ones, any other
// its place among the local ones. The two interleave by when each backup was made, where a
// backup counts as made no earlier than those its catalogue lists before it (a clock set back
// between two backups), and one whose moment is unknown comes right after its predecessor.
// Ties go to the remote entries first.
void order_by_creation(std::vector<MergedEntry>& entries, const std::vector<Backup>& local,
                       const std::vector<Backup>& remote, const MomentOf& moment_of);

// The first date after `date` (one second on, then the next) that is not in `taken`. A date that
// is not of the form "%Y-%m-%d_%H-%M-%S" gets "-2", "-3", ... appended instead.
std::string next_free_date(const std::string& date, const std::set<std::string>& taken);

}  // namespace quillfen
