// Finding where a game saves from what it changed while it was played: a scripted game in a Wine
// prefix of a home made by the test writes saves, a log, a shader cache and other noise.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "core/backup.hpp"
#include "core/config.hpp"
#include "core/play_session.hpp"
#include "core/save_finder.hpp"
#include "fake_shell.hpp"
#include "work_dir.hpp"

namespace quillfen {
namespace {

namespace fs = std::filesystem;

}  // namespace

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stand in the namespace of
// ChangedFolder itself. That is why the unnamed namespace is closed before it and opened again
// after it.
void PrintTo(const ChangedFolder& folder, std::ostream* out) {
  *out << folder.path << " (" << folder.files << ")";
}

namespace {

// Sets HOME and the XDG variables for one test, and puts them back.
class FakeHome {
 public:
  // The environment belongs to the whole process, so the object must outlive whatever reads these
  // variables. In the test below it is the first local and therefore the last to be destroyed.
  explicit FakeHome(const fs::path& home) {
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
      const char* value = std::getenv(name);
      // The value is copied into a string before the first setenv, which may invalidate the
      // pointer that getenv returned. An unset variable is kept as nullopt, apart from one that is
      // set but empty.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  }
  // A variable that was unset before is removed again, since leaving it empty would not be the
  // same state for later tests.
  ~FakeHome() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Gives each test an empty home under the test's own folder. Setting home_ does not change the
// environment: a test either installs a FakeHome or passes the places to the functions directly.
class SaveFinderTest : public testing::WorkDirTest {
 protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    home_ = dir_ / "home";
    for (const char* folder : {".local/share", ".config", "Documents"}) {
      fs::create_directories(home_ / folder);
    }
    ASSERT_TRUE(set_config(default_config()));
  }

  fs::path home_;
};

// Runs the whole path, from playing a script to the stored findings. The script writes real saves
// and settings among many files that must not be reported, and the expected list names just two
// folders.
TEST_F(SaveFinderTest, AScriptedGameInAPrefixShowsItsSaveFolderFirst) {
  FakeHome fake(home_);
  fs::path prefix = home_ / "Games/lantern";
  fs::path user = prefix / "drive_c/users/player";
  fs::path install = prefix / "drive_c/Games/Lantern Tale";
  // Beside the home and not inside it, so a file written here could be found through the link
  // alone.
  fs::path outside = dir_ / "elsewhere";
  for (const fs::path& folder : {user / "AppData/Roaming/Other", user / "AppData/Local",
                                 user / "Documents", install, outside}) {
    fs::create_directories(folder);
  }
  write_file(user / "AppData/Roaming/Other/untouched.ini", "old");
  write_file(install / "data.pak", "game data");
  // A link out of the home's data folder is not followed.
  fs::create_directory_symlink(outside, home_ / ".local/share/linked");
  write_file(
      install / "run.sh",
      "#!/bin/sh\n"
      "U='" +
          user.string() +
          "'\n"
          "mkdir -p \"$U/AppData/Roaming/Lantern Tale/Saves/profile\"\n"
          "echo 1 > \"$U/AppData/Roaming/Lantern Tale/Saves/slot1.sav\"\n"
          "echo 2 > \"$U/AppData/Roaming/Lantern Tale/Saves/slot2.sav\"\n"
          "echo 3 > \"$U/AppData/Roaming/Lantern Tale/Saves/profile/me.dat\"\n"
          // Four files of shader cache and three of logs and dumps: more than the saves, and
          // still left out.
          "mkdir -p \"$U/AppData/Local/Lantern Tale/ShaderCache\" logs\n"
          "for i in 1 2 3 4; do echo $i > \"$U/AppData/Local/Lantern Tale/ShaderCache/$i.bin\"; "
          "done\n"
          "echo x > logs/run.txt\necho x > game.log\necho x > \"$U/AppData/Local/crash.dmp\"\n"
          "mkdir -p '" +
          (home_ / ".local/share/Steam/steamapps/shadercache").string() +
          "'\n"
          "echo x > '" +
          (home_ / ".local/share/Steam/steamapps/shadercache/s").string() +
          "'\n"
          "mkdir -p '" +
          (home_ / ".config/lantern").string() +
          "'\n"
          "echo fullscreen=1 > '" +
          (home_ / ".config/lantern/settings.ini").string() +
          "'\n"
          "echo x > '" +
          (outside / "through-link.sav").string() +
          "'\n"
          "echo x > '" +
          (dir_ / "in-quillfen-folder.txt").string() +
          "'\n"
          "echo x > '" +
          (home_ / ".local/share/recently-used.xbel").string() + "'\n");
  fs::permissions(install / "run.sh", fs::perms::owner_all);
  // Files from before the session, written an hour ago.
  for (const fs::path& file :
       {install / "run.sh", install / "data.pak", user / "AppData/Roaming/Other/untouched.ini"}) {
    // A file counts when its time is at or after the start of the session, even if the first walk
    // already saw it. An hour's distance keeps these three clearly on the older side.
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  // The configured save is data.pak, which the script does not touch, so the right folder has to
  // come from the observed changes and not from the game's settings.
  Game game{"Lantern Tale",
            {{SaveUnitType::File, (install / "data.pak").string()}},
            (install / "run.sh").string()};
  ASSERT_TRUE(create_game_backup(game));

  testing::FakeShell shell;
  // Declared before sessions, because the callback refers to these three and must not outlive
  // them.
  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;
  {
    PlaySessions sessions(shell);
    ASSERT_TRUE(sessions.play(game, [&](const std::string&, const Result<void, std::string>&) {
      std::lock_guard lock(mutex);
      ended = true;
      changed.notify_all();
    }));
    // Declared after sessions and so released before sessions is destroyed, which leaves the mutex
    // free for the callback during that destruction.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return ended; }));
  }

  auto findings = load_findings("Lantern Tale");
  ASSERT_TRUE(findings.has_value());
  // The folder with more changed files comes first. Saves counts 3: two slots directly in it, and
  // me.dat in its profile subfolder.
  std::vector<ChangedFolder> expected = {
      {(user / "AppData/Roaming/Lantern Tale/Saves").string(), 3},
      {(home_ / ".config/lantern").string(), 1},
  };
  EXPECT_EQ(findings->folders, expected);
  EXPECT_GT(findings->ended, 0);
  // A game without stored findings gives nullopt and not an empty result.
  EXPECT_EQ(load_findings("Another"), std::nullopt);
}

TEST_F(SaveFinderTest, FilesChangedBesideTheProgramCountInItsInstallFolder) {
  fs::path install = dir_ / "opt/oldgame";
  write_file(install / "SAVE0.DAT", "old");
  write_file(install / "unchanged.dat", "same");
  // The launch file is not created: its path is enough, since the folder it lies in is what gets
  // watched.
  Game game{"Old Game", {}, (install / "game.sh").string()};
  HomePlaces home{home_, home_ / ".local/share", home_ / ".config"};
  WatchPlaces places = watch_places(game, home, {dir_ / "data"});
  ASSERT_FALSE(places.roots.empty());
  std::atomic<bool> stop{false};
  auto since = std::chrono::system_clock::now();
  Snapshot before = take_snapshot(places, stop);
  // SAVE0.DAT and unchanged.dat; the folders of the home hold no files yet.
  EXPECT_EQ(before.size(), 2u);
  // The new content has another length, so the change shows even if the file system gave both
  // writes the same time.
  write_file(install / "SAVE0.DAT", "changed, longer");
  write_file(install / "SAVE1.DAT", "new");
  // Directly in the data folder: never a whole data folder.
  write_file(home_ / ".local/share/stray.txt", "x");
  Snapshot after = take_snapshot(places, stop);
  // One changed file and one new one make 2, and unchanged.dat does not count. The stray file's
  // folder would be the data folder itself, so it is left out.
  EXPECT_EQ(changed_folders(places, before, after, since),
            (std::vector<ChangedFolder>{{install.string(), 2}}));
  // A desktop entry's folder holds other entries, not the game.
  Game entry{"Old Game", {}, (install / "old-game.desktop").string()};
  auto entry_roots = watch_places(entry, home, {}).roots;
  EXPECT_EQ(std::count(entry_roots.begin(), entry_roots.end(), fs::canonical(install)), 0);
}

// Both snapshots are built by hand, so the grouping is tested without any of the listed files
// being on disk. Keep/a is the same in both and must not appear in a result.
TEST_F(SaveFinderTest, ChangedFoldersAreGroupedToTheirDeepestCommonFolder) {
  fs::path data = home_ / ".local/share";
  WatchPlaces places;
  places.roots = {data};
  Snapshot before = {{(data / "Keep/a").string(), {1, 1}}};
  Snapshot after = before;
  struct Case {
    std::vector<std::string> files;
    std::vector<ChangedFolder> folders;
  };
  // Files are grouped below the watched root, so One and Two stay apart although they share the
  // root as their parent, and the group with more files comes first. The last case consists of
  // logs and caches alone and gives an empty list.
  const Case cases[] = {
      {{"Game/Saves/a", "Game/Saves/b"}, {{(data / "Game/Saves").string(), 2}}},
      {{"Game/Saves/1/a", "Game/Saves/2/b", "Game/Saves/2/c"},
       {{(data / "Game/Saves").string(), 3}}},
      {{"Game/a", "Game/Saves/b"}, {{(data / "Game").string(), 2}}},
      // Siblings whose names share a beginning still group at their parent.
      {{"Game/Save1/a", "Game/Save2/b"}, {{(data / "Game").string(), 2}}},
      {{"One/x/a", "Two/b", "Two/c"},
       {{(data / "Two").string(), 2}, {(data / "One/x").string(), 1}}},
      {{"Game/logs/a", "Game/Cache/b", "Game/c.log", "Game/d.log.1"}, {}},
  };
  for (const Case& c : cases) {
    Snapshot changed = after;
    for (const std::string& file : c.files) changed[(data / file).string()] = {1, 1};
    // The start is 10 seconds after the epoch and the files' times are 1 ns, so they count because
    // the first snapshot lacks them and not because of their time.
    EXPECT_EQ(changed_folders(places, before, changed, std::chrono::system_clock::from_time_t(10)),
              c.folders)
        << c.files.front();
  }
}

}  // namespace
}  // namespace quillfen

namespace quillfen {
namespace {

// The first walk runs beside the game: a file it saw already written counts by its time.
TEST(SaveFinder, AFileWrittenSinceTheStartCountsEvenWhenTheFirstWalkSawIt) {
  std::filesystem::path data = "/home/u/.local/share";
  WatchPlaces places;
  places.roots = {data};
  auto since = std::chrono::system_clock::from_time_t(1'700'000'000);
  // Snapshot times are nanoseconds since the epoch, so the start is converted to the same unit.
  // The product, 1.7e18, fits a signed 64-bit number.
  std::int64_t since_ns = 1'700'000'000LL * 1'000'000'000;
  std::string file = (data / "Game/Saves/a").string();
  // The limit is inclusive: a time equal to the start counts, 5 ns later counts, and 1 ns earlier
  // does not.
  for (auto [mtime, listed] :
       {std::pair{since_ns, true}, {since_ns + 5, true}, {since_ns - 1, false}}) {
    // The same snapshot serves as before and after, so nothing differs between them and the time
    // alone can get the file listed.
    Snapshot both = {{file, {4, mtime}}};
    EXPECT_EQ(changed_folders(places, both, both, since).size(), listed ? 1u : 0u) << mtime;
  }
}

}  // namespace
}  // namespace quillfen

namespace quillfen {
namespace {

class SaveFinderWalkTest : public testing::WorkDirTest {};

TEST_F(SaveFinderWalkTest, LinksAreNotFollowedAndDeepFoldersEndTheWalkThere) {
  fs::path data = dir_ / "data";
  fs::create_directories(data / "game");
  write_file(data / "game/slot.sav", "s");
  // Points back at an ancestor: a walk that followed it would go round through game/loop/game/loop
  // and meet slot.sav again each time.
  fs::create_directory_symlink(data, data / "game/loop");
  fs::create_symlink(data / "game/slot.sav", data / "game/link.sav");
  fs::path deep = data / "deep";
  // The folder for far.sav lies 61 levels below the root and the one for near.sav 4. The walk's
  // depth limit has to fall between them, but the test does not pin its exact value.
  for (int i = 0; i < 60; ++i) deep /= "d";
  fs::create_directories(deep);
  write_file(data / "deep/d/d/d/near.sav", "n");
  write_file(deep / "far.sav", "f");
  WatchPlaces places;
  places.roots = {fs::canonical(data)};
  std::atomic<bool> stop{false};
  Snapshot files = take_snapshot(places, stop);
  std::vector<std::string> names;
  for (const auto& [path, _] : files) names.push_back(fs::path(path).filename().string());
  std::sort(names.begin(), names.end());
  // near.sav is still there, so reaching the limit ends the descent at that point and keeps what
  // was found higher up the same branch. Neither link adds a name.
  EXPECT_EQ(names, (std::vector<std::string>{"near.sav", "slot.sav"}));
}

}  // namespace
}  // namespace quillfen
