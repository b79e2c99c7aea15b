// Which program opens which target: desktop entries through gio, program files started
// directly and left running, everything else through xdg-open. Stand-ins for both openers on the
// PATH record what they were given.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/opener.hpp"
#include "work_dir.hpp"

namespace quillfen {
namespace {

namespace fs = std::filesystem;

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
    fs::remove("called");
    ASSERT_TRUE(open_with_system(c.target));
    EXPECT_EQ(called(), c.expected);
  }
  EXPECT_FALSE(fs::exists("ran"));
}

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
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists("game dir/pid") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists("game dir/pid")) << "the program never ran in its own folder";
  pid_t pid = std::stoi(read_file("game dir/pid"));
  EXPECT_EQ(std::stoi(read_file("game dir/sid")), pid) << "not in a session of its own";
  kill(pid, SIGTERM);
  EXPECT_EQ(called(), "");
}

TEST_F(Opener, AProgramThatCannotStartIsReported) {
  // Executable, but its interpreter does not exist.
  make_executable("broken", "#!/no/such/interpreter\n");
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

}  // namespace
}  // namespace quillfen
