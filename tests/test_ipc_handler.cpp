/*
 * Sends commands by name with JSON argument text through the dispatcher and checks the answer that
 * comes back through a callback. The main fixture joins a fake shell, the quick backup state, a
 * runtime and the dispatcher built from them, and its call() turns the callback into a blocking
 * return value. A derived fixture adds games with real or missing saves, so that answers, stored
 * backups and notification events can be compared after one failure. The remaining tests build
 * their own dispatcher, either to prove that calls overlap or to watch what reaches the URL opener
 * through a changed PATH.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>

#include "core/config.hpp"
#include "core/ipc_handler.hpp"
#include "fake_shell.hpp"
#include "work_dir.hpp"

namespace quillfen {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Dispatch : public testing::WorkDirTest {
 protected:
  // Dispatches one call and waits for its answer.
  Answer call(const std::string& name, const std::string& args = "{}") {
    // The callback writes to this local promise by reference, so the function must not return
    // before the answer has come.
    std::promise<Answer> answer;
    auto future = answer.get_future();
    dispatcher_.dispatch(name, args, "main", [&answer](const Answer& a) { answer.set_value(a); });
    // A timeout is recorded as a failure naming the command, but get() below still blocks until
    // the answer arrives, which keeps the promise alive for a late callback.
    EXPECT_EQ(future.wait_for(30s), std::future_status::ready) << name;
    return future.get();
  }

  testing::FakeShell shell_;
  QuickBackupState state_;
  Runtime runtime_;
  // Members are built in declaration order and destroyed in reverse, so the dispatcher has to stay
  // last: it is built from the three above and goes away before them.
  Dispatcher dispatcher_{runtime_, shell_, state_};
};

TEST_F(Dispatch, TableHasTheTwentyOneNamesInOrderThenTheAdditions) {
  auto names = command_names();
  // Fatal on purpose: the indexing and the begin() + 21 below need the full length. 21 first names
  // plus 21 additions make 42.
  ASSERT_EQ(names.size(), 42u);
  EXPECT_EQ(names.front(), "local_config_check");
  EXPECT_EQ(names[10], "set_config");
  EXPECT_EQ(names[20], "set_quick_backup_game");
  // Compares the whole tail at once, so a renamed, moved, missing or extra addition fails here,
  // and a new command needs its entry in this list.
  EXPECT_EQ(std::vector<std::string_view>(names.begin() + 21, names.end()),
            (std::vector<std::string_view>{"cloud_sync",
                                           "cloud_compare",
                                           "get_last_sync_time",
                                           "get_password_place",
                                           "get_config_problem",
                                           "start_from_defaults",
                                           "open_config_folder",
                                           "saves_unchanged",
                                           "get_local_settings",
                                           "set_local_settings",
                                           "get_kept_backups",
                                           "set_backup_kept",
                                           "play_game",
                                           "get_playing_games",
                                           "get_play_time",
                                           "verify_backups",
                                           "verify_all",
                                           "get_verify_marks",
                                           "list_installed_games",
                                           "get_changed_folders",
                                           "open_log"}));
}

// The log the failure toasts point to opens with the system's opener, existing (owner-only) even
// before anything was logged; an opener that fails makes the command fail with its text.
TEST_F(Dispatch, OpenLogHandsTheDataFoldersLogToTheOpener) {
  // Copied into a string because the pointer getenv returns may become stale once setenv changes
  // the variable.
  const std::string path = getenv("PATH");
  std::filesystem::create_directory("bin");
  for (const auto& [status, expect_ok] : {std::pair{0, true}, std::pair{3, false}}) {
    SCOPED_TRACE(status);
    write_file("bin/xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > \"" + (dir_ / "opened").string() +
                                   "\"\nexit " + std::to_string(status) + "\n");
    std::filesystem::permissions("bin/xdg-open", std::filesystem::perms::owner_all);
    setenv("PATH", ((dir_ / "bin").string() + ":" + path).c_str(), 1);
    Answer answer = call("open_log");
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(answer.has_value(), expect_ok) << (answer ? "" : answer.error());
    EXPECT_EQ(read_file("opened"), (dir_ / "Quillfen.log").string());
    // Exact equality means mode 0600: an extra group or other bit fails as much as a missing owner
    // bit.
    EXPECT_EQ(std::filesystem::status("Quillfen.log").permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
}

TEST_F(Dispatch, UnknownNamesAreAnsweredAtOnce) {
  for (const char* name : {"Local_config_check", "GET_LOCAL_CONFIG", "nothing", ""}) {
    // A plain bool captured by reference is enough because the callback has to run inside
    // dispatch; an answer from another thread would make the check after the call fail.
    bool answered = false;
    dispatcher_.dispatch(name, "{}", "main", [&](const Answer& answer) {
      answered = true;
      EXPECT_EQ(answer.error(), "command " + std::string(name) + " not found");
    });
    EXPECT_TRUE(answered) << name;  // on the calling thread, before dispatch returns
  }
}

TEST_F(Dispatch, ArgumentErrors) {
  struct Case {
    std::string name;
    std::string args;
    std::string expected;
  };
  // Columns count from 1 in the argument text: in {"url": 5} the 5 is character 9. A field missing
  // inside an object is reported at that object's closing brace, column 27 for the version-only
  // config, while a missing top-level key has no position. In the last case both arguments are bad
  // and the error names game, so game is checked before describe.
  const std::vector<Case> cases = {
      {"set_config", "{}",
       "invalid args `config` for command `set_config`: command set_config missing required key "
       "config"},
      {"open_url", R"({"url": 5})",
       "invalid args `url` for command `open_url`: invalid type: integer `5`, expected a string "
       "at line 1 column 9"},
      {"set_config", R"({"config": {"version": "1"}})",
       "invalid args `config` for command `set_config`: missing field `backup_path` at line 1 "
       "column 27"},
      {"delete_backup", R"({"game": {"name": "g", "save_paths": []}})",
       "invalid args `date` for command `delete_backup`: command delete_backup missing required "
       "key date"},
      {"backup_save", R"({"game": {"name": "g", "save_paths": []}, "describe": 1})",
       "invalid args `describe` for command `backup_save`: invalid type: integer `1`, expected a "
       "string at line 1 column 55"},
      {"backup_save", R"({"describe": 1})",
       "invalid args `game` for command `backup_save`: command backup_save missing required key "
       "game"},
  };
  for (const Case& c : cases) {
    Answer answer = call(c.name, c.args);
    // Stops the test before error() is read from an answer that holds a value.
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error(), c.expected);
  }
  // Two of the cases are set_config calls; bad arguments must be refused before anything is
  // written.
  EXPECT_FALSE(std::filesystem::exists("Quillfen.config.json"));
}

TEST_F(Dispatch, ConfigurationCommandsRoundTrip) {
  ::testing::internal::CaptureStdout();
  // Keys the command does not know are ignored, and success without a result is answered as JSON
  // null. Output is captured because creating the file prints a line, checked next.
  EXPECT_EQ(call("local_config_check", R"({"ignored": 1})"), nlohmann::ordered_json(nullptr));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Init config file.\n");

  // An empty settings object is accepted and stored with the reading defaults.
  Answer stored = call("set_config", R"({"config": {"version": "1.0.0", "backup_path": "./s",
      "games": [{"name": "空洞", "save_paths": [{"unit_type": "File", "path": "/a"}]}],
      "settings": {}}, "other": true})");
  ASSERT_TRUE(stored) << stored.error();
  Answer loaded = call("get_local_config");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ((*loaded)["games"][0]["name"], "空洞");
  EXPECT_TRUE((*loaded)["games"][0]["game_path"].is_null());
  // The field was absent from the stored settings and reads as true, whereas reset_settings below
  // stores false. The two sets of defaults differ on purpose here, so do not merge them.
  EXPECT_EQ((*loaded)["settings"]["prompt_when_not_described"], true);
  EXPECT_EQ((*loaded)["settings"]["cloud_settings"]["backend"]["type"], "Disabled");

  EXPECT_TRUE(call("reset_settings"));
  EXPECT_EQ((*call("get_local_config"))["settings"]["prompt_when_not_described"], false);
}

TEST_F(Dispatch, ConfigurationFailuresAnswerDisplayText) {
  // Valid JSON that lacks the required fields, so reading fails on content and not on syntax.
  write_file("Quillfen.config.json", "{}");
  Answer loaded = call("get_local_config");
  ASSERT_FALSE(loaded);
  // The expected text comes from calling get_config directly on the same file, which ties the
  // command to the display form of that error without fixing its wording.
  EXPECT_EQ(loaded.error(), get_config().error().display());

  Config config = default_config();
  config.settings.cloud_settings.always_sync = true;
  Answer stored = call("set_config", R"({"config": )" + to_json(config).dump() + "}");
  // With always_sync on, the set_config command also turns to the cloud backend, and the disabled
  // one makes it fail with this text.
  EXPECT_EQ(stored.error(), "Backend error: Disabled");
}

// The page's first view gets the very answer get_local_config would give, but only for a file the
// start-up check would pass as it is: a missing, damaged or foreign file is left to the commands,
// untouched, so the page shows its problem (or creates it) exactly as before.
TEST_F(Dispatch, StartAnswersAreThoseOfAUsableFileOnly) {
  EXPECT_EQ(start_answers(), std::nullopt);
  EXPECT_FALSE(fs::exists("Quillfen.config.json"));

  Config config = default_config();
  // Quotes and non-ASCII characters in the name check that the start answer carries them exactly
  // as the command does.
  config.games.push_back(Game{"空洞 \"骑士\"", {{SaveUnitType::Folder, "/saves/a"}}, std::nullopt});
  ASSERT_TRUE(set_config(config));
  std::optional<nlohmann::ordered_json> answers = start_answers();
  ASSERT_TRUE(answers);
  EXPECT_EQ(answers->size(), 1u);
  EXPECT_EQ((*answers)["config"], *call("get_local_config"));

  const std::string usable = read_file("Quillfen.config.json");
  std::string other_version = usable;
  // The quoted version is 7 characters long, quotes included. If it were not found, replace would
  // throw std::out_of_range, so the test cannot go on with an unchanged file.
  other_version.replace(other_version.find("\"1.0.0\""), 7, "\"0.9.0\"");
  // Three ways to be unusable: valid JSON without fields, JSON cut off in the middle, and a
  // complete file of another version. Each must give no answer and leave the bytes as they were.
  for (const std::string& text :
       {std::string("{}"), std::string("{\"version\": "), other_version}) {
    SCOPED_TRACE(text);
    write_file("Quillfen.config.json", text);
    EXPECT_EQ(start_answers(), std::nullopt);
    EXPECT_EQ(read_file("Quillfen.config.json"), text);
  }
}

// The games' saves live in "live/"; a game whose file is not written has a missing save.
class BackupAnswers : public Dispatch {
 protected:
  // The base set-up runs first because call() needs its work directory. The configuration file is
  // then created by command, so add_game has one to add to, and the line printed on creation is
  // captured and dropped.
  void SetUp() override {
    Dispatch::SetUp();
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(call("local_config_check"));
    ::testing::internal::GetCapturedStdout();
  }
  void add_game(const std::string& name, bool save_exists = true) {
    std::string path = (fs::current_path() / "live" / (name + ".sav")).string();
    if (save_exists) write_file(path, name);
    // The innermost pairs form one object and the braces around it a list, so save_paths becomes
    // an array with a single File entry.
    nlohmann::json game = {{"name", name},
                           {"save_paths", {{{"unit_type", "File"}, {"path", path}}}}};
    ASSERT_TRUE(call("add_game", nlohmann::json{{"game", game}}.dump()));
  }
  // Stores through the set_config function, which succeeds with a disabled backend, whereas the
  // command of the same name answers an error once always_sync is on. Backups made after this
  // succeed locally and fail at the upload.
  void sync_always_without_a_server() {
    Config config = *get_config();
    config.settings.cloud_settings.always_sync = true;
    ASSERT_TRUE(set_config(config));
  }
  // Looks the game up by name with an empty path list. The name is pasted into the JSON unescaped,
  // so it must hold no quotes or backslashes. A failed call also counts as 0.
  std::size_t backups_of(const std::string& name) {
    Answer info =
        call("get_backup_list_info", R"({"game": {"name": ")" + name + R"(", "save_paths": []}})");
    return info ? (*info)["backups"].size() : 0;
  }
  // The "Notification" events so far, as "level|title|message".
  std::vector<std::string> notifications() {
    // Tests read this right after call() returns, so the events must have been emitted before the
    // answer was given.
    std::vector<std::string> seen;
    for (const auto& event : shell_.named("Notification")) {
      seen.push_back(event.payload["level"].get<std::string>() + "|" +
                     event.payload["title"].get<std::string>() + "|" +
                     event.payload["msg"].get<std::string>());
    }
    return seen;
  }
};

TEST_F(BackupAnswers, ABackupMadeHereWhoseUploadFailedSaysSo) {
  add_game("Demo");
  sync_always_without_a_server();
  nlohmann::json game = (*call("get_local_config"))["games"][0];
  Answer answer = call("backup_save", nlohmann::json{{"game", game}, {"describe", "x"}}.dump());
  // The answer is the one it always was; the event says what the answer cannot.
  EXPECT_EQ(answer.error(), "Backend error: Disabled");
  // The command answered an error, yet the local backup is there: a failed upload does not undo
  // it.
  EXPECT_EQ(backups_of("Demo"), 1u);
  EXPECT_EQ(notifications(),
            std::vector<std::string>{"warning|上传失败|“Demo”的备份已在本机完成，但没有上传到云"
                                     "端，请检查同步设置和网络连接"});
}

TEST_F(BackupAnswers, ABackupThatFailedHereSaysNothingOfAnUpload) {
  add_game("Demo", false);
  sync_always_without_a_server();
  nlohmann::json game = (*call("get_local_config"))["games"][0];
  ASSERT_FALSE(call("backup_save", nlohmann::json{{"game", game}, {"describe", "x"}}.dump()));
  // Exactly one event: the missing file is reported and no upload warning follows, although
  // always_sync is on.
  ASSERT_EQ(notifications().size(), 1u);
  // rfind with position 0 can match at the very start only, so this is a prefix test; the rest of
  // the message holds a path that differs per run.
  EXPECT_EQ(notifications()[0].rfind("error|文件不存在|", 0), 0u) << notifications()[0];
}

TEST_F(BackupAnswers, BackingUpEveryGameNamesTheGameItStoppedAtAndItsMissingFiles) {
  add_game("First");
  add_game("Second", false);
  add_game("Third");
  Answer answer = call("backup_all");
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().find("NotExists"), std::string::npos) << answer.error();
  std::string missing = (fs::current_path() / "live/Second.sav").string();
  // Order matters: the cause comes first, then the summary naming where the run stopped. First was
  // done before the stop, Third was not reached.
  EXPECT_EQ(notifications(),
            (std::vector<std::string>{
                "error|文件不存在|文件 " + quoted_form(missing) + " 不存在，无法进行备份或恢复",
                "error|备份中止|备份所有存档时在“Second”处停止：它和排在它之后的游戏都没有备份"}));
  EXPECT_EQ(backups_of("First"), 1u);
  EXPECT_EQ(backups_of("Third"), 0u);
}

TEST_F(BackupAnswers, BackingUpEveryGameTellsWhenTheStopWasAnUpload) {
  add_game("First");
  add_game("Second");
  sync_always_without_a_server();
  EXPECT_EQ(call("backup_all").error(), "Backend error: Disabled");
  // The same stop as for a missing file, but the summary says that First itself was backed up
  // locally. The counts below agree: 1 for First, 0 for Second.
  EXPECT_EQ(notifications(),
            (std::vector<std::string>{
                "warning|上传失败|“First”的备份已在本机完成，但没有上传到云端，请检查同步设置和网"
                "络连接",
                "error|备份中止|备份所有存档时在“First”处停止：它已在本机备份，排在它之后的游戏没"
                "有备份"}));
  EXPECT_EQ(backups_of("First"), 1u);
  EXPECT_EQ(backups_of("Second"), 0u);
}

TEST_F(Dispatch, PickersAnswerPathOrCancel) {
  // The picks are handed out in this order, one per call: a normal path, one with a byte that is
  // not valid UTF-8, and a cancelled dialog.
  shell_.picks = {std::string("/home/u/存档"), std::string("/tmp/bad\xff"), std::nullopt};
  EXPECT_EQ(call("choose_save_dir"), nlohmann::ordered_json("/home/u/存档"));
  // The stray byte 0xFF comes back as EF BF BD, the UTF-8 form of the replacement character, since
  // a JSON string must be valid UTF-8 to be serialised.
  EXPECT_EQ(call("choose_save_file"), nlohmann::ordered_json("/tmp/bad\xEF\xBF\xBD"));
  EXPECT_EQ(call("choose_save_dir").error(), "Failed to open dialog.");
  EXPECT_EQ(shell_.picked_kinds,
            (std::vector<PickKind>{PickKind::Folder, PickKind::File, PickKind::Folder}));
}

TEST_F(Dispatch, QuickBackupGameIsCopiedIntoTheStateAndRetitlesTheTray) {
  EXPECT_EQ(call("set_quick_backup_game", R"({"game": {"name": "Hades", "save_paths": []}})"),
            nlohmann::ordered_json(nullptr));
  EXPECT_EQ(shell_.tray_titles.at("game"), "Hades");
  // The state is shared with the dispatcher, so current_game is read under its mutex.
  std::lock_guard lock(state_.mutex);
  ASSERT_TRUE(state_.current_game);
  EXPECT_EQ(state_.current_game->name, "Hades");
}

// A shell whose picker holds its caller until `expected` pickers are open at the same time.
class RendezvousShell final : public Shell {
 public:
  explicit RendezvousShell(int expected) : expected_(expected) {}
  Result<void, std::string> emit(std::string_view, std::string_view,
                                 const nlohmann::json&) override {
    return {};
  }
  void notify(std::string_view, std::string_view, std::string_view) override {}
  // With expected 2, the first caller raises open_ to 1 and sleeps, releasing the mutex; the
  // second raises it to 2 and wakes it, and both return. open_ is not lowered again, so a caller
  // that wakes late still finds the condition true.
  std::optional<std::string> pick(PickKind) override {
    std::unique_lock lock(mutex_);
    ++open_;
    all_open_.notify_all();
    // If the calls were run one after the other, the first would give up after 20 seconds and
    // return no path, so the test fails instead of hanging.
    if (!all_open_.wait_for(lock, 20s, [this] { return open_ >= expected_; })) return std::nullopt;
    return "/met";
  }
  void show_main_window() override {}
  void toggle_main_window() override {}
  void retitle_tray_item(std::string_view, std::string_view) override {}
  void quit() override {}

 private:
  std::mutex mutex_;
  std::condition_variable all_open_;
  int open_ = 0;
  int expected_;
};

TEST(DispatchConcurrency, CallsNeverWaitForEachOther) {
  // Four long tasks (say a backup and the timer) occupy more threads than the pool's core.
  Runtime runtime;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Each task holds its own copy of the shared future, and one set_value on the promise frees all
  // four.
  for (int i = 0; i < 4; ++i) runtime.spawn([released] { released.wait(); });

  // Two calls that can only finish if both run at the same time.
  RendezvousShell shell(2);
  QuickBackupState state;
  Dispatcher dispatcher(runtime, shell, state);
  std::promise<Answer> first;
  std::promise<Answer> second;
  dispatcher.dispatch("choose_save_dir", "{}", "main",
                      [&](const Answer& a) { first.set_value(a); });
  dispatcher.dispatch("choose_save_file", "{}", "main",
                      [&](const Answer& a) { second.set_value(a); });
  // Both promises are locals captured by reference; waiting for both answers here keeps them alive
  // until the callbacks have delivered.
  EXPECT_EQ(first.get_future().get(), nlohmann::ordered_json("/met"));
  EXPECT_EQ(second.get_future().get(), nlohmann::ordered_json("/met"));
  // Comes after both answers, which proves they arrived while the four tasks were still held. The
  // checks above are non-fatal, so a mismatch does not skip this release.
  release.set_value();
}

class OpenUrl : public testing::WorkDirTest {
 protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    path_ = getenv("PATH");
  }
  // Runs even when a fatal check ends a test early, so a changed PATH does not leak into later
  // tests.
  void TearDown() override {
    setenv("PATH", path_.c_str(), 1);
    WorkDirTest::TearDown();
  }
  Answer open(const std::string& url) {
    testing::FakeShell shell;
    QuickBackupState state;
    Runtime runtime;
    Dispatcher dispatcher(runtime, shell, state);
    std::promise<Answer> answer;
    // The URL goes through dump(), so quotes or backslashes in it are escaped and reach the
    // command unchanged.
    dispatcher.dispatch("open_url", nlohmann::json({{"url", url}}).dump(), "main",
                        [&](const Answer& a) { answer.set_value(a); });
    return answer.get_future().get();
  }
  std::string path_;
};

TEST_F(OpenUrl, HandsTheAddressOverAsOneArgumentWithoutAShell) {
  // An opener of our own on the PATH records what it was given.
  write_file("bin/xdg-open",
             "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > \"$(dirname \"$0\")/args\"\n");
  std::filesystem::permissions("bin/xdg-open", std::filesystem::perms::owner_all);
  // Prepended and not replaced, because the script still needs dirname from the normal PATH.
  setenv("PATH", ((dir_ / "bin").string() + ":" + path_).c_str(), 1);
  // The space, the ampersand, the semicolon and both forms of command substitution would each be
  // acted on if a shell parsed the address.
  std::string url = "https://example.org/a b?x=1&y=$(touch pwned);`id`";
  EXPECT_EQ(open(url), nlohmann::ordered_json(nullptr));
  // printf repeats its format per argument, giving the argument count and then each argument. One
  // whole URL yields "1|url|"; a split at the space would start with "2|".
  EXPECT_EQ(read_file("bin/args"), "1|" + url + "|");
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(OpenUrl, FailureNamesTheOpenerAndItsStatus) {
  Answer answer = open((dir_ / "no such file").string());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "xdg-open exited with status 2");
}

TEST_F(OpenUrl, MissingOpenerIsReported) {
  // PATH names a single directory that was not created, so the lookup fails before any program
  // runs. That is reported as a failed start with the system's error text, not as an exit status.
  setenv("PATH", (dir_ / "empty").string().c_str(), 1);
  Answer answer = open("https://example.org");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "failed to start xdg-open: No such file or directory");
}

}  // namespace
}  // namespace quillfen
