// The save archiver: the layout of the archives it packs, checked with independent readers, and
// restores of its own archives and of archives made by other tools, including the failures.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "archive/archive_check.hpp"
#include "archive/file_stamp.hpp"
#include "archive/zip_reader.hpp"
#include "archive/zip_writer.hpp"
#include "command.hpp"
#include "core/archive.hpp"
#include "damaged_archives.hpp"
#include "small_file_system.hpp"
#include "sound_state.hpp"
#include "work_dir.hpp"
#include "zip_builder.hpp"
#include "zip_inspect.hpp"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
using quillfen::testing::build_zip;
using quillfen::testing::crc32_of;
using quillfen::testing::inspect_zip;
using quillfen::testing::run_command;
using quillfen::testing::shell_quote;
using quillfen::testing::SmallFileSystem;
using quillfen::testing::stored_entry;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

SaveUnit file_unit(std::string path) {
  return {SaveUnitType::File, std::move(path)};
}
SaveUnit folder_unit(std::string path) {
  return {SaveUnitType::Folder, std::move(path)};
}

// Each test starts in an empty directory of its own, so relative paths such as "saves" and
// "out.zip" name fresh files. The helpers turn folder trees, archives and errors into plain values
// that one matcher can compare.
class ArchiveTest : public quillfen::testing::WorkDirTest {
 protected:
  // Every file and folder under `root` by relative path: file contents, or "<dir>". The lock
  // files are left out: taking a lock creates them.
  static std::map<std::string, std::string> snapshot(const fs::path& root) {
    // The map sorts by path, so two snapshots compare equal whatever order the folders list their
    // items in. Modes and times are not recorded; tests that care about them check them
    // separately.
    std::map<std::string, std::string> out;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
      std::string relative = item.path().lexically_relative(root).string();
      // The name is matched as a prefix of the relative path, which covers the lock folder and
      // what lies in it, but only at the top of `root`.
      if (relative.starts_with(fs::path(kLocksFolder).filename().string())) continue;
      out[relative] = item.is_directory() ? "<dir>" : read_file(item.path());
    }
    return out;
  }

  // Keeps the order of the central directory and any repeated names, since tests check both.
  static std::vector<std::string> entry_names(const nlohmann::json& info) {
    std::vector<std::string> names;
    for (const auto& entry : info["entries"]) names.push_back(entry["name"]);
    return names;
  }

  // Names of the items of `folder` in the order the directory listing returns them.
  static void expect_valid_elsewhere(const std::string& archive) {
    // Both tools unpack every entry and compare its CRC, so a mistake shared by the writer and our
    // own reader would still show up here.
    auto unzip = run_command("unzip -t " + shell_quote(archive));
    EXPECT_EQ(unzip.exit_code, 0) << unzip.output;
    auto seven = run_command("7z t " + shell_quote(archive));
    EXPECT_EQ(seven.exit_code, 0) << seven.output;
  }

  // The reference points into `result`, so the result must outlive its use: callers either name it
  // first or use the value within the same expression.
  template <typename V>
  static const V& variant_of(const Result<void, BackupFileError>& result) {
    // Returned when the result is a success or holds another variant. The test is then already
    // marked as failed, and the caller can go on reading fields where std::get would have thrown.
    // It is static because a reference to it leaves the function.
    static const V none{};
    EXPECT_FALSE(result.has_value());
    if (result.has_value() || !std::holds_alternative<V>(result.error().value)) {
      ADD_FAILURE() << "unexpected result "
                    << (result ? std::string("success") : result.error().display());
      return none;
    }
    return std::get<V>(result.error().value);
  }
};

// ---- Packing ------------------------------------------------------------------------------------

TEST_F(ArchiveTest, PacksFileAndFolderUnitsInTheDocumentedLayout) {
  write_file("a/b/save.dat", "slot one");
  write_file("a/c/profile/x.bin", std::string(5000, '\x07'));
  // An empty folder has no file whose path could imply it, so it survives only if it gets an entry
  // of its own.
  fs::create_directories("a/c/profile/empty");
  fs::create_directory("backups");
  ASSERT_TRUE(
      compress_to_file({file_unit("a/b/save.dat"), folder_unit("a/c/profile")}, "backups/one.zip"));

  nlohmann::json info = inspect_zip("backups/one.zip");
  // Units are stored under their last path component alone: "a/b/save.dat" becomes "save.dat" and
  // "a/c/profile" becomes "profile/", which comes before its contents.
  std::vector<std::string> expected = {"save.dat", "profile/"};
  // Items inside a folder are packed in the order the file system lists them, so the expected
  // order is read from the same listing instead of being written out.
  for (const std::string& name : listing("a/c/profile")) {
    expected.push_back(name == "empty" ? "profile/empty/" : "profile/" + name);
  }
  EXPECT_THAT(entry_names(info), ElementsAreArray(expected));
  EXPECT_TRUE(info["bad_entry"].is_null());

  std::time_t now = std::time(nullptr);
  for (const auto& entry : info["entries"]) {
    std::string name = entry["name"];
    SCOPED_TRACE(name);
    bool folder = name.back() == '/';
    // Method 8 is deflate and 0 is stored; a folder has no data to compress.
    EXPECT_EQ(entry["method"], folder ? 0 : 8);
    // The upper 16 bits hold the Unix mode. 0x81A4 is octal 100644, a regular file with rw-r--r--,
    // and 0x41ED is octal 040755, a folder with rwxr-xr-x.
    EXPECT_EQ(entry["external_attr"], folder ? 0x41ED0000u : 0x81A40000u);
    // ZIP gives versions as ten times their number, so 46 means 4.6 and the 20 below means 2.0.
    // System 3 is Unix, which tells readers to take the mode from the external attributes.
    EXPECT_EQ(entry["create_version"], 46);
    EXPECT_EQ(entry["create_system"], 3);
    EXPECT_EQ(entry["extract_version"], 20);
    EXPECT_EQ(entry["flags"], 0);
    EXPECT_EQ(entry["extra"], "");
    // Flags of 0 mean that no data descriptor follows the data, so a reader that goes by the local
    // headers finds the CRC and sizes only here. They must match the central directory.
    EXPECT_EQ(entry["local"]["crc"], entry["crc"]);
    EXPECT_EQ(entry["local"]["csize"], entry["compress_size"]);
    EXPECT_EQ(entry["local"]["usize"], entry["file_size"]);
    // The stamp is the UTC clock at packing, not local time and not the file's own time.
    std::tm stamp{};
    // Python gives year, month, day, hour, minute and second, while std::tm counts years from 1900
    // and months from 0.
    auto when = entry["date_time"];
    stamp.tm_year = when[0].get<int>() - 1900;
    stamp.tm_mon = when[1].get<int>() - 1;
    stamp.tm_mday = when[2];
    stamp.tm_hour = when[3];
    stamp.tm_min = when[4];
    stamp.tm_sec = when[5];
    // timegm reads the fields as UTC. Two minutes cover the two-second steps of DOS times and a
    // slow test run, while a time zone offset would be far larger.
    EXPECT_LE(std::abs(static_cast<long>(timegm(&stamp) - now)), 120);
    if (folder) {
      EXPECT_EQ(entry["file_size"], 0);
      EXPECT_EQ(entry["compress_size"], 0);
      EXPECT_EQ(entry["crc"], 0);
    }
  }
  // The hex spells "slot one", the whole contents of the file unit.
  EXPECT_EQ(info["entries"][0]["data"], "736c6f74206f6e65");
  expect_valid_elsewhere("backups/one.zip");
}

TEST_F(ArchiveTest, MissingUnitsAreReportedAfterACompleteArchive) {
  write_file("one.sav", "1");
  write_file("three.sav", "3");
  auto result = compress_to_file(
      {file_unit("one.sav"), file_unit("gone/two.sav"), file_unit("three.sav")}, "out.zip");
  // A missing unit does not stop the packing: the units around it are stored, the archive is put
  // in place, and the error then lists just the paths that were not found.
  EXPECT_THAT(variant_of<BackupFileError::NotExists>(result).paths, ElementsAre("gone/two.sav"));
  EXPECT_THAT(entry_names(inspect_zip("out.zip")), ElementsAre("one.sav", "three.sav"));
  expect_valid_elsewhere("out.zip");
}

TEST_F(ArchiveTest, EmptyUnitListGivesAnArchiveOfJustTheEndRecord) {
  ASSERT_TRUE(compress_to_file({}, "empty.zip"));
  // An end record is 22 bytes: the four-byte signature, then eighteen bytes for disk numbers,
  // entry counts, directory size and offset, and comment length, which are all zero when there are
  // no entries.
  EXPECT_EQ(read_file("empty.zip"), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  EXPECT_TRUE(inspect_zip("empty.zip")["entries"].empty());
}

TEST_F(ArchiveTest, FlagsUtf8NamesOnlyWhenTheyAreNotAscii) {
  write_file("存档.sav", "x");
  write_file("plain.sav", "y");
  ASSERT_TRUE(compress_to_file({file_unit("存档.sav"), file_unit("plain.sav")}, "out.zip"));
  nlohmann::json info = inspect_zip("out.zip");
  EXPECT_EQ(info["entries"][0]["name"], "存档.sav");
  // 0x800 is the bit that declares a name to be UTF-8. Without it zipfile would decode the name in
  // an old DOS code page and the check above would fail. ASCII names read the same either way, so
  // the bit stays clear for them.
  EXPECT_EQ(info["entries"][0]["flags"], 0x800);
  EXPECT_EQ(info["entries"][1]["flags"], 0);
}

TEST_F(ArchiveTest, UnitsSharingANameGiveTwoEntriesInUnitOrder) {
  write_file("first/save.dat", "from first");
  write_file("second/save.dat", "from second");
  // The units are given against both alphabetical and creation order, so entries in this order can
  // only come from the order of the units. The hex below spells "from second" and then "from
  // first".
  ASSERT_TRUE(
      compress_to_file({file_unit("second/save.dat"), file_unit("first/save.dat")}, "out.zip"));
  nlohmann::json info = inspect_zip("out.zip");
  EXPECT_THAT(entry_names(info), ElementsAre("save.dat", "save.dat"));
  EXPECT_EQ(info["entries"][0]["data"], "66726f6d207365636f6e64");
  EXPECT_EQ(info["entries"][1]["data"], "66726f6d206669727374");
}

TEST_F(ArchiveTest, PackingFailuresCarryTheDocumentedVariant) {
  write_file("saves/a.sav", "a");
  // A path that ends in ".." has no last component that could name the folder's entry.
  EXPECT_TRUE(is<BackupFileError::NonePathError>(
      compress_to_file({folder_unit("saves/..")}, "out.zip").error()));
  EXPECT_EQ(variant_of<BackupFileError::CreateFileFailed>(
                compress_to_file({file_unit("saves/a.sav")}, "no/such/folder/out.zip"))
                .error.code,
            std::errc::no_such_file_or_directory);
  // A file unit that is a folder cannot be read as a file.
  EXPECT_EQ(variant_of<BackupFileError::CreateFileFailed>(
                compress_to_file({file_unit("saves")}, "out.zip"))
                .error.code,
            std::errc::is_a_directory);
}

TEST_F(ArchiveTest, FollowsLinksWithoutLoopingAndSkipsSpecialFiles) {
  // Links are followed, so a linked file or folder is stored with the contents of its target. The
  // pipe has to be skipped without opening it, because opening a pipe for reading waits for a
  // writer.
  write_file("saves/real.sav", "real");
  write_file("outside/shared/common.sav", "common");
  fs::create_symlink("../outside/shared", "saves/shared");
  fs::create_symlink("real.sav", "saves/alias.sav");
  fs::create_directories("saves/deep");
  // Resolved from "saves/deep", this leads back to "saves", the folder being packed. Following it
  // would never end, so no entry may appear for it.
  fs::create_symlink("../../saves", "saves/deep/loop");
  ASSERT_EQ(::mkfifo("saves/pipe", 0644), 0);
  ASSERT_TRUE(compress_to_file({folder_unit("saves")}, "out.zip"));

  nlohmann::json info = inspect_zip("out.zip");
  std::map<std::string, std::string> entries;
  // Gathered in a map because the listing order differs between file systems. In the values,
  // "7265616c" is "real" and "636f6d6d6f6e" is "common".
  for (const auto& entry : info["entries"]) entries[entry["name"]] = entry["data"];
  EXPECT_THAT(entries,
              ElementsAre(std::pair<const std::string, std::string>("saves/", ""),
                          std::pair<const std::string, std::string>("saves/alias.sav", "7265616c"),
                          std::pair<const std::string, std::string>("saves/deep/", ""),
                          std::pair<const std::string, std::string>("saves/real.sav", "7265616c"),
                          std::pair<const std::string, std::string>("saves/shared/", ""),
                          std::pair<const std::string, std::string>("saves/shared/common.sav",
                                                                    "636f6d6d6f6e")));
}

TEST_F(ArchiveTest, BrokenLinkInAFolderFailsPacking) {
  write_file("saves/a.sav", "a");
  fs::create_symlink("nowhere", "saves/broken");
  auto result = compress_to_file({folder_unit("saves")}, "out.zip");
  // Unlike a pipe, a link without a target is not skipped. The packing fails, and the error names
  // the link itself rather than the target it points to.
  EXPECT_EQ(variant_of<BackupFileError::CreateFileFailed>(result).error.path, "saves/broken");
}

TEST_F(ArchiveTest, FilesOf4GiBAreRefusedBeforeTheyAreRead) {
  write_file("saves/small.sav", "s");
  {
    // Sparse: takes no space and is never read.
    std::ofstream("saves/huge.bin");
    // 1 << 32 is 4294967296 bytes, one more than the 4294967295 that a 32-bit size field can hold.
    fs::resize_file("saves/huge.bin", std::uintmax_t{1} << 32);
  }
  auto result = compress_to_file({folder_unit("saves")}, "out.zip");
  const IoError& error = variant_of<BackupFileError::CreateFileFailed>(result).error;
  EXPECT_EQ(error.code.message(), "Large file option has not been set");
  EXPECT_EQ(error.path, "saves/huge.bin");
}

TEST_F(ArchiveTest, TheFirstFailureInSaveOrderIsReported) {
  // Folders are listed ahead of the packing: a failure met while listing a later unit must not
  // overtake one met while packing an earlier unit, nor the other way round.
  fs::create_directories("links");
  fs::create_symlink("nowhere", "links/broken");
  {
    std::ofstream("huge.bin");
    fs::resize_file("huge.bin", std::uintmax_t{1} << 32);
  }
  // The huge file fails when its turn to be packed comes, while the broken link already fails when
  // its folder is listed. The listing may well get there first, yet the unit that stands earlier
  // must win; the second call swaps the two.
  auto huge_first = compress_to_file({file_unit("huge.bin"), folder_unit("links")}, "out.zip");
  EXPECT_EQ(variant_of<BackupFileError::CreateFileFailed>(huge_first).error.path, "huge.bin");
  auto link_first = compress_to_file({folder_unit("links"), file_unit("huge.bin")}, "out.zip");
  EXPECT_EQ(variant_of<BackupFileError::CreateFileFailed>(link_first).error.path, "links/broken");
}

TEST_F(ArchiveTest, ReadFailuresOfFilesReadInParallelAreReportedInSaveOrder) {
  // Small files are read on every core: a later one may fail first, but the earliest failure in
  // save order is the one reported, and no archive is left.
  for (int i = 0; i < 300; ++i) write_file("saves/f" + std::to_string(i) + ".sav", "data");
  // "first" and "second" are folders passed as file units, so reading either of them fails. They
  // stand behind the 300 good files and on both sides of another good one, which leaves several
  // reads under way when the failures happen.
  fs::create_directories("first/inner");
  fs::create_directories("second");
  // Which thread fails first changes from run to run, so one round could pass by luck.
  for (int round = 0; round < 20; ++round) {
    auto result = compress_to_file(
        {folder_unit("saves"), file_unit("first"), file_unit("saves/f1.sav"), file_unit("second")},
        "out.zip");
    const IoError& error = variant_of<BackupFileError::CreateFileFailed>(result).error;
    ASSERT_EQ(error.path, "first");
    EXPECT_EQ(error.code, std::errc::is_a_directory);
    EXPECT_FALSE(fs::exists("out.zip"));
  }
}

TEST_F(ArchiveTest, AnArchiveWrittenInsideASavedFolderDoesNotSwallowItself) {
  write_file("saves/a.sav", "a");
  // The archive grows inside the very folder that is being packed. Neither it nor a temporary file
  // it is written to may be listed as a save.
  ASSERT_TRUE(compress_to_file({folder_unit("saves")}, "saves/backup.zip"));
  std::vector<std::string> names = entry_names(inspect_zip("saves/backup.zip"));
  EXPECT_THAT(names, ElementsAre("saves/", "saves/a.sav"));
}

TEST_F(ArchiveTest, FailedPackingLeavesNoArchiveAndLeftoverTemporariesAreNotPacked) {
  write_file("saves/a.sav", "a");
  // Has the form of the temporary siblings that saves are copied to: a dot, the save's name,
  // ".quillfen-tmp-" and a random ending.
  write_file("saves/.a.sav.quillfen-tmp-Ab12Cd", "half a copy a crash left");
  write_file("out.zip", "the archive that was there before");
  fs::create_symlink("nowhere", "saves/broken");
  // The broken link makes the packing fail while an older archive already stands at the target.
  // That archive must keep its bytes, and no half-written file may remain beside it.
  EXPECT_FALSE(compress_to_file({folder_unit("saves")}, "out.zip"));
  EXPECT_EQ(read_file("out.zip"), "the archive that was there before");
  EXPECT_THAT(listing("."), ::testing::UnorderedElementsAre("saves", "out.zip"));

  // Without the link the same call succeeds and replaces the old archive, and the leftover
  // temporary is still absent from the entries.
  fs::remove("saves/broken");
  ASSERT_TRUE(compress_to_file({folder_unit("saves")}, "out.zip"));
  EXPECT_THAT(entry_names(inspect_zip("out.zip")), ElementsAre("saves/", "saves/a.sav"));
}

TEST_F(ArchiveTest, NamesThatAreNotTextFailThePackingNamingTheFileOrFolder) {
  write_file("saves/ok.sav", "fine");
  // Linux allows every byte in a file name except the slash and NUL. The bytes 0xff here and 0xfe
  // below never occur in UTF-8, so these names have no text form.
  write_file("saves/\xff.sav", "odd file name");
  write_file("folders/sub\xfe/a.sav", "odd folder name");
  struct Case {
    SaveUnit unit;
    std::string named;
  };
  // The odd name is met in three places: on a file inside a folder unit, on a subfolder, and on
  // the unit itself. In the second case the folder is named, not the file below it.
  for (const Case& c : {Case{folder_unit("saves"), "saves/\xff.sav"},
                        Case{folder_unit("folders"), "folders/sub\xfe"},
                        Case{file_unit("saves/\xff.sav"), "saves/\xff.sav"}}) {
    SCOPED_TRACE(c.named);
    auto packed = compress_to_file({c.unit}, "out.zip");
    EXPECT_EQ(variant_of<BackupFileError::NonePathError>(packed).path, c.named);
    EXPECT_FALSE(fs::exists("out.zip"));
  }
  BackupFileError error = BackupFileError::NonePathError{"saves/\xff.sav"};
  // Both texts escape the byte as \xff, so a message about an unprintable name is itself plain
  // text.
  EXPECT_EQ(error.display(), "Cannot convert path to string: \"saves/\\xff.sav\"");
  EXPECT_EQ(error.detail(), "NonePathError(\n    \"saves/\\xff.sav\",\n)");
}

TEST_F(ArchiveTest, UnitsInsideProtectedFoldersOrNamedWithNulAreRefused) {
  write_file("backups/a.sav", "a");
  write_file("tmp/b.sav", "b");
  // Only "backups" is passed as a protected folder. The scratch folder "tmp" is refused as well,
  // although the caller does not name it.
  for (const SaveUnit& unit :
       {file_unit("backups/a.sav"), folder_unit("backups"), file_unit("tmp/b.sav")}) {
    EXPECT_TRUE(
        is<BackupFileError::Unexpected>(compress_to_file({unit}, "out.zip", {"backups"}).error()))
        << unit.path;
  }
  EXPECT_FALSE(fs::exists("out.zip"));
  // The length is given because a plain C string would end at the NUL and name the existing file
  // "backups/a.sav": 13 characters, then the NUL and the "x" make 15.
  EXPECT_TRUE(is<BackupFileError::NonePathError>(
      compress_to_file({file_unit(std::string("backups/a.sav\0x", 15))}, "out.zip").error()));
}

// ---- Restoring ----------------------------------------------------------------------------------

TEST_F(ArchiveTest, RestoreOverwritesArchivedFilesAndKeepsExtraLiveOnes) {
  write_file("live/save.dat", "archived slot");
  write_file("live/profile/x.bin", "archived x");
  write_file("live/profile/sub/y.bin", "archived y");
  fs::create_directories("live/profile/empty");
  std::vector<SaveUnit> units = {file_unit("live/save.dat"), folder_unit("live/profile")};
  fs::create_directory("backups");
  ASSERT_TRUE(compress_to_file(units, "backups/2026-01-01_00-00-00.zip"));
  // Taken before the live files change, so it shows the tree exactly as it was packed.
  auto archived = snapshot("live");

  // The live tree now differs in every way the restore has to handle: changed files, a file the
  // archive does not have, a folder missing with its file, and a missing empty folder.
  write_file("live/save.dat", "newer slot");
  write_file("live/profile/x.bin", "newer x");
  write_file("live/profile/extra.bin", "only live");
  fs::remove_all("live/profile/sub");
  fs::remove_all("live/profile/empty");

  ASSERT_TRUE(decompress_from_file(units, "backups/2026-01-01_00-00-00.zip"));
  auto restored = snapshot("live");
  EXPECT_EQ(restored["profile/extra.bin"], "only live");
  // Once the extra file is taken out, the rest must equal the packed tree, so the removed
  // "sub/y.bin" and the empty folder have to be back too.
  restored.erase("profile/extra.bin");
  EXPECT_EQ(restored, archived);
  EXPECT_EQ(fs::status("live/save.dat").permissions(), static_cast<fs::perms>(0644));
  EXPECT_FALSE(fs::exists("tmp"));
}

TEST_F(ArchiveTest, UnitsTheArchiveLacksStayUntouched) {
  write_file("live/a.sav", "archived a");
  ASSERT_TRUE(compress_to_file({file_unit("live/a.sav")}, "b.zip"));
  write_file("live/a.sav", "newer a");
  write_file("live/b.sav", "live b");
  write_file("live/folder/c.sav", "live c");
  // The two units that the archive lacks stand before the one it has, which also shows that they
  // do not end the restore early.
  ASSERT_TRUE(decompress_from_file(
      {file_unit("live/b.sav"), folder_unit("live/folder"), file_unit("live/a.sav")}, "b.zip"));
  EXPECT_EQ(read_file("live/a.sav"), "archived a");
  EXPECT_EQ(read_file("live/b.sav"), "live b");
  EXPECT_EQ(read_file("live/folder/c.sav"), "live c");
}

TEST_F(ArchiveTest, RestoreRecreatesMissingParentFolders) {
  write_file("game/saves/slot.sav", "slot");
  write_file("game/profile/p.dat", "p");
  std::vector<SaveUnit> units = {file_unit("game/saves/slot.sav"), folder_unit("game/profile")};
  ASSERT_TRUE(compress_to_file(units, "b.zip"));
  // Removes the parents of both units, so the restore must create "game/saves" for the file unit
  // and "game" for the folder unit.
  fs::remove_all("game");
  ASSERT_TRUE(decompress_from_file(units, "b.zip"));
  EXPECT_EQ(read_file("game/saves/slot.sav"), "slot");
  EXPECT_EQ(read_file("game/profile/p.dat"), "p");
}

TEST_F(ArchiveTest, RestoreFailsWhenAUnitChangedBetweenFileAndFolder) {
  write_file("live/save.dat", "s");
  write_file("live/profile/p.dat", "p");
  ASSERT_TRUE(compress_to_file({file_unit("live/save.dat"), folder_unit("live/profile")}, "b.zip"));

  // Units are looked up by their last component, so "live/save.dat" given as a folder still finds
  // the archived file "save.dat". The kind is checked on the unpacked copy, which is why the
  // message names "./tmp/save.dat" and not the live path.
  auto as_folder = decompress_from_file({folder_unit("live/save.dat")}, "b.zip");
  const FsError& folder_error = variant_of<BackupFileError::FsError>(as_folder).error;
  EXPECT_EQ(folder_error.kind, FsErrorKind::InvalidFolder);
  EXPECT_EQ(folder_error.message,
            "Path \"./tmp/save.dat\" is not a directory or you don't have access!");

  auto as_file = decompress_from_file({file_unit("live/profile")}, "b.zip");
  const FsError& file_error = variant_of<BackupFileError::FsError>(as_file).error;
  EXPECT_EQ(file_error.kind, FsErrorKind::InvalidFile);
  EXPECT_EQ(file_error.message, "Path \"./tmp/profile\" is not a file!");
  // What a failed restore unpacked is of no use afterwards.
  EXPECT_FALSE(fs::exists("tmp"));
}

TEST_F(ArchiveTest, EntryClimbingOutOfTheScratchFolderWritesNothing) {
  // Unpacked below "tmp", "../escape.txt" would land in the working directory, where the test
  // looks for it. It stands after a good entry, so the live save must stay as it is even though
  // its own entry is fine.
  write_file("b.zip", build_zip({stored_entry("save.dat", "inside"),
                                 stored_entry("../escape.txt", "outside")}));
  write_file("live/save.dat", "live");
  auto result = decompress_from_file({file_unit("live/save.dat")}, "b.zip");
  const ZipError& error = variant_of<BackupFileError::ZipError>(result).error;
  EXPECT_EQ(error.kind, ZipErrorKind::InvalidArchive);
  EXPECT_EQ(error.message, "Invalid file path");
  EXPECT_FALSE(fs::exists("escape.txt"));
  EXPECT_EQ(read_file("live/save.dat"), "live");
}

TEST_F(ArchiveTest, DamagedArchiveFailsBeforeTheScratchFolderExists) {
  write_file("live/save.dat", "s");
  ASSERT_TRUE(compress_to_file({file_unit("live/save.dat")}, "whole.zip"));
  std::string whole = read_file("whole.zip");
  // Half of the archive has lost the end record, which stands at the very end. Ten bytes are fewer
  // than the 22 an end record takes, and they give a different message.
  const std::pair<std::string, const char*> cases[] = {
      {whole.substr(0, whole.size() / 2), "Could not find central directory end"},
      {whole.substr(0, 10), "Invalid zip header"},
  };
  for (const auto& [bytes, message] : cases) {
    SCOPED_TRACE(message);
    write_file("b.zip", bytes);
    auto result = decompress_from_file({file_unit("live/save.dat")}, "b.zip");
    EXPECT_EQ(variant_of<BackupFileError::ZipError>(result).error.message, message);
    EXPECT_FALSE(fs::exists("tmp"));
  }
  // An archive that cannot be opened is not a ZIP error: it comes back as CreateFileFailed with
  // the system's error code, the same variant that packing uses.
  auto missing = decompress_from_file({file_unit("live/save.dat")}, "absent.zip");
  EXPECT_EQ(variant_of<BackupFileError::CreateFileFailed>(missing).error.code,
            std::errc::no_such_file_or_directory);
}

TEST_F(ArchiveTest, UnitWithoutANameFailsTheRestore) {
  write_file("live/save.dat", "s");
  ASSERT_TRUE(compress_to_file({file_unit("live/save.dat")}, "b.zip"));
  // None of these paths ends in a name, so there is nothing to look up in the archive.
  for (const char* path : {"live/..", "/", ""}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(is<BackupFileError::NonePathError>(
        decompress_from_file({file_unit(path)}, "b.zip").error()));
  }
}

TEST_F(ArchiveTest, LeftoversOfAFailedRestoreAreNotRestored) {
  write_file("live/profile/p.dat", "p");
  ASSERT_TRUE(compress_to_file({folder_unit("live/profile")}, "b.zip"));
  // Placed where the unit's own unpacked folder will stand. If the scratch folder were not emptied
  // before unpacking, this file would be restored along with "p.dat".
  write_file("tmp/profile/stale.dat", "from an earlier failure");
  ASSERT_TRUE(decompress_from_file({folder_unit("live/profile")}, "b.zip"));
  EXPECT_FALSE(fs::exists("live/profile/stale.dat"));
  EXPECT_FALSE(fs::exists("tmp"));
}

TEST_F(ArchiveTest, RestoreReplacesReadOnlySavesAndWritesThroughLinks) {
  write_file("live/ro.sav", "archived ro");
  write_file("elsewhere/linked.sav", "archived linked");
  fs::create_symlink("../elsewhere/linked.sav", "live/linked.sav");
  std::vector<SaveUnit> units = {file_unit("live/ro.sav"), file_unit("live/linked.sav")};
  ASSERT_TRUE(compress_to_file(units, "b.zip"));
  write_file("live/ro.sav", "newer ro");
  // An ordinary user cannot open a 0444 file for writing, but replacing it by a rename needs write
  // access only to its folder.
  fs::permissions("live/ro.sav", static_cast<fs::perms>(0444));
  write_file("elsewhere/linked.sav", "newer linked");

  ASSERT_TRUE(decompress_from_file(units, "b.zip"));
  EXPECT_EQ(read_file("live/ro.sav"), "archived ro");
  // The link must still be a link afterwards, with the archived contents in the file it points to.
  // A rename over the link's own path would have replaced it with a plain file and left the target
  // stale.
  EXPECT_TRUE(fs::is_symlink("live/linked.sav"));
  EXPECT_EQ(read_file("elsewhere/linked.sav"), "archived linked");
}

TEST_F(ArchiveTest, RestoresRunOneAtATime) {
  constexpr int kGames = 4;
  for (int g = 0; g < kGames; ++g) {
    std::string game = "game" + std::to_string(g);
    for (int f = 0; f < 50; ++f) {
      write_file(game + "/saves/" + std::to_string(f) + ".sav",
                 game + " file " + std::to_string(f));
    }
    ASSERT_TRUE(compress_to_file({folder_unit(game + "/saves")}, game + ".zip"));
  }
  // Taken at the root, so it covers the four archives as well. The comparison at the end would
  // also show a leftover "tmp" or the files of one game below another.
  auto archived = snapshot(".");
  for (int g = 0; g < kGames; ++g) fs::remove_all("game" + std::to_string(g));

  // Every archive unpacks into the same scratch folder under the same unit name.
  std::vector<std::thread> threads;
  // One byte per thread: the bits of a std::vector<bool> share words, so its writers would race.
  std::vector<char> ok(kGames);
  for (int g = 0; g < kGames; ++g) {
    threads.emplace_back([&, g] {
      std::string game = "game" + std::to_string(g);
      ok[g] = decompress_from_file({folder_unit(game + "/saves")}, game + ".zip").has_value();
    });
  }
  for (std::thread& thread : threads) thread.join();
  // The threads have been joined by now, so reading `ok` here cannot race with their writes.
  EXPECT_THAT(ok, ::testing::Each(char{1}));
  EXPECT_EQ(snapshot("."), archived);
}

// ---- Restores that cannot finish ---------------------------------------------------------------

// Names of temporary siblings anywhere below `root`.
std::vector<std::string> temporaries_below(const fs::path& root) {
  std::vector<std::string> found;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (item.path().filename().string().find(".quillfen-tmp-") != std::string::npos) {
      found.push_back(item.path().string());
    }
  }
  return found;
}

// Random bytes hardly compress, so a size given here is about the size in the archive and on disk
// too. std::mt19937 yields the same sequence everywhere for the same seed, which makes the
// contents repeatable.
std::string noise(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

TEST_F(ArchiveTest, RestoreOntoAFullFileSystemChangesNoSaveAndNamesTheFile) {
  SmallFileSystem small("small", 1u << 20);
  // Mounting needs rights that not every machine grants, so the test is skipped where the small
  // file system could not be set up.
  SKIP_UNLESS_MOUNTED(small);
  // The archive's five saves (1.5 MiB) do not fit beside the live ones (0.5 MiB) in 1 MiB.
  for (int i = 0; i < 5; ++i) {
    std::string name = "slot" + std::to_string(i) + ".sav";
    write_file("archived/saves/" + name, noise(300u << 10, i));
    // The seeds 10 to 14 differ from the archived 0 to 4 and each file starts with its own text,
    // so a save that was replaced, even by the wrong one, changes the snapshot.
    write_file("small/saves/" + name, "live " + std::to_string(i) + noise(100u << 10, 10 + i));
  }
  ASSERT_TRUE(compress_to_file({folder_unit("archived/saves")}, "b.zip"));
  auto live = snapshot("small");

  auto result = decompress_from_file({folder_unit("small/saves")}, "b.zip");
  const FsError& error = variant_of<BackupFileError::FsError>(result).error;
  // The saves come in listing order, so the number of the slot that is named is left open.
  EXPECT_THAT(error.message,
              ::testing::StartsWith("Not enough free space to restore \"small/saves/slot"));
  EXPECT_EQ(snapshot("small"), live);
  EXPECT_FALSE(fs::exists("tmp"));
}

// A saves folder that does not exist yet is added in one rename only on the scratch folder's
// own file system; on another one, its files are copied and must fit there.
TEST_F(ArchiveTest, RestoreOfAMissingFolderOntoAFullFileSystemWritesNothing) {
  SmallFileSystem small("small", 1u << 20);
  SKIP_UNLESS_MOUNTED(small);
  // Five saves of 300 KiB are 1500 KiB, more than the 1024 KiB of the whole file system, so they
  // cannot fit even though nothing lives there yet.
  for (int i = 0; i < 5; ++i) {
    write_file("archived/saves/slot" + std::to_string(i) + ".sav", noise(300u << 10, i));
  }
  ASSERT_TRUE(compress_to_file({folder_unit("archived/saves")}, "b.zip"));

  auto result = decompress_from_file({folder_unit("small/saves")}, "b.zip");
  const FsError& error = variant_of<BackupFileError::FsError>(result).error;
  EXPECT_THAT(error.message,
              ::testing::StartsWith("Not enough free space to restore \"small/saves/slot"));
  // Not even an empty folder may remain, since the game might take it for its saves.
  EXPECT_FALSE(fs::exists("small/saves"));
  EXPECT_FALSE(fs::exists("tmp"));
}

TEST_F(ArchiveTest, RestoreThatDoesNotFitInTheScratchFolderWritesNothing) {
  write_file("live/big.sav", noise(2u << 20, 1));
  ASSERT_TRUE(compress_to_file({file_unit("live/big.sav")}, "b.zip"));
  // The live save shrinks to a few bytes and its own file system has room, so the scratch folder
  // is the one place where space runs out.
  write_file("live/big.sav", "live");
  // Mounted at the scratch folder itself, so a save of 2 MiB would have to be unpacked into 1 MiB.
  // It comes after the packing, which needs no scratch folder.
  SmallFileSystem small("tmp", 1u << 20);
  SKIP_UNLESS_MOUNTED(small);

  auto result = decompress_from_file({file_unit("live/big.sav")}, "b.zip");
  EXPECT_EQ(variant_of<BackupFileError::FsError>(result).error.message.rfind(
                "Not enough free space to restore \"./tmp/big.sav\"", 0),
            0u);
  EXPECT_EQ(read_file("live/big.sav"), "live");
  // The folder is a mount point here and cannot be removed, so the test asks for an empty folder,
  // not a missing one.
  EXPECT_TRUE(fs::is_empty("tmp"));
}

// A move that fails after others succeeded takes them all back: every live save is as it was,
// added files and folders are gone, and nothing of the restore is left behind. On the scratch
// folder's own file system the moves are renames; on another one, copies.
TEST_F(ArchiveTest, AFailedMoveTakesBackEveryEarlierOne) {
  // Eight MiB leave ample room for these tiny files, so the failure below comes from the move and
  // not from the space check.
  SmallFileSystem small("small", 8u << 20);
  SKIP_UNLESS_MOUNTED(small);
  write_file("archived/one.sav", "archived one");
  write_file("archived/saves/a.sav", "archived a");
  write_file("archived/saves/b.sav", "archived b");
  write_file("archived/saves/new.sav", "only archived");
  write_file("archived/saves/sub/deep.sav", "only archived, in a folder");
  write_file("archived/last.sav", "archived last");
  ASSERT_TRUE(compress_to_file({file_unit("archived/one.sav"), folder_unit("archived/saves"),
                                file_unit("archived/last.sav")},
                               "b.zip"));
  for (const char* root : {"live", "small"}) {
    SCOPED_TRACE(root);
    std::string at = root;
    write_file(at + "/one.sav", "live one");
    write_file(at + "/saves/a.sav", "live a");
    write_file(at + "/saves/b.sav", "live b");
    // A mode that differs from the 0644 in the archive shows whether taking the move back also
    // brings back the permissions.
    fs::permissions(at + "/saves/b.sav", static_cast<fs::perms>(0600));
    // The last save became a folder: nothing can be renamed over it.
    write_file(at + "/last.sav/inside", "a folder now");
    auto live = snapshot(at);

    // The unit that must fail stands last, so replaced files, an added file and an added folder
    // are all in place by the time the restore has to undo them.
    auto result = decompress_from_file(
        {file_unit(at + "/one.sav"), folder_unit(at + "/saves"), file_unit(at + "/last.sav")},
        "b.zip");
    const FsError& error = variant_of<BackupFileError::FsError>(result).error;
    // 21 is EISDIR, the system's answer to a rename of a file onto a folder.
    EXPECT_EQ(error.message, "Is a directory (os error 21): " + at + "/last.sav");
    EXPECT_EQ(snapshot(at), live);
    EXPECT_EQ(fs::status(at + "/saves/b.sav").permissions(), static_cast<fs::perms>(0600));
    EXPECT_THAT(temporaries_below(at), ::testing::IsEmpty());
    EXPECT_FALSE(fs::exists("tmp"));
  }
}

// A record that cannot be settled (unreadable, naming changes no restore makes, or held by a
// restore of another process) stops the next restore before it touches anything, and is kept.
TEST_F(ArchiveTest, ARecordThatCannotBeSettledStopsTheNextRestoreAndStays) {
  write_file("live/save.dat", "archived");
  ASSERT_TRUE(compress_to_file({file_unit("live/save.dat")}, "b.zip"));
  write_file("live/save.dat", "live");
  write_file("live/other.dat", "other");
  const std::string live = (dir_ / "live").string();
  // One record is cut short, two name changes that a restore does not make, and one has an unknown
  // state. In the second, the "kept" file is an ordinary save and not a temporary sibling.
  // Followed blindly, the third would delete the root folder as something the restore had added.
  const std::pair<std::string, std::string> cases[] = {
      {"{\"state\": \"moving\", \"changes\": [", "EOF while parsing"},
      {"{\"state\": \"moving\", \"changes\": [{\"replaced\": \"" + live +
           "/save.dat\", \"kept\": \"" + live + "/other.dat\"}]}",
       "not a change of a restore"},
      {"{\"state\": \"moving\", \"changes\": [{\"added\": \"/\"}]}", "not a change of a restore"},
      {"{\"state\": \"half\", \"changes\": []}", "unknown state"},
  };
  for (const auto& [text, why] : cases) {
    SCOPED_TRACE(text);
    write_file(kRestoreRecordPath, text);
    auto result = decompress_from_file({file_unit("live/save.dat")}, "b.zip");
    const FsError& error = variant_of<BackupFileError::FsError>(result).error;
    EXPECT_THAT(error.message, ::testing::HasSubstr("\"./Quillfen.restore.json\""));
    EXPECT_THAT(error.message, ::testing::HasSubstr(why));
    // Settling by itself must refuse as well. The record keeps its exact text, so the refusal does
    // not destroy the only note of what was under way.
    EXPECT_FALSE(finish_interrupted_restore());
    EXPECT_EQ(read_file(kRestoreRecordPath), text);
    EXPECT_EQ(read_file("live/save.dat"), "live");
    EXPECT_EQ(read_file("live/other.dat"), "other");
  }
  // A lock on the record is what a running restore holds (flock conflicts between open files
  // even within one process).
  write_file(kRestoreRecordPath,
             "{\"state\": \"moving\", \"changes\": [{\"added\": \"" + live + "/other.dat\"}]}");
  // This record is valid and could be settled, so the lock alone must be what stops the restore.
  int held = open(std::string(kRestoreRecordPath).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  auto result = decompress_from_file({file_unit("live/save.dat")}, "b.zip");
  EXPECT_THAT(variant_of<BackupFileError::FsError>(result).error.message,
              ::testing::HasSubstr("Another process is restoring"));
  // Settling would delete this file as one that the earlier restore had added; it must stay for as
  // long as the other restore holds the record.
  EXPECT_EQ(read_file("live/other.dat"), "other");
  // No other descriptor shares this open file, so closing it also releases the lock.
  close(held);
  // Once free, the record is settled: what it says was added goes, then the restore runs.
  ASSERT_TRUE(decompress_from_file({file_unit("live/save.dat")}, "b.zip"));
  EXPECT_FALSE(fs::exists("live/other.dat"));
  EXPECT_EQ(read_file("live/save.dat"), "archived");
  EXPECT_FALSE(fs::exists(kRestoreRecordPath));
}

TEST_F(ArchiveTest, RestoredSavesKeepTheModeOfTheLiveFilesTheyReplace) {
  SmallFileSystem small("small", 1u << 20);
  SKIP_UNLESS_MOUNTED(small);
  struct Case {
    const char* name;
    // Nothing for a save that is not there when restoring.
    std::optional<unsigned> live_mode;
    unsigned restored_mode;
  };
  // None of the three live modes equals the 0644 in the archive, so a save that took its mode from
  // there would be noticed.
  const Case cases[] = {
      {"private.sav", 0600, 0600},
      {"script.sh", 0755, 0755},
      {"shared.sav", 0664, 0664},
      // As the archive says (our writer stores 0644).
      {"missing.sav", std::nullopt, 0644},
  };
  std::vector<SaveUnit> archived;
  for (const Case& c : cases) {
    write_file(std::string("archived/") + c.name, std::string("archived ") + c.name);
    archived.push_back(file_unit(std::string("archived/") + c.name));
  }
  ASSERT_TRUE(compress_to_file(archived, "b.zip"));
  // On "live" the restored files can be renamed into place, while on "small" they must be copied.
  // The mode has to come out right both ways.
  for (const char* root : {"live", "small"}) {
    std::vector<SaveUnit> units;
    for (const Case& c : cases) {
      std::string path = std::string(root) + "/" + c.name;
      units.push_back(file_unit(path));
      if (!c.live_mode) continue;
      write_file(path, "live");
      // Set by chmod, because the mode of a newly created file is cut by the umask and 0664 would
      // often come out as 0644.
      ASSERT_EQ(::chmod(path.c_str(), *c.live_mode), 0);
    }
    ASSERT_TRUE(decompress_from_file(units, "b.zip"));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(root) + "/" + c.name);
      std::string path = std::string(root) + "/" + c.name;
      EXPECT_EQ(read_file(path), std::string("archived ") + c.name);
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      // st_mode also carries the file type; the mask keeps the permission, set-id and sticky bits.
      EXPECT_EQ(st.st_mode & 07777, c.restored_mode);
    }
    EXPECT_THAT(temporaries_below(root), ::testing::IsEmpty());
  }
}

// ---- Saves written while they are packed -------------------------------------------------------

// Rewrites `path` (of `size` bytes) over and over until stopped, each pass in a byte of its own,
// in place or truncated first, the way games write their saves.
class BusyWriter {
 public:
  // The thread starts writing as soon as the object exists. It owns its copy of the path but
  // reaches the flags through `this`, so the object must stay where it is until the thread has
  // ended.
  BusyWriter(std::string path, std::size_t size)
      : thread_([this, path = std::move(path), size] {
          std::string piece(256u << 10, '\0');
          for (unsigned pass = 1; !stop_.load(); ++pass) {
            // Odd passes overwrite in place, where a reader can meet old and new bytes at once.
            // Even passes empty the file first, where a reader can find it too short.
            int flags = O_WRONLY | O_CLOEXEC | (pass % 2 == 0 ? O_TRUNC : 0);
            int fd = ::open(path.c_str(), flags);
            if (fd < 0) return;
            // Pass 1 writes 'B', pass 2 writes 'C', and pass 26 is back at 'A'. Neighbouring
            // passes differ, and the first also differs from the 'A' the test fills the file with.
            piece.assign(piece.size(), static_cast<char>('A' + pass % 26));
            // The stop flag is checked between pieces too, so stop() need not wait for a large
            // pass to end. The pass it cuts short leaves a mixed file behind.
            for (std::size_t done = 0; done < size && !stop_.load(); done += piece.size()) {
              if (::write(fd, piece.data(), std::min(piece.size(), size - done)) < 0) break;
            }
            ::close(fd);
            passes_.fetch_add(1);
          }
        }) {}
  // Also covers a test that returns early from a failed ASSERT: destroying a std::thread that can
  // still be joined would end the whole program.
  ~BusyWriter() { stop(); }
  void stop() {
    stop_.store(true);
    // stop() runs twice when a test calls it and the destructor follows. After the first join the
    // thread is no longer joinable, so the second call does nothing.
    if (thread_.joinable()) thread_.join();
  }
  unsigned passes() const { return passes_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<unsigned> passes_{0};
  // Declared last because members are initialised in the order of declaration: the flags have to
  // exist before the thread begins to read them.
  std::thread thread_;
};

// A save rewritten during packing is either packed as one whole pass of its writer or the packing
// fails naming it; it is never stored torn. Read whole (below the writer's budget) and streamed
// in pieces on every core (above it).
TEST_F(ArchiveTest, ASaveRewrittenWhilePackedIsStoredWholeOrNamedAsBeingWritten) {
  const std::size_t kWhole = 3u << 20;
  const std::size_t kStreamed = 40u << 20;
  for (std::size_t size : {kWhole, kStreamed}) {
    SCOPED_TRACE(size);
    std::string path = (dir_ / "live/world.sav").string();
    write_file(path, std::string(size, 'A'));
    BusyWriter writer(path, size);
    while (writer.passes() < 1) std::this_thread::yield();
    // The writer has completed a pass by now and goes on with the next ones, so the packing runs
    // against a file that keeps changing.
    auto packed = compress_to_file({folder_unit("live")}, "b.zip");
    // Stopped only after the packing has returned, so the writes continue for the whole of it.
    writer.stop();
    if (packed) {
      std::string data = testing::entry_contents("b.zip", "live/world.sav");
      ASSERT_EQ(data.size(), size);
      // Each pass uses a single byte value, so a second value in the data means that two passes
      // were mixed. The size check before it catches a file that was read while truncated.
      EXPECT_EQ(data.find_first_not_of(data.front()), std::string::npos) << "torn save";
    } else {
      const IoError& error = variant_of<BackupFileError::CreateFileFailed>(packed).error;
      EXPECT_EQ(error.path, "live/world.sav");
      EXPECT_EQ(error.code, zip::being_written_error(path).code);
      EXPECT_EQ(packed.error().display(),
                "Cannot create file: Os {\n    code: 2,\n    message: \"File was being written "
                "while it was read, try again once it is saved\",\n    path: "
                "\"live/world.sav\",\n}");
      EXPECT_FALSE(fs::exists("b.zip"));
    }
  }
}

// A file is read in fewer system calls when the stamp its listing took still holds after the
// read; whatever happened to it after the listing, what comes back is one whole version of what
// the path names now, with that version's stamp.
TEST_F(ArchiveTest, AFileChangedAfterItWasListedIsReadAsItIsNow) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
    std::string expected;
  };
  // Each change happens between the listing and the read. Leaving the file alone is the case where
  // the listed stamp still holds; the others must each be noticed, though some keep the size of
  // twelve bytes.
  const std::vector<Case> cases = {
      {"left alone", [](const std::string&) {}, "old contents"},
      {"rewritten with its size and time kept",
       [](const std::string& path) {
         struct stat before {};
         // An ASSERT leaves only the function it stands in, here the lambda, so the case itself
         // goes on after a failure.
         ASSERT_EQ(::stat(path.c_str(), &before), 0);
         write_file(path, "new contents");
         // "new contents" is as long as "old contents", and the old times are put back, so size
         // and modification time match the listing. The change time still tells them apart:
         // utimensat cannot set it and moves it to the present.
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       },
       "new contents"},
      {"replaced by a rename",
       [](const std::string& path) {
         // "renamed over" has twelve bytes as well, so the size gives nothing away, but the path
         // now names another inode.
         write_file(path + ".tmp", "renamed over");
         fs::rename(path + ".tmp", path);
       },
       "renamed over"},
      {"grown", [](const std::string& path) { write_file(path, "old contents, and more"); },
       "old contents, and more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = "saves/slot.sav";
    write_file(path, "old contents");
    // Settled long ago, so the listed stamp needs no wait.
    const struct timespec old_times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
    struct stat listed {};
    ASSERT_EQ(::stat(path.c_str(), &listed), 0);
    // Runs after the stat above, so `listed` is out of date for every case but the first.
    c.change(path);
    zip::Buffer buffer;
    auto stamp = zip::read_listed_version(path, zip::stamp_from(listed), buffer);
    ASSERT_TRUE(stamp) << stamp.error().display();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size()), c.expected);
    // The returned stamp is compared with a fresh stat, not with `listed`, because it has to
    // describe the version whose bytes were returned. A stamp of the old version would make later
    // comparisons wrong.
    struct stat now {};
    ASSERT_EQ(::stat(path.c_str(), &now), 0);
    EXPECT_EQ(stamp->inode, now.st_ino);
    EXPECT_EQ(stamp->size, static_cast<std::uint64_t>(now.st_size));
    EXPECT_EQ(stamp->changed.tv_sec, now.st_ctim.tv_sec);
    EXPECT_EQ(stamp->changed.tv_nsec, now.st_ctim.tv_nsec);
  }
  struct stat listed {};
  ASSERT_EQ(::stat("saves/slot.sav", &listed), 0);
  fs::remove("saves/slot.sav");
  zip::Buffer buffer;
  // A file deleted since its listing gives an error with the system's code, not an empty version.
  auto gone = zip::read_listed_version("saves/slot.sav", zip::stamp_from(listed), buffer);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, std::errc::no_such_file_or_directory);
}

// A save written once more while packing reads it is read again and packed whole, with the
// other files of its folder in their order. The game writes as soon as packing first reads the
// file (inotify tells it), so the packing succeeds whatever the timing: at most one read can
// meet the write.
TEST_F(ArchiveTest, ASaveWrittenOnceWhilePackedIsReadAgainAndPackedWhole) {
  for (std::size_t size : {std::size_t{1} << 20, std::size_t{24} << 20}) {
    SCOPED_TRACE(size);
    fs::remove_all("live");
    // Removes the archive of the previous size, so what is checked below was packed in this round.
    fs::remove("b.zip");
    write_file("live/a.sav", "first");
    std::string path = (dir_ / "live/world.sav").string();
    write_file(path, std::string(size, 'A'));
    write_file("live/z.sav", "last");
    int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch is in place before the packing starts, so the first read cannot slip past.
    // IN_ACCESS reports reads of the file.
    ASSERT_GE(::inotify_add_watch(watch, path.c_str(), IN_ACCESS), 0);
    std::thread game([&] {
      // Room for one event with the longest possible name, the smallest buffer that is sure to be
      // large enough for an inotify read.
      char event[sizeof(inotify_event) + NAME_MAX + 1];
      // Waits here until the packing reads the file for the first time. The thread then writes the
      // file once and ends, so a second read finds it quiet.
      if (::read(watch, event, sizeof event) <= 0) return;
      // Opened without O_TRUNC and written piece by piece at fixed offsets, so the size stays the
      // same throughout. A torn read would hold both 'A' and 'B' and would not simply be short.
      int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      std::string piece(64u << 10, 'B');
      for (std::size_t at = 0; at < size; at += piece.size()) {
        ::pwrite(fd, piece.data(), std::min(piece.size(), size - at), static_cast<off_t>(at));
      }
      ::close(fd);
    });
    auto packed = compress_to_file({folder_unit("live")}, "b.zip");
    // The thread reads from the watch, so it must have ended before the descriptor is closed.
    game.join();
    ::close(watch);
    ASSERT_TRUE(packed) << packed.error().display();
    std::string data = testing::entry_contents("b.zip", "live/world.sav");
    ASSERT_EQ(data.size(), size);
    // All 'A' and all 'B' are both right, depending on whether the read came before or after the
    // write; a mix of them is not.
    EXPECT_EQ(data.find_first_not_of(data.front()), std::string::npos) << "torn save";
    EXPECT_EQ(testing::entry_contents("b.zip", "live/a.sav"), "first");
    EXPECT_EQ(testing::entry_contents("b.zip", "live/z.sav"), "last");
    expect_valid_elsewhere("b.zip");
  }
}

// ---- Archives made by other tools
// ----------------------------------------------------------------

class ForeignArchiveTest : public ArchiveTest {
 protected:
  // Together these cover a long file that compresses well and has a distinct tail, a name outside
  // ASCII, an empty file, an empty folder, and a file unit beside the folder unit.
  void make_saves() {
    write_file("source/Saves/slot1.sav", std::string(20000, 'a') + "end");
    write_file("source/Saves/sub/存档.dat", "unicode name");
    write_file("source/Saves/sub/empty.dat", "");
    fs::create_directories("source/Saves/hollow");
    write_file("source/single.sav", "single file unit");
  }

  // Restores over a live tree with two stale files and one extra file, then compares the result
  // with "source", which must still hold what was packed.
  void expect_restores(const std::string& archive) {
    write_file("live/Saves/slot1.sav", "stale");
    write_file("live/Saves/extra.sav", "extra");
    write_file("live/single.sav", "stale");
    fs::create_directories("backups");
    // Moves the archive away instead of copying it, so the caller's name is free again afterwards.
    fs::rename(archive, "backups/foreign.zip");
    auto result = decompress_from_file({folder_unit("live/Saves"), file_unit("live/single.sav")},
                                       "backups/foreign.zip");
    ASSERT_TRUE(result) << result.error().display();
    auto restored = snapshot("live");
    // A restore keeps live files that the archive lacks, so this one is taken out before the
    // comparison.
    restored.erase("Saves/extra.sav");
    EXPECT_EQ(restored, snapshot("source"));
  }
};

TEST_F(ForeignArchiveTest, InfoZipStoredDeflatedAndBzip2) {
  // The three runs store the data, deflate it and compress it with bzip2, which the reader meets
  // as three different entry methods.
  for (const char* options : {"-0", "-6", "-Z bzip2"}) {
    SCOPED_TRACE(options);
    make_saves();
    auto zip = run_command(std::string("cd source && zip -q -r ") + options +
                           " ../made.zip Saves single.sav");
    ASSERT_EQ(zip.exit_code, 0) << zip.output;
    expect_restores("made.zip");
    // Without this the next round would find the files restored by this one. "made.zip" has
    // already been moved away, so zip starts a new archive and does not update an old one.
    fs::remove_all("live");
    fs::remove_all("backups");
  }
}

TEST_F(ForeignArchiveTest, PythonZipfile) {
  make_saves();
  // os.walk yields each folder before its files, and the folders are written as entries of their
  // own, which carries the empty one along. Files ending in ".dat" are stored and the others
  // deflated, so one archive mixes both methods.
  auto python = run_command(
      "cd source && python3 -c \"import zipfile, os\n"
      "with zipfile.ZipFile('../made.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    for root, dirs, files in os.walk('Saves'):\n"
      "        z.write(root)\n"
      "        for f in files: z.write(os.path.join(root, f), compress_type=zipfile.ZIP_STORED if "
      "f.endswith('.dat') else zipfile.ZIP_DEFLATED)\n"
      "    z.write('single.sav')\"");
  ASSERT_EQ(python.exit_code, 0) << python.output;
  expect_restores("made.zip");
}

TEST_F(ForeignArchiveTest, ZstandardEntries) {
  make_saves();
  std::vector<testing::CraftedEntry> entries;
  // The sorted snapshot puts a folder ahead of its contents and marks it with "<dir>", which
  // becomes a name ending in a slash, the ZIP sign for a folder.
  for (const auto& [name, contents] : snapshot("source")) {
    testing::CraftedEntry entry;
    entry.name = contents == "<dir>" ? name + "/" : name;
    if (contents != "<dir>") {
      // 93 is the ZIP method number of Zstandard. CRC and uncompressed size describe the original
      // contents, while `data` holds the compressed bytes.
      entry.method = 93;
      entry.crc = crc32_of(contents);
      entry.uncompressed_size = static_cast<std::uint32_t>(contents.size());
      // ZSTD_compressBound gives the largest size the output can take; the second resize cuts the
      // buffer to the bytes actually written.
      entry.data.resize(ZSTD_compressBound(contents.size()));
      entry.data.resize(
          ZSTD_compress(entry.data.data(), entry.data.size(), contents.data(), contents.size(), 3));
    }
    // Declares the name as UTF-8 where it is not plain ASCII.
    entry.flags = name.find("存档") != std::string::npos ? 0x800 : 0;
    entries.push_back(std::move(entry));
  }
  write_file("made.zip", build_zip(entries));
  expect_restores("made.zip");
}

// ---- Checking an archive ----------------------------------------------------------------------

TEST_F(ArchiveTest, ACheckPassesOurOwnArchivesWhateverTheirEntries) {
  std::string random(3 << 20, '\0');
  std::uint32_t seed = 7;
  // Unsigned arithmetic wraps at 32 bits by definition, so the sequence is the same on every
  // machine. The top byte is used because the low bits of such a generator repeat after a short
  // cycle.
  for (char& c : random) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
  write_file("game/big.sav", std::string(6 << 20, 's'));  // streamed, not inflated whole
  write_file("game/noise.sav", random);
  write_file("game/small/slot 1.sav", "slot");
  write_file("game/empty.sav", "");
  ASSERT_TRUE(compress_to_file({folder_unit("game")}, "made.zip"));
  EXPECT_TRUE(check_archive(fs::path("made.zip")));
}

TEST_F(ArchiveTest, ACheckNamesTheFirstFault) {
  const std::string first = "the first save";
  const std::string second = std::string(5000, 'b') + "second";
  // Builds the archive anew and changes only its second entry, so a correct check passes "a.sav"
  // and names "dir/b.sav".
  auto crafted = [&](auto change_entry) {
    std::vector<testing::CraftedEntry> entries = {stored_entry("a.sav", first),
                                                  stored_entry("dir/b.sav", second)};
    change_entry(entries[1]);
    return build_zip(entries);
  };
  const std::string whole = crafted([](auto&) {});
  // Where the second entry's local header starts in `whole`.
  const std::size_t second_header = 30 + 5 + first.size();
  struct Case {
    const char* what;
    std::string bytes;
    std::string fault;
  };
  std::string flipped = whole;
  // Skips the second header and the nine bytes of "dir/b.sav" and flips a bit of the data byte at
  // index 100: 49 + 30 + 9 + 100 = 188.
  flipped[second_header + 30 + 9 + 100] ^= 1;
  std::string no_header = whole;
  // Overwrites the first letter of the header's signature, while the directory still points to
  // this place.
  no_header[second_header] = 'X';
  // The first four cases damage one entry and are reported with its name. The rest damage the
  // archive as a whole, and their messages name no entry. Cutting 30 bytes removes the 22-byte end
  // record and the last eight bytes of the directory.
  const Case cases[] = {
      {"a byte of the data changed", flipped, "entry \"dir/b.sav\": Invalid checksum"},
      {"the recorded CRC is not the data's", crafted([](auto& entry) { entry.crc ^= 0x100; }),
       "entry \"dir/b.sav\": Invalid checksum"},
      {"the recorded size is larger than the data",
       crafted([](auto& entry) { entry.uncompressed_size += 1; }),
       "entry \"dir/b.sav\": Invalid checksum"},
      {"no local header where the directory says", no_header,
       "entry \"dir/b.sav\": Invalid local file header"},
      {"cut before the end records", whole.substr(0, whole.size() - 30),
       "Could not find central directory end"},
      {"cut in the middle", whole.substr(0, whole.size() / 2),
       "Could not find central directory end"},
      {"random bytes", std::string(4096, '\x5a'), "Could not find central directory end"},
      {"nothing", "", "Invalid zip header"},
  };
  // The undamaged archive must pass first, so each fault below can be put down to its one change.
  write_file("whole.zip", whole);
  EXPECT_TRUE(check_archive(fs::path("whole.zip")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file("damaged.zip", c.bytes);
    auto checked = check_archive(fs::path("damaged.zip"));
    const auto& error = variant_of<BackupFileError::ZipError>(checked);
    EXPECT_EQ(error.error.message, c.fault);
  }
  // A file that cannot be opened is reported with its path and as another variant, which sets it
  // apart from a damaged archive.
  auto unopened = check_archive(fs::path("nothing-here.zip"));
  const auto& missing = variant_of<BackupFileError::CreateFileFailed>(unopened);
  EXPECT_EQ(missing.error.path, "nothing-here.zip");
}

TEST_F(ArchiveTest, ACheckReportsEachKindOfDamageExactly) {
  // The sound archive is checked first for the same reason as above. Each damaged one brings the
  // exact message it must cause.
  write_file("sound.zip", testing::sound_archive());
  EXPECT_TRUE(check_archive(fs::path("sound.zip")));
  for (const testing::DamagedArchive& damaged : testing::damaged_archives()) {
    SCOPED_TRACE(damaged.what);
    write_file("damaged.zip", damaged.bytes);
    auto checked = check_archive(fs::path("damaged.zip"));
    const auto& error = variant_of<BackupFileError::ZipError>(checked);
    EXPECT_EQ(error.error.message, damaged.fault);
  }
}

TEST_F(ArchiveTest, ACheckRefusesWhatIsNotARegularFileWithoutWaitingOnIt) {
  fs::create_directory("folder.zip");
  // An ordinary open of a pipe for reading waits until somebody writes to it. A check that did so
  // would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo("pipe.zip", 0600), 0);
  for (const char* path : {"folder.zip", "pipe.zip"}) {
    SCOPED_TRACE(path);
    auto checked = check_archive(fs::path(path));
    EXPECT_EQ(variant_of<BackupFileError::ZipError>(checked).error.message, "Not a regular file");
  }
  auto missing = check_archive(fs::path("gone.zip"));
  const auto& error = variant_of<BackupFileError::CreateFileFailed>(missing);
  EXPECT_EQ(error.error.code, std::errc::no_such_file_or_directory);
}

// Entries are checked on several threads at once; the fault reported is still the first in
// directory order, whichever thread met which fault first.
TEST_F(ArchiveTest, ACheckOfManyEntriesNamesTheFirstFaultInDirectoryOrder) {
  std::vector<testing::CraftedEntry> entries;
  for (int i = 0; i < 300; ++i) {
    // Every entry has its own length, from 2000 to 2299 bytes, and the letters change from one
    // entry to the next, so the CRC of one does not fit its neighbour.
    entries.push_back(stored_entry("s/" + std::to_string(i), std::string(2000 + i, 'a' + i % 26)));
  }
  entries[290].crc ^= 1;
  // The fault to be reported is at 170. The one at 171 is close enough for another thread to meet
  // it first, and the one at 290 was set first but stands last in the directory.
  entries[170].name = "../170";
  entries[171].crc ^= 1;
  write_file("many.zip", build_zip(entries));
  // Repeated because the order in which the threads meet the faults changes between runs.
  for (int run = 0; run < 5; ++run) {
    auto checked = check_archive(fs::path("many.zip"));
    EXPECT_EQ(variant_of<BackupFileError::ZipError>(checked).error.message,
              "entry \"../170\": Invalid file path");
  }
}

}  // namespace
}  // namespace quillfen
