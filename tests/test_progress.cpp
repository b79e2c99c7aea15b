// The "Progress" events of the long commands: their pacing, and what a backup, a restore and a
// whole-set upload report through the dispatcher.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <set>

#include "core/backup.hpp"
#include "core/config.hpp"
#include "core/ipc_handler.hpp"
#include "core/local_settings.hpp"
#include "dav_servers.hpp"
#include "fake_shell.hpp"
#include "util/progress.hpp"
#include "work_dir.hpp"
#include "zip_builder.hpp"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Event = testing::FakeShell::Event;
using TimePoint = std::chrono::steady_clock::time_point;

// Runs a Progress on a hand-set clock and records each payload with the moment it was sent. The
// expected pace is at least 100 ms between ordinary events, with the first and the finishing event
// exempt.
TEST(Progress, FirstAtOnceThenPacedAndTheLastAlways) {
  TimePoint now{};
  std::vector<std::pair<std::chrono::milliseconds, nlohmann::json>> sent;
  {
    // The two lambdas hold `now` and `sent` by reference, so both are declared outside this block.
    // The block also ends the Progress before the checks, so anything sent on destruction would
    // show up in `sent` as well.
    Progress progress(
        "p7", "backup_save", ProgressStep::Packing, "Hades",
        [&](const nlohmann::json& payload) {
          sent.emplace_back(
              std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()),
              payload);
        },
        [&] { return now; });
    now += 10ms;
    // Only 10 ms after the opening event, so the totals are held back here and first seen in the
    // event at 100 ms.
    progress.set_totals(3, 300);
    // The calls at 50 and 99 ms are counted but not sent. The one at 100 ms goes out with all
    // three files and 300 bytes, and the one at 150 ms waits again, leaving 4 files and 400 bytes
    // to be told.
    for (auto at : {50ms, 99ms, 100ms, 150ms}) {
      now = TimePoint(at);
      progress.advance(1, 100);
    }
    now = TimePoint(210ms);
    // At 210 ms the last event is 110 ms old, so the pacing is no obstacle here. Completing the
    // step raises the totals of 3 and 300 to the 4 and 400 actually done.
    progress.complete_step();
    now = TimePoint(215ms);
    // Only 5 ms after the previous event, yet it must go out: a finish is not paced.
    progress.finish();
    // After the finish nothing more may be sent or counted. The list of times ends at 215 ms, and
    // the last payload stays at 400 bytes rather than 401.
    progress.advance(1, 1);
    progress.finish();
  }
  std::vector<std::chrono::milliseconds> times;
  for (const auto& [at, payload] : sent) times.push_back(at);
  EXPECT_EQ(times, (std::vector<std::chrono::milliseconds>{0ms, 100ms, 210ms, 215ms}));
  EXPECT_EQ(sent[0].second, nlohmann::json::parse(R"({"id": "p7", "operation": "backup_save",
      "game": "Hades", "step": "packing", "files_done": 0, "files_total": null, "bytes_done": 0,
      "bytes_total": null, "done": false})"));
  EXPECT_EQ(sent[1].second["files_done"], 3);
  EXPECT_EQ(sent[1].second["files_total"], 3);
  // Four files went in where three were counted: the step ends at what was done.
  EXPECT_EQ(sent[2].second["files_total"], 4);
  EXPECT_EQ(sent[2].second["bytes_total"], 400);
  EXPECT_EQ(sent[3].second["done"], true);
  EXPECT_EQ(sent[3].second["bytes_done"], 400);
}

// The events of one operation: one id and operation, done only on the last, each step of each
// game counting up, and the last at the totals.
void expect_well_formed(const std::vector<Event>& events, const std::string& operation) {
  // An ASSERT needs a function returning void, and a failure leaves only this helper, not the test
  // that called it. Two is the least possible: an opening event and a closing one.
  ASSERT_GE(events.size(), 2u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    const nlohmann::json& now = events[i].payload;
    EXPECT_EQ(events[i].window, "main");
    EXPECT_EQ(now["id"], events[0].payload["id"]);
    EXPECT_EQ(now["operation"], operation);
    EXPECT_EQ(now["done"], i + 1 == events.size()) << i;
    if (i == 0) continue;
    const nlohmann::json& before = events[i - 1].payload;
    // Counts start again with a new step or a new game, so only neighbours that share both are
    // compared.
    if (now["step"] != before["step"] || now["game"] != before["game"]) continue;
    EXPECT_GE(now["files_done"], before["files_done"]) << i;
    EXPECT_GE(now["bytes_done"], before["bytes_done"]) << i;
  }
  const nlohmann::json& last = events.back().payload;
  // A total still null would not equal a number, so this also demands that both totals are known
  // by the end.
  EXPECT_EQ(last["files_done"], last["files_total"]);
  EXPECT_EQ(last["bytes_done"], last["bytes_total"]);
}

// The steps the events pass through, each once per run of events.
std::vector<std::string> steps_of(const std::vector<Event>& events) {
  std::vector<std::string> steps;
  for (const Event& event : events) {
    std::string step = event.payload["step"];
    // Only neighbours are merged, so a step that is returned to is listed again: restoring,
    // safety_backup, restoring stays three entries.
    if (steps.empty() || steps.back() != step) steps.push_back(step);
  }
  return steps;
}

class ProgressCommandTest : public testing::WorkDirTest {
 protected:
  // Reads of the clock step it on by `tick_`: 0 stops time, 1 s lets every change through.
  Dispatcher dispatcher_{runtime_, shell_, state_,
                         [this] { return TimePoint(std::chrono::milliseconds(clock_ += tick_)); }};

  Answer call(const std::string& name, const nlohmann::json& args) {
    // The callback writes to this local promise by reference. If the 60 s run out, the failure is
    // recorded but get() below still waits for the answer, so the promise outlives the callback's
    // use of it.
    std::promise<Answer> answer;
    auto future = answer.get_future();
    dispatcher_.dispatch(name, args.dump(), "main",
                         [&answer](const Answer& a) { answer.set_value(a); });
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready) << name;
    return future.get();
  }

  // Atomic because dispatched work may read the clock from another thread while the test sets the
  // tick. With a tick of 1000 successive reads give 1000, 2000, 3000 ms, each well past the 100 ms
  // pace.
  std::atomic<std::int64_t> clock_{0};
  std::atomic<std::int64_t> tick_{0};
  testing::FakeShell shell_;
  QuickBackupState state_;
  // Members are destroyed in reverse order, so the runtime goes first, while the shell, the state,
  // the clock and the dispatcher still exist.
  Runtime runtime_;
};

nlohmann::json json_of(const Game& game) {
  // The trip through text yields a plain nlohmann::json, as `call` takes, whichever json type
  // to_json returns.
  return nlohmann::json::parse(to_json(game).dump());
}

TEST_F(ProgressCommandTest, BackupAndRestoreOfTwoFolders) {
  Config config = default_config();
  // Makes a restore take a backup of the current saves first, which is the safety_backup step
  // expected below.
  config.settings.extra_backup_when_apply = true;
  ASSERT_TRUE(set_config(config));
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  for (const char* folder : {"live/saves", "live/profile"}) {
    for (int i = 0; i < 150; ++i) {
      // Sizes run from 0 bytes (i = 0) to 4995 (i = 135) and wrap at 5000, so i = 136 gives 32.
      // Empty files are thus part of the count. Both folders get the same relative paths, 300
      // files in all.
      std::string content(static_cast<std::size_t>(i * 37 % 5000), static_cast<char>('a' + i % 26));
      write_file(
          fs::path(folder) / ("part_" + std::to_string(i % 4)) / (std::to_string(i) + ".sav"),
          content);
      ++files;
      bytes += content.size();
    }
  }
  Game game{"Hades",
            {{SaveUnitType::Folder, (dir_ / "live/saves").string()},
             {SaveUnitType::Folder, (dir_ / "live/profile").string()}},
            std::nullopt};
  ASSERT_TRUE(create_game_backup(game));

  struct Case {
    std::int64_t tick_ms;
    const char* command;
    std::vector<std::string> steps;
  };
  // The order matters: the restores need the backups made by the first two cases. With time
  // stopped the safety backup still runs, but its events are held back, so only "restoring" is
  // seen.
  const std::vector<Case> cases = {
      {0, "backup_save", {"packing"}},
      {1000, "backup_save", {"packing"}},
      {0, "apply_backup", {"restoring"}},
      {1000, "apply_backup", {"restoring", "safety_backup", "restoring"}},
  };
  std::set<std::string> ids;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " with a tick of " + std::to_string(c.tick_ms) + " ms");
    tick_ = c.tick_ms;
    // The shell gathers events across calls, so each case starts from an empty list.
    shell_.events.clear();
    nlohmann::json args = {{"game", json_of(game)}, {"describe", "d"}};
    if (std::string(c.command) == "apply_backup") {
      // Takes the last backup listed. The live folders keep the same content throughout the loop,
      // so the totals of 300 files and `bytes` hold for every case.
      args["date"] = get_backup_list_info(game)->backups.back().date;
    }
    ASSERT_EQ(call(c.command, args), nlohmann::ordered_json(nullptr));

    std::vector<Event> events = shell_.named("Progress");
    expect_well_formed(events, c.command);
    ids.insert(events.front().payload["id"].get<std::string>());
    EXPECT_EQ(steps_of(events), c.steps);
    EXPECT_EQ(events.front().payload["files_done"], 0);
    EXPECT_EQ(events.back().payload["game"], "Hades");
    EXPECT_EQ(events.back().payload["files_total"], files);
    EXPECT_EQ(events.back().payload["bytes_total"], bytes);
    if (c.tick_ms == 0) {
      // With time standing still only the first and the last go out.
      EXPECT_EQ(events.size(), 2u);
    } else {
      // Every file written or unpacked could be told.
      EXPECT_GT(events.size(), files);
    }
  }
  // Each command must get an id of its own, even when the same command runs twice.
  EXPECT_EQ(ids.size(), cases.size());
}

// Whether some event of `step` tells of bytes moved out of `total` before the first file was
// complete.
bool moved_within_a_file(const std::vector<Event>& events, const std::string& step,
                         std::uint64_t total) {
  return std::any_of(events.begin(), events.end(), [&](const Event& event) {
    return event.payload["step"] == step && event.payload["files_done"] == 0 &&
           event.payload["bytes_done"] > 0 && event.payload["bytes_total"] == total;
  });
}

TEST_F(ProgressCommandTest, TransfersReportBytesWithinEachArchiveAndAFailureStillEnds) {
  std::string why;
  auto server = testing::DavServer::start(testing::DavKind::Apache, &why);
  // Only a missing server skips the test; any other reason for not starting fails it.
  if (!server && why.ends_with("is not installed")) GTEST_SKIP() << why;
  ASSERT_TRUE(server) << why;
  Backend backend{Backend::WebDAV{server->endpoint(), "", ""}};
  Config config = default_config();
  config.games.push_back({"Hades", {}, std::nullopt});
  ASSERT_TRUE(set_config(config));
  BackupListInfo info{"Hades", {}};
  std::uint64_t bytes = 0;
  std::vector<std::string> archives;
  for (const char* date : {"2024-05-01_09-07-03", "2024-05-02_10-00-00"}) {
    // Large enough to travel in many pieces; whole archives, since no other download is kept.
    std::string archive = testing::build_zip({testing::stored_entry(
        "slot.sav", std::string((2u << 20) + bytes, static_cast<char>('x' + archives.size())))});
    bytes += archive.size();
    archives.push_back(archive);
    write_file(fs::path("save_data/Hades") / (std::string(date) + ".zip"), archive);
    info.backups.push_back({date, "", "save_data/Hades/" + std::string(date) + ".zip"});
  }
  ASSERT_TRUE(set_backup_list_info(config.games[0], info));

  tick_ = 1000;
  ASSERT_EQ(call("cloud_upload_all", {{"backend", nlohmann::json::parse(to_json(backend).dump())}}),
            nlohmann::ordered_json(nullptr));
  std::vector<Event> events = shell_.named("Progress");
  expect_well_formed(events, "cloud_upload_all");
  EXPECT_EQ(steps_of(events), std::vector<std::string>{"uploading"});
  EXPECT_EQ(events.back().payload["game"], "Hades");
  EXPECT_EQ(events.back().payload["files_total"], 2);
  EXPECT_EQ(events.back().payload["bytes_total"], bytes);
  EXPECT_TRUE(moved_within_a_file(events, "uploading", bytes));

  fs::remove_all("save_data");
  // A tree removed on purpose: the next backup makes a new one.
  EXPECT_TRUE(update_local_settings([](LocalSettings& settings) {
    settings.backup_tree.reset();
    return true;
  }));
  shell_.events.clear();
  ASSERT_EQ(
      call("cloud_download_all", {{"backend", nlohmann::json::parse(to_json(backend).dump())}}),
      nlohmann::ordered_json(nullptr));
  events = shell_.named("Progress");
  expect_well_formed(events, "cloud_download_all");
  EXPECT_EQ(steps_of(events), (std::vector<std::string>{"reading", "downloading"}));
  // The server's listing gave the sizes before the first archive arrived.
  EXPECT_TRUE(moved_within_a_file(events, "downloading", bytes));
  EXPECT_EQ(events.back().payload["bytes_done"], bytes);
  // The local archives were deleted, so these bytes can only have come from the server; they are
  // compared with the copies kept in memory.
  EXPECT_EQ(read_file("save_data/Hades/2024-05-01_09-07-03.zip"), archives[0]);
  EXPECT_EQ(read_file("save_data/Hades/2024-05-02_10-00-00.zip"), archives[1]);

  // The two-way sync: a new local backup goes up, then into an emptied folder all come down,
  // each direction with its byte total.
  std::string third =
      testing::build_zip({testing::stored_entry("slot.sav", std::string(1u << 20, 'w'))});
  write_file("save_data/Hades/2024-05-03_08-00-00.zip", third);
  // The path "p" is not where the archive lies; the sync is still expected to send the file named
  // after the date.
  info.backups.push_back({"2024-05-03_08-00-00", "", "p"});
  ASSERT_TRUE(set_backup_list_info(config.games[0], info));
  nlohmann::json sync_args = {{"backend", nlohmann::json::parse(to_json(backend).dump())}};
  shell_.events.clear();
  ASSERT_EQ(call("cloud_sync", sync_args), nlohmann::ordered_json(nullptr));
  events = shell_.named("Progress");
  EXPECT_EQ(events.back().payload["done"], true);
  // The total is the third archive alone: the two already on the server are neither sent again nor
  // counted.
  EXPECT_TRUE(moved_within_a_file(events, "uploading", third.size()));
  fs::remove_all("save_data");
  // A tree removed on purpose: the next backup makes a new one.
  EXPECT_TRUE(update_local_settings([](LocalSettings& settings) {
    settings.backup_tree.reset();
    return true;
  }));
  // Removed together with the folder, so the second sync starts without either and has to bring
  // down all three archives.
  fs::remove("Quillfen.sync.json");
  shell_.events.clear();
  ASSERT_EQ(call("cloud_sync", sync_args), nlohmann::ordered_json(nullptr));
  events = shell_.named("Progress");
  EXPECT_EQ(events.back().payload["done"], true);
  EXPECT_TRUE(moved_within_a_file(events, "downloading", bytes + third.size()));
  EXPECT_EQ(read_file("save_data/Hades/2024-05-03_08-00-00.zip"), third);

  shell_.events.clear();
  // A command refused at the start must still close its progress. Every change could be told at
  // this tick, so two events are all there is: one opening, one done.
  Answer refused = call("cloud_upload_all", {{"backend", {{"type", "Disabled"}}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Backend is disabled");
  events = shell_.named("Progress");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload["done"], false);
  EXPECT_EQ(events[1].payload["done"], true);
}

TEST_F(ProgressCommandTest, VerifyingEveryGameTellsEachGamesArchivesAndAnswersTheVerdicts) {
  ASSERT_TRUE(set_config(default_config()));
  std::uint64_t bytes = 0;
  for (const char* name : {"Hades", "Celeste"}) {
    Game game{name, {}, std::nullopt};
    ASSERT_TRUE(create_game_backup(game));
    BackupListInfo info{name, {}};
    for (const char* date : {"2024-05-01_09-07-03", "2024-05-02_10-00-00"}) {
      std::string archive = testing::build_zip({testing::stored_entry("slot.sav", date)});
      bytes += archive.size();
      write_file(fs::path("save_data") / name / (std::string(date) + ".zip"), archive);
      info.backups.push_back({date, "", ""});
    }
    ASSERT_TRUE(set_backup_list_info(game, info));
  }
  // Spoils one archive after it was listed. The command as a whole must still succeed, with the
  // problem told only in that backup's verdict.
  write_file("save_data/Celeste/2024-05-02_10-00-00.zip", "cut");
  tick_ = 1000;
  Answer answer = call("verify_all", nlohmann::json::object());
  ASSERT_TRUE(answer) << answer.error();
  auto verdict = [](const char* date, const char* problem) {
    // ordered_json compares keys in order, so the expected answer also fixes the order of the
    // fields, not just their values.
    return nlohmann::ordered_json{{"date", date},
                                  {"ok", problem == nullptr},
                                  {"problem", problem == nullptr ? nlohmann::ordered_json(nullptr)
                                                                 : nlohmann::ordered_json(problem)},
                                  {"listed", true}};
  };
  EXPECT_EQ(
      *answer,
      (nlohmann::ordered_json{
          {{"game", "Hades"},
           {"problem", nullptr},
           {"backups",
            {verdict("2024-05-01_09-07-03", nullptr), verdict("2024-05-02_10-00-00", nullptr)}}},
          {{"game", "Celeste"},
           {"problem", nullptr},
           {"backups",
            {verdict("2024-05-01_09-07-03", nullptr),
             verdict("2024-05-02_10-00-00", "Invalid zip header")}}}}));
  std::vector<Event> events = shell_.named("Progress");
  expect_well_formed(events, "verify_all");
  EXPECT_EQ(steps_of(events), std::vector<std::string>{"verifying"});
  std::set<std::string> games;
  for (const Event& event : events) {
    // An event whose game is not a string is passed over, as converting it to std::string would
    // throw.
    if (event.payload["game"].is_string()) games.insert(event.payload["game"]);
  }
  EXPECT_EQ(games, (std::set<std::string>{"Hades", "Celeste"}));
  EXPECT_EQ(events.back().payload["game"], "Celeste");
  // Totals are per game, 2 and not 4, and the damaged archive counts as done like the others.
  EXPECT_EQ(events.back().payload["files_total"], 2);
}

}  // namespace
}  // namespace quillfen
