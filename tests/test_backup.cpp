/*
 * Drives the backup operations against real files in a temporary working directory and judges them
 * by what is left on disk: the configuration, the catalogues, the archives and the live saves. The
 * fixture writes a default configuration and two save locations, and tests then usually add a
 * game, back it up, change or damage something and run the operation under test. Ordinary results
 * and errors come first, then overlapping threads, then child processes that are killed or denied
 * disk space in the middle of their work. After a kill, some tests call the start-up clean-up by
 * hand, since settling half-done work is split between it and the next operation on the game.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <set>
#include <thread>

#include "command.hpp"
#include "core/archive.hpp"
#include "core/backup.hpp"
#include "core/backup_tree.hpp"
#include "core/cloud_mirror.hpp"
#include "core/config.hpp"
#include "core/ipc_handler.hpp"
#include "core/local_settings.hpp"
#include "damaged_archives.hpp"
#include "fake_shell.hpp"
#include "util/file_io.hpp"
#include "util/json_text.hpp"
#include "work_dir.hpp"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
using testing::run_command;
using testing::shell_quote;

// Holds one game, "Demo", with a file and a folder as its save locations, so that both kinds of
// unit go through the tests that use it. The game is not yet configured after SetUp; a test that
// needs its folder and catalogue calls add() first.
class BackupTest : public testing::WorkDirTest {
 protected:
  // The base class must run first, since it makes the working directory that the relative paths
  // below are resolved against. Absolute save paths are built from `dir_` for the same reason.
  void SetUp() override {
    WorkDirTest::SetUp();
    ASSERT_TRUE(set_config(default_config()));
    write_file("live/slot1.sav", "first state");
    write_file("live/profile/a.dat", "profile a");
    write_file("live/profile/sub/b.dat", "profile b");
    // The order counts: the missing-save test expects the folder, at index 1, to be the path named
    // in the error.
    game_ = {"Demo",
             {{SaveUnitType::File, (dir_ / "live/slot1.sav").string()},
              {SaveUnitType::Folder, (dir_ / "live/profile").string()}},
             std::nullopt};
  }

  // An ASSERT in a helper leaves only the helper, so after a failed add the test body still goes
  // on and may report follow-up failures.
  void add(const Game& game) { ASSERT_TRUE(create_game_backup(game)); }

  // Writes the file directly instead of calling set_config, so a test can switch a setting without
  // the rest of that operation. The present configuration has to be readable, as both results are
  // dereferenced unchecked.
  void change_settings(const std::function<void(Settings&)>& change) {
    Config config = *get_config();
    change(config.settings);
    write_file("Quillfen.config.json", *write_config(config));
  }

  // Gives an empty catalogue when reading fails, so the caller's own comparisons fail with a
  // message instead of dereferencing an error. The error text is only built when the expectation
  // fails, which is why info.error() may stand there.
  BackupListInfo catalogue(const Game& game) {
    auto info = get_backup_list_info(game);
    EXPECT_TRUE(info) << info.error().display();
    return info ? *info : BackupListInfo{};
  }

  // The names in the backup tree but its mark.
  static std::vector<std::string> games_in_tree() {
    // The mark lies beside the game folders, so it has to go before a test compares the names with
    // the games it expects.
    std::vector<std::string> names = listing("save_data");
    std::erase(names, std::string(kTreeMarkName));
    return names;
  }

  // Makes a backup and returns its catalogue entry.
  Backup backed_up(const Game& game, const std::string& describe = "") {
    auto saved = backup_save(game, describe);
    EXPECT_TRUE(saved) << saved.error().display();
    // Takes the last entry as the new one: the tests rely on a backup being appended to its
    // catalogue.
    return catalogue(game).backups.back();
  }

  Game game_;
};

// ---- Catalogue
// -----------------------------------------------------------------------------------

TEST_F(BackupTest, AddingAGameCreatesFolderAndFourLineCatalogue) {
  // Compares the file byte for byte, so the indentation, the order of the fields and the absence
  // of a final newline are all part of the expected form.
  add(game_);
  EXPECT_EQ(read_file("save_data/Demo/Backups.json"),
            "{\n  \"name\": \"Demo\",\n  \"backups\": []\n}");
  EXPECT_EQ(get_config()->games, std::vector<Game>{game_});
}

// The existing catalogue uses other indentation, another field order, an unknown field and one
// entry in positional form. Adding the game rewrites it: `note` is dropped and ["d2", "x", "p2"]
// becomes an object with date, describe and path. The name stays "Old" although the game is called
// "Demo", so an add does not rename what it finds.
TEST_F(BackupTest, AddingKeepsAnExistingCatalogueInNormalForm) {
  write_file(
      "save_data/Demo/Backups.json",
      "{\n    \"backups\": [\n        {\"path\": \"p1\", \"date\": \"d1\", \"describe\": \"\","
      " \"note\": 1},\n        [\"d2\", \"x\", \"p2\"]\n    ],\n    \"name\": \"Old\"\n}");
  add(game_);
  EXPECT_EQ(read_file("save_data/Demo/Backups.json"),
            "{\n"
            "  \"name\": \"Old\",\n"
            "  \"backups\": [\n"
            "    {\n"
            "      \"date\": \"d1\",\n"
            "      \"describe\": \"\",\n"
            "      \"path\": \"p1\"\n"
            "    },\n"
            "    {\n"
            "      \"date\": \"d2\",\n"
            "      \"describe\": \"x\",\n"
            "      \"path\": \"p2\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

// Replacing keeps the position: after A, B and an edited A the list is edited A, B. The lower-case
// "a" counts as another game and goes to the end, as names are compared with their case.
TEST_F(BackupTest, AddingReplacesASameNamedGameInPlace) {
  Game first{"A", {}, std::nullopt};
  Game second{"B", {}, std::nullopt};
  add(first);
  add(second);
  Game edited{"A", {{SaveUnitType::File, "/x"}}, std::string("/bin/game")};
  add(edited);
  Game other_case{"a", {}, std::nullopt};
  add(other_case);
  EXPECT_EQ(get_config()->games, (std::vector<Game>{edited, second, other_case}));
}

// The catalogue is cut off inside its array, so it cannot be parsed. The add has to fail before
// the configuration is saved; otherwise the game would be listed with a catalogue nobody can read.
// The damaged text is kept too, rather than replaced by an empty catalogue that would forget the
// backups.
TEST_F(BackupTest, FailedFolderStepLeavesConfigurationAndADamagedCatalogueUntouched) {
  write_file("save_data/Demo/Backups.json", "{\"name\": \"Demo\", \"backups\": [");
  std::string before = read_file("Quillfen.config.json");
  auto added = create_game_backup(game_);
  ASSERT_FALSE(added);
  EXPECT_TRUE(is<BackupError::DeserializeError>(added.error()));
  EXPECT_EQ(read_file("Quillfen.config.json"), before);
  EXPECT_EQ(read_file("save_data/Demo/Backups.json"), "{\"name\": \"Demo\", \"backups\": [");
}

TEST_F(BackupTest, AddingOverAFolderWithoutCatalogueListsTheArchivesThereAndKeepsEverything) {
  add(game_);
  Backup made = backed_up(game_, "lost with its catalogue");
  // The copy is a sound archive under an earlier date, while the next two files hold plain text.
  // Rebuilding the list must therefore look inside the archives: it takes two of the four files
  // and leaves the others where they are.
  fs::copy_file(made.path, "save_data/Demo/2001-02-03_04-05-06.zip");
  write_file("save_data/Demo/2002-01-01_00-00-00.zip", "cut short");
  write_file("save_data/Demo/notes.zip", "not a backup");
  fs::remove("save_data/Demo/Backups.json");

  add(game_);
  BackupListInfo info = catalogue(game_);
  EXPECT_EQ(info.name, "Demo");
  // The rebuilt list is in date order with empty descriptions, since "lost with its catalogue"
  // stood only in the removed file.
  EXPECT_EQ(
      info.backups,
      (std::vector<Backup>{{"2001-02-03_04-05-06", "", "./save_data/Demo/2001-02-03_04-05-06.zip"},
                           {made.date, "", made.path}}));
  for (const char* kept : {"2002-01-01_00-00-00.zip", "notes.zip"}) {
    EXPECT_TRUE(fs::exists(fs::path("save_data/Demo") / kept)) << kept;
  }
  EXPECT_EQ(get_config()->games, std::vector<Game>{game_});
}

TEST_F(BackupTest, MissingCatalogueIsAnIoErrorAndCreatesNothing) {
  auto info = get_backup_list_info(game_);
  ASSERT_FALSE(info);
  // rfind with position 0 can match only at the start, so this tests for a prefix; code 2 is
  // ENOENT on Linux.
  EXPECT_EQ(info.error().display().rfind("IO error: Os {\n    code: 2,", 0), 0u)
      << info.error().display();
  EXPECT_FALSE(fs::exists("save_data/Demo"));
}

// Unknown fields and the positional form are accepted. A repeated key, an absent list, a number as
// description, an entry with two of its three parts and text after the closing brace are each
// refused as a whole, so no catalogue is read in part.
TEST_F(BackupTest, CatalogueReadingRules) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {R"({"name": "n", "backups": [], "note": "dropped"})", true},
      {R"(["n", [["d", "", "p"]]])", true},
      {R"({"backups": [], "name": "n", "name": "m"})", false},
      {R"({"name": "n"})", false},
      {R"({"name": "n", "backups": [{"date": "d", "describe": 1, "path": "p"}]})", false},
      {R"({"name": "n", "backups": [["d", "p"]]})", false},
      {R"({"name": "n", "backups": []} x)", false},
  };
  for (const Case& c : cases) {
    write_file("save_data/Demo/Backups.json", c.text);
    auto info = get_backup_list_info(game_);
    EXPECT_EQ(info.has_value(), c.ok) << c.text;
    // error() may only be asked of a result that holds no value, hence the test before it.
    if (!c.ok) {
      EXPECT_TRUE(is<BackupError::DeserializeError>(info.error())) << c.text;
    }
  }
}

TEST_F(BackupTest, DescriptionsAreEscapedOnlyWhereJsonRequires) {
  add(game_);
  BackupListInfo info{"Demo", {{"d", "say \"hi\" 存档", "p"}}};
  ASSERT_TRUE(set_backup_list_info(game_, info));
  EXPECT_NE(read_file("save_data/Demo/Backups.json").find(R"("describe": "say \"hi\" 存档")"),
            std::string::npos);
  fs::remove_all("save_data/Demo");
  ASSERT_TRUE(set_backup_list_info(game_, info));  // the folder is made again
  EXPECT_EQ(catalogue(game_), info);
}

// ---- Backups
// -------------------------------------------------------------------------------------

TEST_F(BackupTest, BackupAddsArchiveAndOneEntry) {
  add(game_);
  Backup entry = backed_up(game_, "before the boss");
  EXPECT_EQ(catalogue(game_).backups.size(), 1u);
  EXPECT_EQ(entry.describe, "before the boss");
  EXPECT_EQ(entry.path, "./save_data/Demo/" + entry.date + ".zip");
  EXPECT_TRUE(fs::is_regular_file(entry.path));
  // The sample date stands for the fixed width, 19 characters, that the program's own dates have.
  EXPECT_EQ(entry.date.size(), std::string("2024-05-01_09-07-03").size());
  EXPECT_EQ(backed_up(game_, "").describe, "");
}

// One of the two save locations is gone, and the backup fails as a whole rather than packing what
// is left. The error names only the absent folder, the shell gets one event, and the game's folder
// still holds just its catalogue.
TEST_F(BackupTest, MissingSaveFailsWithoutArchiveOrEntry) {
  add(game_);
  fs::remove_all("live/profile");
  testing::FakeShell shell;
  auto answer = handle_backup_err(backup_save_synced(game_, "x"), shell, "main");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Backup file error: NotExists(\n    [\n        " +
                                quoted_form(game_.save_paths[1].path) + ",\n    ],\n)");
  EXPECT_EQ(shell.events.size(), 1u);
  EXPECT_TRUE(catalogue(game_).backups.empty());
  EXPECT_EQ(std::distance(fs::directory_iterator("save_data/Demo"), fs::directory_iterator()), 1);
}

// A backup needs the folder that adding the game made. It reports ENOENT and does not make the
// folder again, so a deleted game does not come back through a backup.
TEST_F(BackupTest, BackupAfterTheFolderWasDeletedCreatesNothing) {
  add(game_);
  fs::remove_all("save_data/Demo");
  auto saved = backup_save(game_, "");
  ASSERT_FALSE(saved);
  ASSERT_TRUE(is<BackupError::IoError>(saved.error()));
  EXPECT_NE(saved.error().display().find("code: 2,"), std::string::npos);
  EXPECT_FALSE(fs::exists("save_data/Demo"));
}

// The local backup is finished before the sync starts. With always_sync on and the default cloud
// backend the call as a whole fails, yet the archive and its entry stay, so a cloud problem never
// costs the local copy.
TEST_F(BackupTest, SyncWithDisabledBackendFailsAfterTheLocalBackup) {
  add(game_);
  change_settings([](Settings& s) { s.cloud_settings.always_sync = true; });
  auto saved = backup_save_synced(game_, "");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().display(), "Backend error: Disabled");
  ASSERT_EQ(catalogue(game_).backups.size(), 1u);
  EXPECT_TRUE(fs::exists(catalogue(game_).backups[0].path));
}

TEST_F(BackupTest, BackupAllDescribesEveryBackup) {
  EXPECT_TRUE(backup_all());  // no games: nothing to do
  EXPECT_FALSE(fs::exists("save_data"));
  // Shares slot1.sav with the first game: two games may name the same save file, and each gets an
  // archive of its own.
  Game second{"Second", {{SaveUnitType::File, (dir_ / "live/slot1.sav").string()}}, std::nullopt};
  add(game_);
  add(second);
  ASSERT_TRUE(backup_all());
  for (const Game& game : {game_, second}) {
    ASSERT_EQ(catalogue(game).backups.size(), 1u);
    EXPECT_EQ(catalogue(game).backups[0].describe, "Backup all");
  }
}

// ---- Restores
// ------------------------------------------------------------------------------------

TEST_F(BackupTest, RestoreWithoutSafetyArchiveReplacesLiveSaves) {
  // With the setting off, no safety folder appears at all. The restore overwrites what the archive
  // holds and leaves other files in a save folder alone: slot1.sav goes back to "first state"
  // while extra.dat, which came after the backup, is kept.
  change_settings([](Settings& s) { s.extra_backup_when_apply = false; });
  add(game_);
  Backup entry = backed_up(game_);
  write_file("live/slot1.sav", "later state");
  write_file("live/profile/extra.dat", "kept");
  ASSERT_TRUE(apply_backup(game_, entry.date));
  EXPECT_EQ(read_file("live/slot1.sav"), "first state");
  EXPECT_EQ(read_file("live/profile/extra.dat"), "kept");
  EXPECT_FALSE(fs::exists("save_data/Demo/extra_backup"));
}

// The safety folder may hold four archives before a restore starts to delete, and a restore
// deletes at most one. Three old ones plus a new one make 4 and none goes; the next restore makes
// 5 and removes the one from January 1st, leaving 4 again.
TEST_F(BackupTest, SafetyArchivesRotate) {
  add(game_);
  Backup entry = backed_up(game_);
  fs::create_directories("save_data/Demo/extra_backup");
  for (int i = 1; i <= 3; ++i) {
    write_file(
        "save_data/Demo/extra_backup/Overwrite_2000-01-0" + std::to_string(i) + "_00-00-00.zip",
        "old");
  }
  ASSERT_TRUE(apply_backup(game_, entry.date));  // four now: nothing deleted
  EXPECT_EQ(std::distance(fs::directory_iterator("save_data/Demo/extra_backup"), {}), 4);

  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(apply_backup(game_, entry.date));  // the fifth deletes the oldest
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "oldest\"Overwrite_2000-01-01_00-00-00.zip\"\n");
  EXPECT_EQ(std::distance(fs::directory_iterator("save_data/Demo/extra_backup"), {}), 4);
  EXPECT_FALSE(fs::exists("save_data/Demo/extra_backup/Overwrite_2000-01-01_00-00-00.zip"));

  // Three more files bring the folder from 4 to 7, well over the limit. The restore then adds one
  // and deletes one, so 7 stay: the excess is not cleared in one go.
  for (int i = 5; i <= 7; ++i) {
    write_file(
        "save_data/Demo/extra_backup/Overwrite_2000-01-0" + std::to_string(i) + "_00-00-00.zip",
        "old");
  }
  ASSERT_EQ(std::distance(fs::directory_iterator("save_data/Demo/extra_backup"), {}), 7);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(apply_backup(game_, entry.date));  // adds one, deletes one
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::distance(fs::directory_iterator("save_data/Demo/extra_backup"), {}), 7);
}

// The safety archive comes before the step that finds no archive for the date, so one is left
// although the restore fails. A damaged archive is different: it is found out earlier and leaves
// no safety archive, as the next test shows.
TEST_F(BackupTest, RestoreOfUnknownDateStillMakesTheSafetyArchive) {
  add(game_);
  auto applied = apply_backup(game_, "1999-01-01_00-00-00");
  ASSERT_FALSE(applied);
  const auto* file_error = std::get_if<BackupError::BackupFileError>(&applied.error().value);
  ASSERT_NE(file_error, nullptr);
  EXPECT_TRUE(is<BackupFileError::CreateFileFailed>(file_error->error));
  EXPECT_EQ(std::distance(fs::directory_iterator("save_data/Demo/extra_backup"), {}), 1);
}

TEST_F(BackupTest, ARestoreFromADamagedArchiveChangesNothing) {
  write_file("live/saves/a.sav", "live a");
  write_file("live/saves/b.sav", "live b");
  Game game{"Demo", {{SaveUnitType::Folder, (dir_ / "live/saves").string()}}, std::nullopt};
  add(game);
  Backup entry = backed_up(game);
  const fs::path archive = "save_data/Demo/" + entry.date + ".zip";
  for (const testing::DamagedArchive& damaged : testing::damaged_archives()) {
    SCOPED_TRACE(damaged.what);
    // Overwrites the archive in place under its old name, so the catalogue still lists it and the
    // restore gets as far as reading it.
    write_file(archive, damaged.bytes);
    auto applied = apply_backup(game, entry.date);
    ASSERT_FALSE(applied);
    // std::get throws when the error is of another kind, which fails the test; the exact message
    // then ties each kind of damage to its own report.
    const auto& file_error = std::get<BackupError::BackupFileError>(applied.error().value).error;
    const auto& zip_error = std::get<BackupFileError::ZipError>(file_error.value).error;
    EXPECT_EQ(zip_error.message, damaged.fault);
    EXPECT_FALSE(fs::exists("save_data/Demo/extra_backup"));
    EXPECT_FALSE(fs::exists("tmp"));
    EXPECT_EQ(read_file("live/saves/a.sav"), "live a");
    EXPECT_EQ(read_file("live/saves/b.sav"), "live b");
    // Two files and no more: neither an unpacked entry nor a temporary sibling was left among the
    // live saves.
    EXPECT_EQ(listing("live/saves").size(), 2u);
  }
  // The same restore from the sound archive goes through.
  write_file(archive, testing::sound_archive());
  ASSERT_TRUE(apply_backup(game, entry.date));
  for (const auto& [name, contents] : testing::sound_archive_files()) {
    EXPECT_EQ(read_file("live/saves/" + name), contents);
  }
}

// Safety archives are on by default, and making one needs every save location. With the folder
// gone that step fails with NotExists before any live file is written, so slot1.sav keeps its
// later state and the folder is not made again from the backup.
TEST_F(BackupTest, RestoreWithMissingSaveLeavesLiveSavesAlone) {
  add(game_);
  Backup entry = backed_up(game_);
  write_file("live/slot1.sav", "later state");
  fs::remove_all("live/profile");
  testing::FakeShell shell;
  auto answer = handle_backup_err(apply_backup(game_, entry.date), shell, "main");
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().find("NotExists"), std::string::npos);
  EXPECT_EQ(shell.events.size(), 1u);
  EXPECT_EQ(read_file("live/slot1.sav"), "later state");
  EXPECT_FALSE(fs::exists("live/profile"));
}

// Games are restored in configuration order, and the first failure ends the run without undoing
// what came before. "One" is restored, "Two" has no backup and stops it, and "Three" keeps its
// changed save although it has a backup that could be restored.
TEST_F(BackupTest, ApplyAllStopsAtAGameWithoutBackups) {
  change_settings([](Settings& s) { s.extra_backup_when_apply = false; });
  std::vector<Game> games;
  for (const char* name : {"One", "Two", "Three"}) {
    write_file(std::string("live/") + name + ".sav", std::string(name) + " saved");
    games.push_back({name,
                     {{SaveUnitType::File, (dir_ / "live" / (std::string(name) + ".sav"))}},
                     std::nullopt});
    add(games.back());
  }
  backed_up(games[0]);
  backed_up(games[2]);
  // The latest entry is the last one, whatever its date says.
  BackupListInfo info = catalogue(games[0]);
  write_file("live/One.sav", "One changed");
  // Put in front with the latest possible date and no archive behind it: if the restore chose by
  // date, it would take this entry and fail for "One" already.
  info.backups.insert(info.backups.begin(), {"9999-12-31_23-59-59", "", "p"});
  ASSERT_TRUE(set_backup_list_info(games[0], info));
  write_file("live/Three.sav", "Three changed");

  auto applied = apply_all();
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().display(), "No backups available");
  EXPECT_EQ(read_file("live/One.sav"), "One saved");
  EXPECT_EQ(read_file("live/Three.sav"), "Three changed");
}

// ---- Housekeeping
// --------------------------------------------------------------------------------

TEST_F(BackupTest, DescribeChangesTheFirstEntryOfADate) {
  add(game_);
  // Two entries may share a date, as the catalogue format does not forbid it. The change stops at
  // the first match, so "a" becomes "new" and "b" stays.
  ASSERT_TRUE(set_backup_list_info(game_, {"Demo", {{"d", "a", "p"}, {"d", "b", "p"}}}));
  ASSERT_TRUE(set_backup_describe(game_, "d", "new"));
  EXPECT_EQ(catalogue(game_).backups[0].describe, "new");
  EXPECT_EQ(catalogue(game_).backups[1].describe, "b");
  auto missing = set_backup_describe(game_, "e", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Backup for Demo not exists: e");
}

// Deleting goes by date, unlike describing, which changes one entry: both the real backup and its
// twin leave the list, as they stand for one archive. Only "other" is left.
TEST_F(BackupTest, DeleteBackupRemovesArchiveAndEveryEntryOfItsDate) {
  add(game_);
  Backup entry = backed_up(game_);
  BackupListInfo info = catalogue(game_);
  info.backups.push_back({entry.date, "twin", "p"});
  info.backups.push_back({"other", "", "p"});
  ASSERT_TRUE(set_backup_list_info(game_, info));
  ASSERT_TRUE(delete_backup(game_, entry.date));
  EXPECT_FALSE(fs::exists(entry.path));
  ASSERT_EQ(catalogue(game_).backups.size(), 1u);
  EXPECT_EQ(catalogue(game_).backups[0].date, "other");

  auto again = delete_backup(game_, "other");  // its archive never existed
  ASSERT_FALSE(again);
  EXPECT_TRUE(is<BackupError::IoError>(again.error()));
  // The entry stays listed because its archive was not there to begin with. An archive that exists
  // but cannot be removed is unlisted first, which a later test covers.
  EXPECT_EQ(catalogue(game_).backups.size(), 1u);
}

TEST_F(BackupTest, DeleteGameRemovesFolderAndEverySameNamedEntry) {
  add(game_);
  Backup entry = backed_up(game_);
  ASSERT_TRUE(apply_backup(game_, entry.date));  // leaves a safety archive
  Config config = *get_config();
  Game keep{"Keep", {}, std::nullopt};
  // Lists the same game twice with another between, which set_config accepts; the deletion must
  // take both entries and keep "Keep" with its place.
  config.games = {game_, keep, game_};
  ASSERT_TRUE(set_config(config));
  ASSERT_TRUE(delete_game(game_));
  EXPECT_TRUE(games_in_tree().empty());
  EXPECT_EQ(get_config()->games, std::vector<Game>{keep});
}

// A folder that is gone does not stop the deletion, or the game could never be taken off the list.
// The second call finds neither an entry nor a folder and still succeeds, so a deletion may be
// repeated.
TEST_F(BackupTest, DeletingAGameWhoseFolderIsGoneOnlyUnlistsIt) {
  add(game_);
  fs::remove_all("save_data/Demo");
  ASSERT_TRUE(delete_game(game_));
  EXPECT_TRUE(get_config()->games.empty());
  EXPECT_TRUE(delete_game(game_));
}

// A folder that is not there is an ordinary answer, false inside a good result. Only a
// configuration that cannot be read makes the call an error.
TEST_F(BackupTest, OpeningAMissingFolderAnswersFalse) {
  auto opened = open_backup_folder(game_);
  ASSERT_TRUE(opened);
  EXPECT_FALSE(*opened);
  fs::remove("Quillfen.config.json");
  EXPECT_FALSE(open_backup_folder(game_).has_value());
}

// ---- Names that are not one folder
// ---------------------------------------------------------------

TEST_F(BackupTest, NamesAndDatesThatLeaveTheTreeAreRefused) {
  Config config = default_config();
  // One level deeper than usual, so that paths climbing out of the tree land on files placed for
  // them inside the working directory: game "../sentinel" would reach tree/sentinel, and date
  // "../../x" of Demo would reach tree/x.zip. Both targets exist, so a name let through would do
  // visible damage instead of failing for want of a file.
  config.backup_path = "./tree/save_data";
  ASSERT_TRUE(set_config(config));
  write_file("tree/sentinel/Backups.json", "{\"name\": \"s\", \"backups\": []}");
  write_file("tree/x.zip", "sentinel archive");
  write_file("tree/save_data/Demo/Backups.json", "{\"name\": \"Demo\", \"backups\": []}");
  std::string before_config = read_file("Quillfen.config.json");

  // The explicit length 3 keeps the NUL and the letter after it; a plain literal would end at "a"
  // and be an ordinary name.
  const std::vector<std::string> names = {
      "", ".", "..", "../sentinel", "a/b", "..\\x", std::string("a\0b", 3)};
  for (const std::string& name : names) {
    Game bad{name, game_.save_paths, std::nullopt};
    EXPECT_FALSE(create_game_backup(bad)) << name;
    EXPECT_FALSE(get_backup_list_info(bad)) << name;
    EXPECT_FALSE(set_backup_list_info(bad, {"x", {}})) << name;
    EXPECT_FALSE(backup_save(bad, "")) << name;
    EXPECT_FALSE(apply_backup(bad, "x")) << name;
    EXPECT_FALSE(set_backup_describe(bad, "x", "")) << name;
    EXPECT_FALSE(delete_backup(bad, "x")) << name;
    EXPECT_FALSE(delete_game(bad)) << name;
    // Opening a folder answers false for a bad name, the same as for a folder that does not exist,
    // and not an error like the others.
    EXPECT_EQ(open_backup_folder(bad), false) << name;
  }
  // The game is a valid one here, so only the date can be the reason. It is reported as a backup
  // that does not exist, with its text unchanged.
  for (const char* date : {"../../x", "../x", "..", "a/b"}) {
    auto applied = apply_backup(game_, date);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().display(), "Backup for Demo not exists: " + std::string(date));
    EXPECT_FALSE(delete_backup(game_, date));
  }
  EXPECT_EQ(read_file("tree/sentinel/Backups.json"), "{\"name\": \"s\", \"backups\": []}");
  EXPECT_EQ(read_file("tree/x.zip"), "sentinel archive");
  EXPECT_EQ(read_file("Quillfen.config.json"), before_config);
  EXPECT_EQ(read_file("live/slot1.sav"), "first state");
  EXPECT_FALSE(fs::exists("tmp"));
}

// ---- Retention
// ------------------------------------------------------------------------------------

TEST(Retention, OnlyTheOldestAutomaticUnmarkedBackupsBeyondTheCountExpire) {
  // Paths stay empty in these catalogues, because what expires is decided by date and description
  // alone.
  auto catalogue = [](std::vector<std::pair<std::string, std::string>> entries) {
    BackupListInfo info{"G", {}};
    for (auto& [date, describe] : entries) info.backups.push_back({date, describe, ""});
    return info;
  };
  // The two descriptions the program gives its automatic backups. An entry is automatic only when
  // its text equals one of them exactly, so "Auto Backup Info!" and an empty text both count as
  // made by hand.
  const std::string a = "Auto Backup Info";
  const std::string q = "Quick Backup";
  struct Case {
    std::string name;
    BackupListInfo info;
    std::uint32_t keep;
    std::set<std::string> kept;
    std::vector<std::string> expired;
  };
  // In the first case the automatic dates are 1, 3, 4, 6 and 7; keeping three leaves two too many,
  // so 1 and 3 expire. In the second, date 1 is kept for good and not counted, which leaves 2, 3
  // and 4 for a limit of two, so only 2 expires. Where date 1 also holds "mine", the whole date
  // drops out of the count, since both entries share one archive.
  const std::vector<Case> cases = {
      {"five automatic and two by hand, three kept",
       catalogue({{"1", a}, {"2", "mine"}, {"3", q}, {"4", a}, {"5", ""}, {"6", a}, {"7", a}}),
       3,
       {},
       {"1", "3"}},
      {"a backup kept for good counts outside the limit",
       catalogue({{"1", a}, {"2", a}, {"3", a}, {"4", a}}),
       2,
       {"1"},
       {"2"}},
      {"a lower count takes the excess at once",
       catalogue({{"1", a}, {"2", a}, {"3", a}, {"4", a}}),
       1,
       {},
       {"1", "2", "3"}},
      {"a date also holding a backup made by hand is never taken",
       catalogue({{"1", a}, {"1", "mine"}, {"2", a}, {"3", a}}),
       1,
       {},
       {"2"}},
      {"entries of one date count once", catalogue({{"1", a}, {"1", a}, {"2", a}}), 1, {}, {"1"}},
      {"a description changed by hand is no longer automatic",
       catalogue({{"1", "Auto Backup Info!"}, {"2", a}}),
       1,
       {},
       {}},
      {"within the count", catalogue({{"1", a}, {"2", q}}), 2, {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(expired_backups(c.info, c.keep, c.kept), c.expired) << c.name;
  }
}

// A count of one automatic backup is kept through three of them, with the removal after the second
// made to fail. The backup itself must succeed each time, since clearing old ones is only a
// follow-up step.
TEST_F(BackupTest, AutomaticBackupsBeyondTheCountGoAndAFailedRemovalIsTriedAgain) {
  add(game_);
  Backup mine = backed_up(game_, "mine");
  ASSERT_TRUE(update_local_settings([](LocalSettings& settings) {
    settings.auto_backup_keep = 1;
    return true;
  }));
  auto first = auto_backup_save(game_, "Auto Backup Info");
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_TRUE(first->removed.empty());
  std::string first_date = catalogue(game_).backups.back().date;

  // An archive that cannot be removed: a folder with something in it took its name.
  fs::path stuck = fs::path("save_data/Demo") / (first_date + ".zip");
  fs::remove(stuck);
  // Removing a folder that is not empty fails, which also works when the tests run as root and
  // file permissions would not stop them.
  write_file(stuck / "inside", "x");
  auto second = auto_backup_save(game_, "Auto Backup Info");
  ASSERT_TRUE(second) << second.error().display();
  ASSERT_TRUE(second->retention_failure);
  EXPECT_TRUE(second->removed.empty());
  std::vector<std::string> listed;
  for (const Backup& backup : catalogue(game_).backups) listed.push_back(backup.date);
  // "mine" plus both automatic ones: an archive that could not be removed keeps its entry, and by
  // that the next run finds it again.
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0], mine.date);
  EXPECT_EQ(listed[1], first_date);

  fs::remove_all(stuck);
  write_file(stuck, "an archive again");
  auto third = auto_backup_save(game_, "Auto Backup Info");
  ASSERT_TRUE(third) << third.error().display();
  EXPECT_FALSE(third->retention_failure);
  // Three automatic backups are now there and one may stay, so the one left over from the failure
  // and the second both go.
  ASSERT_EQ(third->removed.size(), 2u);
  // The configured backup path is "./save_data", so the reported path starts with "./" where
  // `stuck` does not.
  EXPECT_EQ(third->removed[0].archive, "." / stuck);
  BackupListInfo left = catalogue(game_);
  ASSERT_EQ(left.backups.size(), 2u);
  EXPECT_EQ(left.backups[0].date, mine.date);
  EXPECT_EQ(left.backups[1].describe, "Auto Backup Info");
  std::size_t archives = 0;
  for (const auto& item : fs::directory_iterator("save_data/Demo")) {
    archives += item.path().extension() == ".zip" ? 1 : 0;
  }
  EXPECT_EQ(archives, 2u);
}

// Stored files and other machines rely on this layout; every piece of it is built from a checked
// name or date.
TEST(Places, TheLayoutIsBuiltOnlyFromSingleComponents) {
  Config config = default_config();
  // The local folder is named unlike the remote one on purpose: the cloud paths below still begin
  // with "./save_data", so moving the local tree does not change where other machines look.
  config.backup_path = "./tree";
  GameName name = *GameName::parse("Hades II");
  BackupDate date = *BackupDate::parse("2026-12-16_05-00-00");
  fs::path folder = game_folder(config, name);
  EXPECT_EQ(folder, fs::path("./tree/Hades II"));
  EXPECT_EQ(catalogue_file(config, name), fs::path("./tree/Hades II/Backups.json"));
  EXPECT_EQ(archive_file(folder, date), fs::path("./tree/Hades II/2026-12-16_05-00-00.zip"));
  EXPECT_EQ(safety_archive_file(safety_folder(folder), date),
            fs::path("./tree/Hades II/extra_backup/Overwrite_2026-12-16_05-00-00.zip"));
  EXPECT_EQ(remote_catalogue_path(name), "./save_data/Hades II/Backups.json");
  EXPECT_EQ(remote_archive_path(name, date), "./save_data/Hades II/2026-12-16_05-00-00.zip");
  EXPECT_TRUE(is_backup_date(BackupDate::at(std::chrono::system_clock::now()).text()));

  const std::vector<std::string_view> refused_texts = {
      "", ".", "..", "a/b", "/", "a\\b", std::string_view("a\0b", 3)};
  for (std::string_view refused : refused_texts) {
    EXPECT_FALSE(GameName::parse(refused)) << quoted_form(refused);
    EXPECT_FALSE(BackupDate::parse(refused)) << quoted_form(refused);
  }
  EXPECT_EQ(GameName::parse("a/b").error().display(),
            "game name \"a/b\" is not a single folder or file name");

  // Only a name ending in lower-case ".zip" whose stem is a valid single component gives a date.
  // ".zip" has an empty stem and "..zip" the stem ".", so both are refused, while "any name.zip"
  // passes: a date need not look like a time.
  const std::vector<std::pair<std::string_view, std::optional<std::string>>> archive_names = {
      {"2026-12-16_05-00-00.zip", "2026-12-16_05-00-00"},
      {"any name.zip", "any name"},
      {".zip", std::nullopt},
      {"..zip", std::nullopt},
      {"a.zip.part", std::nullopt},
      {"a.ZIP", std::nullopt},
      {"Backups.json", std::nullopt}};
  for (const auto& [file, expected] : archive_names) {
    auto date = date_of_archive(file);
    EXPECT_EQ(date ? std::optional(date->text()) : std::nullopt, expected) << file;
  }
}

// ---- Overlapping operations
// ----------------------------------------------------------------------

TEST_F(BackupTest, BackupsSentTogetherAllLandWithDistinctDates) {
  // Six backups go through the dispatcher and a seventh calls the function directly, as a timer
  // would, so that distinct dates cannot depend on the dispatcher alone. The date names the
  // archive: two equal dates would mean one file under two entries.
  add(game_);
  testing::FakeShell shell;
  QuickBackupState state;
  Runtime runtime;
  Dispatcher dispatcher(runtime, shell, state);
  std::string args = nlohmann::json({{"game", nlohmann::json::parse(to_json(game_).dump())},
                                     {"describe", "together"}})
                         .dump();
  // Sized once and never grown, so the references held by the callbacks stay valid; each answer is
  // awaited below before the vector goes.
  std::vector<std::promise<Answer>> answers(6);
  for (auto& answer : answers) {
    dispatcher.dispatch("backup_save", args, "main",
                        [&answer](const Answer& a) { answer.set_value(a); });
  }
  auto timer = std::async(std::launch::async, [this] { return backup_save(game_, "timer"); });
  for (auto& answer : answers) {
    Answer result = answer.get_future().get();
    EXPECT_TRUE(result) << result.error();
  }
  EXPECT_TRUE(timer.get());

  BackupListInfo info = catalogue(game_);
  ASSERT_EQ(info.backups.size(), 7u);
  std::set<std::string> dates;
  for (const Backup& backup : info.backups) {
    dates.insert(backup.date);
    EXPECT_TRUE(fs::is_regular_file(backup.path)) << backup.path;
  }
  EXPECT_EQ(dates.size(), 7u);
}

// The reader opens the file itself and takes no part in the locking of the operations, like
// another program would. It must find a whole catalogue every time, which rules out rewriting the
// file in place.
TEST_F(BackupTest, RestoreBesideBackupsNeverSeesAHalfWrittenCatalogue) {
  change_settings([](Settings& s) { s.extra_backup_when_apply = false; });
  add(game_);
  Backup first = backed_up(game_);
  std::atomic<bool> done = false;
  std::atomic<int> bad_reads = 0;
  std::thread reader([&] {
    while (!done) {
      if (!parse_backup_list_info(read_file("save_data/Demo/Backups.json"))) ++bad_reads;
    }
  });
  auto backups = std::async(std::launch::async, [&] {
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(backup_save(game_, "beside"));
  });
  // Five restores run while the other thread makes two backups; with the first backup that makes
  // the three entries expected at the end.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(apply_backup(game_, first.date));
  backups.get();
  // Set before the join, as the reader only leaves its loop on this flag.
  done = true;
  reader.join();
  EXPECT_EQ(bad_reads, 0);
  EXPECT_EQ(catalogue(game_).backups.size(), 3u);
}

TEST_F(BackupTest, KillingTheProcessMidWriteKeepsTheCatalogueReadable) {
  add(game_);
  // 8 MiB make packing slow enough for a kill to fall into it.
  write_file("live/profile/big.bin", std::string(8 << 20, 'x'));
  for (int round = 0; round < 8; ++round) {
    BackupListInfo before = catalogue(game_);
    // The child never leaves its loop, so it cannot run on into the rest of the test or report
    // results of its own.
    pid_t child = fork();
    if (child == 0) {
      // Rewrites the catalogue and makes backups as fast as it can until it is killed.
      BackupListInfo info = before;
      for (int i = 0;; ++i) {
        // Large entries keep each rewrite of the file busy for a while.
        info.backups.push_back({"entry-" + std::to_string(i), std::string(1 << 20, 'd'), "p"});
        set_backup_list_info(game_, info);
        if (i % 8 == 0) backup_save(game_, "killed");
      }
    }
    // The waits grow from 20 ms to 125 ms over the eight rounds, so the kills fall at different
    // points of the work.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 15 * round));
    kill(child, SIGKILL);
    // The child must be gone before the catalogue is read, or the check could meet a process that
    // is still writing.
    waitpid(child, nullptr, 0);
    auto after = get_backup_list_info(game_);
    ASSERT_TRUE(after) << "round " << round << ": " << after.error().display();
    // Each rewrite starts from the entries of `before` and only adds to them, so whether the kill
    // came before or after a rewrite, the count cannot drop.
    ASSERT_GE(after->backups.size(), before.backups.size());
  }
}

// ---- What a hostile or unlucky setup must never cost
// -----------------------------------------------------

TEST_F(BackupTest, ABackupPathHoldingNulIsRefusedBeforeItNamesAnything) {
  write_file("victim/keep.sav", "precious");
  // Read from the file, the path would be cut at the NUL and name the folder "victim".
  std::string text = *write_config(default_config());
  std::string field = "\"backup_path\": \"./save_data\"";
  text.replace(text.find(field), field.size(), "\"backup_path\": \"./victim\\u0000\"");
  write_file("Quillfen.config.json", text);
  auto loaded = get_config();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(is<ConfigError::DeserializeError>(loaded.error()));
  Game victim{"victim", {}, std::nullopt};
  // With the configuration refused there is no backup path to work on, so the deletion fails
  // before it touches a folder.
  EXPECT_FALSE(delete_game(victim));
  EXPECT_EQ(read_file("victim/keep.sav"), "precious");

  // Save locations and launch files are paths too.
  for (const char* game_json :
       {R"({"name":"G","save_paths":[{"unit_type":"File","path":"a\u0000b"}]})",
        R"({"name":"G","save_paths":[],"game_path":"run\u0000.sh"})"}) {
    // The text is valid JSON and parses; it is read_game that has to refuse the NUL inside a path.
    auto node = parse_json(game_json);
    ASSERT_TRUE(node);
    EXPECT_FALSE(read_game(*node)) << game_json;
  }
}

TEST_F(BackupTest, ABackupFolderInsideASaveFolderIsNeverPackedNorRestoredInto) {
  // The save folder holds the whole working directory: the backup tree and the scratch folder.
  Game everything{"Everything", {{SaveUnitType::Folder, dir_.string()}}, std::nullopt};
  add(everything);
  Backup first = backed_up(everything);
  // Made while the tree already holds an archive; if the tree were packed, each backup would
  // contain all earlier ones.
  Backup second = backed_up(everything);
  for (const Backup& backup : {first, second}) {
    // Lists the entry names one per line with an outside tool, so the check does not lean on the
    // program's own reader.
    auto listed = run_command("unzip -Z1 " + shell_quote(backup.path));
    EXPECT_EQ(listed.output.find("save_data/"), std::string::npos) << listed.output;
  }
  ASSERT_TRUE(apply_backup(everything, first.date));
  // The first backup was made when the catalogue was still without entries. Had the restore put
  // that state back, both backups would be off the list.
  EXPECT_EQ(catalogue(everything).backups.size(), 2u);
  EXPECT_EQ(std::distance(fs::directory_iterator("save_data/Everything/extra_backup"), {}), 1);

  // A save location inside the backup tree is refused outright.
  Game inside{"Inside", {{SaveUnitType::File, "save_data/Everything/Backups.json"}}, std::nullopt};
  // Adding such a game is allowed; only the backup is refused, and it leaves no entry.
  add(inside);
  EXPECT_FALSE(backup_save(inside, ""));
  EXPECT_TRUE(catalogue(inside).backups.empty());
}

TEST_F(BackupTest, RestoringAnOldArchiveThatHoldsTheBackupTreeLeavesTheTreeAlone) {
  Game everything{"Everything", {{SaveUnitType::Folder, dir_.string()}}, std::nullopt};
  add(everything);
  Backup first = backed_up(everything);
  // An archive packed before the backup tree was kept out: it holds an empty catalogue.
  std::string unit = fs::path(dir_).filename().string();
  write_file("old/" + unit + "/save_data/Everything/Backups.json",
             "{\"name\": \"Everything\", \"backups\": []}");
  write_file("old/" + unit + "/live/slot1.sav", "old state");
  // The archive holds one top folder named like the save folder, which is how the test lays out a
  // folder unit. It is packed with an outside tool, since the program would leave the tree out.
  ASSERT_EQ(run_command("cd old && zip -qr ../save_data/Everything/1999-01-01_00-00-00.zip " +
                        shell_quote(unit))
                .exit_code,
            0);
  // This date stands in no catalogue: a restore finds its archive by name in the game's folder.
  ASSERT_TRUE(apply_backup(everything, "1999-01-01_00-00-00"));
  EXPECT_EQ(read_file("live/slot1.sav"), "old state");
  // The archived catalogue is empty, so one remaining entry shows that the live one was not
  // overwritten, while slot1.sav from the same archive was restored.
  ASSERT_EQ(catalogue(everything).backups.size(), 1u);
  EXPECT_EQ(catalogue(everything).backups[0], first);
}

TEST_F(BackupTest, DeviceFilesAsSaveLocationsFailAtOnce) {
  // Opening a pipe without a writer blocks, and /dev/zero never ends, so a backup that simply read
  // either would hang. The type has to be checked before the contents are read.
  ASSERT_EQ(::mkfifo("live/pipe", 0644), 0);
  for (const char* path : {"/dev/zero", "live/pipe"}) {
    Game odd{"Odd", {{SaveUnitType::File, path}}, std::nullopt};
    add(odd);
    auto saved = backup_save(odd, "");
    ASSERT_FALSE(saved) << path;
    EXPECT_NE(saved.error().display().find("is not a regular file or folder"), std::string::npos)
        << saved.error().display();
    EXPECT_TRUE(catalogue(odd).backups.empty());
    EXPECT_EQ(std::distance(fs::directory_iterator("save_data/Odd"), {}), 1);  // the catalogue
  }
}

TEST_F(BackupTest, KillsDuringSafetyArchivesNeverLeaveABrokenArchiveOrCostAGoodOne) {
  add(game_);
  Backup entry = backed_up(game_);
  // Written after the backup, so `entry` does not hold it. It makes each safety archive slow to
  // write, and the restore must leave it alone, which the last check confirms.
  write_file("live/profile/big.bin", std::string(24 << 20, 'x'));
  for (int round = 0; round < 5; ++round) {
    pid_t child = fork();
    if (child == 0) {
      for (;;) apply_backup(game_, entry.date);
    }
    // From 40 ms up to 160 ms, so that kills fall while archives are written as well as while
    // saves are moved.
    std::this_thread::sleep_for(std::chrono::milliseconds(40 + 30 * round));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  // As the next start does: a restore killed while moving saves is settled.
  clean_up_after_earlier_runs(std::chrono::system_clock::now());
  // Each file under a final name must be a complete archive: what a kill cut short may not look
  // like a finished one.
  for (const auto& item : fs::directory_iterator("save_data/Demo/extra_backup")) {
    EXPECT_TRUE(is_complete_archive(item.path())) << item.path();
  }
  for (const auto& item : fs::recursive_directory_iterator("live")) {
    EXPECT_FALSE(is_temporary_name(item.path().filename().string())) << item.path();
  }
  // The record of a restore in progress is gone once the clean-up has settled it; left behind, it
  // would speak of work that is already done.
  EXPECT_FALSE(fs::exists(kRestoreRecordPath));
  EXPECT_EQ(read_file("live/slot1.sav"), "first state");
  EXPECT_EQ(read_file("live/profile/big.bin"), std::string(24 << 20, 'x'));
}

// Three good archives, an empty file and the new one make five, one over the limit. The empty file
// goes although it has the latest of the four old names, because deleting January 1st instead
// would trade a usable copy for a useless one. The printed word is "oldest" all the same.
TEST_F(BackupTest, RotationDeletesABrokenArchiveBeforeAGoodOne) {
  add(game_);
  Backup entry = backed_up(game_);
  fs::create_directories("save_data/Demo/extra_backup");
  for (int i = 1; i <= 3; ++i) {
    fs::copy_file(entry.path, "save_data/Demo/extra_backup/Overwrite_2000-01-0" +
                                  std::to_string(i) + "_00-00-00.zip");
  }
  write_file("save_data/Demo/extra_backup/Overwrite_2000-01-04_00-00-00.zip", "");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(apply_backup(game_, entry.date));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "oldest\"Overwrite_2000-01-04_00-00-00.zip\"\n");
  EXPECT_TRUE(fs::exists("save_data/Demo/extra_backup/Overwrite_2000-01-01_00-00-00.zip"));
}

// After the clock went back a day, the safety archive a restore makes is named before every
// other: the rotation still removes the oldest of the others, never the copy of the saves it is
// about to overwrite.
TEST_F(BackupTest, RotationAfterTheClockWentBackKeepsTheArchiveItMade) {
  add(game_);
  Backup entry = backed_up(game_);
  fs::create_directories("save_data/Demo/extra_backup");
  std::time_t tomorrow = std::time(nullptr) + 24 * 3600;
  std::vector<std::string> names;
  // Counts down from four hours to one, so the file made last has the earliest name. A choice by
  // file time would then differ from a choice by name, and names.back() is the one that must go.
  for (int hour = 4; hour >= 1; --hour) {
    std::time_t when = tomorrow + hour * 3600;
    std::tm local{};
    ::localtime_r(&when, &local);
    char name[64];
    std::strftime(name, sizeof name, "Overwrite_%Y-%m-%d_%H-%M-%S.zip", &local);
    names.emplace_back(name);
    fs::copy_file(entry.path, fs::path("save_data/Demo/extra_backup") / name);
  }
  write_file("live/slot1.sav", "played since");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(apply_backup(game_, entry.date));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "oldest\"" + names.back() + "\"\n");
  std::vector<std::string> left = listing("save_data/Demo/extra_backup");
  ASSERT_EQ(left.size(), 4u);
  // The zero-padded format makes the order of the text the order of the times.
  std::ranges::sort(left);
  // The one made now sorts first; it holds the saves as they were before the restore.
  EXPECT_TRUE(left[0] < names.back());
  auto safety = fs::path("save_data/Demo/extra_backup") / left[0];
  Game check = game_;
  // Unpacks the safety archive to another place, so its contents can be told apart from the live
  // file, which the restore has already overwritten. Finding "played since" there shows that the
  // archive was made first and survived the rotation.
  check.save_paths = {{SaveUnitType::File, (dir_ / "restored/slot1.sav").string()}};
  ASSERT_TRUE(decompress_from_file(check.save_paths, safety, {}, Progress::none()));
  EXPECT_EQ(read_file("restored/slot1.sav"), "played since");
}

// A backup tree on a removable disk: unplugged, every operation fails naming the folder and
// writes nothing, not even the safety archive of a restore; an empty mount point left behind is no
// tree of ours either. Plugged back, all works as before.
TEST_F(BackupTest, AnUnpluggedBackupDiskIsNeverMadeAgainOnTheSystemDisk) {
  Config config = *get_config();
  config.backup_path = (dir_ / "disk/saves").string();
  ASSERT_TRUE(set_config(config));
  add(game_);
  Backup entry = backed_up(game_, "on the disk");
  EXPECT_TRUE(fs::is_regular_file(dir_ / "disk/saves" / kTreeMarkName));
  Game other{"Other", {{SaveUnitType::File, (dir_ / "live/slot1.sav").string()}}, std::nullopt};

  using Operation = std::function<Result<void, BackupError>()>;
  // The operations return different values on success. Dropping the value gives them one type, so
  // they fit into a single table and run through the same checks.
  auto discard = [](auto result) -> Result<void, BackupError> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  const std::vector<std::pair<std::string, Operation>> operations = {
      {"list", [&] { return discard(get_backup_list_info(game_)); }},
      {"back up", [&] { return discard(backup_save(game_, "lost?")); }},
      {"restore", [&] { return apply_backup(game_, entry.date); }},
      {"describe", [&] { return set_backup_describe(game_, entry.date, "x"); }},
      {"delete a backup", [&] { return discard(delete_backup(game_, entry.date)); }},
      {"add a game", [&] { return discard(create_game_backup(other)); }},
      {"back up every game", [&] { return backup_all(); }},
  };
  // Renaming the parent folder takes the whole tree away at once, as unplugging would, and lets
  // the test bring it back unchanged.
  fs::rename(dir_ / "disk", dir_ / "unplugged");
  // The second round leaves an empty folder at the configured path. It exists but has neither the
  // mark nor any backups, so its mere presence must not pass for the tree.
  for (bool mount_point_left : {false, true}) {
    if (mount_point_left) fs::create_directories(dir_ / "disk/saves");
    for (const auto& [what, operation] : operations) {
      SCOPED_TRACE(what + (mount_point_left ? ", an empty mount point left" : ""));
      auto done = operation();
      ASSERT_FALSE(done);
      EXPECT_TRUE(is<BackupError::BackupTreeMissing>(done.error()));
      EXPECT_EQ(done.error().display(),
                "备份文件夹 \"" + (dir_ / "disk/saves").string() +
                    "\" 不存在或不是 Quillfen 的备份文件夹，移动硬盘是否未连接？");
      // Nothing may appear at the old place: in the first round not even the parent folder, in the
      // second nothing inside the mount point.
      EXPECT_EQ(fs::exists(dir_ / "disk"), mount_point_left);
      if (mount_point_left) {
        EXPECT_TRUE(fs::is_empty(dir_ / "disk/saves"));
      }
    }
  }
  // Adding "Other" failed as well and must not have reached the configuration, which still lists
  // only "Demo".
  EXPECT_EQ(get_config()->games.size(), 1u);

  // The mount point has to go first, since a folder cannot be renamed onto one that is not empty.
  fs::remove_all(dir_ / "disk");
  fs::rename(dir_ / "unplugged", dir_ / "disk");
  EXPECT_TRUE(backup_save(game_, "back on the disk"));
  EXPECT_EQ(catalogue(game_).backups.size(), 2u);

  // Another backup path chosen: a new tree there is made and marked by the next add.
  config = *get_config();
  // Adding a game is the step that may start a tree at a path not used before; the operations that
  // need an existing one refused the empty folder above.
  config.backup_path = (dir_ / "new place").string();
  ASSERT_TRUE(set_config(config));
  add(game_);
  EXPECT_TRUE(backup_save(game_, "in the new place"));
  EXPECT_TRUE(fs::is_regular_file(dir_ / "new place" / kTreeMarkName));
}

// A tree of backups made before trees were marked is ours: it is marked at its first use.
TEST_F(BackupTest, ATreeOfBackupsWithoutTheMarkIsMarkedAtItsFirstUse) {
  add(game_);
  backed_up(game_);
  fs::remove("save_data/" + std::string(kTreeMarkName));
  // Clears the remembered tree as well as the mark, so nothing but the backups themselves shows
  // whose tree it is.
  ASSERT_TRUE(update_local_settings([](LocalSettings& settings) {
    settings.backup_tree.reset();
    return true;
  }));
  // Reading the catalogue is already a first use: it puts the mark back and records the path in
  // the local settings.
  EXPECT_EQ(catalogue(game_).backups.size(), 1u);
  EXPECT_TRUE(fs::is_regular_file("save_data/" + std::string(kTreeMarkName)));
  EXPECT_EQ(load_local_settings().backup_tree, "./save_data");
}

TEST_F(BackupTest, DeletingABackupUnlistsItBeforeRemovingTheFile) {
  add(game_);
  Backup entry = backed_up(game_);
  // An archive that cannot be removed: the file step fails after the catalogue step.
  fs::remove(entry.path);
  write_file(fs::path(entry.path) / "inside", "x");
  auto deleted = delete_backup(game_, entry.date);
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(is<BackupError::IoError>(deleted.error()));
  // The entry is gone although the removal failed. In this order a failure leaves at most an
  // archive nobody lists, and never an entry whose archive has vanished.
  EXPECT_TRUE(catalogue(game_).backups.empty());
}

// A file and a symbolic link stand where a game's folder would be. Both are refused with an I/O
// error, and neither they nor the folder behind the link is changed; following the link would
// delete saves that lie outside the tree.
TEST_F(BackupTest, DeletingAGameRemovesOnlyARealFolder) {
  write_file("save_data/Demo", "a file named like the game");
  write_file("elsewhere/keep.sav", "precious");
  fs::create_directories("save_data");
  fs::create_symlink(dir_ / "elsewhere", "save_data/Linked");
  for (const char* name : {"Demo", "Linked"}) {
    auto deleted = delete_game(Game{name, {}, std::nullopt});
    ASSERT_FALSE(deleted) << name;
    EXPECT_TRUE(is<BackupError::IoError>(deleted.error())) << name;
  }
  EXPECT_EQ(read_file("save_data/Demo"), "a file named like the game");
  EXPECT_TRUE(fs::is_symlink("save_data/Linked"));
  EXPECT_EQ(read_file("elsewhere/keep.sav"), "precious");
}

// ---- Deleting a game in steps that a kill cannot split
// ---------------------------------------------------

// Where a deletion keeps a game's folder between its two steps.
const fs::path kSetAside = "save_data/.quillfen\\deleting";

// Runs `work` in a child process whose files may not grow beyond `limit` bytes (a write beyond it
// fails as on a full disk); answers the child's exit status.
int with_file_size_limit(rlim_t limit, const std::function<int()>& work) {
  // The limit is set in a child because a hard limit cannot simply be raised again and would
  // hamper every later test in this process.
  pid_t child = fork();
  if (child == 0) {
    // The default action of this signal kills the process; when it is ignored, the write fails
    // with an error that the code under test can handle.
    signal(SIGXFSZ, SIG_IGN);
    rlimit files{limit, limit};
    setrlimit(RLIMIT_FSIZE, &files);
    // Leaves without running exit handlers or flushing buffers copied from the parent, which would
    // print the test output twice.
    _exit(work());
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A child ended by a signal gives -1, which neither result of the callers' functions can be
  // mistaken for.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An immutable file cannot be removed even by root, which plain permissions would not achieve. The
// flag must be cleared again, or the working directory could not be removed either.
void set_immutable(const fs::path& path, bool immutable) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  int flags = 0;
  ASSERT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
  // Changes only this one bit, so other attributes of the file survive setting the whole word
  // back.
  flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ASSERT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), 0) << "needs root on ext4 or a like file system";
  close(fd);
}

TEST_F(BackupTest, AFailedConfigurationSavePutsTheGameBackWhole) {
  add(game_);
  Backup entry = backed_up(game_);
  // Sixteen bytes are less than any configuration needs, while moving a folder writes no file
  // data; the deletion therefore gets past its first step and fails at the save. The outcome
  // travels in the exit status, because expectations inside the child would not reach this
  // process.
  int status = with_file_size_limit(16, [this] {
    auto deleted = delete_game(game_);
    return !deleted && is<BackupError::IoError>(deleted.error()) ? 1 : 0;
  });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(get_config()->games, std::vector<Game>{game_});
  EXPECT_EQ(catalogue(game_).backups, std::vector<Backup>{entry});
  EXPECT_TRUE(is_complete_archive(entry.path));
  EXPECT_EQ(games_in_tree(), std::vector<std::string>{"Demo"});
}

// The configuration decides which way a half-done deletion is settled: a game still listed gets
// its folder back, and one no longer listed loses what was set aside.
TEST_F(BackupTest, ADeletionLeftHalfDoneIsUndoneWhileListedAndFinishedOnceNot) {
  Game other{"Other", game_.save_paths, std::nullopt};
  add(game_);
  add(other);
  Backup kept = backed_up(game_);
  backed_up(other);
  // Both set aside; only `other` had been unlisted when the run was killed.
  fs::create_directories(kSetAside);
  // The set-aside folder has a backslash in its name, which game names may not contain, so no
  // game's folder can collide with it.
  fs::rename("save_data/Demo", kSetAside / "Demo");
  fs::rename("save_data/Other", kSetAside / "Other");
  Config config = *get_config();
  config.games = {game_};
  ASSERT_TRUE(set_config(config));

  // The next operation on a game settles it.
  EXPECT_EQ(catalogue(game_).backups, std::vector<Backup>{kept});
  add(other);
  // An empty list shows that the old folder was dropped and not moved back: its archive would
  // otherwise be listed again.
  EXPECT_TRUE(catalogue(other).backups.empty());
  EXPECT_EQ(games_in_tree().size(), 2u);

  // So does the next start, for every game.
  fs::create_directories(kSetAside);
  fs::rename("save_data/Demo", kSetAside / "Demo");
  fs::rename("save_data/Other", kSetAside / "Other");
  // Adding "Other" above had listed it again, so this copy of the configuration with "Demo" alone
  // has to be saved once more.
  config.games = {game_};
  ASSERT_TRUE(set_config(config));
  clean_up_after_earlier_runs(std::chrono::system_clock::now());
  EXPECT_EQ(games_in_tree(), std::vector<std::string>{"Demo"});
  EXPECT_EQ(catalogue(game_).backups, std::vector<Backup>{kept});
}

TEST_F(BackupTest, KillsDuringDeleteGameLeaveTheGameWholeOrGone) {
  // Enough archives that removing them takes a while, so that kills land in every step.
  constexpr int kArchives = 1500;
  auto populate = [this] {
    add(game_);
    Backup made = backed_up(game_);
    BackupListInfo info = catalogue(game_);
    for (int i = 0; i < kArchives; ++i) {
      // Counting from 10000 keeps the numbers at five digits, so the names differ and have the
      // same length. The archives are copies of one, as only their number matters.
      std::string date = "2000-01-01_00-00-" + std::to_string(10000 + i);
      fs::copy_file(made.path, "save_data/Demo/" + date + ".zip");
      info.backups.push_back({date, "", "./save_data/Demo/" + date + ".zip"});
    }
    ASSERT_TRUE(set_backup_list_info(game_, info));
    ASSERT_TRUE(apply_backup(game_, made.date));  // a safety archive too
  };
  int whole = 0;
  int gone = 0;
  for (int round = 0; round < 16; ++round) {
    // A game left whole serves the next round as it is; only after a completed deletion is it
    // built again.
    if (get_config()->games.empty()) populate();
    // The child writes a byte just before it starts deleting, so the wait below is counted from
    // there and not from the fork, whose cost varies.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
      char go = 1;
      ssize_t ignored = write(ready[1], &go, 1);
      (void)ignored;
      delete_game(game_);
      _exit(0);
    }
    char go = 0;
    ASSERT_EQ(read(ready[0], &go, 1), 1);
    // From 0 to 37.5 ms in steps of 2.5 ms, to spread the kills over the whole deletion.
    std::this_thread::sleep_for(std::chrono::microseconds(2500 * round));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);

    SCOPED_TRACE("round " + std::to_string(round));
    // The configuration tells which of the two outcomes holds, and the disk must agree with it
    // completely: all 1501 entries with their archives and the one safety archive, or no folder
    // under the game's name.
    if (get_config()->games == std::vector<Game>{game_}) {
      ++whole;
      auto info = get_backup_list_info(game_);
      ASSERT_TRUE(info) << info.error().display();
      ASSERT_EQ(info->backups.size(), kArchives + 1u);
      for (const Backup& backup : info->backups) ASSERT_TRUE(fs::exists(backup.path));
      EXPECT_EQ(listing("save_data/Demo/extra_backup").size(), 1u);
    } else {
      ++gone;
      EXPECT_TRUE(get_config()->games.empty());
      EXPECT_FALSE(fs::exists("save_data/Demo"));
      // Deleting once more must succeed even when the kill left a set-aside folder with part of
      // the archives in it.
      EXPECT_TRUE(delete_game(game_));
    }
  }
  // The split depends on the speed of the machine, so it is printed and not checked.
  std::cout << whole << " kills left the game whole, " << gone << " left it gone\n";
  clean_up_after_earlier_runs(std::chrono::system_clock::now());
  std::vector<std::string> left = games_in_tree();
  EXPECT_EQ(left, get_config()->games.empty() ? std::vector<std::string>{}
                                              : std::vector<std::string>{"Demo"});
}

// The folder is moved aside before its files are removed, so one stubborn file cannot keep the
// game: the deletion succeeds and the name is free. The second deletion meets the remains of the
// first and must cope with them.
TEST_F(BackupTest, AFileThatCannotBeRemovedNeitherKeepsTheGameNorBlocksTheNextDeletion) {
  add(game_);
  backed_up(game_);
  write_file("save_data/Demo/extra_backup/stuck.zip", "cannot be removed");
  set_immutable("save_data/Demo/extra_backup/stuck.zip", true);
  ASSERT_TRUE(delete_game(game_));
  EXPECT_TRUE(get_config()->games.empty());
  EXPECT_FALSE(fs::exists("save_data/Demo"));

  add(game_);
  backed_up(game_);
  ASSERT_TRUE(delete_game(game_));
  EXPECT_FALSE(fs::exists("save_data/Demo"));

  fs::path stuck;
  // Searches the tree for the file instead of naming a path, so the test does not fix where a
  // second deletion puts the remains of the first.
  for (const auto& item : fs::recursive_directory_iterator("save_data")) {
    if (item.path().filename() == "stuck.zip") stuck = item.path();
  }
  ASSERT_FALSE(stuck.empty());
  // Once the flag is off, the next start can remove what the deletions had to leave.
  set_immutable(stuck, false);
  clean_up_after_earlier_runs(std::chrono::system_clock::now());
  EXPECT_TRUE(games_in_tree().empty());
}

// ---- Debris ------------------------------------------------------------------------------------

TEST_F(BackupTest, AFailedCatalogueStepLeavesNoUnlistedArchive) {
  add(game_);
  // A description too large for the file-size limit: the archive fits, its catalogue does not.
  int status = with_file_size_limit(64 << 10, [this] {
    // The description is 256 KiB against a limit of 64 KiB, while the few small saves pack into
    // far less. So the archive is written and the catalogue fails, and the archive must then be
    // taken away again.
    auto saved = backup_save(game_, std::string(256 << 10, 'd'));
    return !saved && is<BackupError::IoError>(saved.error()) ? 1 : 0;
  });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(listing("save_data/Demo"), std::vector<std::string>{"Backups.json"});
  EXPECT_TRUE(catalogue(game_).backups.empty());

  // The same rule for a catalogue that cannot be read: no new archive may stay beside it, since
  // nothing could list it.
  write_file("save_data/Demo/Backups.json", "damaged");
  auto saved = backup_save(game_, "");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(is<BackupError::DeserializeError>(saved.error()));
  EXPECT_EQ(listing("save_data/Demo"), std::vector<std::string>{"Backups.json"});
}

TEST_F(BackupTest, StartUpRemovesOnlyTemporarySiblingsOlderThanTheStart) {
  add(game_);
  // The start is set ten minutes back, which leaves room for one file that is younger than the
  // start and still in the past.
  auto started = std::chrono::system_clock::now() - std::chrono::minutes(10);
  auto write_at = [this](const fs::path& path, std::chrono::system_clock::time_point when) {
    write_file(path, "left by a crash");
    timespec times[2];
    // Leaves the access time as it is; only the second element, the modification time, is set.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = std::chrono::system_clock::to_time_t(when);
    times[1].tv_nsec = 0;
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  auto old = started - std::chrono::hours(1);
  auto now = std::chrono::system_clock::now();
  const std::vector<fs::path> stale = {".Quillfen.config.json.quillfen-tmp-Ab12Cd",
                                       "save_data/Demo/.Backups.json.quillfen-tmp-Ef34Gh",
                                       "save_data/Demo/extra_backup/.x.zip.quillfen-tmp-Ij56Kl"};
  // Each is spared for a different reason: the first is newer than the start and may belong to
  // running work, the second has a suffix of one character instead of six, the third lacks the
  // leading dot, and the last lies among the live saves, where no restore record points to it.
  const std::vector<fs::path> kept = {
      "save_data/Demo/.Backups.json.quillfen-tmp-Mn78Op", "save_data/Demo/.notes.quillfen-tmp-1",
      "save_data/Demo/notes.quillfen-tmp-Qr90St", "live/.slot1.sav.quillfen-tmp-Uv12Wx"};
  for (const fs::path& path : stale) write_at(path, old);
  write_at(kept[0], now);
  for (std::size_t i = 1; i < kept.size(); ++i) write_at(kept[i], old);

  clean_up_after_earlier_runs(started);
  for (const fs::path& path : stale) EXPECT_FALSE(fs::exists(path)) << path;
  for (const fs::path& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_EQ(read_file("save_data/Demo/Backups.json"),
            "{\n  \"name\": \"Demo\",\n  \"backups\": []\n}");
}

// ---- Names that are not text
// ---------------------------------------------------------------------

TEST_F(BackupTest, ASaveNamedWithBytesThatAreNotTextFailsTheBackupNamingTheFile) {
  add(game_);
  // The byte 0xFF cannot occur in UTF-8. The backup fails as a whole instead of storing a changed
  // name, and the message shows the byte as \xff so that the user can find the file.
  write_file("live/profile/sub/\xff.dat", "odd name");
  auto saved = backup_save(game_, "");
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().display().find("live/profile/sub/\\xff.dat"), std::string::npos)
      << saved.error().display();
  EXPECT_EQ(listing("save_data/Demo"), std::vector<std::string>{"Backups.json"});
}

TEST_F(BackupTest, ASafetyFolderNameThatIsNotTextFailsTheRestoreBeforeAnArchiveIsMade) {
  add(game_);
  Backup entry = backed_up(game_);
  fs::create_directories("save_data/Demo/extra_backup");
  write_file("save_data/Demo/extra_backup/\xfe.zip", "");
  // Under the rotation's limit the name is never needed.
  ASSERT_TRUE(apply_backup(game_, entry.date));
  // With the odd file and the archive just made, these two bring the folder to four. The next
  // restore would make five and need a name to delete, and one of the names cannot be turned into
  // text.
  write_file("save_data/Demo/extra_backup/a.zip", "");
  write_file("save_data/Demo/extra_backup/b.zip", "");
  // Tried twice, because a restore that made its archive before failing would add a file each
  // time; the count stays at four.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto restored = apply_backup(game_, entry.date);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().display(),
              "Cannot convert path to string: \"./save_data/Demo/extra_backup/\\xfe.zip\"");
    EXPECT_EQ(listing("save_data/Demo/extra_backup").size(), 4u);
  }
}

}  // namespace
}  // namespace quillfen
