// Which program opens which target: desktop entries through gio, program files started
// directly and left running, everything else through xdg-open. Stand-ins for both openers on the
// PATH record what they were given.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/opener.hpp"
#include "core/watched_launch.hpp"
#include "work_dir.hpp"

namespace quillfen {
namespace {

namespace fs = std::filesystem;

// Tests name files relative to the work folder, while targets are passed as absolute paths built
// from dir_. PATH belongs to the whole process, so each test changes it in SetUp or its body and
// TearDown puts it back.
class Opener : public testing::WorkDirTest {
 protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    path_ = getenv("PATH");
    for (const char* opener : {"xdg-open", "gio"}) {
      make_executable("bin/" + std::string(opener),
                      "#!/bin/sh\nprintf '%s|' \"$(basename \"$0\")\" \"$@\" > \"" +
                          (dir_ / "called").string() + "\"\n");
    }
    setenv("PATH", ((dir_ / "bin").string() + ":" + path_).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", path_.c_str(), 1);
    WorkDirTest::TearDown();
  }
  void make_executable(const fs::path& path, const std::string& content) {
    write_file(path, content);
    fs::permissions(path, fs::perms::owner_all);
  }
  // What the stand-in opener recorded, or nothing when no opener ran.
  std::string called() { return fs::exists("called") ? read_file("called") : ""; }
  std::string path_;
};

TEST_F(Opener, TargetsThatAreNotProgramsGoToTheirOpener) {
  write_file("notes.txt", "text");
  // The executable bit decides, not the name or the #! line: without the bit this script counts as
  // a document. Were it run, it would leave the file "ran".
  write_file("not executable.sh", "#!/bin/sh\ntouch ran\n");
  write_file("game.desktop", "[Desktop Entry]\nType=Application\nExec=true\n");
  fs::create_directory("folder");
  struct Case {
    std::string target;
    std::string expected;
  };
  const std::string here = dir_.string();
  for (const Case& c : {
           Case{"steam://rungameid/400", "xdg-open|steam://rungameid/400|"},
           Case{"https://example.org/?a=1&b=2", "xdg-open|https://example.org/?a=1&b=2|"},
           Case{here + "/folder", "xdg-open|" + here + "/folder|"},
           Case{here + "/notes.txt", "xdg-open|" + here + "/notes.txt|"},
           Case{here + "/not executable.sh", "xdg-open|" + here + "/not executable.sh|"},
           Case{here + "/missing", "xdg-open|" + here + "/missing|"},
           Case{here + "/game.desktop", "gio|launch|" + here + "/game.desktop|"},
       }) {
    SCOPED_TRACE(c.target);
    // Without this, a case in which no opener ran would be judged by the record of the case
    // before.
    fs::remove("called");
    ASSERT_TRUE(open_with_system(c.target));
    // Read without polling, so open_with_system may return only once the opener has finished.
    EXPECT_EQ(called(), c.expected);
  }
  EXPECT_FALSE(fs::exists("ran"));
}

// The executable bit alone would make this file a program, so the check for a desktop entry has to
// win over it.
TEST_F(Opener, AnExecutableDesktopEntryIsStillLaunchedAsOne) {
  make_executable("game.desktop", "[Desktop Entry]\nType=Application\nExec=true\n");
  ASSERT_TRUE(open_with_system((dir_ / "game.desktop").string()));
  EXPECT_EQ(called(), "gio|launch|" + (dir_ / "game.desktop").string() + "|");
}

TEST_F(Opener, AProgramFileIsStartedInItsFolderAndLeftRunning) {
  // It reports its working folder and session, then stays until the test ends it.
  make_executable("game dir/start game.sh",
                  "#!/bin/sh\necho $$ > pid.tmp\ncut -d' ' -f6 /proc/$$/stat > sid.tmp\n"
                  "mv sid.tmp sid\nmv pid.tmp pid\nexec sleep 30\n");
  ASSERT_TRUE(open_with_system((dir_ / "game dir/start game.sh").string()));
  // Only the intermediate child was ours, and it has been reaped already.
  errno = 0;
  // ECHILD means this process has no children at all. A child still running would give 0 here, and
  // one that had ended but was not reaped would give its pid.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  // The program runs on its own after the call returns, so the test polls for its report. The
  // script renames its pid file into place last; once that exists, both reports are complete.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists("game dir/pid") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists("game dir/pid")) << "the program never ran in its own folder";
  pid_t pid = std::stoi(read_file("game dir/pid"));
  EXPECT_EQ(std::stoi(read_file("game dir/sid")), pid) << "not in a session of its own";
  // The script ended in exec, so sleep kept the shell's pid and this signal reaches it directly.
  kill(pid, SIGTERM);
  EXPECT_EQ(called(), "");
}

TEST_F(Opener, AProgramThatCannotStartIsReported) {
  // Executable, but its interpreter does not exist.
  make_executable("broken", "#!/no/such/interpreter\n");
  // The file exists, but exec also gives "No such file or directory" when the interpreter named
  // after #! is missing.
  auto result = open_with_system((dir_ / "broken").string());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "failed to start " + (dir_ / "broken").string() + ": No such file or directory");
}

TEST_F(Opener, FailuresOfTheLaunchersNameThemAndTheirStatus) {
  make_executable("bin/gio", "#!/bin/sh\nexit 4\n");
  write_file("game.desktop", "[Desktop Entry]\n");
  auto result = open_with_system((dir_ / "game.desktop").string());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "gio exited with status 4");

  setenv("PATH", (dir_ / "empty").string().c_str(), 1);
  result = open_with_system("steam://rungameid/400");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "failed to start xdg-open: No such file or directory");
}

// ---- Watched launches
// ----------------------------------------------------------------------------

// A scripted game: its script body runs under /bin/sh with `./marker` as its own folder.
TEST_F(Opener, AWatchedLaunchEndsOnlyWithTheLastProcessOfTheGame) {
  // The status expected is that of the started program, not of its last descendant. In "a
  // grandchild detaches" the script exits with 4 at once, the grandchild ends about half a second
  // later, and wait() still gives 4.
  struct Case {
    std::string name;
    std::string script;
    int status;
    // A file the last process writes just before it ends: present once the wait is over.
    std::string last_word;
  };
  // The cases get steadily harder to follow: a direct child, a grandchild orphaned when its parent
  // subshell exits, and a process that setsid moves out of the script's session and process group.
  // Death by a signal is given as 128 plus its number, so kill -9 becomes 137.
  const std::vector<Case> cases = {
      {"ends at once", "echo done > last\n", 0, "last"},
      {"a child outlives it", "(sleep 0.5; echo done > last) &\nexit 0\n", 0, "last"},
      {"a grandchild detaches", "( (sleep 0.5; echo done > last) & )\nexit 4\n", 4, "last"},
      {"its child starts a session of its own",
       "setsid sh -c 'sleep 0.5; echo done > last' &\nexit 0\n", 0, "last"},
      {"ended by a signal", "echo done > last\nkill -9 $$\n", 137, "last"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A file left by the previous case would let the check after wait() pass too early.
    fs::remove_all("game");
    make_executable("game/run.sh", "#!/bin/sh\n" + c.script);
    auto launch = WatchedLaunch::start((dir_ / "game/run.sh").string());
    ASSERT_TRUE(launch) << launch.error();
    EXPECT_EQ(launch->wait(), c.status);
    // Looked for as soon as wait() returns. In the background cases it is written after half a
    // second, so a wait that ended with the script would find nothing.
    EXPECT_TRUE(fs::exists("game/" + c.last_word));
  }
}

// Unlike open_with_system, a watched launch does not hand links, documents or missing paths to
// xdg-open; it refuses them, and no opener may have been called.
TEST_F(Opener, AWatchedLaunchThatCannotStartRunsNothing) {
  make_executable("bad interpreter.sh", "#!/nonexistent/sh\ntouch ran\n");
  write_file("not executable.sh", "#!/bin/sh\ntouch ran\n");
  struct Case {
    std::string target;
    std::string error;
  };
  const std::string here = dir_.string();
  const std::vector<Case> cases = {
      {here + "/bad interpreter.sh",
       "failed to start " + here + "/bad interpreter.sh: No such file or directory"},
      {here + "/not executable.sh",
       "failed to start " + here + "/not executable.sh: not a program or desktop entry"},
      {"steam://rungameid/400",
       "failed to start steam://rungameid/400: not a program or desktop entry"},
      {here + "/missing", "failed to start " + here + "/missing: not a program or desktop entry"},
  };
  for (const Case& c : cases) {
    auto launch = WatchedLaunch::start(c.target);
    ASSERT_FALSE(launch) << c.target;
    EXPECT_EQ(launch.error(), c.error);
  }
  EXPECT_FALSE(fs::exists("ran"));
  EXPECT_EQ(called(), "");
}

TEST_F(Opener, AWatchedDesktopEntryIsWatchedThroughItsLauncher) {
  // The stand-in launcher starts the "application" and ends before it, as gio does.
  make_executable("bin/gio", "#!/bin/sh\n(sleep 0.5; echo \"$2\" > \"" +
                                 (dir_ / "launched").string() + "\") &\nexit 0\n");
  write_file("game.desktop", "[Desktop Entry]\nType=Application\nExec=true\n");
  auto launch = WatchedLaunch::start((dir_ / "game.desktop").string());
  ASSERT_TRUE(launch) << launch.error();
  EXPECT_EQ(launch->wait(), 0);
  // Written half a second after the launcher exited, so it is there only if wait() outlasted the
  // launcher. The second argument is the entry's path, as the first is "launch".
  EXPECT_EQ(read_file("launched"), (dir_ / "game.desktop").string() + "\n");
}

TEST_F(Opener, AWatchedGameGetsItsArgumentsButNoneOfOurDescriptors) {
  // Without O_CLOEXEC a plain exec would pass this descriptor on. It stays open until wait()
  // returns, so the script looks for its number while it is still valid here.
  int ours = ::open(".", O_RDONLY);  // not closed at exec
  ASSERT_GE(ours, 0);
  make_executable("game/run.sh",
                  "#!/bin/sh\nprintf '%s|' \"$@\" > args\n"
                  "if [ -e /proc/$$/fd/" +
                      std::to_string(ours) + " ]; then echo yes; else echo no; fi > held\n");
  auto launch = WatchedLaunch::start((dir_ / "game/run.sh").string(), {"-windowed", "a b"});
  ASSERT_TRUE(launch) << launch.error();
  EXPECT_EQ(launch->wait(), 0);
  ::close(ours);
  // The bars show that "a b" arrived as one argument and was not split at the space.
  EXPECT_EQ(read_file("game/args"), "-windowed|a b|");
  EXPECT_EQ(read_file("game/held"), "no\n");
}

TEST_F(Opener, TwoWatchedGamesAtOnceAndAWaitThatIsStoppedLeavesTheGameRunning) {
  make_executable("short/run.sh", "#!/bin/sh\nsleep 0.3\necho done > last\n");
  make_executable("long/run.sh", "#!/bin/sh\necho $$ > pid\nexec sleep 30\n");
  auto longer = WatchedLaunch::start((dir_ / "long/run.sh").string());
  auto shorter = WatchedLaunch::start((dir_ / "short/run.sh").string());
  ASSERT_TRUE(longer && shorter);
  // The longer game sleeps for 30 seconds meanwhile; this wait must concern only its own game and
  // leave the other's status to be collected later.
  EXPECT_EQ(shorter->wait(), 0);
  EXPECT_TRUE(fs::exists("short/last"));

  // A starting count of 1 makes the descriptor readable at once, so the wait below stops
  // immediately and returns no status.
  int stop = ::eventfd(1, EFD_CLOEXEC);
  ASSERT_GE(stop, 0);
  EXPECT_EQ(longer->wait(stop), std::nullopt);
  ::close(stop);
  // The stopped wait may return before the script has written its pid, so allow up to 100 pauses
  // of 20 ms, about 2 seconds.
  for (int i = 0; i < 100 && !fs::exists("long/pid"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_t game = std::stoi(read_file("long/pid"));
  // Signal 0 delivers nothing; it only checks that the process exists.
  EXPECT_EQ(::kill(game, 0), 0) << "the game still runs";
  ::kill(game, SIGKILL);
  // A stopped wait does not use up the launch: a second one still collects the status, 128 + 9 for
  // SIGKILL.
  EXPECT_EQ(longer->wait(), 137);
}

}  // namespace
}  // namespace quillfen
