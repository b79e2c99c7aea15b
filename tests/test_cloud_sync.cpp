// The two-way synchronisation between machines, against real WebDAV servers started on 127.0.0.1.
// Each machine is a working folder of its own below the test's folder; the test moves between
// them as the user would between computers.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <random>

#include "core/backup.hpp"
#include "core/cloud.hpp"
#include "core/cloud_sync.hpp"
#include "core/command_line.hpp"
#include "core/config.hpp"
#include "core/ipc_handler.hpp"
#include "core/local_settings.hpp"
#include "core/play_session.hpp"
#include "dated_backups.hpp"
#include "dav_servers.hpp"
#include "fake_shell.hpp"
#include "tiny_http.hpp"
#include "util/file_io.hpp"
#include "webdav/remote_path.hpp"
#include "work_dir.hpp"
#include "zip_builder.hpp"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::archive_of;
using testing::backup_at;
using testing::DavKind;
using testing::DavServer;
using testing::forward;
using testing::text_archive;
using testing::TinyHttpServer;
using Entries = std::vector<std::pair<std::string, std::string>>;  // date, description

class SyncTest : public testing::WorkDirTest {
 protected:
  // Returns nothing because the gtest ASSERT and SKIP macros leave the function with a plain
  // return. Called from SetUp, a skip or a fatal failure here also keeps the test body from
  // running, so tests can rely on server_ being set.
  void start(DavKind kind) {
    std::string why;
    server_ = DavServer::start(kind, &why);
    if (!server_ && why.ends_with("is not installed")) GTEST_SKIP() << why;
    ASSERT_TRUE(server_) << why;
  }

  Backend backend() const { return Backend{Backend::WebDAV{server_->endpoint(), "", ""}}; }
  // Looks straight into the server's storage folder instead of asking over HTTP, so checks made
  // through it add no lines to the request log that some tests examine.
  fs::path remote(const std::string& path) const { return server_->storage() / "quillfen" / path; }

  // Moves to the working folder of `machine`; a new machine gets a configuration with the test
  // server as its back end.
  void on(const std::string& machine) {
    fs::path folder = dir_ / machine;
    // Must be read before the folder is created on the next line, or a new machine would look like
    // a known one and get no configuration. A known machine returns early and keeps its games and
    // settings.
    bool fresh = !fs::exists(folder);
    fs::create_directories(folder);
    fs::current_path(folder);
    if (!fresh) return;
    Config config = default_config();
    // set_config writes into the current folder, so this part has to follow the change of
    // directory above.
    config.settings.cloud_settings.backend = backend();
    ASSERT_TRUE(set_config(config));
  }

  // A game whose one save file lives in the current machine's folder.
  Game game(const std::string& name) const {
    // The save path is absolute and built from the folder that is current at the time of the call.
    // The same name thus gives a different Game on A than on B, and a Game built before a move to
    // another machine would still point at the first machine's save file.
    return {name, {{SaveUnitType::File, (fs::current_path() / (name + ".sav")).string()}}, {}};
  }

  void add_game(const std::string& name) { ASSERT_TRUE(create_game_backup(game(name))); }

  // Backs the game up with `save` as its save file's content; the new backup's date.
  std::string backup(const std::string& name, const std::string& save,
                     const std::string& describe) {
    write_file(fs::current_path() / (name + ".sav"), save);
    auto saved = backup_save(game(name), describe);
    EXPECT_TRUE(saved) << saved.error().display();
    // A new backup is added at the end of the catalogue, so the last entry is the one just made.
    return get_backup_list_info(game(name))->backups.back().date;
  }

  SyncReport sync_ok() {
    ::testing::internal::CaptureStdout();
    auto synced = sync_all(*get_op(backend()));
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(synced) << synced.error().detail();
    if (!synced) return SyncReport{};
    for (const SyncReport::Skipped& skipped : synced->skipped) {
      ADD_FAILURE() << "skipped " << skipped.game << " " << skipped.date << ": " << skipped.why;
    }
    return *synced;
  }

  static Entries entries_of(const std::string& catalogue_text) {
    Entries entries;
    auto info = parse_backup_list_info(catalogue_text);
    EXPECT_TRUE(info) << catalogue_text;
    if (!info) return entries;
    // Entries stay in catalogue order and their path is left out. Comparing two results therefore
    // checks the order of the backups as well as their dates and descriptions, while allowing the
    // recorded paths to differ.
    for (const Backup& backup : info->backups) {
      entries.emplace_back(backup.date, backup.describe);
    }
    return entries;
  }
  Entries local_entries(const std::string& name) const {
    return entries_of(read_file(fs::path("save_data") / name / "Backups.json"));
  }
  Entries remote_entries(const std::string& name) const {
    return entries_of(read_file(remote("save_data/" + name + "/Backups.json")));
  }
  std::vector<std::string> configured_games() const {
    std::vector<std::string> names;
    auto config = get_config();
    for (const Game& game : config->games) names.push_back(game.name);
    return names;
  }

  std::vector<std::string> remote_games() const {
    std::vector<std::string> names;
    auto config = parse_config(read_file(remote("Quillfen.config.json")));
    EXPECT_TRUE(config);
    if (!config) return names;
    for (const Game& game : config->games) names.push_back(game.name);
    return names;
  }

  // Every catalogue below `root` lists only archives that are there; the number of entries.
  static std::size_t expect_consistent(const fs::path& root) {
    std::size_t listed = 0;
    // A side that has no save_data yet counts as consistent with zero entries. This matters for
    // syncs cut off before they wrote anything.
    if (!fs::exists(root)) return 0;
    for (const auto& folder : fs::directory_iterator(root)) {
      fs::path catalogue = folder.path() / "Backups.json";
      // The check runs from catalogue to archive and not the other way. A folder without a
      // catalogue, or an archive that no catalogue lists, is accepted, because a sync cut between
      // sending an archive and writing its catalogue leaves exactly that behind.
      if (!fs::exists(catalogue)) continue;
      for (const auto& [date, describe] : entries_of(read_file(catalogue))) {
        EXPECT_TRUE(fs::exists(folder.path() / (date + ".zip"))) << catalogue << " lists " << date;
        ++listed;
      }
    }
    return listed;
  }

  // Stays null until start() has succeeded. backend() and remote() dereference it, and on() calls
  // backend() for a new machine, so a fixture that starts no server must use none of them.
  std::unique_ptr<DavServer> server_;
};

class ApacheSync : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    start(DavKind::Apache);
  }
};

// ---- One round on each kind of server
// ------------------------------------------------------------

class SyncRound : public SyncTest, public ::testing::WithParamInterface<DavKind> {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    start(GetParam());
  }
};

TEST_P(SyncRound, ABacksUpBRestoresBDeletesAndItIsGoneOnBoth) {
  on("A");
  add_game("Hades");
  std::string date = backup("Hades", "A's progress", "boss");
  sync_ok();

  on("B");
  sync_ok();
  EXPECT_EQ(configured_games(), std::vector<std::string>{"Hades"});
  EXPECT_EQ(local_entries("Hades"), (Entries{{date, "boss"}}));
  // The save file gets other content first, so that the comparison after the restore proves the
  // file was really replaced.
  write_file("Hades.sav", "B's old state");
  auto restored = apply_backup(game("Hades"), date);
  ASSERT_TRUE(restored) << restored.error().display();
  EXPECT_EQ(read_file("Hades.sav"), "A's progress");

  ASSERT_TRUE(delete_backup(game("Hades"), date));
  // B now lacks a backup that the server and A still have. Sending the deletion on, instead of
  // downloading the backup again, depends on what B recorded at its previous sync: a date known
  // then and gone now was deleted here.
  sync_ok();
  on("A");
  sync_ok();
  for (const char* machine : {"A", "B"}) {
    // The catalogue has to survive as a readable file that lists no backups, because entries_of
    // also fails the test when the text does not parse.
    EXPECT_EQ(entries_of(read_file(dir_ / machine / "save_data/Hades/Backups.json")), Entries{})
        << machine;
    EXPECT_FALSE(fs::exists(dir_ / machine / "save_data/Hades" / (date + ".zip"))) << machine;
  }
  EXPECT_EQ(remote_entries("Hades"), Entries{});
  EXPECT_FALSE(fs::exists(remote("save_data/Hades/" + date + ".zip")));
}

INSTANTIATE_TEST_SUITE_P(Servers, SyncRound, ::testing::Values(DavKind::Apache, DavKind::Rclone),
                         [](const auto& info) {
                           return std::string(testing::to_string(info.param));
                         });

// ---- Against Apache
// -------------------------------------------------------------------------------

TEST_F(ApacheSync, BackupsMadeApartEndAsTheUnionAndAThirdMachineDownloadsIt) {
  on("A");
  add_game("Hades");
  backup("Hades", "a1", "a1");
  sync_ok();
  on("B");
  sync_ok();
  backup("Hades", "b1", "b1");
  on("A");
  backup("Hades", "a2", "a2");

  // What each side lacks, before any transfer.
  auto counts = compare_all(*get_op(backend()));
  ASSERT_TRUE(counts);
  // B made b1 but has not synced since, so the server still holds a1 alone. A has a1 and a2, which
  // makes one backup only local and none only remote.
  EXPECT_EQ(counts->only_local, 1u);
  EXPECT_EQ(counts->only_remote, 0u);

  // Three syncs are needed for the union to reach both machines. A sends a2, then B fetches a2 and
  // sends b1, then A fetches b1. After the second one the server is complete, but A is not.
  sync_ok();
  on("B");
  sync_ok();
  on("A");
  sync_ok();
  Entries merged = local_entries("Hades");
  std::set<std::string> describes;
  for (const auto& [date, describe] : merged) describes.insert(describe);
  EXPECT_EQ(describes, (std::set<std::string>{"a1", "a2", "b1"}));
  EXPECT_EQ(remote_entries("Hades"), merged);
  on("B");
  EXPECT_EQ(local_entries("Hades"), merged);
  counts = compare_all(*get_op(backend()));
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->only_local + counts->only_remote, 0u);

  // The overwriting download into a third folder gives the merged set.
  on("C");
  ::testing::internal::CaptureStdout();
  // C has a fresh configuration without games, so both the list of games and the archives have to
  // come from the server.
  auto downloaded = download_all(*get_op(backend()));
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(downloaded) << downloaded.error().detail();
  EXPECT_EQ(local_entries("Hades"), merged);
  EXPECT_EQ(expect_consistent("save_data"), 3u);
  for (const auto& [date, describe] : merged) {
    std::string archive = "save_data/Hades/" + date + ".zip";
    EXPECT_EQ(read_file(archive), read_file(dir_ / "A" / archive));
    EXPECT_EQ(read_file(archive), read_file(dir_ / "B" / archive));
  }

  // Its first sync finds the same archives on both sides, by content: it moves and writes nothing.
  server_->take_requests();
  SyncReport report = sync_ok();
  EXPECT_TRUE(report.moved.empty());
  EXPECT_TRUE(report.conflicts.empty());
  // The log was emptied just before this sync, so these lines are its own. Allowing nothing but
  // GET and PROPFIND rules out a PUT, MKCOL or DELETE, which means that even catalogues and the
  // configuration were not rewritten with equal content.
  for (const std::string& line : server_->take_requests()) {
    EXPECT_TRUE(line.starts_with("GET ") || line.starts_with("PROPFIND ")) << line;
  }
  EXPECT_EQ(local_entries("Hades"), merged);
}

TEST_F(ApacheSync, ADescriptionChangedOnBothSidesKeepsTheLocalOneAndReportsIt) {
  on("A");
  add_game("Hades");
  std::string date = backup("Hades", "s", "first");
  sync_ok();
  on("B");
  sync_ok();

  on("A");
  ASSERT_TRUE(set_backup_describe(game("Hades"), date, "from A"));
  EXPECT_TRUE(sync_ok().conflicts.empty());
  EXPECT_EQ(remote_entries("Hades"), (Entries{{date, "from A"}}));
  on("B");
  ASSERT_TRUE(set_backup_describe(game("Hades"), date, "from B"));
  SyncReport report = sync_ok();
  ASSERT_EQ(report.conflicts.size(), 1u);
  EXPECT_EQ(report.conflicts[0].game, "Hades");
  EXPECT_EQ(report.conflicts[0].conflict, (DescribeConflict{date, "from B", "from A"}));
  EXPECT_EQ(local_entries("Hades"), (Entries{{date, "from B"}}));
  EXPECT_EQ(remote_entries("Hades"), (Entries{{date, "from B"}}));
  EXPECT_FALSE(report.unguarded);  // Apache's locks kept it apart
  on("A");
  EXPECT_TRUE(sync_ok().conflicts.empty());
  EXPECT_EQ(local_entries("Hades"), (Entries{{date, "from B"}}));
}

TEST_F(ApacheSync, TwoBackupsOfOneDateAreBothKept) {
  const std::string date = "2024-05-01_09-07-03";
  const std::string next = "2024-05-01_09-07-04";
  for (const char* machine : {"A", "B"}) {
    on(machine);
    add_game("Hades");
    // The archive is written by hand under a fixed date because backup_save picks the date itself.
    // The text differs per machine, so the two archives clash by date but not by content.
    write_file(fs::path("save_data/Hades") / (date + ".zip"),
               text_archive(std::string("zip of ") + machine));
    BackupListInfo info{"Hades", {{date, machine, "./save_data/Hades/" + date + ".zip"}}};
    ASSERT_TRUE(set_backup_list_info(game("Hades"), info));
  }
  on("A");
  sync_ok();
  on("B");
  SyncReport report = sync_ok();
  // The machine that syncs second has to give way. A's backup already holds the date on the
  // server, so B moves its own to 09-07-04, both locally and in what it sends.
  ASSERT_EQ(report.moved.size(), 1u);
  EXPECT_EQ(report.moved[0].moved, (MovedBackup{date, next}));
  on("A");
  sync_ok();

  // The cloud's backup keeps its date everywhere; B's moved to the next second.
  Entries both{{date, "A"}, {next, "B"}};
  for (const char* machine : {"A", "B"}) {
    fs::path folder = dir_ / machine / "save_data/Hades";
    EXPECT_EQ(entries_of(read_file(folder / "Backups.json")), both) << machine;
    EXPECT_EQ(read_file(folder / (date + ".zip")), text_archive("zip of A")) << machine;
    EXPECT_EQ(read_file(folder / (next + ".zip")), text_archive("zip of B")) << machine;
  }
  EXPECT_EQ(remote_entries("Hades"), both);
  EXPECT_EQ(read_file(remote("save_data/Hades/" + next + ".zip")), text_archive("zip of B"));
  // B lists its moved backup with the path of the archive it moved to.
  auto moved = parse_backup_list_info(read_file(dir_ / "B/save_data/Hades/Backups.json"));
  ASSERT_TRUE(moved);
  // Moving a backup means renaming the archive, changing the date and changing the stored path
  // together. An entry with the new date and the old path would point at the archive that now
  // belongs to A.
  EXPECT_EQ(moved->backups.back().path, "./save_data/Hades/" + next + ".zip");
}

TEST_F(ApacheSync, AGameAddedOnEachSideReachesTheOtherAndSettingsStayLocal) {
  on("A");
  Config a = *get_config();
  // Set on A alone. B keeps the default, so the loop below can tell whether a sync carried
  // settings across along with the games.
  a.settings.show_edit_button = true;
  ASSERT_TRUE(set_config(a));
  add_game("Alpha");
  std::string alpha = backup("Alpha", "alpha save", "α");
  sync_ok();
  on("B");
  add_game("Beta");
  std::string beta = backup("Beta", "beta save", "β");
  sync_ok();
  on("A");
  sync_ok();

  for (const auto& [machine, games, edit_button] :
       {std::tuple{"A", std::vector<std::string>{"Alpha", "Beta"}, true},
        std::tuple{"B", std::vector<std::string>{"Beta", "Alpha"}, false}}) {
    on(machine);
    // The order differs by machine: its own game comes first and the one learned from the cloud is
    // appended. That gives Alpha, Beta on A and Beta, Alpha on B.
    EXPECT_EQ(configured_games(), games);
    EXPECT_EQ(local_entries("Alpha"), (Entries{{alpha, "α"}}));
    EXPECT_EQ(local_entries("Beta"), (Entries{{beta, "β"}}));
    EXPECT_EQ(get_config()->settings.show_edit_button, edit_button);
  }
  // A game added from the cloud keeps its own save locations, for the user to check.
  EXPECT_EQ(get_config()->games[1].save_paths,
            (std::vector<SaveUnit>{{SaveUnitType::File, (dir_ / "A" / "Alpha.sav").string()}}));
  std::vector<std::string> remote_games;
  auto remote_config = parse_config(read_file(remote("Quillfen.config.json")));
  ASSERT_TRUE(remote_config);
  for (const Game& game : remote_config->games) {
    remote_games.push_back(game.name);
  }
  EXPECT_EQ(remote_games, (std::vector<std::string>{"Alpha", "Beta"}));
}

TEST_F(ApacheSync, AGameDeletedHereStaysDeletedAndLeavesAMachineThatHasNothingNewOfIt) {
  on("A");
  add_game("Alpha");
  add_game("Beta");
  std::string alpha = backup("Alpha", "alpha save", "α");
  sync_ok();
  on("B");
  sync_ok();
  ASSERT_EQ(configured_games(), (std::vector<std::string>{"Alpha", "Beta"}));

  on("A");
  ASSERT_TRUE(delete_game(game("Alpha")));
  EXPECT_TRUE(sync_ok().deleted_elsewhere.empty());
  sync_ok();
  EXPECT_EQ(configured_games(), (std::vector<std::string>{"Beta"}));
  EXPECT_EQ(remote_games(), (std::vector<std::string>{"Beta"}));
  // Machines that still list the game may still want its backups.
  EXPECT_EQ(remote_entries("Alpha"), (Entries{{alpha, "α"}}));

  on("B");
  SyncReport report = sync_ok();
  ASSERT_EQ(report.deleted_elsewhere.size(), 1u);
  EXPECT_EQ(report.deleted_elsewhere[0].game, "Alpha");
  EXPECT_FALSE(report.deleted_elsewhere[0].kept);
  EXPECT_EQ(configured_games(), (std::vector<std::string>{"Beta"}));
  EXPECT_EQ(local_entries("Alpha"), (Entries{{alpha, "α"}}));
  EXPECT_TRUE(sync_ok().deleted_elsewhere.empty());
  EXPECT_EQ(configured_games(), (std::vector<std::string>{"Beta"}));
  EXPECT_EQ(remote_games(), (std::vector<std::string>{"Beta"}));
}

TEST_F(ApacheSync, AGameDeletedElsewhereComesBackWithABackupMadeSinceThatTheServerLacked) {
  on("A");
  add_game("Alpha");
  std::string first = backup("Alpha", "alpha save", "α");
  sync_ok();
  on("B");
  sync_ok();
  std::string second = backup("Alpha", "later save", "β");
  on("A");
  ASSERT_TRUE(delete_game(game("Alpha")));
  sync_ok();

  on("B");
  SyncReport report = sync_ok();
  ASSERT_EQ(report.deleted_elsewhere.size(), 1u);
  EXPECT_EQ(report.deleted_elsewhere[0].game, "Alpha");
  EXPECT_TRUE(report.deleted_elsewhere[0].kept);
  EXPECT_EQ(configured_games(), (std::vector<std::string>{"Alpha"}));
  EXPECT_EQ(remote_entries("Alpha"), (Entries{{first, "α"}, {second, "β"}}));
  // A backup made after the deletion outweighs it: the game is listed on the server again, for
  // good, and comes back to A with every backup.
  EXPECT_EQ(remote_games(), (std::vector<std::string>{"Alpha"}));
  EXPECT_TRUE(sync_ok().deleted_elsewhere.empty());
  EXPECT_EQ(configured_games(), (std::vector<std::string>{"Alpha"}));
  on("A");
  EXPECT_TRUE(sync_ok().deleted_elsewhere.empty());
  EXPECT_EQ(configured_games(), (std::vector<std::string>{"Alpha"}));
  EXPECT_EQ(local_entries("Alpha"), (Entries{{first, "α"}, {second, "β"}}));
}

TEST_F(ApacheSync, AGameDeletedHereComesBackWhenAnotherMachineBackedItUpSince) {
  on("A");
  add_game("Alpha");
  std::string first = backup("Alpha", "alpha save", "α");
  sync_ok();
  on("B");
  sync_ok();
  on("A");
  ASSERT_TRUE(delete_game(game("Alpha")));
  // B plays on, unaware, and its backup reaches the server before A's deletion does.
  on("B");
  std::string second = backup("Alpha", "later save", "β");
  sync_ok();
  on("A");
  SyncReport report = sync_ok();
  EXPECT_EQ(report.back_after_deletion, (std::vector<std::string>{"Alpha"}));
  EXPECT_EQ(configured_games(), (std::vector<std::string>{"Alpha"}));
  EXPECT_EQ(local_entries("Alpha"), (Entries{{first, "α"}, {second, "β"}}));
  EXPECT_EQ(remote_games(), (std::vector<std::string>{"Alpha"}));
  EXPECT_TRUE(sync_ok().back_after_deletion.empty());
  on("B");
  EXPECT_TRUE(sync_ok().deleted_elsewhere.empty());
  EXPECT_EQ(configured_games(), (std::vector<std::string>{"Alpha"}));
}

TEST_F(ApacheSync, ASyncWithTheBackupDiskUnpluggedWritesNothingHere) {
  on("A");
  add_game("Hades");
  backup("Hades", "s", "first");
  sync_ok();
  on("B");
  sync_ok();
  backup("Hades", "t", "second");
  sync_ok();
  on("A");
  fs::rename("save_data", "unplugged");
  auto synced = sync_all(*get_op(backend()));
  ASSERT_FALSE(synced);
  EXPECT_THAT(synced.error().display(), ::testing::HasSubstr("移动硬盘是否未连接"));
  EXPECT_FALSE(fs::exists("save_data"));
  fs::rename("unplugged", "save_data");
  sync_ok();
  EXPECT_EQ(local_entries("Hades"), remote_entries("Hades"));
}

TEST_F(ApacheSync, AServerErrorMidwayLeavesBothSidesConsistentAndARerunCompletes) {
  on("A");
  add_game("First");
  add_game("Second");
  backup("First", "f1", "f1");
  backup("Second", "s1", "s1");
  sync_ok();
  backup("First", "f2", "f2");
  backup("Second", "s2", "s2");
  on("B");
  sync_ok();
  backup("Second", "b", "b");
  sync_ok();
  on("A");
  server_->take_requests();

  // The server cannot write into the second game's folder: its next PUT answers 500. That game
  // is left as it was and named in the report; the first one syncs all the same.
  fs::path locked = remote("save_data/Second");
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec);
  ::testing::internal::CaptureStdout();
  auto cut = sync_all(*get_op(backend()));
  ::testing::internal::GetCapturedStdout();
  fs::permissions(locked, fs::perms::owner_write, fs::perm_options::add);
  ASSERT_TRUE(cut) << cut.error().detail();
  ASSERT_EQ(cut->skipped.size(), 1u);
  EXPECT_EQ(cut->skipped[0].game, "Second");
  EXPECT_EQ(cut->skipped[0].date, "");
  EXPECT_NE(cut->skipped[0].why.find("answered 500"), std::string::npos) << cut->skipped[0].why;
  auto requests = server_->take_requests();
  EXPECT_NE(std::find_if(requests.begin(), requests.end(),
                         [](const std::string& line) { return line.ends_with(" 500"); }),
            requests.end());
  EXPECT_EQ(expect_consistent("save_data"), 5u);          // A's four and B's one, downloaded
  EXPECT_EQ(expect_consistent(remote("save_data")), 4u);  // the first game's two more arrived
  EXPECT_EQ(remote_entries("First"), local_entries("First"));

  sync_ok();
  EXPECT_EQ(remote_entries("Second"), local_entries("Second"));
  EXPECT_EQ(expect_consistent(remote("save_data")), 5u);
  on("B");
  sync_ok();
  EXPECT_EQ(local_entries("First"), remote_entries("First"));
  EXPECT_EQ(local_entries("Second"), remote_entries("Second"));
  EXPECT_EQ(expect_consistent("save_data"), 5u);
}

TEST_F(ApacheSync, AHostileRemoteCatalogueWritesNothing) {
  struct Case {
    const char* what;
    std::string game;
    std::string date;
  };
  // The cases put a path where a single name belongs, once as a game name and twice as a backup
  // date. Joined to a folder unchecked, such a value would lead to a place outside the game's own
  // folder or into a nested one.
  for (const Case& c : std::vector<Case>{{"game name", "../x", "2024-01-01_00-00-00"},
                                         {"date", "Fine", "a/b"},
                                         {"date", "Fine", ".."}}) {
    Config theirs = default_config();
    theirs.games = {{c.game, {}, std::nullopt}};
    server_->seed("quillfen/Quillfen.config.json", *write_config(theirs));
    server_->seed("quillfen/save_data/Fine/Backups.json",
                  *write_backup_list_info({"Fine", {{c.date, "", "p"}}}));
    // The archive really exists at the place the date a/b leads to. The sync must therefore stop
    // because of the name, and not because a download found nothing.
    server_->seed("quillfen/save_data/Fine/a/b.zip", "evil");
    // The folder name contains the date, so each case starts on a machine of its own with a new
    // configuration and no sync state.
    on(std::string("victim of ") + c.date);
    add_game("Mine");
    std::string config_before = read_file("Quillfen.config.json");
    server_->take_requests();

    auto synced = sync_all(*get_op(backend()));
    ASSERT_FALSE(synced) << c.what;
    EXPECT_NE(synced.error().display().find("is not a single folder or file name"),
              std::string::npos)
        << synced.error().display();
    // Not even a PROPFIND is accepted here. The names have to be rejected right after the
    // configuration and catalogue were read, before a folder is listed or anything is sent.
    for (const std::string& line : server_->take_requests()) {
      EXPECT_TRUE(line.starts_with("GET ")) << c.what << ": " << line;
    }
    EXPECT_EQ(read_file("Quillfen.config.json"), config_before) << c.what;
    // No sync state may be recorded for a refused sync, because the next one would take it as the
    // last common state.
    EXPECT_FALSE(fs::exists(kSyncStatePath)) << c.what;
    EXPECT_FALSE(fs::exists("save_data/Fine")) << c.what;
    EXPECT_FALSE(fs::exists(fs::current_path().parent_path() / "x")) << c.what;
  }
}

// Playing on B after A: the newer backup A made is restored before play when B's saves still
// equal B's own latest backup, and left alone (with a word to the user) when they changed too.
TEST_F(ApacheSync, PlayFetchesAnotherMachinesNewerSavesOnlyWhenTheSavesHereDidNotChange) {
  std::vector<PlayNotice> told;
  PlayTell tell = [&told](const PlayNotice& notice) { told.push_back(notice); };
  on("A");
  add_game("Hades");
  backup("Hades", "v1", "first");
  sync_ok();
  on("B");
  sync_ok();
  write_file("Hades.sav", "v1");

  on("A");
  std::string second = backup("Hades", "v2", "second");
  sync_ok();
  on("B");
  // Off by default: nothing is synchronised.
  sync_before_play(game("Hades"), tell);
  EXPECT_TRUE(told.empty());
  EXPECT_EQ(local_entries("Hades").size(), 1u);
  ASSERT_TRUE(update_local_settings([](LocalSettings& settings) {
    settings.sync_around_play = true;
    return true;
  }));
  sync_before_play(game("Hades"), tell);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].kind, PlayNotice::Kind::RestoredNewer);
  EXPECT_EQ(told[0].detail, second);
  EXPECT_EQ(read_file("Hades.sav"), "v2");

  on("A");
  std::string third = backup("Hades", "v3", "third");
  sync_ok();
  on("B");
  write_file("Hades.sav", "B's own progress");
  told.clear();
  sync_before_play(game("Hades"), tell);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].kind, PlayNotice::Kind::NewerElsewhere);
  EXPECT_EQ(told[0].detail, third);
  EXPECT_EQ(read_file("Hades.sav"), "B's own progress");

  // A server that is gone is told, and play goes on.
  server_.reset();
  told.clear();
  sync_before_play(game("Hades"), tell);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].kind, PlayNotice::Kind::SyncFailed);
  EXPECT_EQ(read_file("Hades.sav"), "B's own progress");
}

TEST_F(ApacheSync, AGamesPartWaitsForAnOperationOnThatGame) {
  on("A");
  add_game("Hades");
  backup("Hades", "s", "first");
  // What a running backup, restore or deletion holds.
  std::optional<FolderLock> busy(lock_game(*GameName::parse("Hades")));
  auto syncing = std::async(std::launch::async, [&] { return sync_all(*get_op(backend())); });
  // The timeout is the expected result: the sync is still waiting after half a second. The missing
  // remote catalogue on the next line shows that it has not published this game's part in the
  // meantime.
  EXPECT_EQ(syncing.wait_for(500ms), std::future_status::timeout);
  EXPECT_FALSE(fs::exists(remote("save_data/Hades/Backups.json")));
  busy.reset();
  auto synced = syncing.get();
  ASSERT_TRUE(synced) << synced.error().detail();
  EXPECT_EQ(remote_entries("Hades"), local_entries("Hades"));
}

TEST_F(ApacheSync, CutOffAtEveryRequestBothSidesStayConsistentAndARerunCompletes) {
  // Between us and Apache: a proxy that answers 500 to the n-th request of a sync, read or write;
  // folder listings, locks and lock releases aside: a server that fails a lock is one without
  // locks (the catalogue's tag still guards the write), and a lock not given back runs out.
  int port = std::stoi(server_->endpoint().substr(std::string("http://127.0.0.1:").size()));
  std::atomic<int> requests = 0;
  std::atomic<int> fail_at = 0;
  TinyHttpServer proxy([&](const TinyHttpServer::Request& request) -> TinyHttpServer::Reply {
    if (request.method != "PROPFIND" && request.method != "LOCK" && request.method != "UNLOCK" &&
        ++requests == fail_at) {
      return {500, "cut off"};
    }
    return forward(port, request);
  });
  Backend through_proxy{Backend::WebDAV{proxy.endpoint() + "/dav", "", ""}};
  auto sync_through_proxy = [&]() {
    ::testing::internal::CaptureStdout();
    auto synced = sync_all(*get_op(through_proxy));
    ::testing::internal::GetCapturedStdout();
    return synced;
  };

  // Both machines hold two games; then each backs up, deletes and describes while apart, and
  // both have a backup of the second game from one second.
  const std::string clash = "2024-05-01_09-07-03";
  auto clashing_backup = [&](const char* machine) {
    write_file(fs::path("save_data/Celeste") / (clash + ".zip"),
               text_archive(std::string("zip of ") + machine));
    ASSERT_TRUE(set_backup_list_info(game("Celeste"), {"Celeste", {{clash, machine, "p"}}}));
  };
  on("A");
  add_game("Hades");
  add_game("Celeste");
  std::string old1 = backup("Hades", "old 1", "old 1");
  std::string old2 = backup("Hades", "old 2", "old 2");
  ASSERT_TRUE(sync_through_proxy());
  on("B");
  ASSERT_TRUE(sync_through_proxy());
  backup("Hades", "b", "b");
  ASSERT_TRUE(set_backup_describe(game("Hades"), old2, "described on B"));
  clashing_backup("B");
  ASSERT_TRUE(sync_through_proxy());
  on("A");
  ASSERT_TRUE(delete_backup(game("Hades"), old1));
  backup("Hades", "a", "a");
  clashing_backup("A");

  // From this one state, the sync is cut off at its first request, then its second, and so on;
  // each time both sides must be consistent, and a rerun must end where an uncut sync ends.
  const fs::path local_before = dir_ / "A before";
  const fs::path remote_before = dir_ / "server before";
  fs::copy(dir_ / "A", local_before, fs::copy_options::recursive);
  fs::copy(server_->storage(), remote_before, fs::copy_options::recursive);
  auto restore = [&] {
    fs::current_path(dir_);
    fs::remove_all(dir_ / "A");
    fs::copy(local_before, dir_ / "A", fs::copy_options::recursive);
    for (const auto& entry : fs::directory_iterator(server_->storage())) fs::remove_all(entry);
    fs::copy(remote_before, server_->storage(), fs::copy_options::recursive);
    server_->seed("restored", "");  // hands the files back to the server's user
    on("A");
  };
  auto outcome = [&] {
    return std::tuple{local_entries("Hades"), local_entries("Celeste"), remote_entries("Hades"),
                      remote_entries("Celeste")};
  };
  fail_at = 0;
  requests = 0;
  ASSERT_TRUE(sync_through_proxy());
  const int uncut_requests = requests;
  const auto uncut = outcome();
  for (fail_at = 1;; ++fail_at) {
    restore();
    requests = 0;
    auto cut = sync_through_proxy();
    expect_consistent("save_data");
    expect_consistent(remote("save_data"));
    // A cut fails the sync, or only the game it fell in, which the report then names.
    if (cut && cut->skipped.empty()) break;
    if (cut) {
      EXPECT_NE(cut->skipped.front().why.find("cut off"), std::string::npos)
          << cut->skipped.front().why;
    } else {
      EXPECT_NE(cut.error().detail().find("cut off"), std::string::npos) << cut.error().detail();
    }
    int cut_at = fail_at;
    fail_at = 0;
    auto rerun = sync_through_proxy();
    ASSERT_TRUE(rerun) << "cut at request " << cut_at << ": " << rerun.error().detail();
    EXPECT_EQ(outcome(), uncut) << "cut at request " << cut_at;
    fail_at = cut_at;
  }
  EXPECT_EQ(fail_at, uncut_requests + 1);  // every request of the uncut sync was cut once
  EXPECT_GT(uncut_requests, 10);
  fail_at = 0;
  on("B");
  ASSERT_TRUE(sync_through_proxy());
  on("A");
  ASSERT_TRUE(sync_through_proxy());

  Entries hades = local_entries("Hades");
  EXPECT_EQ(hades.size(), 3u);  // old 2, a, b
  EXPECT_EQ(std::count(hades.begin(), hades.end(), std::pair{old2, std::string("described on B")}),
            1);
  Entries celeste{{clash, "B"}, {next_free_date(clash, {}), "A"}};
  for (const char* machine : {"A", "B"}) {
    on(machine);
    EXPECT_EQ(local_entries("Hades"), hades) << machine;
    EXPECT_EQ(local_entries("Celeste"), celeste) << machine;
    EXPECT_EQ(read_file(fs::path("save_data/Celeste") / (clash + ".zip")), text_archive("zip of B"))
        << machine;
    EXPECT_FALSE(fs::exists(fs::path("save_data/Hades") / (old1 + ".zip"))) << machine;
  }
  EXPECT_EQ(remote_entries("Hades"), hades);
  EXPECT_EQ(remote_entries("Celeste"), celeste);
  EXPECT_FALSE(fs::exists(remote("save_data/Hades/" + old1 + ".zip")));
}

// ---- A cloud side that fails at step n, without a server ---------------------------------------

// The cloud as a folder: remote paths below `root`, every call of the synchronisation counted and
// the `fail_at`-th one failing, reads as well as writes.
class FolderSide final : public CloudSide {
 public:
  explicit FolderSide(fs::path root) : root_(std::move(root)) {}

  // Counts from the creation of the object and is not reset, so one FolderSide serves one sync.
  int calls = 0;
  int fail_at = 0;  // 0: none fails

  Result<TaggedFile, StorageError> read(std::string_view path) override {
    if (auto cut = step(path); !cut) return std::unexpected(cut.error());
    auto bytes = read_whole_file(file(path).string());
    if (!bytes) return std::unexpected(missing(path));
    return TaggedFile{std::move(*bytes), std::nullopt};
  }
  Result<std::map<std::string, RemoteFileFacts>, StorageError> list(
      std::string_view path) override {
    if (auto cut = step(path); !cut) return std::unexpected(cut.error());
    if (!fs::is_directory(file(path))) return std::unexpected(missing(path));
    std::map<std::string, RemoteFileFacts> files;
    for (const auto& entry : fs::directory_iterator(file(path))) {
      if (!entry.is_regular_file()) continue;
      std::string name = entry.path().filename().string();
      files[std::string(path) + name] = {entry.file_size(), std::nullopt};
    }
    return files;
  }
  Result<void, TransferError> fetch(std::string_view path, const fs::path& local,
                                    TransferProgress progress) override {
    if (auto cut = step(path); !cut) return std::unexpected(cut.error());
    if (!fs::is_regular_file(file(path))) return std::unexpected(missing(path));
    fs::copy_file(file(path), local, fs::copy_options::overwrite_existing);
    fs::permissions(local, static_cast<fs::perms>(0644));
    if (progress) progress(fs::file_size(local));
    return {};
  }
  Result<void, TransferError> send(std::string_view path, const fs::path& local,
                                   TransferProgress progress) override {
    if (auto cut = step(path); !cut) return std::unexpected(cut.error());
    auto bytes = read_whole_file(local.string());
    if (!bytes) return std::unexpected(bytes.error());
    store(path, *bytes);
    if (progress) progress(bytes->size());
    return {};
  }
  // A folder keeps no entity tags; it does know whether a file is there.
  Result<void, StorageError> write(std::string_view path, std::string_view text,
                                   const WriteGuard& guard) override {
    if (auto cut = step(path); !cut) return cut;
    if (guard.condition.kind == WriteCondition::Kind::Absent && fs::exists(file(path))) {
      return std::unexpected(StorageError(StorageErrorKind::PreconditionFailed, "exists"));
    }
    store(path, text);
    return {};
  }
  Result<void, StorageError> remove(std::string_view path, const RemoteLock*) override {
    if (auto cut = step(path); !cut) return cut;
    fs::remove(file(path));
    return {};
  }
  Result<void, StorageError> move(std::string_view from, std::string_view to, bool replace,
                                  const RemoteLock*) override {
    if (auto cut = step(from); !cut) return cut;
    if (!fs::exists(file(from))) return std::unexpected(missing(from));
    if (!replace && fs::exists(file(to))) {
      return std::unexpected(StorageError(StorageErrorKind::PreconditionFailed, "exists"));
    }
    fs::rename(file(from), file(to));
    return {};
  }
  // A folder offers no locks.
  Result<std::optional<RemoteLock>, StorageError> lock(std::string_view path) override {
    if (auto cut = step(path); !cut) return std::unexpected(cut.error());
    return std::optional<RemoteLock>();
  }
  Result<void, StorageError> unlock(const RemoteLock&) override { return {}; }

 private:
  Result<void, StorageError> step(std::string_view path) {
    // The equality makes exactly one call fail. With fail_at 3, calls 1 and 2 succeed, call 3
    // fails and a call 4, if the sync still made one, would succeed again.
    if (++calls != fail_at) return {};
    return std::unexpected(
        StorageError(StorageErrorKind::Unexpected, "cut off at " + std::string(path)));
  }
  static StorageError missing(std::string_view path) {
    return StorageError(StorageErrorKind::NotFound, std::string(path) + " is not there");
  }
  fs::path file(std::string_view path) const { return root_ / webdav::normalise_path(path); }
  void store(std::string_view path, std::string_view bytes) const {
    // Creates missing parent folders on the way, so the sync needs no separate call to make them
    // and none is counted.
    fs::create_directories(file(path).parent_path());
    ASSERT_TRUE(replace_file_atomically(file(path).string(), std::string(bytes), 0644));
  }

  fs::path root_;
};

// Runs the same merge against a plain folder. No server is started, so server_ is null and the
// helpers built on it, on() and sync_ok() among them, are replaced by at() and sync().
class FolderSync : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    cloud_ = dir_ / "cloud";
    fs::create_directories(cloud_);
  }

  // Moves to the working folder of `machine`, made with a default configuration.
  void at(const std::string& machine) {
    fs::path folder = dir_ / machine;
    bool fresh = !fs::exists(folder);
    fs::create_directories(folder);
    fs::current_path(folder);
    if (fresh) {
      ASSERT_TRUE(set_config(default_config()));
    }
  }

  Result<SyncReport, BackendError> sync(int fail_at = 0) {
    // A new side for each run starts its count at 0 again, so fail_at refers to this sync alone.
    // The files live on in cloud_.
    FolderSide side(cloud_);
    side.fail_at = fail_at;
    ::testing::internal::CaptureStdout();
    auto synced = sync_with(side, "folder", "");
    ::testing::internal::GetCapturedStdout();
    // Saved before the side goes out of scope, so that the test can learn how many steps an uncut
    // sync takes.
    calls_ = side.calls;
    return synced;
  }

  Entries cloud_entries(const std::string& name) const {
    return entries_of(read_file(cloud_ / "save_data" / name / "Backups.json"));
  }

  fs::path cloud_;
  int calls_ = 0;
};

TEST_F(FolderSync, CutAtEveryStepBothSidesStaySoundAndARerunCompletes) {
  // Both machines hold two games; then each backs up, deletes and describes while apart.
  at("B");
  add_game("Hades");
  add_game("Celeste");
  std::string old1 = backup("Hades", "old 1", "old 1");
  std::string old2 = backup("Hades", "old 2", "old 2");
  backup("Celeste", "c", "c");
  ASSERT_TRUE(sync());
  at("A");
  ASSERT_TRUE(sync());
  ASSERT_EQ(local_entries("Hades").size(), 2u);
  at("B");
  backup("Hades", "b", "b");
  ASSERT_TRUE(set_backup_describe(game("Hades"), old2, "described on B"));
  ASSERT_TRUE(sync());
  at("A");
  ASSERT_TRUE(delete_backup(game("Hades"), old1));
  backup("Hades", "a", "a");
  backup("Celeste", "c on A", "c on A");

  // From this one state, the sync fails at its first step, then its second, and so on.
  const fs::path local_before = dir_ / "A before";
  const fs::path cloud_before = dir_ / "cloud before";
  fs::copy(dir_ / "A", local_before, fs::copy_options::recursive);
  fs::copy(cloud_, cloud_before, fs::copy_options::recursive);
  auto restore = [&] {
    fs::current_path(dir_);
    for (const auto& [saved, live] :
         {std::pair{local_before, dir_ / "A"}, {cloud_before, cloud_}}) {
      fs::remove_all(live);
      fs::copy(saved, live, fs::copy_options::recursive);
    }
    at("A");
  };
  auto outcome = [&] {
    return std::tuple{local_entries("Hades"), local_entries("Celeste"), cloud_entries("Hades"),
                      cloud_entries("Celeste")};
  };
  auto uncut_sync = sync();
  ASSERT_TRUE(uncut_sync);
  // A folder offers no locks: the report says the sync was not kept apart from others.
  EXPECT_TRUE(uncut_sync->unguarded);
  const int uncut_calls = calls_;
  const auto uncut = outcome();
  int fail_at = 1;
  for (;; ++fail_at) {
    restore();
    auto cut = sync(fail_at);
    expect_consistent("save_data");
    expect_consistent(cloud_ / "save_data");
    // A cut fails the sync, or only the game it fell in, which the report then names.
    if (cut && cut->skipped.empty()) break;
    const std::string why = cut ? cut->skipped.front().why : cut.error().detail();
    EXPECT_NE(why.find("cut off at"), std::string::npos) << why;
    auto rerun = sync();
    ASSERT_TRUE(rerun) << "cut at step " << fail_at << ": " << rerun.error().detail();
    EXPECT_EQ(outcome(), uncut) << "cut at step " << fail_at;
  }
  EXPECT_EQ(fail_at, uncut_calls + 1);  // every step of the uncut sync failed once
  EXPECT_GT(uncut_calls, 10);

  Entries hades = local_entries("Hades");
  EXPECT_EQ(hades.size(), 3u);  // old 2, b, a
  EXPECT_EQ(std::count(hades.begin(), hades.end(), std::pair{old2, std::string("described on B")}),
            1);
  EXPECT_FALSE(fs::exists(cloud_ / "save_data/Hades" / (old1 + ".zip")));
  at("B");
  ASSERT_TRUE(sync());
  EXPECT_EQ(local_entries("Hades"), hades);
  EXPECT_EQ(local_entries("Celeste"), cloud_entries("Celeste"));
  EXPECT_EQ(local_entries("Celeste").size(), 2u);
}

// ---- One date, two backups ---------------------------------------------------------------------

// A deletion and a backup within one second: the new backup takes the date on every machine, and
// the deleted one comes back nowhere.
TEST_F(ApacheSync, ADateReusedAfterADeletionIsTheNewBackupEverywhere) {
  const std::string date = "2024-05-01_09-07-03";
  const std::string next = "2024-05-01_09-07-04";
  const std::string old_archive = archive_of("A's old save");
  const std::string new_archive = archive_of("C's new save");
  on("A");
  add_game("Hades");
  backup_at("Hades", date, "old", old_archive);
  sync_ok();
  for (const char* machine : {"B", "C"}) {
    on(machine);
    sync_ok();
  }
  // C deletes the backup and backs up again within the same second.
  ASSERT_TRUE(delete_backup(game("Hades"), date));
  backup_at("Hades", date, "new", new_archive);
  for (const char* machine : {"C", "A", "B", "C"}) {
    on(machine);
    sync_ok();
  }

  for (const char* machine : {"A", "B", "C"}) {
    fs::path folder = dir_ / machine / "save_data/Hades";
    EXPECT_EQ(entries_of(read_file(folder / "Backups.json")), (Entries{{date, "new"}})) << machine;
    EXPECT_EQ(read_file(folder / (date + ".zip")), new_archive) << machine;
    EXPECT_FALSE(fs::exists(folder / (next + ".zip"))) << machine;
  }
  EXPECT_EQ(remote_entries("Hades"), (Entries{{date, "new"}}));
  EXPECT_EQ(read_file(remote("save_data/Hades/" + date + ".zip")), new_archive);
}

TEST_F(ApacheSync, ADateReusedOnTheServerReplacesTheBaseBackupThere) {
  const std::string date = "2024-05-01_09-07-03";
  const std::string next = "2024-05-01_09-07-04";
  const std::string old_archive = archive_of("the old save");
  const std::string new_archive = archive_of("C's new save");
  on("A");
  add_game("Hades");
  backup_at("Hades", date, "old", old_archive);
  sync_ok();
  on("C");
  sync_ok();
  // C deletes the backup and lets the server know; then a backup of C's takes the same date
  // (its clock) and reaches the server while A still holds the old one.
  ASSERT_TRUE(delete_backup(game("Hades"), date));
  sync_ok();
  backup_at("Hades", date, "new", new_archive);
  sync_ok();
  for (const char* machine : {"A", "C", "A"}) {
    on(machine);
    sync_ok();
  }

  // The server no longer holds the base's backup of that date but a new one: the old one was
  // deleted there, and the new one takes its place on A too.
  for (const char* machine : {"A", "C"}) {
    fs::path folder = dir_ / machine / "save_data/Hades";
    EXPECT_EQ(entries_of(read_file(folder / "Backups.json")), (Entries{{date, "new"}})) << machine;
    EXPECT_EQ(read_file(folder / (date + ".zip")), new_archive) << machine;
    EXPECT_FALSE(fs::exists(folder / (next + ".zip"))) << machine;
  }
  EXPECT_EQ(remote_entries("Hades"), (Entries{{date, "new"}}));
}

TEST_F(ApacheSync, ABaseWithoutArchiveRecordsStillMergesDeletionsAndDescriptions) {
  on("A");
  add_game("Hades");
  std::string kept = backup("Hades", "one", "one");
  std::string dropped = backup("Hades", "two", "two");
  sync_ok();
  on("B");
  sync_ok();
  // A base as older versions wrote it: dates and descriptions only.
  for (const char* machine : {"A", "B"}) {
    auto state = nlohmann::json::parse(read_file(dir_ / machine / kSyncStatePath));
    for (auto& game : state["games"]) {
      for (auto& backup : game["backups"]) {
        // Without these keys the record has no way to say which archive a date stood for. A date
        // missing on one side must still be taken for a deletion, and a changed text for a new
        // description.
        for (const char* key : {"size", "sha256", "local_stamp", "remote_etag"}) backup.erase(key);
      }
    }
    write_file(dir_ / machine / kSyncStatePath, state.dump(2));
  }
  // The loop above used absolute paths and left the working directory alone, so this deletion
  // still happens on B.
  ASSERT_TRUE(delete_backup(game("Hades"), dropped));
  ASSERT_TRUE(set_backup_describe(game("Hades"), kept, "described on B"));
  sync_ok();
  on("A");
  sync_ok();
  EXPECT_EQ(local_entries("Hades"), (Entries{{kept, "described on B"}}));
  EXPECT_EQ(remote_entries("Hades"), (Entries{{kept, "described on B"}}));
  EXPECT_FALSE(fs::exists(remote("save_data/Hades/" + dropped + ".zip")));
  // The sync that read the old form has written the record back with the checksum, so from then on
  // this machine can tell archives of one date apart.
  EXPECT_NE(read_file(kSyncStatePath).find("sha256"), std::string::npos);
}

// An archive on the server that no catalogue lists is either this machine's own, left by a cut
// sync, or lost from a catalogue (a race, a server that dropped a write): the first goes, the
// second is listed again rather than ignored.
TEST_F(ApacheSync, AnArchiveACutSyncLeftUnlistedIsRemovedAndAnotherIsListedAgain) {
  int port = std::stoi(server_->endpoint().substr(std::string("http://127.0.0.1:").size()));
  bool refuse_catalogue = false;
  TinyHttpServer proxy([&](const TinyHttpServer::Request& request) -> TinyHttpServer::Reply {
    if (refuse_catalogue && request.method == "PUT" && request.target.ends_with("Backups.json")) {
      return {500, "cut off"};
    }
    return forward(port, request);
  });
  Backend through_proxy{Backend::WebDAV{proxy.endpoint() + "/dav", "", ""}};
  on("A");
  add_game("Hades");
  std::string first = backup("Hades", "one", "one");
  ASSERT_TRUE(sync_all(*get_op(through_proxy)));
  // Another machine's archive, whose catalogue entry the server lost.
  const std::string theirs = "2026-06-01_00-00-00";
  server_->seed("quillfen/save_data/Hades/" + theirs + ".zip", archive_of("theirs"));
  backup_at("Hades", "2024-05-01_09-07-03", "cut", archive_of("cut"));
  refuse_catalogue = true;
  ::testing::internal::CaptureStdout();
  auto cut = sync_all(*get_op(through_proxy));
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(cut);
  EXPECT_TRUE(fs::exists(remote("save_data/Hades/2024-05-01_09-07-03.zip")));
  EXPECT_EQ(remote_entries("Hades"), (Entries{{first, "one"}}));

  // The backup is deleted here before the next sync: nothing will list its archive again.
  ASSERT_TRUE(delete_backup(game("Hades"), "2024-05-01_09-07-03"));
  refuse_catalogue = false;
  ::testing::internal::CaptureStdout();
  auto synced = sync_all(*get_op(through_proxy));
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(synced) << synced.error().detail();
  EXPECT_FALSE(fs::exists(remote("save_data/Hades/2024-05-01_09-07-03.zip")));
  EXPECT_EQ(read_file(remote("save_data/Hades/" + theirs + ".zip")), archive_of("theirs"));
  EXPECT_EQ(remote_entries("Hades"), (Entries{{theirs, ""}, {first, "one"}}));
  EXPECT_EQ(local_entries("Hades"), remote_entries("Hades"));
  EXPECT_EQ(read_file(fs::path("save_data/Hades") / (theirs + ".zip")), archive_of("theirs"));
}

// A server's entry whose date is no date, or lies far in the future, would take "newest" for
// good: it is refused, named in the report, and left on the server as it is.
TEST_F(ApacheSync, AServersOddDatesAreRefusedAndNamed) {
  const std::vector<std::string> odd{"２０２４-05-01_09-07-03", "zzz", "9999-01-01_00-00-00"};
  const std::string fine = "2024-05-01_09-07-03";
  BackupListInfo theirs{"Hades", {}};
  for (const std::string& date : odd) {
    theirs.backups.push_back({date, "odd", "p"});
    server_->seed("quillfen/save_data/Hades/" + date + ".zip", archive_of(date));
  }
  theirs.backups.push_back({fine, "fine", "p"});
  server_->seed("quillfen/save_data/Hades/" + fine + ".zip", archive_of(fine));
  const std::string catalogue = *write_backup_list_info(theirs);
  server_->seed("quillfen/save_data/Hades/Backups.json", catalogue);
  on("A");
  add_game("Hades");

  ::testing::internal::CaptureStdout();
  auto synced = sync_all(*get_op(backend()));
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(synced) << synced.error().detail();
  std::map<std::string, std::string> skipped;
  for (const SyncReport::Skipped& entry : synced->skipped) skipped[entry.date] = entry.why;
  EXPECT_EQ(skipped.size(), 3u);
  EXPECT_EQ(skipped[odd[0]], "its date is not of the form 2024-05-01_09-07-03");
  EXPECT_EQ(skipped[odd[1]], "its date is not of the form 2024-05-01_09-07-03");
  EXPECT_EQ(skipped[odd[2]], "its date lies in the future");
  EXPECT_EQ(local_entries("Hades"), (Entries{{fine, "fine"}}));
  Entries kept = entries_of(catalogue);
  Entries there = remote_entries("Hades");
  std::sort(kept.begin(), kept.end());
  std::sort(there.begin(), there.end());
  EXPECT_EQ(there, kept);
  for (const std::string& date : odd) {
    EXPECT_EQ(read_file(remote("save_data/Hades/" + date + ".zip")), archive_of(date)) << date;
    EXPECT_FALSE(fs::exists(fs::path("save_data/Hades") / (date + ".zip"))) << date;
  }
}

TEST_F(ApacheSync, RemotePathsHoldNoDoubleSlashOrDotSegment) {
  int port = std::stoi(server_->endpoint().substr(std::string("http://127.0.0.1:").size()));
  TinyHttpServer proxy(
      [&](const TinyHttpServer::Request& request) { return forward(port, request); });
  // The address as a user may type it, with a trailing slash.
  Backend through_proxy{Backend::WebDAV{proxy.endpoint() + "/dav/", "", ""}};
  on("A");
  add_game("Hades");
  backup("Hades", "one", "one");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(sync_all(*get_op(through_proxy)));
  ASSERT_TRUE(upload_all(*get_op(through_proxy)));
  ASSERT_TRUE(compare_all(*get_op(through_proxy)));
  ::testing::internal::GetCapturedStdout();
  // Covers a sync, an upload of everything and a comparison, so the paths of three commands are
  // checked in one go.
  auto requests = proxy.requests();
  EXPECT_GT(requests.size(), 5u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.target.find("//"), std::string::npos)
        << request.method << " " << request.target;
    EXPECT_EQ(request.target.find("/./"), std::string::npos)
        << request.method << " " << request.target;
    EXPECT_TRUE(request.target.starts_with("/dav/quillfen/")) << request.target;
  }
}

// A slow server holds no local work: the sync brings the archive here before it takes the game's
// lock, so a backup of the game made meanwhile goes ahead; and a sync with another server runs
// beside it.
TEST_F(ApacheSync, ABackupDuringASyncThatStallsGoesAheadAndSoDoesASyncWithAnotherServer) {
  on("A");
  add_game("Hades");
  backup("Hades", "from A", "a");
  sync_ok();
  on("B");
  // The game must be known on B before the sync starts, so that B can back it up while its first
  // download is stalled.
  add_game("Hades");

  int port = std::stoi(server_->endpoint().substr(std::string("http://127.0.0.1:").size()));
  std::promise<void> stalled;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  TinyHttpServer proxy([&](const TinyHttpServer::Request& request) -> TinyHttpServer::Reply {
    if (request.method == "GET" && request.target.ends_with(".zip")) {
      // A promise can be set once; a second call would throw. This relies on the stalled sync
      // asking for a single archive, which holds because B lacks just the one that A sent.
      stalled.set_value();
      released.wait();
      return {500, "the stall ended"};
    }
    return forward(port, request);
  });
  Backend slow{Backend::WebDAV{proxy.endpoint() + "/dav", "", ""}};
  ::testing::internal::CaptureStdout();
  auto syncing = std::async(std::launch::async, [&] { return sync_all(*get_op(slow)); });
  // From here on the sync is known to be in the middle of a download, so what follows does not
  // depend on timing.
  stalled.get_future().wait();

  // Runs in a thread of its own, so that a backup blocked by the sync turns up as an expired wait
  // and does not hang the test.
  auto backing_up = std::async(std::launch::async, [&] {
    write_file("Hades.sav", "B's save");
    return backup_save(game("Hades"), "during the sync");
  });
  bool backed_up = backing_up.wait_for(60s) == std::future_status::ready;
  auto healthy = std::async(std::launch::async, [&] { return compare_all(*get_op(backend())); });
  bool compared = healthy.wait_for(60s) == std::future_status::ready;
  auto other_server = std::async(std::launch::async, [&] { return sync_all(*get_op(backend())); });
  bool synced_elsewhere = other_server.wait_for(60s) == std::future_status::ready;
  // Taken before the release. It shows that the backup, the comparison and the other sync finished
  // while this one was still waiting, and not after it.
  bool sync_still_stalled = syncing.wait_for(0s) == std::future_status::timeout;
  // Comes before the assertions on purpose. The futures from std::async wait for their thread when
  // destroyed, so leaving the test with the server still stalled would block forever.
  release.set_value();
  auto cut = syncing.get();
  ::testing::internal::GetCapturedStdout();

  ASSERT_TRUE(backed_up);
  EXPECT_TRUE(sync_still_stalled);
  EXPECT_TRUE(backing_up.get());
  EXPECT_TRUE(compared);
  ASSERT_TRUE(synced_elsewhere);
  EXPECT_TRUE(other_server.get());
  // The released request is answered with a 500, so the stalled sync has to fail, even though
  // another sync has finished the work in the meantime.
  EXPECT_FALSE(cut);
  // What the stalled sync left is consistent, and a rerun completes.
  expect_consistent("save_data");
  sync_ok();
  // One is A's backup and the other was made during the stall.
  EXPECT_EQ(local_entries("Hades").size(), 2u);
  EXPECT_EQ(remote_entries("Hades"), local_entries("Hades"));
}

// ---- Three machines at random ------------------------------------------------------------------

// Three machines back up (at dates drawn from a few seconds, so dates clash and come back), delete,
// describe and sync in a random order given by a seed; some syncs are killed (SIGKILL) at a random
// request. After every machine has synced twice without faults, all machines and the server list
// the same backups with the same archives, and every backup no machine deleted is still there.
class RandomSync : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    start(DavKind::Apache);
  }
};

TEST_F(RandomSync, ThreeMachinesConvergeAndLoseNothingNobodyDeleted) {
  int port = std::stoi(server_->endpoint().substr(std::string("http://127.0.0.1:").size()));
  std::atomic<int> requests = 0;
  std::atomic<int> kill_at = 0;
  std::atomic<pid_t> child = 0;
  TinyHttpServer proxy([&](const TinyHttpServer::Request& request) -> TinyHttpServer::Reply {
    if (++requests == kill_at && child > 0) {
      ::kill(child, SIGKILL);
      return {500, "killed"};
    }
    return forward(port, request);
  });
  Backend through_proxy{Backend::WebDAV{proxy.endpoint() + "/dav", "", ""}};
  const std::vector<std::string> machines{"A", "B", "C"};
  const std::vector<std::string> games{"Hades", "Celeste"};

  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    // Every archive made, and those some machine deleted.
    std::set<std::string> made;
    std::set<std::string> deleted;
    int counter = 0;
    fs::current_path(dir_);
    for (const std::string& machine : machines) fs::remove_all(dir_ / machine);
    for (const auto& entry : fs::directory_iterator(server_->storage())) fs::remove_all(entry);
    for (const std::string& machine : machines) {
      on(machine);
      for (const std::string& name : games) add_game(name);
    }

    // A sync in a child process, killed at request `at` (0: never); true when it succeeded.
    auto sync_in_child = [&](int at) {
      requests = 0;
      kill_at = at;
      std::cout.flush();
      pid_t pid = ::fork();
      if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        // A killed sync's lock on a game's folder runs out soon, so the next one need not wait.
        Connection connection = *get_op(through_proxy);
        connection.lock_timeout = 2s;
        auto synced = sync_all(connection);
        // Why it failed goes to the test's output (its standard output is thrown away).
        if (!synced) std::cerr << "sync failed: " << synced.error().detail() << std::endl;
        if (synced) {
          for (const SyncReport::Skipped& skipped : synced->skipped) {
            std::cerr << "skipped " << skipped.game << " " << skipped.date << ": " << skipped.why
                      << std::endl;
          }
        }
        ::_exit(synced && synced->skipped.empty() ? 0 : 1);
      }
      child = pid;
      int status = 0;
      ::waitpid(pid, &status, 0);
      child = 0;
      kill_at = 0;
      return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };

    auto make_backup = [&](const std::string& name, const std::string& date) {
      std::string archive =
          archive_of("seed " + std::to_string(seed) + " #" + std::to_string(++counter));
      made.insert(archive);
      backup_at(name, date, "made " + std::to_string(counter), archive);
    };
    for (int step = 0; step < 50; ++step) {
      on(machines[pick(machines.size())]);
      const std::string& name = games[pick(games.size())];
      auto info = get_backup_list_info(game(name));
      ASSERT_TRUE(info);
      int what = static_cast<int>(pick(20));
      if (what < 7) {
        std::string date = "2024-05-01_09-07-0" + std::to_string(pick(4));
        bool taken = std::any_of(info->backups.begin(), info->backups.end(),
                                 [&](const Backup& backup) { return backup.date == date; });
        if (!taken) make_backup(name, date);
      } else if (what < 10 && !info->backups.empty()) {
        // A deletion; half the time followed by a backup within the same second.
        Backup victim = info->backups[pick(info->backups.size())];
        deleted.insert(read_file(fs::path("save_data") / name / (victim.date + ".zip")));
        ASSERT_TRUE(delete_backup(game(name), victim.date));
        if (pick(2) == 0) make_backup(name, victim.date);
      } else if (what < 12 && !info->backups.empty()) {
        const Backup& target = info->backups[pick(info->backups.size())];
        ASSERT_TRUE(set_backup_describe(game(name), target.date, "step " + std::to_string(step)));
      } else if (what < 16) {
        sync_in_child(0);
      } else {
        sync_in_child(1 + static_cast<int>(pick(30)));
      }
      expect_consistent("save_data");
      expect_consistent(remote("save_data"));
    }
    for (int round = 0; round < 2; ++round) {
      for (const std::string& machine : machines) {
        on(machine);
        ASSERT_TRUE(sync_in_child(0)) << "machine " << machine << " round " << round;
      }
    }

    std::set<std::string> present;
    for (const std::string& name : games) {
      Entries server = remote_entries(name);
      for (const auto& [date, describe] : server) {
        std::string archive = read_file(remote("save_data/" + name + "/" + date + ".zip"));
        present.insert(archive);
        for (const std::string& machine : machines) {
          EXPECT_EQ(read_file(dir_ / machine / "save_data" / name / (date + ".zip")), archive)
              << machine << " " << name << " " << date;
        }
      }
      for (const std::string& machine : machines) {
        EXPECT_EQ(entries_of(read_file(dir_ / machine / "save_data" / name / "Backups.json")),
                  server)
            << machine << " " << name;
      }
    }
    for (const std::string& archive : made) {
      if (!deleted.contains(archive)) {
        EXPECT_TRUE(present.contains(archive)) << "lost: " << archive.substr(38, 16);
      }
    }
    if (HasFailure()) {
      ADD_FAILURE() << "failing seed: " << seed;
      return;
    }
  }
}

// ---- The commands -------------------------------------------------------------------------------

TEST_F(ApacheSync, CommandsAnswerTheirShapes) {
  testing::FakeShell shell;
  QuickBackupState state;
  Runtime runtime;
  Dispatcher dispatcher(runtime, shell, state);
  auto call = [&](const std::string& name, const std::string& args) {
    std::promise<Answer> answer;
    auto future = answer.get_future();
    dispatcher.dispatch(name, args, "main", [&answer](const Answer& a) { answer.set_value(a); });
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready) << name;
    return future.get();
  };
  std::string args = "{\"backend\": " + to_json(backend()).dump() + "}";

  on("A");
  add_game("Hades");
  std::string date = backup("Hades", "s", "first");
  EXPECT_EQ(call("get_last_sync_time", "{}"), nlohmann::ordered_json(nullptr));
  EXPECT_EQ(*call("cloud_compare", args),
            nlohmann::ordered_json::parse(R"({"only_local": 1, "only_remote": 0})"));
  EXPECT_EQ(call("cloud_sync", args), nlohmann::ordered_json(nullptr));
  Answer when = call("get_last_sync_time", "{}");
  ASSERT_TRUE(when && when->is_string());
  EXPECT_EQ(when->get<std::string>().size(), std::string("2026-12-15 15:04:05").size());
  EXPECT_TRUE(shell.named("Notification").empty());

  // A conflict is announced to the page; the answer stays null.
  on("B");
  EXPECT_EQ(call("cloud_sync", args), nlohmann::ordered_json(nullptr));
  ASSERT_TRUE(set_backup_describe(game("Hades"), date, "B"));
  on("A");
  ASSERT_TRUE(set_backup_describe(game("Hades"), date, "A"));
  EXPECT_EQ(call("cloud_sync", args), nlohmann::ordered_json(nullptr));
  EXPECT_TRUE(shell.named("Notification").empty());
  on("B");
  EXPECT_EQ(call("cloud_sync", args), nlohmann::ordered_json(nullptr));
  auto notices = shell.named("Notification");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].payload["level"], "warning");
  EXPECT_EQ(notices[0].payload["title"], "同步冲突");

  // A backup the server lists without holding its archive is left as it was and named: a warning
  // for the page, a line on the command line's standard error and exit status 1.
  const std::string lost = "2024-05-01_09-07-03";
  BackupListInfo listed =
      *parse_backup_list_info(read_file(remote("save_data/Hades/Backups.json")));
  listed.backups.push_back({lost, "no archive", "p"});
  server_->seed("quillfen/save_data/Hades/Backups.json", *write_backup_list_info(listed));
  std::size_t before = shell.named("Notification").size();
  EXPECT_EQ(call("cloud_sync", args), nlohmann::ordered_json(nullptr));
  notices = shell.named("Notification");
  ASSERT_EQ(notices.size(), before + 1);
  EXPECT_EQ(notices.back().payload["level"], "warning");
  EXPECT_EQ(notices.back().payload["title"], "同步跳过");
  EXPECT_NE(notices.back().payload["msg"].get<std::string>().find(lost), std::string::npos)
      << notices.back().payload;
  Config stored = *get_config();
  stored.settings.cloud_settings.backend = backend();
  ASSERT_TRUE(set_config(stored));
  std::string out;
  std::string err;
  int status = run_command_line(*parse_command_line({"sync"}),
                                {[&](std::string_view text) { out += text; },
                                 [&](std::string_view text) { err += text; },
                                 {}},
                                fs::current_path().string());
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "Synchronised\n");
  EXPECT_THAT(err, ::testing::HasSubstr("Hades " + lost + " was left as it was"));
  EXPECT_THAT(err, ::testing::HasSubstr("does not hold its archive"));

  for (const char* command : {"cloud_sync", "cloud_compare"}) {
    EXPECT_EQ(call(command, "{\"backend\": {\"type\": \"Disabled\"}}").error(),
              "Backend is disabled");
    Backend closed{Backend::WebDAV{"http://127.0.0.1:1/dav", "", ""}};
    Answer failed = call(command, "{\"backend\": " + to_json(closed).dump() + "}");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("CloudError(\n")) << failed.error();
  }
}

}  // namespace
}  // namespace quillfen
