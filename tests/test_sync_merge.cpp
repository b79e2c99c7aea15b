// The three-way merge of one game's catalogues, on values.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "core/sync_merge.hpp"
#include "util/sha256.hpp"

namespace quillfen {
namespace {

using Dates = std::vector<std::string>;

// The order and any repeated date of the list are kept, which the tests of duplicates and of
// creation order rely on. The path is built from the date given here, so an entry later moved to
// another date still shows the old one in its path.
std::vector<Backup> entries(const std::vector<std::pair<std::string, std::string>>& list) {
  std::vector<Backup> backups;
  for (const auto& [date, describe] : list) backups.push_back({date, describe, "p/" + date});
  return backups;
}

// Keeps the order of the merged entries, so comparing its result with a list checks their order as
// well as which dates are there.
Dates dates_of(const CatalogueMerge& merge) {
  Dates dates;
  for (const MergedEntry& entry : merge.entries) dates.push_back(entry.backup.date);
  return dates;
}

TEST(SyncMerge, CopiesDeletesAndDescriptions) {
  struct Case {
    const char* what;
    std::vector<Backup> local, remote;
    // Decides what a missing entry means. With x only in the local catalogue, a base that knows x
    // makes it a remote deletion, so x lands in gone; with nullopt the same catalogues keep x,
    // since nothing shows that the other side ever had it.
    std::optional<SyncBase> base;
    Dates merged;
    Dates gone;
    std::vector<std::string> describes;  // of the merged entries, in order
    // Descriptions clash only when the two sides differ and the base settles nothing. Against the
    // base's "d", "l" and "d" give 0 because one side alone changed; "l" and "r" give 1, and so
    // they do without a base.
    std::size_t conflicts;
  };
  const SyncBase base_x{{"x", {"d", std::nullopt}}};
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
    // The empty facts name no date whose archives differ, so a date found in both catalogues is
    // one backup here and no entry may be moved.
    CatalogueMerge merge = merge_catalogues(c.local, c.remote, c.base, {});
    EXPECT_EQ(dates_of(merge), c.merged) << c.what;
    EXPECT_EQ(merge.gone, c.gone) << c.what;
    std::vector<std::string> describes;
    for (const MergedEntry& entry : merge.entries) describes.push_back(entry.backup.describe);
    EXPECT_EQ(describes, c.describes) << c.what;
    EXPECT_EQ(merge.conflicts.size(), c.conflicts) << c.what;
    EXPECT_TRUE(merge.moved.empty()) << c.what;
  }
}

// The two flags say whether the local and the remote side already hold the entry under its merged
// date; the side and date after them say where its archive is to be had. When both sides hold it,
// as with x, the local one is named.
TEST(SyncMerge, WhereEachArchiveComesFrom) {
  CatalogueMerge merge =
      merge_catalogues(entries({{"a", ""}, {"x", ""}}), entries({{"b", ""}, {"x", ""}}),
                       SyncBase{{"x", {"", std::nullopt}}}, {});
  // An assertion that stops the test, because the lines below index the entries and would read
  // past the end of a shorter list.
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
  // The first set of the facts names the dates whose archives differ between the sides. It alone
  // turns the shared date into two backups: the remote one stays at 09-07-03, and the local one
  // skips the taken 09-07-04 and lands on 09-07-05.
  CatalogueMerge merge = merge_catalogues(local, remote, std::nullopt, {{date}, {}, {}, {}});
  ASSERT_EQ(merge.entries.size(), 3u);
  EXPECT_EQ(merge.entries[0],
            (MergedEntry{{date, "theirs", "p/" + date}, false, true, SyncSide::Remote, date}));
  // Neither side holds the moved backup under its new date, so both flags are false. Its source
  // date and its path still carry the old date, under which the local archive lies.
  EXPECT_EQ(
      merge.entries[2],
      (MergedEntry{
          {"2024-05-01_09-07-05", "mine", "p/" + date}, false, false, SyncSide::Local, date}));
  EXPECT_EQ(merge.moved, (std::vector<MovedBackup>{{date, "2024-05-01_09-07-05"}}));
  EXPECT_TRUE(merge.conflicts.empty());
  EXPECT_TRUE(merge.gone.empty());

  // Equal archives are one backup: no move.
  EXPECT_TRUE(merge_catalogues(local, remote, std::nullopt, {}).moved.empty());
}

// A date the base knows can come back holding another backup (deleted and backed up again in one
// second, or another machine's clock): the base's record of the archive tells them apart, and a
// side that still holds the base's backup takes the other side's new one in its place.
TEST(SyncMerge, ADateReusedForAnotherBackupIsNotTakenForTheOldOne) {
  const std::string x = "2024-05-01_09-07-03";
  const std::string next = "2024-05-01_09-07-04";
  const SyncBase base{{x, {"old", ArchiveRecord{3, "hash of old", "", ""}}}};
  struct Case {
    const char* what;
    std::vector<Backup> local, remote;
    // In the rows below, the first set holds x when the two sides' archives differ, the second
    // when a side has a backup other than the base's, the third when the remote side still has the
    // base's, and the fourth when the local side does. The entries carry no archive bytes, so
    // these sets must agree with each row's story.
    ArchiveFacts facts;
    Dates merged;
    Dates gone;
    std::vector<std::string> describes;
    // Is 1 only where each side has a new backup of its own: "theirs" keeps 09-07-03 and "mine"
    // goes to 09-07-04. Where one side still holds the base's backup, that one is replaced and
    // nothing needs another date.
    std::size_t moved;
  };
  const std::vector<Case> cases = {
      {"new here, the base's there: the base's was deleted here, the new one takes its place",
       entries({{x, "new"}}),
       entries({{x, "old"}}),
       {{x}, {x}, {x}, {}},
       Dates{x},
       {},
       {"new"},
       0},
      {"new there, the base's here: the new one takes its place here",
       entries({{x, "old"}}),
       entries({{x, "new"}}),
       {{x}, {x}, {}, {x}},
       Dates{x},
       {},
       {"new"},
       0},
      {"a new one on each side: both kept, the remote one keeps the date",
       entries({{x, "mine"}}),
       entries({{x, "theirs"}}),
       {{x}, {x}, {}, {}},
       Dates{x, next},
       {},
       {"theirs", "mine"},
       1},
      {"new here, gone there: copied, not deleted",
       entries({{x, "new"}}),
       {},
       {{}, {x}, {}, {}},
       Dates{x},
       {},
       {"new"},
       0},
      {"new there, gone here: copied, not deleted",
       {},
       entries({{x, "new"}}),
       {{}, {x}, {}, {}},
       Dates{x},
       {},
       {"new"},
       0},
      {"the same new backup on both: one backup, the base's description ignored",
       entries({{x, "new"}}),
       entries({{x, "old"}}),
       {{}, {x}, {}, {}},
       Dates{x},
       {},
       {"new"},
       0},
      {"the base's backup here, gone there: deleted",
       entries({{x, "old"}}),
       {},
       {},
       {},
       Dates{x},
       {},
       0},
  };
  for (const Case& c : cases) {
    CatalogueMerge merge = merge_catalogues(c.local, c.remote, base, c.facts);
    EXPECT_EQ(dates_of(merge), c.merged) << c.what;
    // Tells of dates, not of single backups: when a new backup takes the place of the base's, x
    // stays in use and gone is empty. Only the last row, where nothing replaces the deleted
    // backup, lists x.
    EXPECT_EQ(merge.gone, c.gone) << c.what;
    std::vector<std::string> describes;
    for (const MergedEntry& entry : merge.entries) describes.push_back(entry.backup.describe);
    // Rival backups share the date x, so the description is what shows which of them the merge
    // took.
    EXPECT_EQ(describes, c.describes) << c.what;
    EXPECT_EQ(merge.moved.size(), c.moved) << c.what;
  }
}

TEST(SyncMerge, NextFreeDate) {
  // Each row is a date, the dates already taken, and the answer. A real date moves on by seconds
  // through the calendar: from 2024-02-28_23-59-59 the next second falls on the leap day, and as
  // that is taken the one after it is the answer. Text that is no date as a whole, with a trailing
  // x or a month 13, gets a counter from 2 instead, raised past the taken ones.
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

// The hash that tells archives apart: the standard's test vectors, fed whole and in pieces that
// straddle every block boundary, and a file checked against the system's sha256sum.
TEST(Sha256, KnownDigestsInAnyPieces) {
  const std::string million(1000000, 'a');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [message, digest] : cases) {
    EXPECT_EQ(sha256_hex(message), digest) << message.size();
    // SHA-256 works on blocks of 64 bytes, so 63, 64 and 65 end a piece just before, on and just
    // after a block's edge. 55 is the longest message whose padding, one marker byte and eight of
    // length, still fits its block; 1000 spans 15 whole blocks and 40 bytes more in one call.
    for (std::size_t piece : {1u, 55u, 63u, 64u, 65u, 1000u}) {
      Sha256 hash;
      // For the empty message the body never runs, so the digest is also checked on a hash that
      // was never updated.
      for (std::size_t at = 0; at < message.size(); at += piece) {
        // The view's substr stops at the end of the message, so the last piece may be shorter than
        // the others.
        hash.update(std::string_view(message).substr(at, piece));
      }
      EXPECT_EQ(hash.hex_digest(), digest) << message.size() << " in pieces of " << piece;
    }
  }
}

TEST(Sha256, AFileAgreesWithSha256sum) {
  // An odd size, so no read buffer of even size ends exactly at the end of the file, and the last
  // block of the hash is a partial one of 17 bytes.
  std::string bytes(3 * 1024 * 1024 + 17, '\0');
  // The standard fixes this generator's sequence for a given seed, so every run hashes the same
  // bytes.
  std::mt19937 random(7);
  for (char& c : bytes) c = static_cast<char>(random());
  const std::string path = ::testing::TempDir() + "quillfen-sha256-check";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before sha256sum opens it. Binary mode and the string's own length let zero bytes and
  // line ends through unchanged.
  std::ofstream(path, std::ios::binary) << bytes;
  FILE* pipe = ::popen(("sha256sum " + path).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[65] = {};
  // sha256sum prints 64 hex digits before the file's name, and only those are read. A missing
  // command shows up here as a short read, because popen itself succeeds once the shell is
  // started.
  ASSERT_EQ(std::fread(line, 1, 64, pipe), 64u);
  ::pclose(pipe);
  EXPECT_EQ(sha256_of_file(path), std::string(line, 64));
  std::remove(path.c_str());
}

TEST(SyncMerge, OrderIsCreationOrderBothCataloguesAgreeOn) {
  // Dates are letters here: the moments alone say when each backup was made.
  using Moments = std::map<std::string, std::int64_t>;
  struct Case {
    const char* what;
    std::vector<Backup> local, remote;
    // One map for each side, as the order is asked for by side and date. A date left out has no
    // known moment, like u in the fourth row, which follows a (10) and so comes before d (20).
    Moments local_moments, remote_moments;
    Dates ordered;
  };
  // The rows tell this order from a plain sort by moment. In the second, such a sort would give b
  // (50), k (150), m (200); but b must stay behind m in its own catalogue, so k comes first, then
  // m, then b.
  const std::vector<Case> cases = {
      {"two zones: by instant, whatever the dates",
       entries({{"z", ""}}),
       entries({{"a", ""}}),
       {{"z", 100}},
       {{"a", 102}},
       Dates{"z", "a"}},
      {"a clock set back between two local backups keeps their order",
       entries({{"m", ""}, {"b", ""}}),
       entries({{"k", ""}}),
       {{"m", 200}, {"b", 50}},
       {{"k", 150}},
       Dates{"k", "m", "b"}},
      {"the server's order stands for what it lists, even against the moments",
       entries({{"p", ""}, {"q", ""}}),
       entries({{"q", ""}, {"p", ""}, {"r", ""}}),
       {{"p", 10}, {"q", 20}},
       {{"q", 20}, {"p", 10}, {"r", 30}},
       Dates{"q", "p", "r"}},
      {"no moment: right after the entry before it in its catalogue",
       entries({{"a", ""}, {"u", ""}}),
       entries({{"c", ""}, {"d", ""}}),
       {{"a", 10}},
       {{"c", 5}, {"d", 20}},
       Dates{"c", "a", "u", "d"}},
      {"a tie: the server's first",
       entries({{"l", ""}}),
       entries({{"r", ""}}),
       {{"l", 7}},
       {{"r", 7}},
       Dates{"r", "l"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CatalogueMerge merge = merge_catalogues(c.local, c.remote, std::nullopt, {});
    // The merge yields its entries by date, and this call rearranges them in place. It is given
    // both catalogues again because their own orders count, and the merged entries do not record
    // them.
    order_by_creation(merge.entries, c.local, c.remote,
                      [&](SyncSide side, const std::string& date) -> std::optional<std::int64_t> {
                        const Moments& moments =
                            side == SyncSide::Local ? c.local_moments : c.remote_moments;
                        auto found = moments.find(date);
                        // An unknown moment has to be reported as none: a number such as 0 would
                        // place the entry before all those with later moments.
                        if (found == moments.end()) return std::nullopt;
                        return found->second;
                      });
    EXPECT_EQ(dates_of(merge), c.ordered);
  }
}

}  // namespace
}  // namespace quillfen
