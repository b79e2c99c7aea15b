#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "core/app.hpp"
#include "core/backup.hpp"
#include "core/config.hpp"
#include "core/local_settings.hpp"
#include "core/tray.hpp"
#include "fake_shell.hpp"
#include "work_dir.hpp"

namespace quillfen {
namespace {

using Notification = testing::FakeShell::Notification;

const std::string kBundle(kBundleIdentifier);

TEST(QuotedName, EscapesWhatCannotBeShownAsIs) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Hades", R"("Hades")"},
      {"空洞骑士", R"("空洞骑士")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"t\tr\rn\n", R"("t\tr\rn\n")"},
      {std::string("nul\0end", 7), R"("nul\0end")"},
      {"bell\x07", R"("bell\u{7}")"},
      {"del\x7f", R"("del\u{7f}")"},
      {"c1\xc2\x85", R"("c1\u{85}")"},
      {"e\xcc\x81", R"("e\u{301}")"},                      // combining acute accent
      {"zw\xe2\x80\x8b", R"("zw\u{200b}")"},               // zero-width space, a format character
      {"nb\xc2\xa0sp", R"("nb\u{a0}sp")"},                 // no-break space
      {"un\xf0\xb0\x80\x80x", "\"un\xf0\xb0\x80\x80x\""},  // CJK extension G, assigned
      {"un\xf3\xb0\x80\x80", R"("un\u{f0000}")"},          // private use
      {"\xe0\xb8\xb7", R"("\u{e37}")"},                    // Thai vowel sign, a combining mark
      {"\xef\xbf\xbe", R"("\u{fffe}")"},                   // a noncharacter, unassigned
      {"two words", R"("two words")"},
      {"bad\xff", R"("bad\xff")"},
      {"é", R"("é")"},
  };
  for (const auto& [name, quoted] : cases) EXPECT_EQ(quoted_name(name), quoted) << name;
}

class TrayTest : public testing::WorkDirTest {
 protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    // The configuration must exist before the game is added to it, and the save file before a test
    // makes a backup. A failed assertion in SetUp keeps the test body from running.
    ASSERT_TRUE(set_config(default_config()));
    write_file("live/slot.sav", "first");
    game_ = {"Hades", {{SaveUnitType::File, (dir_ / "live/slot.sav").string()}}, std::nullopt};
    ASSERT_TRUE(create_game_backup(game_));
  }

  void menu(const std::string& id) {
    tray_event_handler({TrayEvent::Kind::MenuItem, id}, state_, shell_);
  }

  // Reads the catalogue anew on each call. A catalogue that cannot be read gives an empty list, so
  // an empty result alone does not prove that it exists.
  std::vector<Backup> backups() {
    auto info = get_backup_list_info(game_);
    return info ? info->backups : std::vector<Backup>{};
  }

  // The state is free again: a command task could take it at once.
  bool state_is_free() {
    // Tries the lock without waiting, so a mutex still held by another thread gives false instead
    // of blocking the test. The lock is released again on return.
    std::unique_lock lock(state_.mutex, std::try_to_lock);
    return lock.owns_lock();
  }

  Game game_;
  QuickBackupState state_;
  testing::FakeShell shell_;
};

TEST_F(TrayTest, QuickActionsWithoutAGameOnlySayNoGameIsChosen) {
  menu("backup");
  menu("apply");
  EXPECT_EQ(shell_.notifications, (std::vector<Notification>{{kBundle, "错误", "未选择游戏"},
                                                             {kBundle, "错误", "未选择游戏"}}));
  EXPECT_TRUE(backups().empty());
  EXPECT_TRUE(state_is_free());
}

TEST_F(TrayTest, QuickBackupOfTheChosenGame) {
  set_quick_backup_game(state_, shell_, game_);
  EXPECT_EQ(shell_.tray_titles.at("game"), "Hades");
  menu("backup");
  ASSERT_EQ(backups().size(), 1u);
  EXPECT_EQ(backups()[0].describe, "Quick Backup");
  EXPECT_EQ(shell_.notifications,
            (std::vector<Notification>{{kBundle, "成功", "\"Hades\"备份成功"}}));
  // No page asked for this backup: no progress goes to one.
  EXPECT_TRUE(shell_.events.empty());
  EXPECT_TRUE(state_is_free());
}

TEST_F(TrayTest, QuickActionsUseTheGameAsItWasChosen) {
  set_quick_backup_game(state_, shell_, game_);
  write_file("live/other.sav", "other");
  Game edited = game_;
  edited.save_paths = {{SaveUnitType::File, (dir_ / "live/other.sav").string()}};
  // Stores other locations under the same name while the state keeps the game as it was chosen, so
  // the backup below still reads live/slot.sav.
  ASSERT_TRUE(create_game_backup(edited));
  std::filesystem::remove(dir_ / "live/other.sav");
  menu("backup");  // would fail with the edited locations, which no longer exist
  ASSERT_EQ(backups().size(), 1u);
}

TEST_F(TrayTest, QuickRestoreTakesTheLastEntryNotTheGreatestDate) {
  ASSERT_TRUE(backup_save(game_, "older"));
  write_file("live/slot.sav", "second");
  ASSERT_TRUE(backup_save(game_, "newer"));
  // Put the greatest date first: the catalogue's order decides, not the dates.
  BackupListInfo info = *get_backup_list_info(game_);
  // Now the list is "newer", then "older". The last entry is the one that holds "first", so a
  // restore that went by the greatest date would write "second" and fail the check below.
  std::swap(info.backups[0], info.backups[1]);
  ASSERT_TRUE(set_backup_list_info(game_, info));
  write_file("live/slot.sav", "live");

  set_quick_backup_game(state_, shell_, game_);
  menu("apply");
  EXPECT_EQ(read_file("live/slot.sav"), "first");
  EXPECT_EQ(shell_.notifications,
            (std::vector<Notification>{{kBundle, "成功", "\"Hades\"应用成功"}}));
  EXPECT_TRUE(shell_.events.empty());
  EXPECT_TRUE(state_is_free());
}

TEST_F(TrayTest, FailedQuickActionsAreNotifiedAndLeaveTheTrayUsable) {
  Game missing = {"Gone", {{SaveUnitType::File, (dir_ / "nowhere.sav").string()}}, std::nullopt};
  ASSERT_TRUE(create_game_backup(missing));
  Game unknown = {"Unknown", {}, std::nullopt};
  struct Case {
    Game game;
    std::string item;
    std::string body;
  };
  // The expected texts come from making the same calls directly, so they follow the wording of the
  // core errors. The failed backup_save leaves no entry behind, which is why restoring the same
  // game next reports that it has no backup.
  const std::vector<Case> cases = {
      {missing, "backup", backup_save(missing, "").error().display()},
      {missing, "apply", "\"Gone\"还没有备份，无法读档"},
      {unknown, "apply", get_backup_list_info(unknown).error().display()},
  };
  for (const Case& c : cases) {
    shell_.notifications.clear();
    set_quick_backup_game(state_, shell_, c.game);
    menu(c.item);
    EXPECT_EQ(shell_.notifications, (std::vector<Notification>{{kBundle, "错误", c.body}}))
        << c.game.name << " " << c.item;
    EXPECT_TRUE(state_is_free());
  }
  menu("timer.5");
  EXPECT_EQ(state_.auto_backup_interval, 5u);
}

TEST_F(TrayTest, MenuItemsAndClicks) {
  // The cases share one state, so their order matters: timer.0 clears the interval, and timer.x,
  // which holds no number, leaves the 60 set just before it.
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> intervals = {
      {"timer.30", 30},
      {"timer.0", std::nullopt},
      {"timer.60", 60},
      {"timer.x", 60},
      {"timer.10", 10}};
  for (const auto& [item, expected] : intervals) {
    menu(item);
    EXPECT_EQ(state_.auto_backup_interval, expected) << item;
  }
  menu("game");
  menu("unknown");
  tray_event_handler({TrayEvent::Kind::RightClick, {}}, state_, shell_);
  tray_event_handler({TrayEvent::Kind::DoubleClick, {}}, state_, shell_);
  EXPECT_EQ(shell_.windows_toggled, 0);
  EXPECT_EQ(shell_.quits, 0);
  tray_event_handler({TrayEvent::Kind::LeftClick, {}}, state_, shell_);
  EXPECT_EQ(shell_.windows_toggled, 1);
  menu("quit");
  EXPECT_EQ(shell_.quits, 1);
  EXPECT_TRUE(shell_.notifications.empty());
  EXPECT_TRUE(backups().empty());
}

// ---- The automatic backup ----------------------------------------------------------------------

// Stands in for the minutes between ticks: after the tick of minute m it applies the menu choice
// the script holds for m (noticed at the next tick), and stops after `minutes` ticks.
class ScriptedWait final : public TickWait {
 public:
  ScriptedWait(int minutes, std::function<void(int)> after_tick)
      : minutes_(minutes), after_tick_(std::move(after_tick)) {}
  // Called after each tick, and false ends the loop. With minutes_ at 2, the call after tick 0
  // raises minute_ to 1 and goes on; the call after tick 1 raises it to 2 and stops, so exactly
  // two ticks run.
  bool wait() override {
    after_tick_(minute_);
    return ++minute_ < minutes_;
  }

 private:
  int minutes_;
  int minute_ = 0;
  std::function<void(int)> after_tick_;
};

struct TimerCase {
  std::string name;
  bool game_chosen;
  bool prompt;
  // Menu choices: before the first tick at -1, otherwise after the tick of that minute;
  // "unplug" and "plug" take the backup tree away and bring it back, as a disk would.
  std::map<int, std::string> choices;
  int minutes;
  // What each tick did, "minute:backup" or "minute:title".
  std::vector<std::string> expected;
};

TEST_F(TrayTest, AutomaticBackupTicks) {
  const std::vector<TimerCase> cases = {
      {"every five minutes",
       true,
       true,
       {{-1, "timer.5"}},
       15,
       {"4:backup", "4:成功", "9:backup", "9:成功", "14:backup", "14:成功"}},
      {"chosen again changes nothing",
       true,
       false,
       {{-1, "timer.5"}, {2, "timer.5"}},
       5,
       {"4:backup"}},
      {"five to thirty three minutes after a backup",
       true,
       false,
       {{-1, "timer.5"}, {6, "timer.30"}},
       40,
       {"4:backup", "36:backup"}},
      {"switched off", true, false, {{-1, "timer.5"}, {2, "timer.0"}}, 20, {}},
      {"off and on again restarts the count",
       true,
       false,
       {{-1, "timer.5"}, {2, "timer.0"}, {3, "timer.5"}},
       10,
       {"8:backup"}},
      {"no game, repeated every interval",
       false,
       true,
       {{-1, "timer.10"}},
       30,
       {"9:错误", "19:错误", "29:错误"}},
      {"never chosen", true, true, {}, 10, {}},
      {"an unplugged backup disk is said once, and backed up to once it is back",
       true,
       true,
       {{-1, "timer.5"}, {1, "unplug"}, {12, "plug"}},
       20,
       {"4:错误", "14:backup", "14:成功", "19:backup", "19:成功"}},
  };
  for (const TimerCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ / "save_data");
    // A tree removed on purpose: the next backup makes a new one.
    EXPECT_TRUE(update_local_settings([](LocalSettings& settings) {
      settings.backup_tree.reset();
      return true;
    }));
    ASSERT_TRUE(create_game_backup(game_));
    Config config = *get_config();
    config.settings.prompt_when_auto_backup = c.prompt;
    ASSERT_TRUE(set_config(config));
    QuickBackupState state;
    testing::FakeShell shell;
    if (c.game_chosen) state.current_game = game_;
    auto choose = [&](int minute) {
      auto choice = c.choices.find(minute);
      if (choice == c.choices.end()) return;
      if (choice->second == "unplug") {
        std::filesystem::rename(dir_ / "save_data", dir_ / "away");
      } else if (choice->second == "plug") {
        std::filesystem::rename(dir_ / "away", dir_ / "save_data");
      } else {
        tray_event_handler({TrayEvent::Kind::MenuItem, choice->second}, state, shell);
      }
    };
    std::vector<std::string> seen;
    std::size_t backups_seen = 0;
    std::size_t notifications_seen = 1;  // the start notification
    ScriptedWait wait(c.minutes, [&](int minute) {
      if (backups().size() > backups_seen) seen.push_back(std::to_string(minute) + ":backup");
      backups_seen = backups().size();
      auto notified = shell.notified();
      for (; notifications_seen < notified.size(); ++notifications_seen) {
        seen.push_back(std::to_string(minute) + ":" + notified[notifications_seen].title);
      }
      choose(minute);
    });
    choose(-1);
    run_auto_backup(state, shell, wait);
    EXPECT_EQ(seen, c.expected);
    EXPECT_EQ(shell.notifications.front(),
              (Notification{"Auto Backup Info", "初始化", "初始化Notification"}));
  }
}

TEST_F(TrayTest, AutomaticBackupNotificationsAndDescription) {
  state_.current_game = game_;
  state_.auto_backup_interval = 1;
  int ticks = 0;
  struct Once final : TickWait {
    int& ticks;
    explicit Once(int& ticks) : ticks(ticks) {}
    // Lets two ticks run: the first call makes ticks 1 and goes on, the second makes it 2 and
    // stops.
    bool wait() override { return ++ticks < 2; }
  } wait(ticks);
  run_auto_backup(state_, shell_, wait);
  // An interval of one minute backs up at the first tick after the count restarts at 1.
  ASSERT_EQ(backups().size(), 2u);
  EXPECT_EQ(backups()[0].describe, "Auto Backup Info");
  EXPECT_EQ(shell_.notifications,
            (std::vector<Notification>{{"Auto Backup Info", "初始化", "初始化Notification"},
                                       {"QuickBackup", "成功", "\"Hades\"自动备份成功"},
                                       {"QuickBackup", "成功", "\"Hades\"自动备份成功"}}));
  EXPECT_TRUE(shell_.events.empty());
}

TEST_F(TrayTest, TheTimerAndQuickBackupsKeepAtMostTheCountAndEveryManualOrKeptBackup) {
  ASSERT_TRUE(backup_save(game_, "mine"));
  set_quick_backup_game(state_, shell_, game_);
  menu("backup");
  std::string quick = backups().back().date;
  ASSERT_TRUE(update_local_settings([&](LocalSettings& settings) {
    settings.auto_backup_keep = 2;
    // Marks the quick backup as kept, by its date under the game's name. Its description alone
    // would not protect it from the limit of 2.
    settings.kept_backups["Hades"] = {quick};
    return true;
  }));
  state_.auto_backup_interval = 1;
  int ticks = 0;
  struct Four final : TickWait {
    int& ticks;
    explicit Four(int& ticks) : ticks(ticks) {}
    bool wait() override { return ++ticks < 4; }
  } wait(ticks);
  run_auto_backup(state_, shell_, wait);

  std::vector<std::string> describes;
  for (const Backup& backup : backups()) describes.push_back(backup.describe);
  // Four ticks make four automatic backups, six entries in all with the first two. The limit
  // leaves two automatic ones; the manual and the kept backup stay and use up none of the two
  // places.
  EXPECT_EQ(describes, (std::vector<std::string>{"mine", "Quick Backup", "Auto Backup Info",
                                                 "Auto Backup Info"}));
  EXPECT_EQ(backups()[1].date, quick);
  // Counts the files as well as the entries, since dropping an entry but not its archive would
  // still fill the disk.
  std::size_t archives = 0;
  for (const auto& item : std::filesystem::directory_iterator(dir_ / "save_data/Hades")) {
    archives += item.path().extension() == ".zip" ? 1 : 0;
  }
  EXPECT_EQ(archives, 4u);
  for (const Notification& notification : shell_.notifications) {
    EXPECT_NE(notification.title, "错误") << notification.body;
  }
}

TEST_F(TrayTest, UnchangedSavesAreNotBackedUpAgainWhenTheSettingsSkipThem) {
  ASSERT_TRUE(update_local_settings([](LocalSettings& settings) {
    settings.skip_unchanged_auto_backups = true;
    return true;
  }));
  state_.current_game = game_;
  state_.auto_backup_interval = 1;
  // Tick 0 makes a backup and tick 1 finds nothing new. The file changes after tick 1, so tick 2
  // makes the second backup and tick 3 is skipped again, which gives the order of the bodies
  // below.
  ScriptedWait wait(4, [&](int minute) {
    if (minute == 1) write_file("live/slot.sav", "second");
  });
  run_auto_backup(state_, shell_, wait);
  ASSERT_EQ(backups().size(), 2u);
  const std::string made = "\"Hades\"自动备份成功";
  const std::string unchanged = "\"Hades\"存档没有变化，未备份";
  std::vector<std::string> bodies;
  for (const auto& notification : shell_.notified()) bodies.push_back(notification.body);
  EXPECT_EQ(bodies,
            (std::vector<std::string>{"初始化Notification", made, unchanged, made, unchanged}));

  set_quick_backup_game(state_, shell_, game_);
  // The setting holds for a quick backup from the menu too: it adds no entry and says so in a
  // notification.
  menu("backup");
  EXPECT_EQ(backups().size(), 2u);
  EXPECT_EQ(shell_.notified().back().body, unchanged);
}

TEST_F(TrayTest, ADayOfTheTimerAtFiveMinutesOnAnUnchangedSaveKeepsOneArchive) {
  ASSERT_TRUE(update_local_settings([](LocalSettings& settings) {
    settings.auto_backup_keep = 3;
    settings.skip_unchanged_auto_backups = true;
    return true;
  }));
  ASSERT_TRUE(backup_save(game_, "by hand"));
  state_.current_game = game_;
  menu("timer.5");
  ScriptedWait day(24 * 60, [](int) {});
  run_auto_backup(state_, shell_, day);
  std::vector<std::string> describes;
  for (const Backup& backup : backups()) describes.push_back(backup.describe);
  // The save never changed after the backup by hand: no automatic backup was needed.
  EXPECT_EQ(describes, std::vector<std::string>{"by hand"});
  std::size_t archives = 0;
  for (const auto& item : std::filesystem::directory_iterator(dir_ / "save_data/Hades")) {
    archives += item.path().extension() == ".zip" ? 1 : 0;
  }
  EXPECT_EQ(archives, 1u);
  // Skipped backups are notified as well: 1440 ticks at an interval of 5 give 288 notices, and the
  // start notification makes 289.
  EXPECT_EQ(shell_.notified().size(), 1u + 24 * 60 / 5);
}

TEST_F(TrayTest, AutomaticBackupFailuresKeepTicking) {
  Game missing = {"Gone", {{SaveUnitType::File, (dir_ / "nowhere.sav").string()}}, std::nullopt};
  ASSERT_TRUE(create_game_backup(missing));
  state_.current_game = missing;
  state_.auto_backup_interval = 2;
  std::vector<int> failed_at;
  ScriptedWait wait(6, [&](int minute) {
    // The 1 stands for the start notification. At minute 1 there are two notifications against 0 +
    // 1, so the failure is noted; at minute 2 there are still two against 1 + 1, so nothing is
    // added.
    if (shell_.notified().size() > failed_at.size() + 1) failed_at.push_back(minute);
  });
  run_auto_backup(state_, shell_, wait);
  // The count restarts after each failure as after a backup.
  EXPECT_EQ(failed_at, (std::vector<int>{1, 3, 5}));
  EXPECT_EQ(shell_.notifications.back().source, "Auto Backup Info");
  EXPECT_EQ(shell_.notifications.back().title, "错误");
  EXPECT_TRUE(state_is_free());
}

TEST(AutoBackupTimer, AnnouncesItselfBeforeItReturnsAndStopsWhenDestroyed) {
  // The timer uses both objects, so they are declared before it and destroyed after it. The check
  // below does not wait, so the start notification has to be there when the constructor returns.
  QuickBackupState state;
  testing::FakeShell shell;
  AutoBackupTimer timer(state, shell);  // a tick of a minute, which destruction cuts short
  EXPECT_EQ(shell.notified(),
            (std::vector<Notification>{{"Auto Backup Info", "初始化", "初始化Notification"}}));
}

}  // namespace
}  // namespace quillfen
