/*
 * Checks how a backup's moment is worked out from its archive and its date string. The fixture
 * registers a game with a single save file and makes real backups of it, which the tests read back
 * as a UTC instant plus an offset. A scoped guard switches the time zone; the zone belongs to the
 * whole process, so whatever runs while a guard lives sees its zone.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "core/backup.hpp"
#include "core/backup_time.hpp"
#include "core/config.hpp"
#include "dated_backups.hpp"
#include "work_dir.hpp"

namespace quillfen {
namespace {

namespace fs = std::filesystem;

// Sets the zone local times are read in for as long as it lives.
class Zone {
 public:
  explicit Zone(const char* zone) {
    // The value is copied because setenv may overwrite the string getenv points to. An empty
    // optional means TZ was not set at all, which the destructor restores with unsetenv, as an
    // empty TZ is a different setting.
    if (const char* before = std::getenv("TZ")) before_ = before;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~Zone() {
    if (before_) {
      ::setenv("TZ", before_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> before_;
};

class BackupTimeTest : public testing::WorkDirTest {
 protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    ASSERT_TRUE(set_config(default_config()));
    write_file("live/slot1.sav", "state");
    game_ = {"Demo", {{SaveUnitType::File, (dir_ / "live/slot1.sav").string()}}, {}};
    ASSERT_TRUE(create_game_backup(game_));
  }

  Backup backed_up() {
    auto saved = backup_save(game_, "");
    EXPECT_TRUE(saved) << saved.error().display();
    return get_backup_list_info(game_)->backups.back();
  }

  Game game_;
};

TEST_F(BackupTimeTest, ABackupsInstantAndOffsetComeFromItsArchiveInAnyZone) {
  // Zones a quarter hour off the hour, far behind and far ahead of UTC.
  const char* zones[] = {"UTC",
                         "Asia/Shanghai",
                         "Asia/Kathmandu",
                         "America/St_Johns",
                         "America/New_York",
                         "Pacific/Kiritimati",
                         "Pacific/Pago_Pago"};
  for (const char* name : zones) {
    SCOPED_TRACE(name);
    Zone zone(name);
    // The clock is read on both sides of the backup because it may tick in between; the archive's
    // instant has to lie within the two readings.
    std::time_t before = std::time(nullptr);
    Backup made = backed_up();
    std::time_t after = std::time(nullptr);
    auto instant = backup_instant(made.path, made.date);
    ASSERT_TRUE(instant);
    // The zone's offset at that moment, whatever the season.
    std::tm local{};
    ::localtime_r(&after, &local);
    EXPECT_EQ(instant->offset, local.tm_gmtoff);
    EXPECT_GE(instant->utc, before);
    EXPECT_LE(instant->utc, after);
    EXPECT_EQ(instant_of_backup(game_, made.date), instant);
    EXPECT_EQ(creation_moment(made.path, made.date), instant->utc);
    EXPECT_FALSE(is_in_the_future(*instant));
    EXPECT_TRUE(is_in_the_future({instant->utc + 3600, 0}));
  }
}

TEST_F(BackupTimeTest, WhatCannotTellAnInstantFallsBackToTheDateOrToNothing) {
  Backup made = backed_up();
  fs::path moved = made.path + ".moved";
  fs::copy_file(made.path, moved);
  write_file("empty.zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  write_file("other.zip", testing::archive_of("another program's"));
  write_file("text.zip", "not an archive at all");
  {
    Zone zone("Asia/Shanghai");
    // A date a day away from the header's time: no zone on earth is that far from UTC.
    for (const std::string& date : {std::string("2001-02-03_04-05-06")}) {
      // 981173106 is 2001-02-03 04:05:06 in UTC. Clocks in Shanghai show that time eight hours
      // earlier, so the expected moment is 981173106 - 28800 = 981144306.
      EXPECT_FALSE(backup_instant(moved, date));
      // Read as this machine's local time.
      EXPECT_EQ(creation_moment(moved, date), std::int64_t{981173106} - 8 * 3600);
    }
    for (const char* file : {"empty.zip", "other.zip", "text.zip", "missing.zip"}) {
      SCOPED_TRACE(file);
      EXPECT_FALSE(backup_instant(file, made.date));
    }
    // No date at all, full-width digits, and a day without a time: the archive itself is good, yet
    // neither function may answer for such a date.
    for (const char* date : {"zzz", "２０２７-01-05_12-00-00", "2027-01-05"}) {
      SCOPED_TRACE(date);
      EXPECT_FALSE(backup_instant(made.path, date));
      EXPECT_FALSE(creation_moment(made.path, date));
    }
  }
}

}  // namespace
}  // namespace quillfen
