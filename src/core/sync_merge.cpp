/*
 * Reconciles two lists of backups with the record of what they last had in common.
 * merge_catalogues walks the union of their dates and decides each one by where it is listed and
 * what ArchiveFacts says of it, filling a CatalogueMerge. Its entries come out in date order;
 * order_by_creation can then sort them by when the backups were made, relying on the source and
 * on_remote fields the merge set. No state is kept between calls.
 */
#include "core/sync_merge.hpp"

#include <algorithm>
#include <ctime>
#include <limits>
#include <tuple>

#include "core/backup_time.hpp"

namespace quillfen {

namespace {

// The first entry of each date, in list order.
std::map<std::string, const Backup*> by_date(const std::vector<Backup>& backups) {
  // The map points into `backups`, so the vector must outlive it. emplace ignores a date already
  // present, which is what makes the first entry count.
  std::map<std::string, const Backup*> dates;
  for (const Backup& backup : backups) dates.emplace(backup.date, &backup);
  return dates;
}

bool in_base(const std::optional<SyncBase>& base, const std::string& date) {
  return base && base->contains(date);
}

// Whether the base holds `date` with the archive the sides hold now.
bool base_backup(const std::optional<SyncBase>& base, const ArchiveFacts& facts,
                 const std::string& date) {
  return in_base(base, date) && !facts.not_base.contains(date);
}

// The merged description of a backup both sides hold; sets `conflict` when both changed it.
std::string merge_describe(const std::string& local, const std::string& remote,
                           const std::optional<std::string>& base, bool* conflict) {
  *conflict = false;
  if (local == remote) return local;
  // Without a base text both tests fail and any difference is a conflict. With base "a", local "a"
  // and remote "b", only the remote side changed, so "b" wins.
  if (base && *base == local) return remote;
  if (base && *base == remote) return local;
  *conflict = true;
  return local;
}

// Where each date of `list` stands in creation order: the latest moment of it and of every
// entry before it, and its place in the list.
using CreationKey = std::pair<std::int64_t, std::size_t>;
std::map<std::string, CreationKey> creation_keys(const std::vector<Backup>& list, SyncSide side,
                                                 const MomentOf& moment_of) {
  std::map<std::string, CreationKey> keys;
  std::int64_t latest = std::numeric_limits<std::int64_t>::min();
  for (const Backup& backup : list) {
    if (keys.contains(backup.date)) continue;
    // An unknown moment leaves `latest` as it was and an earlier one cannot lower it: moments 100,
    // 90, unknown, 120 give 100, 100, 100, 120, so sorting by key keeps the catalogue's own order.
    if (auto moment = moment_of(side, backup.date)) latest = std::max(latest, *moment);
    keys.emplace(backup.date, CreationKey{latest, keys.size()});
  }
  return keys;
}

std::string format_date(std::time_t when) {
  std::tm fields{};
  ::gmtime_r(&when, &fields);
  char text[32];
  std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &fields);
  return std::string(text, length);
}

}  // namespace

std::string next_free_date(const std::string& date, const std::set<std::string>& taken) {
  std::optional<std::time_t> when = calendar_seconds(date);
  for (long step = 1;; ++step) {
    // Seconds are added only if formatting the parsed time gives the same text back.
    // 2024-01-31_23-59-59 becomes 2024-02-01_00-00-00, while "old" becomes "old-2".
    std::string candidate = when && format_date(*when) == date
                                ? format_date(*when + step)
                                : date + "-" + std::to_string(step + 1);
    if (!taken.contains(candidate)) return candidate;
  }
}

CatalogueMerge merge_catalogues(const std::vector<Backup>& local, const std::vector<Backup>& remote,
                                const std::optional<SyncBase>& base, const ArchiveFacts& facts) {
  auto local_dates = by_date(local);
  auto remote_dates = by_date(remote);
  std::set<std::string> taken;
  for (const auto& [date, entry] : local_dates) taken.insert(date);
  for (const auto& [date, entry] : remote_dates) taken.insert(date);
  if (base) {
    for (const auto& [date, backup] : *base) taken.insert(date);
  }

  CatalogueMerge merge;
  // `taken` grows as backups move, so the loop runs over a copy and does not visit the new dates.
  std::set<std::string> dates = taken;
  for (const std::string& date : dates) {
    auto mine = local_dates.find(date);
    auto theirs = remote_dates.find(date);
    bool here = mine != local_dates.end();
    bool there = theirs != remote_dates.end();
    if (!here && !there) {
      // Deleted on both sides, or a deletion cut off before its archive went.
      merge.gone.push_back(date);
    } else if (here && there && facts.replaced_here.contains(date)) {
      merge.entries.push_back({*mine->second, true, false, SyncSide::Local, date});
    } else if (here && there && facts.replaced_there.contains(date)) {
      merge.entries.push_back({*theirs->second, false, true, SyncSide::Remote, date});
    } else if (here && there && facts.differing.contains(date)) {
      merge.entries.push_back({*theirs->second, false, true, SyncSide::Remote, date});
      // `taken` also has the dates only the base knows, so a move cannot land on one this merge
      // puts in `gone`.
      std::string moved_to = next_free_date(date, taken);
      taken.insert(moved_to);
      Backup moved = *mine->second;
      moved.date = moved_to;
      // Neither side has an archive under the new date yet, so both flags are false and
      // source_date stays the old date.
      merge.entries.push_back({moved, false, false, SyncSide::Local, date});
      merge.moved.push_back({date, moved_to});
    } else if (here && there) {
      std::optional<std::string> base_describe;
      // The base text counts only if it belongs to the archive held now; otherwise it describes
      // another backup, and differing descriptions are a conflict.
      if (base_backup(base, facts, date)) base_describe = base->at(date).describe;
      bool conflict = false;
      Backup kept = *mine->second;
      kept.describe = merge_describe(mine->second->describe, theirs->second->describe,
                                     base_describe, &conflict);
      if (conflict) {
        merge.conflicts.push_back({date, mine->second->describe, theirs->second->describe});
      }
      merge.entries.push_back({kept, true, true, SyncSide::Local, date});
    } else if (base_backup(base, facts, date)) {
      merge.gone.push_back(date);
    } else if (here) {
      merge.entries.push_back({*mine->second, true, false, SyncSide::Local, date});
    } else {
      merge.entries.push_back({*theirs->second, false, true, SyncSide::Remote, date});
    }
  }
  std::stable_sort(
      merge.entries.begin(), merge.entries.end(),
      [](const MergedEntry& a, const MergedEntry& b) { return a.backup.date < b.backup.date; });
  return merge;
}

void order_by_creation(std::vector<MergedEntry>& entries, const std::vector<Backup>& local,
                       const std::vector<Backup>& remote, const MomentOf& moment_of) {
  auto local_keys = creation_keys(local, SyncSide::Local, moment_of);
  auto remote_keys = creation_keys(remote, SyncSide::Remote, moment_of);
  // (moment, side: remote first, place in that side's catalogue)
  auto key_of = [&](const MergedEntry& entry) {
    bool remote_entry = entry.on_remote || entry.source == SyncSide::Remote;
    const auto& keys = remote_entry ? remote_keys : local_keys;
    // The local catalogue knows a moved backup by its old date only, hence the lookup by
    // source_date.
    auto found = keys.find(remote_entry && entry.on_remote ? entry.backup.date : entry.source_date);
    CreationKey key = found == keys.end()
                          ? CreationKey{std::numeric_limits<std::int64_t>::max(), keys.size()}
                          : found->second;
    // Remote moments 100 and 130 with local 110 and 130 come out as remote 100, local 110, remote
    // 130, local 130.
    return std::tuple(key.first, remote_entry ? 0 : 1, key.second);
  };
  std::stable_sort(entries.begin(), entries.end(), [&](const MergedEntry& a, const MergedEntry& b) {
    return key_of(a) < key_of(b);
  });
}

}  // namespace quillfen
