// Backups and additions into a file system that is really full: a small tmpfs mounted over the
// backup tree (the test command runs as root). A full disk must fail the operation cleanly:
// nothing listed that is incomplete, nothing left that is not listed, the configuration intact,
// and the next run succeeds once space is freed.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "core/archive.hpp"
#include "core/backup.hpp"
#include "core/config.hpp"
#include "sound_state.hpp"
#include "work_dir.hpp"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
using testing::SeenState;

constexpr const char* kEarlierDate = "2024-01-01_00-00-00";

class FullDiskTest : public testing::WorkDirTest {
 protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    fs::create_directories(tree_);
    if (::mount("tmpfs", tree_.c_str(), "tmpfs", 0, "size=4m,mode=0755") != 0) {
      std::string why = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      if (std::getenv("QUILLFEN_NO_SKIP") == nullptr) GTEST_SKIP() << why;
      FAIL() << why << ", and QUILLFEN_NO_SKIP asks for every test to run";
    }
    mounted_ = true;
    ASSERT_TRUE(set_config(default_config()));
    // Random bytes do not compress: the archive is as large as the save.
    std::mt19937 random(7);
    std::string save(3u << 20, '\0');
    for (char& c : save) c = static_cast<char>(random());
    write_file("live/big.sav", save);
    write_file("live/small.sav", "small save");
    game_ = {"Demo",
             {{SaveUnitType::File, (dir_ / "live/small.sav").string()},
              {SaveUnitType::File, (dir_ / "live/big.sav").string()}},
             std::nullopt};
  }

  void TearDown() override {
    if (mounted_) ::umount2(tree_.c_str(), MNT_DETACH);
    WorkDirTest::TearDown();
  }

  // Bytes still free in the backup tree.
  std::uint64_t free_bytes() const {
    struct statvfs st {};
    EXPECT_EQ(::statvfs(tree_.c_str(), &st), 0);
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  }

  // Takes all but `spare` bytes of the backup tree with a file of its own (page multiples, as
  // tmpfs counts them).
  void fill_leaving(std::uint64_t spare) {
    std::uint64_t free = free_bytes();
    ASSERT_GE(free, spare);
    std::string filler(free - spare, 'f');
    write_file(filler_, filler);
    ASSERT_EQ(free_bytes(), spare);
  }

  void free_space() {
    fs::remove(filler_);
    ASSERT_EQ(::mount("tmpfs", tree_.c_str(), "tmpfs", MS_REMOUNT, "size=64m"), 0);
  }

  // The game configured with one small earlier backup, the big save added afterwards.
  void add_game_with_a_backup() {
    ASSERT_TRUE(create_game_backup(game_));
    Game small_only = game_;
    small_only.save_paths.pop_back();
    fs::path archive = tree_ / "Demo" / (std::string(kEarlierDate) + ".zip");
    ASSERT_TRUE(compress_to_file(small_only.save_paths, archive));
    ASSERT_TRUE(set_backup_list_info(
        game_, {"Demo", {{kEarlierDate, "earlier", archive.lexically_relative(dir_).string()}}}));
  }

  // Every archive in the game's folder, listed or not.
  std::vector<std::string> archives_of(const std::string& name) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(tree_ / name)) {
      if (entry.path().extension() == ".zip") names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // The archive the live saves make, for its size.
  std::uint64_t archive_size() {
    fs::path probe = dir_ / "probe.zip";
    EXPECT_TRUE(compress_to_file(game_.save_paths, probe));
    std::uint64_t size = fs::file_size(probe);
    fs::remove(probe);
    return size;
  }

  void expect_sound(const std::string& when) {
    SeenState seen = testing::observe(dir_);
    for (const std::string& problem : seen.problems) ADD_FAILURE() << when << ": " << problem;
  }

  fs::path tree_ = fs::path("save_data");
  fs::path filler_ = fs::path("save_data/filler");
  bool mounted_ = false;
  Game game_;
};

// The archive does not fit, or it fits but its catalogue entry does not.
TEST_F(FullDiskTest, BackupIntoAFullTreeFailsCleanlyAndTheNextOneSucceeds) {
  const std::uint64_t page = 4096;
  struct Case {
    const char* what;
    bool archive_fits;
  };
  for (const Case& c : {Case{"the archive does not fit", false},
                        Case{"only the archive fits, not its catalogue", true}}) {
    SCOPED_TRACE(c.what);
    add_game_with_a_backup();
    std::uint64_t size = archive_size();
    fill_leaving(c.archive_fits ? (size + page - 1) / page * page : 0);

    auto saved = backup_save(game_, "into a full disk");
    EXPECT_FALSE(saved) << "a backup into a full disk succeeded";
    expect_sound("after the failed backup");
    auto info = get_backup_list_info(game_);
    ASSERT_TRUE(info) << info.error().display();
    ASSERT_EQ(info->backups.size(), 1u);
    EXPECT_EQ(info->backups[0].date, kEarlierDate);
    // An unlisted archive would keep the disk full for ever.
    EXPECT_EQ(archives_of("Demo"), std::vector<std::string>{std::string(kEarlierDate) + ".zip"});

    free_space();
    auto again = backup_save(game_, "after freeing space");
    ASSERT_TRUE(again) << again.error().display();
    expect_sound("after the next backup");
    info = get_backup_list_info(game_);
    ASSERT_TRUE(info);
    ASSERT_EQ(info->backups.size(), 2u);
    testing::Tree contents;
    std::string why;
    ASSERT_TRUE(
        testing::read_archive(tree_ / "Demo" / (info->backups[1].date + ".zip"), &contents, &why))
        << why;
    EXPECT_EQ(contents["big.sav"], read_file("live/big.sav"));
    // Empty and small again for the next case.
    fs::remove_all(tree_ / "Demo");
    ASSERT_EQ(::mount("tmpfs", tree_.c_str(), "tmpfs", MS_REMOUNT, "size=4m"), 0);
  }
}

TEST_F(FullDiskTest, AddingAGameIntoAFullTreeFailsCleanlyAndTheNextAddSucceeds) {
  fill_leaving(0);
  Game fresh = game_;
  fresh.name = "Fresh";
  auto added = create_game_backup(fresh);
  EXPECT_FALSE(added) << "adding a game into a full disk succeeded";
  expect_sound("after the failed addition");

  free_space();
  auto again = create_game_backup(fresh);
  ASSERT_TRUE(again) << again.error().display();
  expect_sound("after the next addition");
  EXPECT_EQ(get_config()->games, std::vector<Game>{fresh});
  auto info = get_backup_list_info(fresh);
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_TRUE(info->backups.empty());
}

}  // namespace
}  // namespace quillfen
