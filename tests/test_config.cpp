/*
 * Checks how the configuration and this machine's own settings are turned into text, read back,
 * and kept on disk. The text tests work on strings in memory: tables of documents go through the
 * parsers, and a result is compared with exact bytes, with a value, or with the start of an error
 * message. The store tests derive from WorkDirTest and use relative file names beside dir_, so
 * they depend on the working folder being dir_ and on no configuration being there at the start. A
 * further group puts unusable text in place of the configuration and follows what the writers do
 * with the old bytes. Helpers and the expected default text are shared, so a change of the written
 * format shows up in several tests at once.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>

#include "core/cloud_mirror.hpp"
#include "core/config.hpp"
#include "core/local_settings.hpp"
#include "work_dir.hpp"

namespace quillfen {
namespace {

namespace fs = std::filesystem;

// The exact bytes of a fresh configuration, which the store tests also expect on disk. Member
// order, two-space indentation and the missing final newline all count. Here
// prompt_when_not_described is false, while a document that leaves it out is read as true, so
// these are not the defaults used in reading.
const std::string kDefaultText =
    "{\n"
    "  \"version\": \"1.0.0\",\n"
    "  \"backup_path\": \"./save_data\",\n"
    "  \"games\": [],\n"
    "  \"settings\": {\n"
    "    \"prompt_when_not_described\": false,\n"
    "    \"extra_backup_when_apply\": true,\n"
    "    \"show_edit_button\": false,\n"
    "    \"prompt_when_auto_backup\": true,\n"
    "    \"exit_to_tray\": true,\n"
    "    \"cloud_settings\": {\n"
    "      \"always_sync\": false,\n"
    "      \"auto_sync_interval\": 0,\n"
    "      \"backend\": {\n"
    "        \"type\": \"Disabled\"\n"
    "      }\n"
    "    }\n"
    "  }\n"
    "}";

// A configuration document with `settings` as given.
std::string with_settings(const std::string& settings) {
  // The argument is spliced in as raw JSON, unescaped and unchecked, so a caller can pass settings
  // that are badly typed or duplicated and still have a sound document around them.
  return R"({"version": "1.0.0", "backup_path": "./b", "games": [], "settings": )" + settings + "}";
}

// Puts one raw JSON game into the list. The empty settings object is accepted by the reader, so a
// refusal can come only from the game.
std::string with_game(const std::string& game) {
  return R"({"version": "1.0.0", "backup_path": "./b", "games": [)" + game +
         R"(], "settings": {}})";
}

TEST(ConfigText, DefaultIsNineteenLinesWithoutFinalNewline) {
  auto text = write_config(default_config());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kDefaultText);
}

TEST(ConfigText, GameAndWebDavForms) {
  Config config = default_config();
  // The two games cover both forms of game_path: no value is written as null, while an empty
  // string stays "" and must not turn into null on the way back.
  config.games.push_back({"空洞骑士", {{SaveUnitType::Folder, "/home/u/存档"}}, std::nullopt});
  config.games.push_back({"b", {}, std::string()});
  config.settings.cloud_settings.backend =
      Backend{Backend::WebDAV{"https://dav.example/", "user", "pa\"ss密码"}};
  // This is 2^64 - 1, the largest value the field holds. A detour through a signed integer or a
  // double would change its digits.
  config.settings.cloud_settings.auto_sync_interval = 18446744073709551615ull;
  auto text = write_config(config);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("    {\n"
                       "      \"name\": \"空洞骑士\",\n"
                       "      \"save_paths\": [\n"
                       "        {\n"
                       "          \"unit_type\": \"Folder\",\n"
                       "          \"path\": \"/home/u/存档\"\n"
                       "        }\n"
                       "      ],\n"
                       "      \"game_path\": null\n"
                       "    },\n"),
            std::string::npos)
      << *text;
  // An empty list stays on one line as [] even though the rest is indented.
  EXPECT_NE(text->find("\"save_paths\": [],\n      \"game_path\": \"\"\n"), std::string::npos);
  EXPECT_NE(text->find("\"backend\": {\n"
                       "        \"type\": \"WebDAV\",\n"
                       "        \"endpoint\": \"https://dav.example/\",\n"
                       "        \"username\": \"user\",\n"
                       "        \"password\": \"pa\\\"ss密码\"\n"
                       "      }"),
            std::string::npos);
  EXPECT_NE(text->find("\"auto_sync_interval\": 18446744073709551615,"), std::string::npos);
  // Reading the text back must give an equal value, which also covers members that the searches
  // above do not look at.
  auto back = parse_config(*text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, config);
}

// The copy for a server differs from the written form in the password alone: the same bytes once
// the password is emptied, whatever else the configuration holds.
TEST(ConfigText, TheServersCopyHasAnEmptyPasswordAndOtherwiseTheWrittenForm) {
  // The quotes and the final backslash are escaped in the written form, so the raw password does
  // not occur there as such, and a plain search and replace in the text would miss it.
  const std::string password = "pa:ss \"密码\"\\";
  Config with_games = default_config();
  with_games.games.push_back({"空洞骑士", {{SaveUnitType::File, "/s/1.sav"}}, std::nullopt});
  with_games.settings.cloud_settings = {
      true, 60, Backend{Backend::WebDAV{"https://dav.example/", "alice", password}}};
  Config no_user = default_config();
  no_user.settings.cloud_settings.backend = Backend{Backend::WebDAV{"http://h/", "", password}};
  Config disabled = default_config();
  disabled.games.push_back({"b", {}, std::string()});
  // The cases are a full login with a game, a login with an empty user name, and a disabled
  // backend, which has no password to empty.
  for (const Config& config : {with_games, no_user, disabled}) {
    Config emptied = config;
    // get_if gives null for the disabled backend, so there the expected copy is simply the written
    // form, unchanged.
    if (auto* webdav =
            std::get_if<Backend::WebDAV>(&emptied.settings.cloud_settings.backend.value)) {
      webdav->password.clear();
    }
    auto shared = config_text_for_server(config);
    ASSERT_TRUE(shared);
    EXPECT_EQ(*shared, *write_config(emptied));
    // Looks for the first part of the password, which has no character that needs escaping, so it
    // would be found in escaped text too.
    EXPECT_EQ(shared->find("pa:ss"), std::string::npos) << *shared;
  }
  EXPECT_NE(config_text_for_server(with_games)
                ->find("        \"username\": \"alice\",\n"
                       "        \"password\": \"\"\n"),
            std::string::npos);
  Config broken = with_games;
  // A lone 0xff byte is not valid UTF-8, so the name cannot be written as JSON. The failure must
  // reach the caller instead of a partial copy.
  broken.games[0].name = "\xff";
  EXPECT_FALSE(config_text_for_server(broken));
}

TEST(ConfigReading, EmptySettingsTakeReadingDefaults) {
  auto config = parse_config(with_settings("{}"));
  ASSERT_TRUE(config) << config.error().display();
  const Settings& s = config->settings;
  // The reading default is true here, although default_config() has false. Replacing one set of
  // defaults with the other would change what a file with missing members means.
  EXPECT_TRUE(s.prompt_when_not_described);
  EXPECT_TRUE(s.extra_backup_when_apply);
  EXPECT_FALSE(s.show_edit_button);
  EXPECT_TRUE(s.prompt_when_auto_backup);
  EXPECT_TRUE(s.exit_to_tray);
  EXPECT_EQ(s.cloud_settings, CloudSettings{});
  // Writing spells out the members that were filled in, so after one read and write the file no
  // longer depends on the reading defaults.
  auto text = write_config(*config);
  ASSERT_TRUE(text);
  for (const char* member :
       {"prompt_when_not_described\": true", "extra_backup_when_apply", "show_edit_button",
        "prompt_when_auto_backup", "exit_to_tray", "cloud_settings"}) {
    EXPECT_NE(text->find(member), std::string::npos) << member;
  }
}

TEST(ConfigReading, AcceptedDocuments) {
  struct Case {
    const char* what;
    std::string text;
    // Runs on the parsed value. The checks reach games through at(), so a missing entry throws and
    // fails the test instead of reading past the end of the list.
    std::function<void(const Config&)> check;
  };
  const std::vector<Case> cases = {
      {"game without game_path", with_game(R"({"name": "g", "save_paths": []})"),
       [](const Config& c) { EXPECT_FALSE(c.games.at(0).game_path.has_value()); }},
      {"game_path null", with_game(R"({"name": "g", "save_paths": [], "game_path": null})"),
       [](const Config& c) { EXPECT_FALSE(c.games.at(0).game_path.has_value()); }},
      {"empty game_path kept", with_game(R"({"name": "g", "save_paths": [], "game_path": ""})"),
       [](const Config& c) { EXPECT_EQ(c.games.at(0).game_path, std::string()); }},
      {"Disabled with extra members",
       with_settings(R"({"cloud_settings": {"always_sync": true, "auto_sync_interval": 5,
                         "backend": {"type": "Disabled", "endpoint": "x"}}})"),
       [](const Config& c) {
         EXPECT_EQ(c.settings.cloud_settings.backend, Backend{});
         EXPECT_EQ(c.settings.cloud_settings.auto_sync_interval, 5u);
       }},
      {"unknown members skipped at every level",
       R"({"version": "1.0.0", "extra": [1, {"a": 2}], "backup_path": "p", "games":
           [{"name": "g", "save_paths": [{"unit_type": "File", "path": "/f", "x": 1}], "y": 2}],
           "settings": {"z": null}, "extra": 2})",
       [](const Config& c) { EXPECT_EQ(c.games.at(0).save_paths.at(0).path, "/f"); }},
      {"largest u64", with_settings(R"({"cloud_settings": {"always_sync": false,
                         "auto_sync_interval": 18446744073709551615, "backend": {"type": "Disabled"}}})"),
       [](const Config& c) {
         EXPECT_EQ(c.settings.cloud_settings.auto_sync_interval, 18446744073709551615ull);
       }},
      {"trailing white space", with_settings("{}") + " \n\r\n\t ",
       [](const Config& c) { EXPECT_EQ(c.backup_path, "./b"); }},
      {"escapes and non-ASCII", with_game(R"({"name": "\u7a7a\ud83d\ude00\n", "save_paths": []})"),
       [](const Config& c) { EXPECT_EQ(c.games.at(0).name, "空😀\n"); }},
  };
  for (const Case& c : cases) {
    auto config = parse_config(c.text);
    ASSERT_TRUE(config) << c.what << ": " << config.error().display();
    c.check(*config);
  }
}

TEST(ConfigReading, RefusedDocuments) {
  struct Case {
    std::string text;
    // Only the start is compared, because the rest of a message may hold details such as what was
    // expected instead.
    std::string message;  // the start of the reader's message
  };
  // Variant names are case-sensitive, so "folder" and "webdav" are refused. A repeated member is
  // an error although an unknown one is not. 18446744073709551616 is one above the largest 64-bit
  // value, so it is reported as a floating point number rather than wrapped to 0, and -1 is not
  // wrapped either.
  const std::vector<Case> cases = {
      {"{}", "missing field `version`"},
      {with_settings(R"({"cloud_settings": {"always_sync": true}})"),
       "missing field `auto_sync_interval`"},
      {with_game(R"({"name": "g", "save_paths": [{"unit_type": "folder", "path": "/x"}]})"),
       "unknown variant `folder`"},
      {with_settings(R"({"cloud_settings": {"always_sync": true, "auto_sync_interval": 0,
                         "backend": {}}})"),
       "missing field `type`"},
      {with_settings(R"({"cloud_settings": {"always_sync": true, "auto_sync_interval": 0,
                         "backend": {"type": "WebDAV"}}})"),
       "missing field `endpoint`"},
      {with_settings(R"({"cloud_settings": {"always_sync": true, "auto_sync_interval": 0,
                         "backend": {"type": "webdav"}}})"),
       "unknown variant `webdav`"},
      {with_settings(R"({"cloud_settings": {"always_sync": true, "auto_sync_interval": -1,
                         "backend": {"type": "Disabled"}}})"),
       "invalid value: integer `-1`"},
      {with_settings(R"({"cloud_settings": {"always_sync": true, "auto_sync_interval": 1.5,
                         "backend": {"type": "Disabled"}}})"),
       "invalid type: floating point `1.5`"},
      {with_settings(R"({"cloud_settings": {"always_sync": true,
                         "auto_sync_interval": 18446744073709551616, "backend": {"type": "Disabled"}}})"),
       "invalid type: floating point"},
      {with_settings(R"({"exit_to_tray": 1})"), "invalid type: integer `1`, expected a boolean"},
      {with_settings(R"({"exit_to_tray": "true"})"), "invalid type: string \"true\""},
      {with_settings(R"({"show_edit_button": true, "show_edit_button": false})"),
       "duplicate field `show_edit_button`"},
      {with_game(R"({"name": 5, "save_paths": []})"), "invalid type: integer `5`"},
      {with_game(R"({"name": "g"})"), "missing field `save_paths`"},
      {with_settings("{}") + " {}", "trailing characters"},
      {with_settings("{}") + "x", "trailing characters"},
      {"[\"1.0.0\"]", "invalid type: sequence"},
      {"", "EOF while parsing a value"},
      {"{\"version\": \"1.0.0\",", "EOF while parsing an object"},
      {"{\"version\": \"a\xff\"}", "invalid unicode code point"},
  };
  for (const Case& c : cases) {
    auto config = parse_config(c.text);
    ASSERT_FALSE(config) << c.text;
    // rfind with position 0 can match only at the very start, so a result of 0 means that the
    // message begins with the expected text.
    EXPECT_EQ(config.error().message.rfind(c.message, 0), 0u)
        << c.text << "\n  got: " << config.error().message;
  }
}

TEST(ConfigReading, ErrorsCarryLineAndColumn) {
  auto config = parse_config("{\n  \"version\": \"1.0.0\",\n  \"backup_path\": 7\n}");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().display(),
            "invalid type: integer `7`, expected a string at line 3 column 18");
  auto empty = parse_config("{}");
  // A missing field is noticed only when the object closes, so the place given is that of the
  // closing brace.
  EXPECT_EQ(empty.error().display(), "missing field `version` at line 1 column 2");
}

// Adds nothing to its base. It gives these tests their own suite name and a working folder without
// a configuration.
class ConfigStore : public testing::WorkDirTest {};

TEST_F(ConfigStore, FirstCheckCreatesDefaultsOnce) {
  ::testing::internal::CaptureStdout();
  // The first call creates the file and prints the line. The second finds a usable file and must
  // stay silent, so the captured output holds the line once.
  ASSERT_TRUE(local_config_check());
  ASSERT_TRUE(local_config_check());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Init config file.\n");
  EXPECT_EQ(read_file("Quillfen.config.json"), kDefaultText);
  struct stat info {};
  ASSERT_EQ(stat("Quillfen.config.json", &info), 0);
  // The file can hold a WebDAV password, so group and others get no access. The mask drops the
  // file type bits that st_mode also carries.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // No temporary file is left beside it; only the lock files' folder may be there.
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(dir_)) names.push_back(item.path().filename());
  // A directory is listed in no particular order, while ElementsAre compares by position.
  std::ranges::sort(names);
  EXPECT_THAT(names,
              ::testing::AnyOf(::testing::ElementsAre("Quillfen.config.json"),
                               ::testing::ElementsAre("Quillfen.config.json", "Quillfen.locks")));
}

TEST_F(ConfigStore, CheckOnAFolderFailsWithIoError) {
  // A folder under the file's name cannot be read or replaced as a file. The line about creating
  // it is printed before the attempt fails, so that output is no proof of success.
  fs::create_directory("Quillfen.config.json");
  ::testing::internal::CaptureStdout();
  auto checked = local_config_check();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Init config file.\n");
  ASSERT_FALSE(checked);
  EXPECT_TRUE(is<ConfigError::IoError>(checked.error()));
  EXPECT_EQ(checked.error().display().rfind("IO error: ", 0), 0u);
}

TEST_F(ConfigStore, InvalidFileIsReportedAndLeftAlone) {
  // This is sound JSON but lacks the required members, so it counts as a deserialize error, not an
  // I/O error.
  write_file("Quillfen.config.json", "{}");
  auto loaded = get_config();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(is<ConfigError::DeserializeError>(loaded.error()));
  EXPECT_NE(loaded.error().display().find("missing field `version`"), std::string::npos);
  auto checked = local_config_check();
  ASSERT_FALSE(checked);
  // The check passes on the same error that reading gives, and it does not put defaults over a
  // file that it cannot understand.
  EXPECT_EQ(checked.error().display(), loaded.error().display());
  EXPECT_EQ(read_file("Quillfen.config.json"), "{}");
}

TEST_F(ConfigStore, MissingFileIsAnIoError) {
  // Reading does not create the file, unlike local_config_check().
  auto loaded = get_config();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(is<ConfigError::IoError>(loaded.error()));
  EXPECT_NE(loaded.error().display().find("No such file or directory"), std::string::npos);
}

TEST_F(ConfigStore, SetThenGetReturnsWhatWasStored) {
  Config config = default_config();
  config.games.push_back({"g", {{SaveUnitType::File, "/s/a.sav"}}, std::nullopt});
  ASSERT_TRUE(set_config(config));
  auto loaded = get_config();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, config);
  // What lands on disk is the writer's text byte for byte, with no newline added.
  EXPECT_EQ(read_file("Quillfen.config.json"), *write_config(config));
}

// Storing and reading do not compare versions; local_config_check() does. Its message has to name
// both the version found and the supported one.
TEST_F(ConfigStore, OtherVersionIsStoredButNotAccepted) {
  Config config = default_config();
  config.version = "1.0.0 alpha";
  ASSERT_TRUE(set_config(config));
  EXPECT_EQ(get_config()->version, "1.0.0 alpha");
  auto checked = local_config_check();
  ASSERT_FALSE(checked);
  EXPECT_NE(checked.error().display().find("1.0.0 alpha"), std::string::npos);
  EXPECT_NE(checked.error().display().find("`1.0.0`"), std::string::npos);
}

// The local file is written before the backend is tried, so a sync that fails reports its error
// yet the change is already stored. A caller must not take the error to mean that nothing was
// saved.
TEST_F(ConfigStore, AlwaysSyncWithDisabledBackendWritesThenFails) {
  Config config = default_config();
  config.settings.cloud_settings.always_sync = true;
  auto stored = set_config_synced(config);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().display(), "Backend error: Disabled");
  EXPECT_EQ(*get_config(), config);
}

TEST_F(ConfigStore, ResetKeepsGamesAndDropsCloudSettings) {
  Config config = default_config();
  config.backup_path = "/elsewhere";
  for (const char* name : {"a", "b", "c"}) config.games.push_back({name, {}, std::nullopt});
  config.settings.show_edit_button = true;
  config.settings.exit_to_tray = false;
  // In order: always_sync, auto_sync_interval and the backend. All three differ from the defaults,
  // so a reset that missed one would show.
  config.settings.cloud_settings = {true, 9, Backend{Backend::WebDAV{"http://h", "u", "p"}}};
  write_file("Quillfen.config.json", *write_config(config));
  ASSERT_TRUE(reset_settings());
  auto loaded = get_config();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->games, config.games);
  EXPECT_EQ(loaded->backup_path, "/elsewhere");
  // The settings go back to those of default_config(), not to the defaults used for members
  // missing in reading.
  EXPECT_EQ(loaded->settings, default_config().settings);
}

// A reset has to read the file first to carry over the games and the backup path. Text that cannot
// be parsed gives it nothing to keep, so it fails and leaves the bytes alone.
TEST_F(ConfigStore, ResetOnInvalidFileFails) {
  write_file("Quillfen.config.json", "not json");
  auto reset = reset_settings();
  ASSERT_FALSE(reset);
  EXPECT_TRUE(is<ConfigError::DeserializeError>(reset.error()));
  EXPECT_EQ(read_file("Quillfen.config.json"), "not json");
}

// ---- A configuration that cannot be used -------------------------------------------------------

class UnusableConfig : public testing::WorkDirTest {
 protected:
  // The dated copies beside the file, by name.
  std::vector<std::string> kept_copies() const {
    // The names come back sorted, so a test can compare them with another sorted list. An empty
    // result means that no copy was made.
    std::vector<std::string> names;
    for (const std::string& name : listing(dir_)) {
      if (name.rfind("Quillfen.config.json.damaged-", 0) == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  static mode_t mode_of(const fs::path& path) {
    struct stat info {};
    // EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
    // returns one. If stat fails, the zeroed struct makes the result 0.
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    // The wider mask also keeps the setuid, setgid and sticky bits, so a stray one would make a
    // comparison fail.
    return info.st_mode & 07777;
  }

  // A configuration with one game and a password, cut after `length` bytes.
  static std::string truncated(std::size_t length) {
    Config config = default_config();
    config.games.push_back({"Celeste", {{SaveUnitType::Folder, "/saves/celeste"}}, std::nullopt});
    config.settings.cloud_settings.backend = Backend{Backend::WebDAV{"http://h", "u", "secret"}};
    // With 200 bytes the text ends just after the line holding the save path, inside the list of
    // games and before the cloud settings. The game's name is still in it, though the document no
    // longer parses.
    return write_config(config)->substr(0, length);
  }
};

// Every way of writing the whole file over an unusable one keeps the old bytes under a dated,
// owner-only name first.
TEST_F(UnusableConfig, EveryWriterKeepsADatedOwnerOnlyCopyFirst) {
  Config other_version = default_config();
  other_version.version = "1.0.0 alpha";
  // The last text parses well and differs only in its version. It counts as unusable all the same,
  // so it too must be copied before it is replaced.
  const std::string damaged_texts[] = {truncated(200), "not json", *write_config(other_version)};
  using Writer = std::function<bool()>;
  // The two functions return different result types. Turning each into bool keeps just success or
  // failure, so they fit in one table.
  const std::pair<const char*, Writer> writers[] = {
      {"set_config", [] { return bool(set_config(default_config())); }},
      {"start_from_defaults", [] { return bool(start_from_defaults()); }},
  };
  for (const std::string& damaged : damaged_texts) {
    for (const auto& [what, write] : writers) {
      SCOPED_TRACE(std::string(what) + " over " + damaged.substr(0, 40));
      // Clears the copies of the previous pass, so that the count of one below speaks for this
      // writer and this text alone.
      for (const std::string& name : kept_copies()) fs::remove(dir_ / name);
      write_file("Quillfen.config.json", damaged);
      // The damaged file is made readable to others on purpose: the copy must come out as 0600 and
      // not inherit the mode of its source.
      chmod("Quillfen.config.json", 0644);
      ASSERT_TRUE(write());
      EXPECT_EQ(read_file("Quillfen.config.json"), kDefaultText);
      auto kept = kept_copies();
      ASSERT_EQ(kept.size(), 1u);
      // regex_match has to cover the whole name, so nothing may follow the seconds when the dated
      // name is still free.
      EXPECT_TRUE(std::regex_match(
          kept[0], std::regex(R"(Quillfen\.config\.json\.damaged-\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d)")))
          << kept[0];
      EXPECT_EQ(read_file(kept[0]), damaged);
      EXPECT_EQ(mode_of(kept[0]), 0600u);
    }
  }
}

// Unlike text that is not JSON, a file of another version can be parsed, so the reset goes
// through. It still replaces a file that the program does not accept, hence the copy.
TEST_F(UnusableConfig, ResetOverAnotherVersionKeepsIt) {
  Config config = default_config();
  config.version = "1.0.0 alpha";
  write_file("Quillfen.config.json", *write_config(config));
  ASSERT_TRUE(reset_settings());
  auto kept = kept_copies();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_file(kept[0]), *write_config(config));
}

TEST_F(UnusableConfig, AUsableFileIsReplacedWithoutACopy) {
  // The check first creates a usable file, so both writes that follow replace a good
  // configuration. Copying there would leave a dated file after each ordinary change of settings.
  ASSERT_TRUE(local_config_check());
  Config config = default_config();
  config.settings.exit_to_tray = false;
  ASSERT_TRUE(set_config(config));
  ASSERT_TRUE(set_config(default_config()));
  EXPECT_TRUE(kept_copies().empty());
}

TEST_F(UnusableConfig, StartFromDefaultsLeavesAUsableFileAlone) {
  Config config = default_config();
  config.games.push_back({"Celeste", {}, std::nullopt});
  ASSERT_TRUE(set_config(config));
  const std::string before = read_file("Quillfen.config.json");
  // The result has two layers: the outer one tells success from failure, the inner one holds the
  // name of the copy if one was made. Success with nothing inside means that no old bytes had to
  // be put aside.
  auto kept = start_from_defaults();
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, std::nullopt);
  EXPECT_EQ(read_file("Quillfen.config.json"), before);
  EXPECT_TRUE(kept_copies().empty());
}

// With no file there is nothing to copy, so the answer is again success without a name, but this
// time the defaults are written, with owner-only access.
TEST_F(UnusableConfig, StartFromDefaultsWithoutAFileCreatesOne) {
  auto kept = start_from_defaults();
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, std::nullopt);
  EXPECT_EQ(read_file("Quillfen.config.json"), kDefaultText);
  EXPECT_EQ(mode_of("Quillfen.config.json"), 0600u);
}

// Damage found, replaced and found again within one second must not overwrite the first copy.
TEST_F(UnusableConfig, CopiesWithinOneSecondGetDistinctNames) {
  std::vector<std::string> answers;
  // Three different texts, so that the contents show which copies survived. A name built from the
  // seconds alone could repeat within this loop.
  for (const char* damaged : {"{", "[", "nul"}) {
    write_file("Quillfen.config.json", damaged);
    auto kept = keep_unusable_config();
    // The call must have succeeded and must also have made a copy; the second test looks at the
    // inner optional.
    ASSERT_TRUE(kept && *kept);
    answers.push_back(**kept);
    // What the next writer would do: the file is replaced, its copy stays.
    fs::remove("Quillfen.config.json");
  }
  auto kept = kept_copies();
  ASSERT_EQ(kept.size(), 3u);
  std::vector<std::string> contents;
  for (const std::string& name : kept) contents.push_back(read_file(name));
  // Sorting the contents keeps the test from relying on how the names of copies made in one second
  // are ordered. By byte value the order is [, then n, then {.
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"[", "nul", "{"}));
  std::sort(answers.begin(), answers.end());
  // The names returned must be exactly the ones on disk, as bare file names without a folder,
  // since that is what kept_copies() gives.
  EXPECT_EQ(answers, kept);
}

TEST_F(UnusableConfig, ProblemNamesTheFileAndThePlace) {
  struct Case {
    std::string text;
    std::string message;
    std::size_t line;
    std::size_t column;
  };
  const std::string cut = truncated(200);
  const std::size_t cut_lines = std::count(cut.begin(), cut.end(), '\n') + 1;
  // The distance from the last newline to the end gives the column just past the last character.
  // This cut ends with a newline itself, at offset 199 of 200 bytes, so the column is 1.
  const std::size_t cut_column = cut.size() - cut.rfind('\n');
  const Case cases[] = {
      {cut, "EOF while parsing", cut_lines, cut_column},
      {"{\n  \"version\": \"1.0.0\",\n  \"backup_path\": 7\n}", "invalid type: integer `7`", 3, 18},
      {"{\n  \"backup_path\": \"b\",\n  \"games\": [], \"settings\": {},\n    \"version\": "
       "\"0.9\"}",
       "configuration version `0.9` is not supported", 4, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_file("Quillfen.config.json", c.text);
    auto problem = find_config_problem();
    ASSERT_TRUE(problem);
    // The problem carries the full path although the file is addressed by a relative name here.
    EXPECT_EQ(problem->path, (dir_ / "Quillfen.config.json").string());
    EXPECT_EQ(problem->message.rfind(c.message, 0), 0u) << problem->message;
    EXPECT_EQ(problem->line, c.line);
    EXPECT_EQ(problem->column, c.column);
  }
}

TEST_F(UnusableConfig, MissingFileIsAProblemWithoutAPlaceAndAGoodOneIsNone) {
  auto missing = find_config_problem();
  ASSERT_TRUE(missing);
  // The message is the system's text alone, without the "IO error: " that display() puts in front.
  EXPECT_EQ(missing->message, "No such file or directory");
  // Real lines count from 1, so 0 is free to mean that there is no place to point at.
  EXPECT_EQ(missing->line, 0u);
  ASSERT_TRUE(local_config_check());
  EXPECT_EQ(find_config_problem(), std::nullopt);
}

TEST_F(UnusableConfig, StartNarrowsTheModeToTheOwner) {
  ASSERT_TRUE(restrict_config_mode());  // no file yet: nothing to do
  ASSERT_TRUE(local_config_check());
  // Access for group and others is taken away and the owner's bits stay as found: 0644 becomes
  // 0600, while 0700 keeps its execute bit and 0400 does not gain write access.
  const std::pair<mode_t, mode_t> cases[] = {{0644, 0600}, {0666, 0600}, {0640, 0600}, {0604, 0600},
                                             {0700, 0700}, {0600, 0600}, {0400, 0400}};
  for (const auto& [found, expected] : cases) {
    ASSERT_EQ(chmod("Quillfen.config.json", found), 0);
    ASSERT_TRUE(restrict_config_mode());
    EXPECT_EQ(mode_of("Quillfen.config.json"), expected) << std::oct << found;
  }
  // Narrowing the mode must not touch the contents. The last mode set was 0400, which still lets
  // the owner read them.
  EXPECT_EQ(read_file("Quillfen.config.json"), kDefaultText);
}

// ---- This machine's settings
// --------------------------------------------------------------------

TEST(LocalSettingsText, ReadingRules) {
  struct Case {
    std::string text;
    // An empty optional marks a refusal, which differs from a document that is accepted and yields
    // plain defaults.
    std::optional<LocalSettings> read;  // nothing: refused
    std::string error;                  // the start of the refusal
  };
  LocalSettings three;
  three.auto_backup_keep = 3;
  three.kept_backups["Hades"] = {"2026-01-01_00-00-00"};
  LocalSettings played;
  played.sync_around_play = true;
  // The first number is the time last played in seconds since the epoch, the second the total
  // seconds played.
  played.play_times["Hades"] = {1765800000, 5400};
  // The number of backups to keep runs from 1 to 999, and null means the same as leaving it out;
  // the values just outside, 0 and 1000, are refused rather than clamped. The 0 stands in column
  // 22, after the brace, the 18 characters of the quoted name, a colon and a space. The last case
  // has an empty expected message, which fits whatever the parser says, so it checks the refusal
  // alone.
  const std::vector<Case> cases = {
      {R"({"sync_around_play": true, "play_times": [{"name": "Hades",
          "last_played": 1765800000, "total_seconds": 5400}]})",
       played, ""},
      {R"({"play_times": [{"name": "Hades", "last_played": -1, "total_seconds": 0}]})",
       std::nullopt, "invalid value: integer `-1`"},
      {R"({"play_times": [{"name": "Hades", "last_played": 1}]})", std::nullopt,
       "missing field `total_seconds`"},
      {"{}", LocalSettings{}, ""},
      {R"({"auto_backup_keep": null, "future": [1, 2]})", LocalSettings{}, ""},
      {R"({"auto_backup_keep": 3, "kept_backups": [{"name": "Hades",
          "dates": ["2026-01-01_00-00-00"]}]})",
       three, ""},
      {R"({"auto_backup_keep": 0})", std::nullopt,
       "invalid value: integer `0`, expected a number from 1 to 999 or null at line 1 column 22"},
      {R"({"auto_backup_keep": 1000})", std::nullopt, "invalid value: integer `1000`"},
      {R"({"auto_backup_keep": "3"})", std::nullopt, "invalid type: string \"3\""},
      {R"({"auto_backup_keep": 3, "auto_backup_keep": 4})", std::nullopt,
       "duplicate field `auto_backup_keep`"},
      {R"({"kept_backups": [{"name": "Hades"}]})", std::nullopt, "missing field `dates`"},
      {"[", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto read = parse_local_settings(c.text);
    if (c.read) {
      ASSERT_TRUE(read) << c.text << ": " << read.error().display();
      EXPECT_EQ(*read, *c.read) << c.text;
      // An accepted document must also survive being written and read again, so a field that the
      // writer forgot would show up here.
      auto again = parse_local_settings(*write_local_settings(*read));
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, *read) << c.text;
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error().display().rfind(c.error, 0), 0u)
          << c.text << ": " << read.error().display();
    }
  }
}

// Starts without a settings file, which the tests then create through the functions under test or
// write by hand.
class LocalSettingsStore : public testing::WorkDirTest {};

TEST_F(LocalSettingsStore, PlaySessionsAddUpPerGame) {
  using std::chrono::seconds;
  // A fixed moment instead of the current time, so that the sums below are exact.
  const std::chrono::system_clock::time_point start{seconds(1765800000)};
  ASSERT_TRUE(record_play("Hades", start, start + seconds(90)));
  ASSERT_TRUE(record_play("Hades", start + seconds(1000), start + seconds(1030)));
  // A clock set back while playing adds nothing rather than a negative time.
  ASSERT_TRUE(record_play("Celeste", start, start - seconds(60)));
  auto times = load_local_settings().play_times;
  // The sessions last 90 and 30 seconds, which makes 120. The time kept is the end of the later
  // one, 1765800000 + 1030, and not its start.
  EXPECT_EQ(times["Hades"], (PlayTime{1765801030, 120}));
  // The end lies 60 seconds before the start, so the total stays 0, but that earlier end is still
  // recorded as the time last played.
  EXPECT_EQ(times["Celeste"], (PlayTime{1765799940, 0}));
}

TEST_F(LocalSettingsStore, MissingOrDamagedMeansTheDefaultsAndADamagedFileIsKeptBeforeAWrite) {
  EXPECT_EQ(load_local_settings(), LocalSettings{});
  // Loading gives defaults without creating the file.
  EXPECT_FALSE(fs::exists("Quillfen.local.json"));

  write_file("Quillfen.local.json", R"({"auto_backup_keep": "many"})");
  // A single value of the wrong type makes the whole file count as damaged. Loading hides that
  // from the caller and leaves the bytes for a later write to put aside.
  EXPECT_EQ(load_local_settings(), LocalSettings{});
  EXPECT_EQ(read_file("Quillfen.local.json"), R"({"auto_backup_keep": "many"})");
  // A change that writes nothing leaves the file alone.
  ASSERT_TRUE(update_local_settings([](LocalSettings&) { return false; }));
  EXPECT_EQ(read_file("Quillfen.local.json"), R"({"auto_backup_keep": "many"})");

  // The function changes the settings in place, and returning true asks for them to be written.
  // This is the first real write over the damaged file, so it is the one that has to make the
  // copy.
  auto saved = update_local_settings([](LocalSettings& settings) {
    settings.auto_backup_keep = 5;
    return true;
  });
  ASSERT_TRUE(saved);
  EXPECT_EQ(load_local_settings().auto_backup_keep, 5u);
  struct stat info {};
  ASSERT_EQ(::stat("Quillfen.local.json", &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::vector<std::string> kept;
  for (const auto& item : fs::directory_iterator(".")) {
    std::string name = item.path().filename().string();
    if (name.starts_with("Quillfen.local.json.damaged-")) kept.push_back(name);
  }
  // Exactly one copy: neither the two loads nor the update that returned false may have made
  // another.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_file(kept[0]), R"({"auto_backup_keep": "many"})");
}

}  // namespace
}  // namespace quillfen
