// Crash-safe replacement of files: what a killed writer leaves behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "file_io.hpp"
#include "work_dir.hpp"

namespace quillfen {
namespace {

namespace fs = std::filesystem;

class FileIoTest : public testing::WorkDirTest {};

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(folder)) {
    names.push_back(item.path().filename().string());
  }
  return names;
}

TEST_F(FileIoTest, AWriterKilledBeforeItsCommitLeavesTheOldFileAndNothingElse) {
  write_file("saves/slot.sav", "old state");
  pid_t child = fork();
  if (child == 0) {
    auto file = PendingFile::create("saves/slot.sav", 0644);
    if (!file) _exit(1);
    std::string half(1 << 20, 'n');
    write_all(file->fd(), half.data(), half.size());
    ::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(read_file("saves/slot.sav"), "old state");
  EXPECT_THAT(names_in("saves"), ::testing::ElementsAre("slot.sav"));
}

TEST_F(FileIoTest, ACommittedFileTakesItsModeAndAnAbandonedOneVanishes) {
  write_file("saves/slot.sav", "old state");
  {
    auto file = PendingFile::create("saves/slot.sav", 0600);
    ASSERT_TRUE(file);
    ASSERT_TRUE(write_all(file->fd(), "new", 3));
    ASSERT_TRUE(file->commit());
  }
  EXPECT_EQ(read_file("saves/slot.sav"), "new");
  EXPECT_EQ(fs::status("saves/slot.sav").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  {
    auto file = PendingFile::create("saves/slot.sav", 0644);
    ASSERT_TRUE(file);
    ASSERT_TRUE(write_all(file->fd(), "abandoned", 9));
  }
  EXPECT_EQ(read_file("saves/slot.sav"), "new");
  EXPECT_THAT(names_in("saves"), ::testing::ElementsAre("slot.sav"));
}

TEST(TemporaryNames, OnlyOurOwnSiblingNamesAreRecognised) {
  for (const auto& [name, ours] : std::vector<std::pair<std::string, bool>>{
           {".slot.sav.quillfen-tmp-Ab12Cd", true},
           {".Backups.json.quillfen-tmp-000000", true},
           {"slot.sav.quillfen-tmp-Ab12Cd", false},
           {".slot.sav.quillfen-tmp-short", false},
           {"..quillfen-tmp-Ab12Cd", false},
           {".slot.sav", false},
       }) {
    EXPECT_EQ(is_temporary_name(name), ours) << name;
  }
}

}  // namespace
}  // namespace quillfen
