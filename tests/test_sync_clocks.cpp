// Machines whose clocks disagree — other time zones, a summer-time change, a clock a day ahead —
// share one server: every one of them takes the same backup for the newest, and the sync
// before play never puts back an older save. Each machine is the real program in its own data
// folder under its own TZ. A backup made by a clock that is elsewhere in time is made now and
// then given the date and header times that clock would have written (libfaketime's wrappers
// of the thread calls hang the program's thread pools now and then).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "command.hpp"
#include "core/backup.hpp"
#include "core/config.hpp"
#include "core/local_settings.hpp"
#include "dated_backups.hpp"
#include "dav_servers.hpp"
#include "work_dir.hpp"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::run_command;
using testing::shell_quote;

struct Machine {
  std::string folder;
  std::string zone;
};

class SyncClocks : public testing::WorkDirTest {
 protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    std::string why;
    server_ = testing::DavServer::start(testing::DavKind::Apache, &why);
    if (!server_ && why.ends_with("is not installed")) GTEST_SKIP() << why;
    ASSERT_TRUE(server_) << why;
  }

  // A machine with the server as its back end, the sync around play on, and its own game Hades
  // whose save file is its folder's Hades.sav.
  void set_up(const Machine& machine) {
    fs::create_directories(dir_ / machine.folder);
    fs::current_path(dir_ / machine.folder);
    Config config = default_config();
    config.settings.cloud_settings.backend = Backend{Backend::WebDAV{server_->endpoint(), "", ""}};
    ASSERT_TRUE(set_config(config));
    write_file("Hades.sav", "nothing yet");
    Game game{"Hades", {{SaveUnitType::File, (dir_ / machine.folder / "Hades.sav").string()}}, {}};
    ASSERT_TRUE(create_game_backup(game));
    ASSERT_TRUE(update_local_settings([](LocalSettings& settings) {
      settings.sync_around_play = true;
      return true;
    }));
    fs::current_path(dir_);
  }

  // Moves the game's newest backup in the machine folder `folder` to the moment `when`, as a
  // machine in `zone` whose clock read `when` would have made it: its date is `when` there, and
  // every header of its archive says `when` in UTC.
  static void move_newest_backup_to(const fs::path& folder, const std::string& zone,
                                    std::time_t when) {
    fs::path catalogue = folder / "save_data/Hades/Backups.json";
    auto info = nlohmann::ordered_json::parse(read_file(catalogue));
    auto& entry = info.at("backups").back();
    std::string date = entry.at("date").get<std::string>();
    std::optional<std::string> before;
    if (const char* set = std::getenv("TZ")) before = set;
    setenv("TZ", zone.c_str(), 1);
    tzset();
    std::tm local{};
    localtime_r(&when, &local);
    if (before) {
      setenv("TZ", before->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    char text[32];
    std::string moved(text, std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &local));
    fs::path from = folder / "save_data/Hades" / (date + ".zip");
    fs::path to = folder / "save_data/Hades" / (moved + ".zip");
    testing::set_header_times(from, when);
    fs::rename(from, to);
    entry["date"] = moved;
    entry["path"] = to.string();
    write_file(catalogue, info.dump(2));
  }

  // Runs the program on `machine` with `arguments` (quoted for the shell).
  testing::CommandResult run(const Machine& machine, const std::string& arguments) {
    return run_command("cd " + shell_quote((dir_ / machine.folder).string()) +
                       " && env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY TZ=" + machine.zone + " " +
                       shell_quote(QUILLFEN_PROGRAM) + " " + arguments);
  }

  void ok(const Machine& machine, const std::string& arguments) {
    auto result = run(machine, arguments);
    EXPECT_EQ(result.exit_code, 0) << machine.folder << ": " << arguments << "\n" << result.output;
  }

  // Saves `save` and backs it up as `describe`.
  void backup(const Machine& machine, const std::string& save, const std::string& describe) {
    write_file(dir_ / machine.folder / "Hades.sav", save);
    ok(machine, "backup Hades -m " + shell_quote(describe));
  }

  // The description of the newest backup as the machine's command line lists it.
  std::string newest(const Machine& machine) {
    auto listed = run(machine, "list Hades --json");
    EXPECT_EQ(listed.exit_code, 0) << listed.output;
    auto backups = nlohmann::json::parse(listed.output, nullptr, false);
    if (!backups.is_array() || backups.empty()) return "(none)";
    return backups.back().at("describe").get<std::string>();
  }

  std::string newest_on_server() {
    auto text = read_file(server_->storage() / "quillfen/save_data/Hades/Backups.json");
    auto catalogue = nlohmann::json::parse(text);
    return catalogue.at("backups").back().at("describe").get<std::string>();
  }

  std::string save_of(const Machine& machine) {
    return read_file(dir_ / machine.folder / "Hades.sav");
  }

  std::unique_ptr<testing::DavServer> server_;
};

TEST_F(SyncClocks, NewestIsOneBackupEverywhereAndPlayNeverRestoresAnOlderSave) {
  const Machine east{"east", "Asia/Shanghai"};
  const Machine west{"west", "UTC"};
  const Machine ahead{"ahead", "UTC"};
  for (const Machine& machine : {east, west, ahead}) set_up(machine);

  // East backs up first, west a moment later: west's date reads eight hours earlier. East's
  // saves are still its backup's: play puts back west's newer one. West's stay.
  backup(east, "level 3", "level 3");
  ok(east, "sync");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  backup(west, "level 9", "level 9");
  ok(west, "sync");
  auto played = run(east, "play Hades -- true");
  EXPECT_THAT(played.output, HasSubstr("Restored the newer backup"));
  EXPECT_EQ(save_of(east), "level 9");
  played = run(west, "play Hades -- true");
  EXPECT_THAT(played.output, Not(HasSubstr("Restored")));
  EXPECT_EQ(save_of(west), "level 9");
  EXPECT_EQ(newest(east), "level 9");
  EXPECT_EQ(newest(west), "level 9");
  EXPECT_EQ(newest_on_server(), "level 9");

  // A clock a day ahead backs up an old save: every machine reads the same instant from its
  // archive and takes it for the newest, but none puts it back over the saves made since, as
  // its time has not come on any true clock. East's exit backup then keeps level 9, the newest
  // everywhere again.
  ok(ahead, "sync");
  backup(ahead, "level 1", "from the clock ahead");
  move_newest_backup_to(dir_ / ahead.folder, ahead.zone, std::time(nullptr) + 24 * 3600);
  ok(ahead, "sync");
  EXPECT_EQ(newest(ahead), "from the clock ahead");
  EXPECT_EQ(newest_on_server(), "from the clock ahead");
  played = run(east, "play Hades -- true");
  EXPECT_THAT(played.output, HasSubstr("one of the machines' clocks is wrong"));
  EXPECT_THAT(played.output, HasSubstr("Backed up Hades on exit"));
  EXPECT_EQ(save_of(east), "level 9");
  ok(west, "sync");
  ok(ahead, "sync");
  for (const Machine& machine : {east, west, ahead}) {
    EXPECT_EQ(newest(machine), "Auto Backup on Exit") << machine.folder;
  }
  EXPECT_EQ(newest_on_server(), "Auto Backup on Exit");
  EXPECT_EQ(save_of(west), "level 9");
}

// Across the fall-back of summer time the hour from one to two o'clock comes twice: the second
// backup's date reads earlier than the first's, and it is still the newest.
TEST_F(SyncClocks, TheBackupMadeInTheRepeatedHourIsTheNewest) {
  const Machine here{"here", "America/New_York"};
  set_up(here);
  // 2026-11-01 05:30 UTC is 01:30 summer time in New York; 06:10 UTC is 01:10 winter time.
  backup(here, "first", "first");
  move_newest_backup_to(dir_ / here.folder, here.zone, 1793511000);
  backup(here, "second", "second");
  move_newest_backup_to(dir_ / here.folder, here.zone, 1793513400);
  write_file(dir_ / "here/Hades.sav", "played since");
  ok(here, "restore Hades");
  EXPECT_EQ(save_of(here), "second");
  EXPECT_EQ(newest(here), "second");
  auto listed = run(here, "list --json");
  EXPECT_THAT(listed.output, HasSubstr("\"newest\": \"2026-11-01_01-10-00\""));
}

}  // namespace
}  // namespace quillfen
