// The command line: how it is read, and the real program carrying it out on its own (no window
// runs in the test's folder): backups, restores, listings, play with a command and exit statuses,
// and two command lines backing up one game at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "command.hpp"
#include "core/backup.hpp"
#include "core/command_line.hpp"
#include "core/config.hpp"
#include "core/local_settings.hpp"
#include "work_dir.hpp"

namespace quillfen {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::run_command;
using testing::shell_quote;

TEST(CommandLineReading, UsageErrorsAndForms) {
  struct Case {
    std::vector<std::string> arguments;
    std::string error;  // empty when the line is understood
  };
  // An argument's place decides its meaning: in `play -- true` the `--` ends the line's own
  // arguments before a game was named, so the game is what is missing. An extra word is named in
  // the message, so the expected texts are whole.
  const std::vector<Case> cases = {
      {{}, "a command is needed"},
      {{"frobnicate"}, "unknown command \"frobnicate\""},
      {{"--help", "x"}, "unexpected argument \"x\""},
      {{"play"}, "play needs a game"},
      {{"play", "--", "true"}, "play needs a game"},
      {{"play", "Hades", "x"}, "unexpected argument \"x\""},
      {{"play", "Hades", "--"}, "-- needs a command"},
      {{"backup"}, "backup needs a game"},
      {{"backup", "Hades", "-m"}, "-m needs a description"},
      {{"backup", "Hades", "-m", "a", "-m", "b"}, "-m given twice"},
      {{"backup", "Hades", "Celeste"}, "unexpected argument \"Celeste\""},
      {{"restore"}, "restore needs a game"},
      {{"restore", "Hades", "d", "e"}, "unexpected argument \"e\""},
      {{"list", "--xml"}, "unexpected argument \"--xml\""},
      {{"list", "a", "b"}, "unexpected argument \"b\""},
      {{"sync", "now"}, "unexpected argument \"now\""},
      {{"--help"}, ""},
      {{"play", "Hades", "--", "%command%", "--", "-x"}, ""},
      {{"backup", "-m", "first try", "Hades"}, ""},
      {{"list", "--json"}, ""},
  };
  for (const Case& c : cases) {
    auto line = parse_command_line(c.arguments);
    if (c.error.empty()) {
      EXPECT_TRUE(line) << ::testing::PrintToString(c.arguments) << ": " << line.error();
    } else {
      ASSERT_FALSE(line) << ::testing::PrintToString(c.arguments);
      EXPECT_EQ(line.error(), c.error);
    }
  }
  // Only the first `--` divides the line. Everything after it belongs to the command word for
  // word, so the second `--` and `-x` stay in the list and `%command%` is not expanded by the
  // reader.
  auto play = parse_command_line({"play", "Hades", "--", "%command%", "--", "-x"});
  EXPECT_EQ(play->command, (std::vector<std::string>{"%command%", "--", "-x"}));
  // The option and its value may stand before the game; the value must not be taken for the game.
  auto backup = parse_command_line({"backup", "-m", "first try", "Hades"});
  EXPECT_EQ(backup->game, "Hades");
  EXPECT_EQ(backup->describe, "first try");
}

class CommandLineTest : public testing::WorkDirTest {
 protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    // The configuration goes first because set_config replaces the whole file: called later, it
    // would drop the game that create_game_backup adds.
    ASSERT_TRUE(set_config(default_config()));
    write_file("saves/slot.sav", "first run");
    game_ = Game{"Hades", {{SaveUnitType::File, (dir_ / "saves/slot.sav").string()}}, std::nullopt};
    // This registers the game without making an archive, so the first `backup` in a test leaves
    // exactly one entry.
    ASSERT_TRUE(create_game_backup(game_));
  }

  // Runs the program with `arguments` (already quoted for the shell) in the test's folder, with
  // no session bus: it carries the command out itself.
  static testing::CommandResult quillfen(const std::string& arguments) {
    return run_command("env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY " +
                       shell_quote(QUILLFEN_PROGRAM) + " " + arguments);
  }

  // Reads the catalogue in the test's own process, apart from what the program prints. If reading
  // fails, the failure is recorded and an empty list comes back, so callers check the size before
  // they index it.
  std::vector<Backup> backups() {
    auto info = get_backup_list_info(game_);
    EXPECT_TRUE(info);
    return info ? info->backups : std::vector<Backup>{};
  }

  Game game_;
};

TEST_F(CommandLineTest, BackupListRestoreAndTheirFailures) {
  auto made = quillfen("backup Hades -m " + shell_quote("first run\twith a tab"));
  ASSERT_EQ(made.exit_code, 0) << made.output;
  ASSERT_EQ(backups().size(), 1u);
  // The date is taken from the catalogue and not from the output, so every message below is
  // compared with what was really stored.
  const std::string date = backups()[0].date;
  EXPECT_EQ(made.output, "Backed up Hades as " + date + "\n");

  auto listed = quillfen("list Hades");
  // Plain listings separate columns with tabs, so a tab inside the description is printed as a
  // space. The JSON form below keeps it.
  EXPECT_EQ(listed.output, date + "\tfirst run with a tab\n");
  auto json = quillfen("list Hades --json");
  // Both sides are parsed, so spacing and member order do not matter. In the raw string `\t`
  // reaches the JSON parser as an escape and becomes a real tab there.
  EXPECT_EQ(nlohmann::json::parse(json.output),
            nlohmann::json::parse(R"([{"date": ")" + date +
                                  R"(", "describe": "first run\twith a tab"}])"));
  auto games = quillfen("list --json");
  EXPECT_EQ(nlohmann::json::parse(games.output),
            nlohmann::json::parse(R"([{"name": "Hades", "backups": 1, "newest": ")" + date +
                                  R"(", "problem": null}])"));
  EXPECT_EQ(quillfen("list").output, "Hades\t1\t" + date + "\n");

  // The save is overwritten first, so finding "first run" again proves that it came out of the
  // archive. The default configuration has extra_backup_when_apply on, and the count at the end
  // shows that the restore still adds no entry to the catalogue.
  write_file("saves/slot.sav", "played since");
  auto restored = quillfen("restore Hades");
  ASSERT_EQ(restored.exit_code, 0) << restored.output;
  EXPECT_EQ(restored.output, "Restored Hades from " + date + "\n");
  EXPECT_EQ(read_file("saves/slot.sav"), "first run");

  struct Failure {
    std::string arguments;
    int status;
    std::string says;
  };
  // Status 1 means the line was understood but could not be carried out, 2 that it was not
  // understood, and 0 covers help. `sync` fails because the default backend is Disabled, and a
  // date shaped like a path gets the same answer as an unknown date.
  const std::vector<Failure> failures = {
      {"backup Nope", 1, "No game named \"Nope\"\n"},
      {"restore Hades 2001-01-01_00-00-00", 1,
       "Backup for Hades not exists: 2001-01-01_00-00-00\n"},
      {"restore Hades ../../x", 1, "Backup for Hades not exists: ../../x\n"},
      {"sync", 1, "Backend is disabled\n"},
      {"play Hades", 1, "Hades has no launch file\n"},
      {"frobnicate", 2, "quillfen: unknown command \"frobnicate\"\n"},
      {"--help", 0, "quillfen play \"GAME\" -- %command%"},
  };
  for (const Failure& f : failures) {
    auto outcome = quillfen(f.arguments);
    EXPECT_EQ(outcome.exit_code, f.status) << f.arguments << ": " << outcome.output;
    EXPECT_THAT(outcome.output, HasSubstr(f.says)) << f.arguments;
  }
  // Nothing above changed the catalogue.
  EXPECT_EQ(backups().size(), 1u);
}

TEST_F(CommandLineTest, PlayRunsTheCommandInTheCallersFolderAndBacksUpWhatChanged) {
  // The script run as the game looks for this file by its bare name, so it is found only if the
  // game starts in this folder.
  write_file("game/here.txt", "");
  const std::string folder = (dir_ / "game").string();
  // A home of its own beside the data folder (whose files the finder leaves out).
  const fs::path home = dir_.parent_path() / (dir_.filename().string() + "-home");
  // The folder must exist beforehand, since the script's `>` creates a file but no folders.
  fs::create_directories(home / "data/Pyre");
  // The game writes a save here and one in its data folder, leaves a child that outlives it,
  // and exits with its own status.
  const std::string game = shell_quote("echo played >" + (dir_ / "saves/slot.sav").string() +
                                       "; echo 1 >" + (home / "data/Pyre/slot1").string() +
                                       "; test -f here.txt || exit 9; (sleep 1 &); exit 3");
  // The folder the game runs in is the caller's, passed by the launcher.
  auto played =
      run_command("cd " + shell_quote(folder) +
                  " && env -u DBUS_SESSION_BUS_ADDRESS HOME=" + shell_quote(home.string()) +
                  " XDG_DATA_HOME=" + shell_quote((home / "data").string()) +
                  " XDG_CONFIG_HOME=" + shell_quote((home / "config").string()) +
                  " QUILLFEN_CALLER_FOLDER=" + shell_quote(folder) + " sh -c " +
                  shell_quote("cd " + shell_quote(dir_.string()) + " && exec " +
                              shell_quote(QUILLFEN_PROGRAM) + " play Hades -- sh -c " + game));
  // This folder lies outside dir_, so it is removed before an ASSERT can end the test early.
  fs::remove_all(home);
  // 3 is the script's own status passed through; 9 would mean that it ran in the wrong folder.
  EXPECT_EQ(played.exit_code, 3) << played.output;
  EXPECT_THAT(played.output, HasSubstr("Backed up Hades on exit"));
  EXPECT_THAT(played.output,
              HasSubstr("Changed while playing: " + (home / "data/Pyre").string() + " (1 file)"));
  // Two files changed, but the one under Pyre is only reported: the catalogue gains the single
  // entry for Hades.
  ASSERT_EQ(backups().size(), 1u);
  EXPECT_EQ(backups()[0].describe, "Auto Backup on Exit");
  // The time was written by the program's process and is read back here from the local settings on
  // disk.
  EXPECT_GT(load_local_settings().play_times["Hades"].last_played, 0);

  // `true` touches no save, so the count must stay at one.
  auto again = quillfen("play Hades -- true");
  EXPECT_EQ(again.exit_code, 0) << again.output;
  EXPECT_THAT(again.output, HasSubstr("did not change: no backup made"));
  EXPECT_EQ(backups().size(), 1u);

  // A command that cannot be started gives the program's own status 1 and makes no backup.
  auto missing = quillfen("play Hades -- ./no-such-game");
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_THAT(missing.output, HasSubstr("failed to start ./no-such-game"));
  EXPECT_EQ(backups().size(), 1u);
}

// kill -9 of `play` while the game runs: the game goes on, and the next start of the program,
// once the game has ended, makes the exit backup that was missed and counts the time played.
TEST_F(CommandLineTest, AKilledPlayGetsItsExitBackupAtTheNextStartOnceTheGameHasEnded) {
  fs::path save = dir_ / "saves/slot.sav";
  fs::path go = dir_ / "go";
  // The game plays until the test lets it end, then writes its save.
  std::string game = "while [ ! -f " + shell_quote(go.string()) +
                     " ]; do sleep 0.05; done; echo changed >" + shell_quote(save.string());
  auto started = run_command("env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY " +
                             shell_quote(QUILLFEN_PROGRAM) + " play Hades -- sh -c " +
                             shell_quote(game) + " >/dev/null 2>&1 & echo $! >play.pid");
  ASSERT_EQ(started.exit_code, 0) << started.output;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while ((!fs::exists("plays") || fs::is_empty("plays")) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(fs::is_empty("plays"));
  ASSERT_EQ(run_command("kill -9 $(cat play.pid)").exit_code, 0);
  // The game still runs: nothing is made yet.
  auto early = quillfen("list Hades");
  EXPECT_THAT(early.output, Not(HasSubstr("cut short")));
  EXPECT_TRUE(backups().empty());
  std::this_thread::sleep_for(1100ms);
  write_file(go, "");
  testing::CommandResult later;
  do {
    std::this_thread::sleep_for(100ms);
    later = quillfen("list Hades");
  } while (!later.output.contains("cut short") && std::chrono::steady_clock::now() < deadline);
  EXPECT_THAT(later.output, HasSubstr("Backed up Hades on exit of a session cut short"));
  ASSERT_EQ(backups().size(), 1u);
  EXPECT_EQ(backups()[0].describe, "Auto Backup on Exit");
  EXPECT_GE(load_local_settings().play_times["Hades"].total_seconds, 1);
  EXPECT_THAT(quillfen("list Hades").output, Not(HasSubstr("cut short")));
  EXPECT_TRUE(fs::is_empty("plays"));
}

// A typo in a launcher's options must not keep the game from starting.
TEST_F(CommandLineTest, PlayWithANameThatIsNotRegisteredStillStartsTheGame) {
  auto played = quillfen("play Hadse -- sh -c " + shell_quote("echo ran >ran.txt; exit 4"));
  EXPECT_EQ(played.exit_code, 4) << played.output;
  EXPECT_THAT(played.output, HasSubstr("No game named \"Hadse\": playing without backups"));
  EXPECT_EQ(read_file("ran.txt"), "ran\n");
  EXPECT_TRUE(backups().empty());
  // Without a command there is nothing to start.
  auto nothing = quillfen("play Hadse");
  EXPECT_EQ(nothing.exit_code, 1);
  EXPECT_THAT(nothing.output, HasSubstr("No game named \"Hadse\""));
}

// Two command lines at once never lose each other's entries or archives: the game's lock holds
// across processes.
TEST_F(CommandLineTest, TwoCommandLinesBackingUpOneGameLoseNothing) {
  const std::string program = shell_quote(QUILLFEN_PROGRAM);
  // With `sh -c script - a`, the `-` becomes `$0` and `a` becomes `$1`, so the descriptions run
  // from "a 1" to "a 50" and from "b 1" to "b 50". Normal output is thrown away, so a failed
  // backup shows up as "failed".
  const std::string loop = "for i in $(seq 50); do " + program +
                           " backup Hades -m \"$1 $i\" >/dev/null || echo failed; done";
  // The first loop runs in the background beside the second. Without `wait` the shell could return
  // while backups are still being made, and the counts below would come too early.
  auto both = run_command("env -u DBUS_SESSION_BUS_ADDRESS sh -c " + shell_quote(loop) +
                          " - a & env -u DBUS_SESSION_BUS_ADDRESS sh -c " + shell_quote(loop) +
                          " - b; wait");
  EXPECT_EQ(both.output, "");
  std::vector<Backup> made = backups();
  // Two loops of 50 give 100. Entries and archives are counted separately because an overwritten
  // catalogue would lower the first number and two archives sharing a name the second.
  EXPECT_EQ(made.size(), 100u);
  std::size_t archives = 0;
  for (const auto& item : fs::directory_iterator("save_data/Hades")) {
    // The comparison adds 1 for a .zip file and 0 for anything else in the folder.
    archives += item.path().extension() == ".zip";
  }
  EXPECT_EQ(archives, 100u);
}

}  // namespace
}  // namespace quillfen
