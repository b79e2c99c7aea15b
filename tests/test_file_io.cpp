// Crash-safe replacement of files: what a killed writer or a failed copy leaves behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "command.hpp"
#include "util/file_io.hpp"
#include "util/file_lock.hpp"
#include "work_dir.hpp"

namespace quillfen {
namespace {

namespace fs = std::filesystem;

class FileIoTest : public testing::WorkDirTest {};

TEST_F(FileIoTest, AWriterKilledBeforeItsCommitLeavesTheOldFileAndNothingElse) {
  write_file("saves/slot.sav", "old state");
  pid_t child = fork();
  if (child == 0) {
    auto file = PendingFile::create("saves/slot.sav", 0644);
    // A normal exit makes WIFSIGNALED false in the parent, so a failed creation cannot pass for
    // the intended kill. _exit also keeps the child from running the test program's exit handlers.
    if (!file) _exit(1);
    // One MiB is written but never committed. SIGKILL cannot be caught, so no destructor in the
    // child gets to tidy up.
    std::string half(1 << 20, 'n');
    write_all(file->fd(), half.data(), half.size());
    ::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(read_file("saves/slot.sav"), "old state");
  // The uncommitted data must not have left a name in the folder, even without any cleanup.
  EXPECT_THAT(listing("saves"), ::testing::ElementsAre("slot.sav"));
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
    // This file leaves its scope without a commit, so its data is dropped and the earlier content
    // stays.
    auto file = PendingFile::create("saves/slot.sav", 0644);
    ASSERT_TRUE(file);
    ASSERT_TRUE(write_all(file->fd(), "abandoned", 9));
  }
  EXPECT_EQ(read_file("saves/slot.sav"), "new");
  EXPECT_THAT(listing("saves"), ::testing::ElementsAre("slot.sav"));
  // Unflushed, the same rename puts it in place.
  {
    auto file = PendingFile::create("saves/slot.sav", 0600);
    ASSERT_TRUE(file);
    ASSERT_TRUE(write_all(file->fd(), "checked", 7));
    ASSERT_TRUE(file->commit_unflushed());
  }
  EXPECT_EQ(read_file("saves/slot.sav"), "checked");
  // The requested mode must hold on this path too, not only after commit().
  EXPECT_EQ(fs::status("saves/slot.sav").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_THAT(listing("saves"), ::testing::ElementsAre("slot.sav"));
}

TEST_F(FileIoTest, ACopyReplacesItsDestinationWholeOrNotAtAll) {
  std::string big(3 << 20, 'c');
  // The zero byte near the start would cut the copy to five bytes if the content were handled as a
  // C string.
  big[5] = '\0';
  write_file("backups/new.zip", big);
  write_file("backups/old.zip", "old");
  ASSERT_TRUE(copy_file_atomically("backups/new.zip", "backups/old.zip", 0644));
  EXPECT_EQ(read_file("backups/old.zip"), big);

  write_file("backups/old.zip", "old");
  auto missing = copy_file_atomically("backups/none.zip", "backups/old.zip", 0644);
  ASSERT_FALSE(missing);
  // The error names the source, the file that could not be opened, rather than the destination.
  EXPECT_EQ(missing.error().path, "backups/none.zip");
  EXPECT_EQ(read_file("backups/old.zip"), "old");
  // A folder cannot be read as a file: the copy fails after it has begun.
  fs::create_directory("backups/folder");
  EXPECT_FALSE(copy_file_atomically("backups/folder", "backups/old.zip", 0644));
  EXPECT_EQ(read_file("backups/old.zip"), "old");
  EXPECT_THAT(listing("backups"), ::testing::UnorderedElementsAre("new.zip", "old.zip", "folder"));
}

// The lock holds against other processes (here flock(1), which takes the same kind of lock), is
// dropped on release, and creates its folder owner-only.
TEST_F(FileIoTest, AFolderLockKeepsOtherProcessesOutUntilReleased) {
  std::mutex mutex;
  // With --nonblock, flock fails at once instead of waiting, and otherwise returns the 0 of
  // `true`, so the exit code tells whether the lock was free.
  const std::string try_lock = "flock --nonblock locks/game true";
  {
    FolderLock held(mutex, "locks/game");
    EXPECT_NE(testing::run_command(try_lock).exit_code, 0);
    // This process's other threads wait on the mutex.
    EXPECT_FALSE(mutex.try_lock());
  }
  EXPECT_EQ(testing::run_command(try_lock).exit_code, 0);
  EXPECT_TRUE(mutex.try_lock());
  // The successful try_lock above took the mutex; without this unlock, the FolderLock at the end
  // of the test would wait forever.
  mutex.unlock();
  struct stat info {};
  ASSERT_EQ(::stat("locks", &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // A process that cannot create the file still holds the mutex.
  fs::remove_all("locks");
  // A plain file named "locks" makes it impossible to create "locks/game" below it.
  write_file("locks", "not a folder");
  FolderLock mutex_only(mutex, "locks/game");
  EXPECT_FALSE(mutex.try_lock());
}

TEST(TemporaryNames, OnlyOurOwnSiblingNamesAreRecognised) {
  // A recognised name has a leading dot, a non-empty file name, the marker and a six-character
  // suffix. "short" has only five characters, and "..quillfen-tmp-Ab12Cd" has nothing between its
  // leading dot and the marker, so both are refused.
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
