// Games played through Quillfen: one backup once the last process of the game has ended, none
// after a failed start, none when Quillfen stops watching first. The games are shell scripts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "command.hpp"
#include "core/backup.hpp"
#include "core/config.hpp"
#include "core/play_session.hpp"
#include "fake_shell.hpp"
#include "work_dir.hpp"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
using testing::run_command;
using testing::shell_quote;

// Ended sessions are reported through a callback that may run on another thread, so the results go
// into ended_ under mutex_ and tests wait on changed_. Each test makes its own PlaySessions as a
// local, which is destroyed before the fixture members that the callback and the shell reference
// reach into.
class PlaySessionTest : public testing::WorkDirTest {
 protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    ASSERT_TRUE(set_config(default_config()));
  }

  // A game whose save is "<name>/slot.sav" and whose launch file runs `script` in its folder.
  Game add_game(const std::string& name, const std::string& script) {
    // Relative paths resolve against dir_, so these are the same files that the Game below names
    // by absolute path.
    write_file(name + "/slot.sav", "before playing");
    write_file(name + "/run.sh", "#!/bin/sh\n" + script);
    // The launch file is executed directly, so without the execute bit the start itself would
    // fail.
    fs::permissions(name + "/run.sh", fs::perms::owner_all);
    Game game{name,
              {{SaveUnitType::File, (dir_ / name / "slot.sav").string()}},
              (dir_ / name / "run.sh").string()};
    // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns a Game.
    EXPECT_TRUE(create_game_backup(game));
    return game;
  }

  // Records each ended session, and lets a test wait for them.
  PlayEnded recorder() {
    // A success is recorded as the bare name, "Hades", and a failure as "Hades: <error>", so
    // comparing with the bare name also checks that the outcome was good.
    return [this](const std::string& game, const Result<void, std::string>& outcome) {
      std::lock_guard lock(mutex_);
      ended_.push_back(game + (outcome ? "" : ": " + outcome.error()));
      changed_.notify_all();
    };
  }
  std::vector<std::string> wait_for_ended(std::size_t count) {
    std::unique_lock lock(mutex_);
    // On a timeout the entries so far are returned, and the caller's comparison fails and shows
    // them.
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return ended_.size() >= count; });
    return ended_;
  }

  std::vector<Backup> backups(const Game& game) {
    auto info = get_backup_list_info(game);
    return info ? info->backups : std::vector<Backup>{};
  }
  // With -p, unzip writes the member's bytes to standard output, so the command's output is the
  // saved content itself.
  std::string archived_save(const Backup& backup) {
    return run_command("unzip -p " + shell_quote(backup.path) + " slot.sav").output;
  }

  testing::FakeShell shell_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> ended_;
};

// The script exits at once while its orphaned child sleeps for half a second. A backup made when
// the first process ended would hold "while playing", so finding "after the game" shows that the
// child was waited for.
TEST_F(PlaySessionTest, OneBackupOnceTheLastProcessHasEnded) {
  // The game saves, hands on to a child that saves again later, and ends first.
  Game game = add_game("Hades",
                       "echo 'while playing' > slot.sav\n"
                       "( (sleep 0.5; echo 'after the game' > slot.sav) & )\n"
                       "exit 0\n");
  PlaySessions sessions(shell_);
  ASSERT_TRUE(sessions.play(game, recorder()));
  EXPECT_TRUE(sessions.playing().contains("Hades"));
  EXPECT_EQ(wait_for_ended(1), std::vector<std::string>{"Hades"});
  auto made = backups(game);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].describe, "Auto Backup on Exit");
  EXPECT_EQ(archived_save(made[0]), "after the game\n");
  EXPECT_EQ(shell_.notified(), (std::vector<testing::FakeShell::Notification>{
                                   {"QuickBackup", "成功", "\"Hades\"自动备份成功"}}));
  // The callback may run shortly before the name leaves playing(), so this polls for up to a
  // second (100 times 10 ms).
  for (int i = 0; i < 100 && !sessions.playing().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(sessions.playing().empty());
}

TEST_F(PlaySessionTest, SavesThatDidNotChangeAreNotBackedUpAgain) {
  Game game = add_game("Hades", "exit 0\n");
  ASSERT_TRUE(backup_save(game, "before playing"));
  PlaySessions sessions(shell_);
  ASSERT_TRUE(sessions.play(game, recorder()));
  EXPECT_EQ(wait_for_ended(1), std::vector<std::string>{"Hades"});
  auto made = backups(game);
  ASSERT_EQ(made.size(), 1u);
  // The description is that of the backup made by hand above, so the single entry is not one from
  // the session.
  EXPECT_EQ(made[0].describe, "before playing");
  EXPECT_EQ(shell_.notified(), (std::vector<testing::FakeShell::Notification>{
                                   {"QuickBackup", "成功", "\"Hades\"存档没有变化，未备份"}}));
}

TEST_F(PlaySessionTest, TwoGamesAtOnceAndOneGameOnlyOnce) {
  // The sleep keeps Hades running through the second play() call and lets Celeste, started later,
  // end first.
  Game hades = add_game("Hades", "sleep 0.6\necho saved > slot.sav\n");
  Game celeste = add_game("Celeste", "echo saved > slot.sav\nkill -9 $$\n");
  PlaySessions sessions(shell_);
  ASSERT_TRUE(sessions.play(hades, recorder()));
  auto again = sessions.play(hades, recorder());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Hades is already running");
  ASSERT_TRUE(sessions.play(celeste, recorder()));
  // A game ended by a signal may have saved all the same.
  EXPECT_EQ(wait_for_ended(2), (std::vector<std::string>{"Celeste", "Hades"}));
  for (const Game& game : {hades, celeste}) {
    auto made = backups(game);
    ASSERT_EQ(made.size(), 1u) << game.name;
    EXPECT_EQ(archived_save(made[0]), "saved\n") << game.name;
  }
}

TEST_F(PlaySessionTest, NothingIsBackedUpAfterAFailedStart) {
  Game broken = add_game("Broken", "");
  // The script exists and can be executed but its interpreter does not, so the system reports "No
  // such file or directory" for the start.
  write_file("Broken/run.sh", "#!/nonexistent/sh\n");
  Game without{"Without", broken.save_paths, std::nullopt};
  PlaySessions sessions(shell_);
  auto failed = sessions.play(broken, recorder());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "failed to start " + *broken.game_path + ": No such file or directory");
  auto none = sessions.play(without, recorder());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Without has no launch file");
  EXPECT_TRUE(sessions.playing().empty());
  EXPECT_TRUE(backups(broken).empty());
}

TEST_F(PlaySessionTest, AGameStillRunningWhenWatchingStopsIsLeftAloneAndNotBackedUp) {
  // exec keeps the process id, so the number the shell wrote also names the sleep that replaces
  // it.
  Game game = add_game("Hades", "echo $$ > pid\nexec sleep 30\n");
  {
    // Leaving this scope destroys sessions while the game runs, which is how watching stops here.
    // The loop first gives the script up to 2 seconds to write its pid.
    PlaySessions sessions(shell_);
    ASSERT_TRUE(sessions.play(game, recorder()));
    for (int i = 0; i < 100 && !fs::exists("Hades/pid"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  pid_t pid = std::stoi(read_file("Hades/pid"));
  // Signal 0 delivers nothing and just tests whether the process exists.
  EXPECT_EQ(::kill(pid, 0), 0) << "the game still runs";
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(ended_.empty());
  EXPECT_TRUE(backups(game).empty());
}

}  // namespace
}  // namespace quillfen
