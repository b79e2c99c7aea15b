// The launchers' libraries read from a home made by the test: Steam installs (native with two
// libraries, Flatpak, Snap with a damaged library list), odd manifests, Proton prefixes and
// Steam Cloud folders; Lutris's pga.db made with SQLite and a game's YAML configuration.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/game_library.hpp"
#include "work_dir.hpp"

namespace quillfen {
namespace {

namespace fs = std::filesystem;

// Builds the text of a Steam app manifest. The appid and the folder are wrapped in quotes here,
// but quoted_name goes in as it is, so a caller passes its own quotes and escapes, as in
// manifest("620", "\"Portal 2\"", "Portal 2"). That lets a test choose exactly how a name is
// escaped in the file.
std::string manifest(const std::string& appid, const std::string& quoted_name,
                     const std::string& installdir) {
  return "\"AppState\"\n{\n\t\"appid\"\t\t\"" + appid + "\"\n\t\"name\"\t\t" + quoted_name +
         "\n\t\"installdir\"\t\t\"" + installdir + "\"\n\t\"UserConfig\"\n\t{\n\t}\n}\n";
}

// Gives each test a made-up home below dir_ and hands it to the code under test through places_,
// so the result does not depend on the launchers installed on the machine that runs the tests.
class GameLibraryTest : public testing::WorkDirTest {
 protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    places_.home = dir_ / "home";
    places_.data_home = places_.home / ".local/share";
    places_.config_home = places_.home / ".config";
    // Only the home itself is made. The data and configuration folders start out missing, so a
    // test has just the launchers it writes.
    fs::create_directories(places_.home);
  }

  void folder(const fs::path& path) { fs::create_directories(path); }

  // Returns a pointer into found.games, valid only while that object lives unchanged, or null when
  // nothing matches. Both launcher and id are compared, because two launchers may use the same id
  // for different games.
  const InstalledGame* find(const InstalledGames& found, const std::string& launcher,
                            const std::string& id) {
    for (const InstalledGame& game : found.games) {
      if (game.launcher == launcher && game.id == id) return &game;
    }
    return nullptr;
  }

  // A Lutris database with the columns Lutris reads and writes, and the given rows.
  void make_pga_db(const fs::path& file, const std::string& inserts) {
    // SQLite creates a missing database file but not the folders above it.
    fs::create_directories(file.parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    std::string sql =
        "CREATE TABLE games (id INTEGER PRIMARY KEY, name TEXT, slug TEXT, installer_slug TEXT, "
        "parent_slug TEXT, platform TEXT, runner TEXT, executable TEXT, directory TEXT, "
        "updated DATETIME, lastplayed INTEGER, installed INTEGER, installed_at INTEGER, "
        "year INTEGER, configpath TEXT, has_custom_banner INTEGER, has_custom_icon INTEGER, "
        "playtime REAL, hidden INTEGER, service TEXT, service_id TEXT);" +
        inserts;
    char* message = nullptr;
    // EXPECT rather than ASSERT, so that a failing statement still reaches the calls below that
    // free the message and close the database. The message stays null on success, which
    // sqlite3_free accepts.
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
  }

  HomePlaces places_;
};

// Five manifests are written and two games are expected: 620 and 1091500. The Proton tool is left
// out, 999 is reported as damaged, and appmanifest_abc.acf is passed over without a problem
// because its name carries no number.
TEST_F(GameLibraryTest, ReadsEverySteamInstallAndLibrary) {
  fs::path steam = places_.data_home / "Steam";
  fs::path other = dir_ / "disk2" / "SteamLibrary";
  folder(other / "steamapps");
  // ~/.steam/steam leads to the same install, which is read once.
  folder(places_.home / ".steam");
  // The link is made before its target exists, which POSIX allows. The files written below then
  // create the Steam folder it points to.
  fs::create_directory_symlink(steam, places_.home / ".steam/steam");
  // Three libraries are listed: the install itself, a second one on another disk, and one whose
  // folder is never created. The last must give a problem without hiding the other two.
  write_file(steam / "steamapps/libraryfolders.vdf",
             "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + steam.string() +
                 "\"\n\t\t\"apps\"\n\t\t{\n\t\t\t\"620\"\t\t\"1\"\n\t\t}\n\t}\n\t\"1\"\n\t{\n"
                 "\t\t\"path\"\t\t\"" +
                 other.string() +
                 "\"\n\t\t\"label\"\t\t\"\"\n\t}\n\t\"2\"\n\t{\n\t\t\"path\"\t\t\"" +
                 (dir_ / "unplugged").string() + "\"\n\t}\n}\n");
  write_file(steam / "steamapps/appmanifest_620.acf", manifest("620", "\"Portal 2\"", "Portal 2"));
  write_file(steam / "steamapps/appmanifest_1493710.acf",
             manifest("1493710", "\"Proton Experimental\"", "Proton - Experimental"));
  write_file(steam / "steamapps/appmanifest_999.acf", "\"AppState\"\n{\n\t\"appid\"\t\"999\"\n");
  write_file(steam / "steamapps/appmanifest_abc.acf", "not a manifest of ours");
  write_file(steam / "userdata/4242/620/remote/save1.sav", "cloud");
  // A cloud folder for an app with no manifest must not turn into a game.
  folder(steam / "userdata/4242/440/remote");
  // A name with quotes, an escaped backslash and Unicode, in the second library, with a prefix.
  write_file(
      other / "steamapps/appmanifest_1091500.acf",
      manifest("1091500", R"("Cyberpunk \"2077\" 存档 Édition \\ Ultimate")", "Cyberpunk 2077"));
  fs::path users = other / "steamapps/compatdata/1091500/pfx/drive_c/users";
  write_file(users / "steamuser/AppData/Local/CD Projekt Red/Cyberpunk 2077/save.dat", "s");
  write_file(users / "steamuser/Saved Games/CD Projekt Red/Cyberpunk 2077/slot.dat", "s");
  // A decoy: no part of this path shares a word with the game's name, so it must not be offered as
  // a save folder.
  folder(users / "steamuser/AppData/Roaming/Microsoft/Crypto");
  folder(users / "steamuser/AppData/LocalLow/Cyberpunk Tools");
  // Wine links Documents to the user's own; a folder there is not the prefix's.
  folder(places_.home / "Documents/Cyberpunk 2077");
  // This has to follow the folders made above, since creating a link does not create the missing
  // parent "steamuser".
  fs::create_directory_symlink(places_.home / "Documents", users / "steamuser/Documents");

  InstalledGames found = list_installed_games(places_);

  ASSERT_EQ(found.games.size(), 2u);
  const InstalledGame* portal = find(found, "Steam", "620");
  ASSERT_NE(portal, nullptr);
  EXPECT_EQ(portal->name, "Portal 2");
  EXPECT_EQ(portal->install_folder, (steam / "steamapps/common/Portal 2").string());
  EXPECT_EQ(portal->launch, "steam://rungameid/620");
  // Nothing was written under compatdata for 620, so there is no prefix, and its only save folder
  // is the Steam Cloud one.
  EXPECT_EQ(portal->prefix, std::nullopt);
  EXPECT_EQ(portal->save_folders,
            std::vector<std::string>{(steam / "userdata/4242/620/remote").string()});

  const InstalledGame* cyberpunk = find(found, "Steam", "1091500");
  ASSERT_NE(cyberpunk, nullptr);
  EXPECT_EQ(cyberpunk->name, "Cyberpunk \"2077\" 存档 Édition \\ Ultimate");
  EXPECT_EQ(cyberpunk->install_folder, (other / "steamapps/common/Cyberpunk 2077").string());
  EXPECT_EQ(cyberpunk->prefix, (other / "steamapps/compatdata/1091500/pfx").string());
  // The order counts in this comparison: both folders called "Cyberpunk 2077" come before
  // "Cyberpunk Tools", which shares just one word with the name. The match is found below the
  // publisher's folder, and it is the inner folder that is offered.
  std::vector<std::string> expected = {
      (users / "steamuser/AppData/Local/CD Projekt Red/Cyberpunk 2077").string(),
      (users / "steamuser/Saved Games/CD Projekt Red/Cyberpunk 2077").string(),
      (users / "steamuser/AppData/LocalLow/Cyberpunk Tools").string(),
  };
  EXPECT_EQ(cyberpunk->save_folders, expected);

  // Sorted by name; the damaged manifest and the missing library are reported once each.
  EXPECT_EQ(found.games[0].name, cyberpunk->name);
  ASSERT_EQ(found.problems.size(), 2u);
  EXPECT_EQ(found.problems[0].launcher, "Steam");
  EXPECT_EQ(found.problems[0].message,
            "the library " + (dir_ / "unplugged").string() + " is missing");
  EXPECT_EQ(found.problems[1].message,
            (steam / "steamapps/appmanifest_999.acf").string() + ", line 4: a block is not closed");
}

// The Flatpak install has no library list at all and its own steamapps folder is still read. The
// Snap install has a list that breaks off, so even its sound manifest for app 70 yields no game.
TEST_F(GameLibraryTest, ADamagedLibraryListSkipsThatInstallOnly) {
  fs::path flatpak = places_.home / ".var/app/com.valvesoftware.Steam/.local/share/Steam";
  fs::path snap = places_.home / "snap/steam/common/.local/share/Steam";
  write_file(flatpak / "steamapps/appmanifest_413150.acf",
             manifest("413150", "\"Stardew Valley\"", "Stardew Valley"));
  write_file(flatpak /
                 "steamapps/compatdata/413150/pfx/drive_c/users/steamuser/AppData/"
                 "Roaming/StardewValley/Saves/farm",
             "farm");
  write_file(snap / "steamapps/appmanifest_70.acf", manifest("70", "\"Half-Life\"", "Half-Life"));
  write_file(snap / "steamapps/libraryfolders.vdf", "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n");

  InstalledGames found = list_installed_games(places_);

  ASSERT_EQ(found.games.size(), 1u);
  EXPECT_EQ(found.games[0].launcher, "Steam (Flatpak)");
  EXPECT_EQ(found.games[0].name, "Stardew Valley");
  // "StardewValley" is one word, which shares none with "Stardew Valley": no guess is better
  // than a wrong one, and the prefix itself is never offered.
  EXPECT_EQ(found.games[0].save_folders, std::vector<std::string>{});
  EXPECT_TRUE(found.games[0].prefix.has_value());
  ASSERT_EQ(found.problems.size(), 1u);
  EXPECT_EQ(found.problems[0].launcher, "Steam (Snap)");
  EXPECT_EQ(found.problems[0].message,
            (snap / "steamapps/libraryfolders.vdf").string() + ", line 5: a block is not closed");
}

// Of the three rows, 3 and 5 are installed and 4 is not, so two games are expected. Row 5 has no
// directory and a configpath that climbs out of the folder of game files; it must still be listed,
// without a prefix and without a problem.
TEST_F(GameLibraryTest, ReadsLutrisWithoutWritingOrLockingItsDatabase) {
  fs::path prefix = places_.home / "Games/hollow-knight";
  write_file(prefix / "drive_c/users/player/AppData/LocalLow/Team Cherry/Hollow Knight/user1.dat",
             "save");
  // Two decoys: "Unity" shares no word with the name, and the folder under Program Files matches
  // it but is where the game is installed, not where it saves.
  folder(prefix / "drive_c/users/player/AppData/LocalLow/Unity");
  folder(prefix / "drive_c/Program Files/Hollow Knight");
  fs::path database = places_.data_home / "lutris/pga.db";
  make_pga_db(database,
              "INSERT INTO games (id, name, slug, runner, directory, installed, configpath) VALUES "
              "(3, 'Hollow Knight', 'hollow-knight', 'wine', '" +
                  prefix.string() +
                  "', 1, 'hollow-knight-1700000000'),"
                  "(4, 'Celeste', 'celeste', 'linux', '/nowhere', 0, 'celeste-1'),"
                  "(5, 'Zachtronics ''Opus'' Magnum', 'opus', 'wine', '', 1, '../escape');");
  // Two blocks have a "prefix" key. Only the one under "game" may be used; taking the last or any
  // match would give /wrong.
  write_file(places_.config_home / "lutris/games/hollow-knight-1700000000.yml",
             "game:\n  exe: " + prefix.string() +
                 "/drive_c/Program Files/Hollow Knight/hollow_knight.exe\n  prefix: '" +
                 prefix.string() +
                 "'\n  working_dir: x\nsystem:\n  prefix: /wrong\nwine:\n  version: lutris-7\n");
  struct stat before {};
  ASSERT_EQ(::stat(database.c_str(), &before), 0);
  // Read before the writer takes its lock: closing another descriptor of the same file within one
  // process drops that process's POSIX locks on it, so reading here later could undo the lock the
  // test relies on.
  std::string bytes = read_file(database);
  // Another process holding a write lock on the database does not stop the reading.
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  InstalledGames found = list_installed_games(places_);

  sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
  // The message is evaluated only when the assertion fails, so problems[0] is not touched while
  // the list is empty.
  ASSERT_EQ(found.problems.size(), 0u) << found.problems[0].message;
  ASSERT_EQ(found.games.size(), 2u);
  const InstalledGame* knight = find(found, "Lutris", "3");
  ASSERT_NE(knight, nullptr);
  EXPECT_EQ(knight->name, "Hollow Knight");
  EXPECT_EQ(knight->launch, "lutris:rungameid/3");
  EXPECT_EQ(knight->install_folder, prefix.string());
  EXPECT_EQ(knight->prefix, prefix.string());
  EXPECT_EQ(
      knight->save_folders,
      std::vector<std::string>{
          (prefix / "drive_c/users/player/AppData/LocalLow/Team Cherry/Hollow Knight").string()});
  const InstalledGame* opus = find(found, "Lutris", "5");
  ASSERT_NE(opus, nullptr);
  EXPECT_EQ(opus->name, "Zachtronics 'Opus' Magnum");
  EXPECT_EQ(opus->prefix, std::nullopt);

  struct stat after {};
  ASSERT_EQ(::stat(database.c_str(), &after), 0);
  EXPECT_EQ(read_file(database), bytes);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // SQLite keeps journal, WAL and shared-memory files beside the database. A listing with pga.db
  // alone shows that reading left none behind.
  EXPECT_EQ(listing(database.parent_path()), std::vector<std::string>{"pga.db"});
}

TEST_F(GameLibraryTest, ADamagedLutrisDatabaseIsReportedAndSteamStillRead) {
  // The file lacks the header SQLite looks for, so the problem carries SQLite's own text after the
  // path. The Steam game must be listed all the same.
  write_file(places_.data_home / "lutris/pga.db", std::string(4096, 'x'));
  write_file(places_.data_home / "Steam/steamapps/appmanifest_70.acf",
             manifest("70", "\"Half-Life\"", "Half-Life"));

  InstalledGames found = list_installed_games(places_);

  ASSERT_EQ(found.games.size(), 1u);
  EXPECT_EQ(found.games[0].name, "Half-Life");
  ASSERT_EQ(found.problems.size(), 1u);
  EXPECT_EQ(found.problems[0].launcher, "Lutris");
  EXPECT_EQ(found.problems[0].message,
            (places_.data_home / "lutris/pga.db").string() + ": file is not a database");
}

// Words are lower-cased and split at spaces and ASCII punctuation, while "the" and single ASCII
// characters are dropped: "Half-Life 2" gives half and life. Other characters stay, so "™" remains
// attached to its word and the single character "七" counts as one.
TEST(GameLibrary, NameWords) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"The Witcher 3: Wild Hunt", {"witcher", "wild", "hunt"}},
      {"Half-Life 2", {"half", "life"}},
      {"DARK SOULS™ III", {"dark", "souls™", "iii"}},
      {"仙剑奇侠传 七", {"仙剑奇侠传", "七"}},
      {"A", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(name_words(c.name), c.words) << c.name;
}

TEST(GameLibrary, HomeFromTheEnvironment) {
  // Copied into a string because setenv may invalidate the pointer getenv returned.
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", "/fake/home", 1);
  ::setenv("XDG_DATA_HOME", "relative/data", 1);
  ::setenv("XDG_CONFIG_HOME", "/fake/config", 1);
  // Read between setting the variables and putting them back, so a failed check below cannot leave
  // the false home in place for later tests.
  HomePlaces places = HomePlaces::from_environment();
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(places.home, "/fake/home");
  // XDG paths must be absolute, so "relative/data" is ignored and the default below the home is
  // used. The absolute configuration path is taken as given.
  EXPECT_EQ(places.data_home, "/fake/home/.local/share");
  EXPECT_EQ(places.config_home, "/fake/config");
}

}  // namespace
}  // namespace quillfen
