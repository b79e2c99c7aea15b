// The three-way merge of one game's catalogues, on values.
#include <gtest/gtest.h>

#include "sync_merge.hpp"

namespace quillfen {
namespace {

using Dates = std::vector<std::string>;

std::vector<Backup> entries(const std::vector<std::pair<std::string, std::string>>& list) {
  std::vector<Backup> backups;
  for (const auto& [date, describe] : list) backups.push_back({date, describe, "p/" + date});
  return backups;
}

Dates dates_of(const CatalogueMerge& merge) {
  Dates dates;
  for (const MergedEntry& entry : merge.entries) dates.push_back(entry.backup.date);
  return dates;
}

TEST(SyncMerge, CopiesDeletesAndDescriptions) {
  struct Case {
    const char* what;
    std::vector<Backup> local, remote;
    std::optional<SyncBase> base;
    Dates merged;
    Dates gone;
    std::vector<std::string> describes;  // of the merged entries, in order
    std::size_t conflicts;
  };
  const SyncBase base_x{{"x", "d"}};
  const std::vector<Case> cases = {
      {"first sync: union",
       entries({{"a", "1"}}),
       entries({{"b", "2"}}),
       std::nullopt,
       Dates{"a", "b"},
       {},
       {"1", "2"},
       0},
      {"new on each side since the base",
       entries({{"x", "d"}, {"a", "1"}}),
       entries({{"x", "d"}, {"b", "2"}}),
       base_x,
       Dates{"a", "b", "x"},
       {},
       {"1", "2", "d"},
       0},
      {"deleted remotely", entries({{"x", "d"}}), {}, base_x, {}, Dates{"x"}, {}, 0},
      {"deleted locally", {}, entries({{"x", "d"}}), base_x, {}, Dates{"x"}, {}, 0},
      {"deleted on both, archives cleaned", {}, {}, base_x, {}, Dates{"x"}, {}, 0},
      {"no base: nothing is deleted",
       entries({{"x", "d"}}),
       {},
       std::nullopt,
       Dates{"x"},
       {},
       {"d"},
       0},
      {"described remotely",
       entries({{"x", "d"}}),
       entries({{"x", "r"}}),
       base_x,
       Dates{"x"},
       {},
       {"r"},
       0},
      {"described locally",
       entries({{"x", "l"}}),
       entries({{"x", "d"}}),
       base_x,
       Dates{"x"},
       {},
       {"l"},
       0},
      {"described on both: local wins",
       entries({{"x", "l"}}),
       entries({{"x", "r"}}),
       base_x,
       Dates{"x"},
       {},
       {"l"},
       1},
      {"described alike on both",
       entries({{"x", "s"}}),
       entries({{"x", "s"}}),
       base_x,
       Dates{"x"},
       {},
       {"s"},
       0},
      {"no base, descriptions differ",
       entries({{"x", "l"}}),
       entries({{"x", "r"}}),
       std::nullopt,
       Dates{"x"},
       {},
       {"l"},
       1},
      {"a date twice counts once",
       entries({{"a", "1"}, {"a", "2"}}),
       {},
       std::nullopt,
       Dates{"a"},
       {},
       {"1"},
       0},
  };
  for (const Case& c : cases) {
    CatalogueMerge merge = merge_catalogues(c.local, c.remote, c.base, {}, "save_data/G");
    EXPECT_EQ(dates_of(merge), c.merged) << c.what;
    EXPECT_EQ(merge.gone, c.gone) << c.what;
    std::vector<std::string> describes;
    for (const MergedEntry& entry : merge.entries) describes.push_back(entry.backup.describe);
    EXPECT_EQ(describes, c.describes) << c.what;
    EXPECT_EQ(merge.conflicts.size(), c.conflicts) << c.what;
    EXPECT_TRUE(merge.moved.empty()) << c.what;
  }
}

TEST(SyncMerge, WhereEachArchiveComesFrom) {
  CatalogueMerge merge =
      merge_catalogues(entries({{"a", ""}, {"x", ""}}), entries({{"b", ""}, {"x", ""}}),
                       SyncBase{{"x", ""}}, {}, "save_data/G");
  ASSERT_EQ(merge.entries.size(), 3u);
  EXPECT_EQ(merge.entries[0], (MergedEntry{{"a", "", "p/a"}, true, false, SyncSide::Local, "a"}));
  EXPECT_EQ(merge.entries[1], (MergedEntry{{"b", "", "p/b"}, false, true, SyncSide::Remote, "b"}));
  EXPECT_EQ(merge.entries[2], (MergedEntry{{"x", "", "p/x"}, true, true, SyncSide::Local, "x"}));
}

TEST(SyncMerge, TwoBackupsOfOneDateAreBothKept) {
  const std::string date = "2024-05-01_09-07-03";
  // The next second is taken remotely already; the one after is free.
  auto local = entries({{date, "mine"}});
  auto remote = entries({{date, "theirs"}, {"2024-05-01_09-07-04", "other"}});
  EXPECT_EQ(dates_to_compare(local, remote, std::nullopt), Dates{date});
  EXPECT_EQ(dates_to_compare(local, remote, SyncBase{{date, ""}}), Dates{});

  CatalogueMerge merge = merge_catalogues(local, remote, std::nullopt, {date}, "save_data/G");
  ASSERT_EQ(merge.entries.size(), 3u);
  EXPECT_EQ(merge.entries[0],
            (MergedEntry{{date, "theirs", "p/" + date}, false, true, SyncSide::Remote, date}));
  EXPECT_EQ(merge.entries[2],
            (MergedEntry{{"2024-05-01_09-07-05", "mine", "save_data/G/2024-05-01_09-07-05.zip"},
                         false,
                         false,
                         SyncSide::Local,
                         date}));
  EXPECT_EQ(merge.moved, (std::vector<MovedBackup>{{date, "2024-05-01_09-07-05"}}));
  EXPECT_TRUE(merge.conflicts.empty());
  EXPECT_TRUE(merge.gone.empty());

  // Equal archives are one backup: no move.
  EXPECT_TRUE(merge_catalogues(local, remote, std::nullopt, {}, "save_data/G").moved.empty());
}

TEST(SyncMerge, NextFreeDate) {
  const std::vector<std::tuple<std::string, std::set<std::string>, std::string>> cases = {
      {"2024-05-01_09-07-03", {}, "2024-05-01_09-07-04"},
      {"2024-12-31_23-59-59", {}, "2025-01-01_00-00-00"},
      {"2024-02-28_23-59-59", {"2024-02-29_00-00-00"}, "2024-02-29_00-00-01"},
      {"odd", {}, "odd-2"},
      {"odd", {"odd-2", "odd-3"}, "odd-4"},
      {"2024-05-01_09-07-03x", {}, "2024-05-01_09-07-03x-2"},
      {"2024-13-01_09-07-03", {}, "2024-13-01_09-07-03-2"},
  };
  for (const auto& [date, taken, expected] : cases) {
    EXPECT_EQ(next_free_date(date, taken), expected) << date;
  }
}

}  // namespace
}  // namespace quillfen
