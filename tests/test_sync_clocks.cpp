// Machines whose clocks disagree — other time zones, a summer-time change, a clock a day ahead —
// share one server: every one of them takes the same backup for the newest, and the sync
// before play never puts back an older save. Each machine is the real program in its own data
// folder, under its own TZ, its clock moved with faketime where it is wrong.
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
  // What faketime is given ("+1d", or "@" and seconds since the epoch to start from), or nothing
  // for the true clock.
  std::string clock;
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

  // Runs the program on `machine` with `arguments` (quoted for the shell).
  testing::CommandResult run(const Machine& machine, const std::string& arguments) {
    std::string clock;
    if (machine.clock.starts_with("@")) clock = "FAKETIME_FMT=%s ";
    if (!machine.clock.empty()) clock += "faketime -f " + shell_quote(machine.clock) + " ";
    return run_command("cd " + shell_quote((dir_ / machine.folder).string()) +
                       " && env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY TZ=" + machine.zone + " " +
                       clock + shell_quote(QUILLFEN_PROGRAM) + " " + arguments);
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
  if (run_command("command -v faketime").exit_code != 0)
    GTEST_SKIP() << "faketime is not installed";
  const Machine east{"east", "Asia/Shanghai", ""};
  const Machine west{"west", "UTC", ""};
  const Machine ahead{"ahead", "UTC", "+1d"};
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
  if (run_command("command -v faketime").exit_code != 0)
    GTEST_SKIP() << "faketime is not installed";
  // 2026-11-01 05:30 UTC is 01:30 summer time in New York; 06:10 UTC is 01:10 winter time.
  const Machine summer{"here", "America/New_York", "@1793511000"};
  const Machine winter{"here", "America/New_York", "@1793513400"};
  set_up(summer);
  backup(summer, "first", "first");
  backup(winter, "second", "second");
  write_file(dir_ / "here/Hades.sav", "played since");
  ok(winter, "restore Hades");
  EXPECT_EQ(save_of(winter), "second");
  EXPECT_EQ(newest(winter), "second");
}

}  // namespace
}  // namespace quillfen
