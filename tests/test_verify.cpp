// Verification of a game's backups on demand and the marks it remembers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/backup.hpp"
#include "core/config.hpp"
#include "core/verify.hpp"
#include "damaged_archives.hpp"
#include "work_dir.hpp"

namespace quillfen {
namespace {

namespace fs = std::filesystem;

// Each test starts with one game, which has a single save folder and is already registered through
// create_game_backup(); catalogue() then sets the list of backups that the test needs.
class VerifyTest : public testing::WorkDirTest {
 protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    ASSERT_TRUE(set_config(default_config()));
    write_file("live/saves/a.sav", "live a");
    game_ = {"Hades", {{SaveUnitType::Folder, (dir_ / "live/saves").string()}}, std::nullopt};
    ASSERT_TRUE(create_game_backup(game_));
  }

  // A catalogue listing `dates`, each with the sound archive unless `archives` says otherwise.
  void catalogue(const std::vector<std::string>& dates) {
    BackupListInfo info{"Hades", {}};
    for (const std::string& date : dates) {
      // Entries keep the order of `dates`, and the tests rely on that order in the verdicts they
      // expect.
      info.backups.push_back({date, "", "save_data/Hades/" + date + ".zip"});
      write_file(archive(date), testing::sound_archive());
    }
    // A failed ASSERT here returns only from this helper; the calling test goes on.
    ASSERT_TRUE(set_backup_list_info(game_, info));
  }

  static fs::path archive(const std::string& date) {
    return fs::path("save_data/Hades") / (date + ".zip");
  }

  std::vector<BackupVerdict> verified() {
    auto verdicts = verify_backups(game_);
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a result that holds a value.
    EXPECT_TRUE(verdicts) << verdicts.error().display();
    return verdicts ? *verdicts : std::vector<BackupVerdict>{};
  }

  std::vector<BackupVerdict> remembered() {
    auto verdicts = remembered_verdicts(game_);
    EXPECT_TRUE(verdicts) << verdicts.error().display();
    return verdicts ? *verdicts : std::vector<BackupVerdict>{};
  }

  Game game_;
};

TEST_F(VerifyTest, EachDamagedArchiveIsReportedWithItsFault) {
  catalogue({"2024-01-01_00-00-00"});
  // The fields of a verdict are the date, whether the archive is sound, the fault text, and
  // whether the catalogue lists it.
  EXPECT_EQ(verified(), (std::vector<BackupVerdict>{{"2024-01-01_00-00-00", true, "", true}}));
  for (const testing::DamagedArchive& damaged : testing::damaged_archives()) {
    SCOPED_TRACE(damaged.what);
    // The same listed date is overwritten in each round, so a verdict left over from the previous
    // damage would show up as the wrong fault text.
    write_file(archive("2024-01-01_00-00-00"), damaged.bytes);
    EXPECT_EQ(verified(),
              (std::vector<BackupVerdict>{{"2024-01-01_00-00-00", false, damaged.fault, true}}));
  }
}

TEST_F(VerifyTest, MissingAndUnlistedArchivesAreReportedAfterTheListedOnes) {
  // The dates are deliberately out of order: the expected verdicts follow the catalogue, not the
  // calendar.
  catalogue({"2024-03-01_00-00-00", "2024-01-01_00-00-00", "2024-02-01_00-00-00"});
  fs::remove(archive("2024-01-01_00-00-00"));
  // This relies on the position in damaged_archives(): entry 4 must stay the one whose fault is
  // the checksum of saves/a.sav, or the text expected below no longer fits.
  write_file(archive("2024-02-01_00-00-00"), testing::damaged_archives().at(4).bytes);
  write_file(archive("2023-12-24_00-00-00"), testing::sound_archive());
  write_file(archive("2023-01-01_00-00-00"), "not an archive at all");
  // Neither archives nor anything a verification should look at.
  write_file("save_data/Hades/notes.txt", "x");
  fs::create_directories("save_data/Hades/extra_backup");
  const std::string listed_before = read_file("save_data/Hades/Backups.json");

  // Listed dates come first in catalogue order (March, January, February), then the unlisted
  // archives by ascending date, so 2023-01-01 precedes 2023-12-24 although it was written later.
  // The final false marks those two as unlisted.
  EXPECT_EQ(verified(),
            (std::vector<BackupVerdict>{
                {"2024-03-01_00-00-00", true, "", true},
                {"2024-01-01_00-00-00", false, "missing", true},
                {"2024-02-01_00-00-00", false, "entry \"saves/a.sav\": Invalid checksum", true},
                {"2023-01-01_00-00-00", false, "Invalid zip header", false},
                {"2023-12-24_00-00-00", true, "", false},
            }));
  // Verification never writes the catalogue.
  EXPECT_EQ(read_file("save_data/Hades/Backups.json"), listed_before);
}

TEST_F(VerifyTest, MarksAreRememberedUntilTheArchiveChanges) {
  catalogue({"2024-01-01_00-00-00", "2024-02-01_00-00-00"});
  write_file(archive("2024-02-01_00-00-00"), testing::damaged_archives().at(1).bytes);
  EXPECT_TRUE(remembered().empty());
  const std::vector<BackupVerdict> verdicts = verified();
  ASSERT_EQ(verdicts.size(), 2u);
  // A remembered verdict equals the fresh one in full, including the fault text of the damaged
  // archive.
  EXPECT_EQ(remembered(), verdicts);

  struct stat info {};
  ASSERT_EQ(::stat(std::string(kVerifyMarksPath).c_str(), &info), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Marks live beside the configuration, never in the catalogue.
  EXPECT_EQ(read_file("save_data/Hades/Backups.json").find("ok"), std::string::npos);

  // The damaged archive replaced by a sound one (a new file, as every write here makes): its mark
  // is gone until it is checked again, the other one's stays.
  write_file("replacement.zip", testing::sound_archive());
  fs::rename("replacement.zip", archive("2024-02-01_00-00-00"));
  EXPECT_EQ(remembered(), std::vector<BackupVerdict>{verdicts[0]});
  // Rewritten in place: the change time moves.
  write_file(archive("2024-01-01_00-00-00"), testing::sound_archive());
  // January was rewritten with the same sound bytes and still loses its mark, so equal content is
  // not enough to keep one. February lost its mark above and has not been verified since, which
  // leaves nothing.
  EXPECT_TRUE(remembered().empty());
  EXPECT_EQ(verified(), (std::vector<BackupVerdict>{{"2024-01-01_00-00-00", true, "", true},
                                                    {"2024-02-01_00-00-00", true, "", true}}));
  EXPECT_EQ(remembered().size(), 2u);
}

TEST_F(VerifyTest, AMarksFileThatCannotBeReadIsAnErrorUntilTheNextVerification) {
  catalogue({"2024-01-01_00-00-00"});
  // The texts fail at different depths: JSON that ends early, a `marks` member of the wrong type,
  // and an entry with nothing but its game. Each round damages the file again after the
  // verification of the round before has replaced it.
  for (const char* text : {"{", "{\"marks\": 3}", "{\"marks\": [{\"game\": \"Hades\"}]}"}) {
    SCOPED_TRACE(text);
    write_file(std::string(kVerifyMarksPath), text);
    auto read = remembered_verdicts(game_);
    ASSERT_FALSE(read);
    ASSERT_TRUE(std::holds_alternative<BackupError::DeserializeError>(read.error().value));
    EXPECT_NE(read.error().display().find("Quillfen.verify.json"), std::string::npos)
        << read.error().display();
    // Verification must succeed despite the unreadable marks and leave a readable file behind,
    // which the next line reads back.
    EXPECT_EQ(verified().size(), 1u);
    EXPECT_EQ(remembered().size(), 1u);
  }
}

TEST_F(VerifyTest, VerifyAllReportsEveryGameAndGoesOnPastOneItCannotRead) {
  catalogue({"2024-01-01_00-00-00"});
  Game other{"Celeste", {}, std::nullopt};
  ASSERT_TRUE(create_game_backup(other));
  // Written after create_game_backup(), so the game stays registered and only its catalogue is
  // unreadable.
  write_file("save_data/Celeste/Backups.json", "{ damaged");
  Game empty{"Empty", {}, std::nullopt};
  ASSERT_TRUE(create_game_backup(empty));
  auto all = verify_all();
  ASSERT_TRUE(all) << all.error().display();
  ASSERT_EQ(all->size(), 3u);
  // Results follow the order in which the games were created, starting with the one from SetUp().
  EXPECT_EQ((*all)[0].game, "Hades");
  EXPECT_EQ((*all)[0].problem, "");
  EXPECT_EQ((*all)[0].backups,
            (std::vector<BackupVerdict>{{"2024-01-01_00-00-00", true, "", true}}));
  EXPECT_EQ((*all)[1].game, "Celeste");
  // Celeste and Empty both report no backups; only a non-empty problem tells an unreadable
  // catalogue from an empty one.
  EXPECT_NE((*all)[1].problem, "");
  EXPECT_TRUE((*all)[1].backups.empty());
  EXPECT_EQ((*all)[2].game, "Empty");
  EXPECT_EQ((*all)[2].problem, "");
  EXPECT_TRUE((*all)[2].backups.empty());
}

}  // namespace
}  // namespace quillfen
