// Fail-at-N loops over local file calls, in the style of SQLite's I/O error tests: each operation
// runs once without faults (the reference), then once for every N from 1 on with its Nth file call
// failing (support/faults/), each run on a fresh copy of the same machine, until a run makes
// fewer than N calls. After every run, with faults off, the machine must be sound (sound_state.hpp:
// the configuration reads, every listed archive is complete, the live saves are the old or the new
// ones); a run that answered success must have done what the reference did; and the next run of
// the operation must succeed and end where the reference ended.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/archive.hpp"
#include "core/backup.hpp"
#include "core/cloud.hpp"
#include "core/cloud_sync.hpp"
#include "core/config.hpp"
#include "dav_servers.hpp"
#include "faults/file_faults.hpp"
#include "sound_state.hpp"
#include "util/file_io.hpp"
#include "work_dir.hpp"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
using testing::ArmedFaults;
using testing::FaultPlan;
using testing::FaultReport;
using testing::SeenState;
using testing::Tree;

// A failure's text, or nothing for success.
using Outcome = std::optional<std::string>;

// `text` on one line, its runs of white space made single spaces.
std::string one_line(const std::string& text) {
  std::string out;
  for (char c : text) {
    bool space = c == '\n' || c == ' ';
    if (space && (out.empty() || out.back() == ' ')) continue;
    out += space ? ' ' : c;
  }
  return out;
}

template <typename E>
Outcome outcome_of(const Result<E, BackupError>& result) {
  if (result) return std::nullopt;
  return one_line(result.error().display());
}

// One operation tried under fault plans.
struct Operation {
  std::string name;
  // Makes the machine in the current folder, with faults off.
  std::function<void()> prepare;
  // Runs the operation once in the current folder.
  std::function<Outcome()> run;
  // Whether a second run after a successful one must succeed and change nothing (not so for a
  // backup, which adds one more, or a deletion, whose target is gone).
  bool rerun_after_success = true;
  // Another place the operation writes to, such as a WebDAV server's storage; none when empty.
  std::function<SeenState()> observe_elsewhere = {};
};

constexpr const char* kOldDate = "2024-01-01_00-00-00";
constexpr const char* kNewerDate = "2024-01-02_00-00-00";

class FaultLoopTest : public testing::WorkDirTest {
 protected:
  // The game whose saves are live/slot1.sav and the folder live/profile of the current folder.
  static Game demo() {
    fs::path live = fs::current_path() / "live";
    return {"Demo",
            {{SaveUnitType::File, (live / "slot1.sav").string()},
             {SaveUnitType::Folder, (live / "profile").string()}},
            std::nullopt};
  }

  // A game not configured yet, whose saves are Demo's.
  static Game fresh_game() {
    Game game = demo();
    game.name = "Fresh";
    return game;
  }

  // Save contents that differ per `state`; one file spans several reads and writes.
  static void write_saves(const std::string& state) {
    write_file("live/slot1.sav", "slot one, " + state);
    write_file("live/profile/a.dat", "profile a, " + state);
    std::string big;
    for (int i = 0; big.size() < (300u << 10); ++i) big += state + " " + std::to_string(i * 7919);
    write_file("live/profile/sub/b.dat", big);
    // Saves written long ago are packed at once: packing gives a file written a moment ago a
    // short while to settle, which every run of every loop would otherwise wait for.
    age_live_saves();
  }

  static void age_live_saves() {
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator("live", ignored)) {
      if (!entry.is_regular_file()) continue;
      fs::last_write_time(entry.path(), fs::file_time_type::clock::now() - std::chrono::minutes(1),
                          ignored);
    }
  }

  // Packs the current saves as the backup `date` of Demo and lists it.
  static void add_backup(const std::string& date, const std::string& describe) {
    fs::path archive = fs::path("save_data/Demo") / (date + ".zip");
    ASSERT_TRUE(compress_to_file(demo().save_paths, archive, {"save_data"}));
    BackupListInfo info = *read_game_catalogue(*get_config(), *GameName::parse("Demo"));
    info.backups.push_back({date, describe, archive.string()});
    ASSERT_TRUE(write_game_catalogue(*get_config(), *GameName::parse("Demo"), info));
  }

  // A machine with Demo configured and two backups of earlier saves, the live saves newer still.
  static void prepare_machine(bool safety_archive, const Backend& backend = {}) {
    Config config = default_config();
    config.settings.extra_backup_when_apply = safety_archive;
    config.settings.cloud_settings.backend = backend;
    config.games = {demo()};
    ASSERT_TRUE(set_config(config));
    ASSERT_TRUE(write_game_catalogue(config, *GameName::parse("Demo"), {"Demo", {}}));
    write_saves("oldest");
    add_backup(kOldDate, "old");
    write_saves("older");
    add_backup(kNewerDate, "newer");
    write_saves("live");
  }

  // Runs `operation` in a fresh folder `name` below the test's folder and observes it there.
  template <typename Body>
  void in_fresh_folder(const std::string& name, Body&& body) {
    fs::path folder = dir_ / name;
    fs::create_directories(folder);
    fs::current_path(folder);
    body(folder);
    fs::current_path(dir_);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  static SeenState observe_here(const Operation& operation) {
    SeenState seen = testing::observe(fs::current_path(), {}, "live");
    if (operation.observe_elsewhere) {
      SeenState elsewhere = operation.observe_elsewhere();
      for (std::string& problem : elsewhere.problems) seen.problems.push_back("remote: " + problem);
      for (auto& backup : elsewhere.backups) {
        backup.game = "remote " + backup.game;
        seen.backups.push_back(std::move(backup));
      }
      for (const std::string& game : elsewhere.games) seen.games.push_back("remote " + game);
      for (const std::string& archive : elsewhere.unlisted) {
        seen.unlisted.push_back("remote " + archive);
      }
    }
    return seen;
  }

  // The fail-at-N loop: see the file's comment. Every problem found is a test failure naming the
  // operation, N and the call that failed.
  // `shape` gives the error, whether it persists and the kinds of calls counted; its fail_at is
  // what the loop varies.
  void fail_every_call(const Operation& operation, FaultPlan shape = {}) {
    Tree saves_before;
    SeenState reference;
    std::uint64_t calls = 0;
    in_fresh_folder("reference", [&](const fs::path&) {
      operation.prepare();
      saves_before = testing::read_tree("live");
      Outcome outcome;
      calls = testing::count_file_calls(shape.kinds, [&] { outcome = operation.run(); });
      ASSERT_FALSE(outcome) << operation.name << " fails without faults: " << *outcome;
      reference = observe_here(operation);
      ASSERT_TRUE(reference.problems.empty()) << operation.name << ": " << reference.problems[0];
    });
    if (HasFatalFailure()) return;
    ASSERT_GT(calls, 0u) << operation.name << " makes no file call the injector sees";

    std::uint64_t faulty_runs = 0;
    std::uint64_t failed_runs = 0;
    // Threads may make a few more calls on one run than on another.
    for (std::uint64_t n = 1; n <= 2 * calls + 50; ++n) {
      bool done = false;
      in_fresh_folder("n" + std::to_string(n), [&](const fs::path&) {
        operation.prepare();
        Outcome outcome;
        FaultReport report;
        {
          shape.fail_at = n;
          ArmedFaults armed(shape);
          outcome = operation.run();
          report = armed.report();
        }
        if (!report.hit) {
          EXPECT_FALSE(outcome) << operation.name << " fails with no fault: " << *outcome;
          done = true;
          return;
        }
        ++faulty_runs;
        if (outcome) ++failed_runs;
        std::string context = operation.name + ", N=" + std::to_string(n) + ", " +
                              report.failed_call + " failed, the operation " +
                              (outcome ? "answered: " + *outcome : "succeeded");
        check_after(operation, outcome, saves_before, reference, context);
      });
    }
    std::printf("%s: %llu file calls; %llu runs with a fault, %llu of them failed\n",
                operation.name.c_str(), static_cast<unsigned long long>(calls),
                static_cast<unsigned long long>(faulty_runs),
                static_cast<unsigned long long>(failed_runs));
  }

  // The checks after one faulty run (see the file's comment), with faults off.
  void check_after(const Operation& operation, const Outcome& outcome, const Tree& saves_before,
                   const SeenState& reference, const std::string& context) {
    SeenState seen = observe_here(operation);
    for (const std::string& problem : testing::faults_left(seen, saves_before, reference.saves)) {
      ADD_FAILURE() << context << "; then " << problem;
    }
    if (!outcome) {
      std::string wrong = testing::difference(reference, seen);
      EXPECT_TRUE(wrong.empty()) << context << "; but it did not do its work: " << wrong;
      if (!operation.rerun_after_success) return;
    }
    // A restore has just written the saves; the next run packs them without waiting for them to
    // settle.
    age_live_saves();
    Outcome again = operation.run();
    if (again) {
      ADD_FAILURE() << context << "; then the next run failed: " << *again;
      return;
    }
    SeenState after = observe_here(operation);
    for (const std::string& problem : after.problems) {
      ADD_FAILURE() << context << "; after the next run, " << problem;
    }
    for (const std::string& archive : after.unlisted) {
      ADD_FAILURE() << context << "; after the next run, " << archive << " is left unlisted";
    }
    for (const std::string& file : after.leftovers) {
      ADD_FAILURE() << context << "; after the next run, " << file << " is left among the saves";
    }
    std::string wrong = testing::difference(reference, after);
    EXPECT_TRUE(wrong.empty()) << context
                               << "; the next run did not end as the reference: " << wrong;
  }
};

// ---- The injector itself ------------------------------------------------------------------------

TEST_F(FaultLoopTest, InjectorFailsExactlyTheNthCallWithItsErrorAndCountsOnlyWhileArmed) {
  write_file("a.txt", "a");
  auto three_writes = [] {
    int results = 0;
    for (const char* name : {"one", "two", "three"}) {
      results += replace_file_atomically(name, "x", 0644).has_value() ? 1 : 0;
    }
    return results;
  };
  std::uint64_t calls = testing::count_file_calls(testing::kWriteCall, three_writes);
  EXPECT_EQ(calls, 3u);
  for (std::uint64_t n = 1; n <= 3; ++n) {
    ArmedFaults armed(FaultPlan{n, ENOSPC, false, testing::kWriteCall});
    int succeeded = three_writes();
    FaultReport report = armed.report();
    EXPECT_EQ(succeeded, 2) << n;
    EXPECT_TRUE(report.hit);
    EXPECT_EQ(report.counted, 3u);
    EXPECT_TRUE(report.failed_call.starts_with("write(" + (dir_ / "").string()))
        << report.failed_call;
  }
  // A persistent fault fails the rest too; and the same calls pass uncounted once disarmed.
  {
    ArmedFaults armed(FaultPlan{2, ENOSPC, true, testing::kWriteCall});
    EXPECT_EQ(three_writes(), 1);
  }
  EXPECT_EQ(three_writes(), 3);
  EXPECT_EQ(read_file("three"), "x");
}

TEST_F(FaultLoopTest, InjectorSeesTheStandardLibraryAndEveryThreadButNoPipes) {
  // std::filesystem calls mkdir from inside libstdc++.
  {
    ArmedFaults armed(FaultPlan{1, EIO, false, testing::kMkdirCall});
    std::error_code error;
    fs::create_directories("made/here", error);
    EXPECT_EQ(error, std::errc::io_error);
    EXPECT_EQ(armed.report().failed_call, "mkdir(made)");
  }
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  std::uint64_t calls = testing::count_file_calls(testing::kAllCalls, [&] {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([i] { (void)replace_file_atomically(std::to_string(i), "t", 0600); });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(::write(ends[1], "p", 1), 1);
    ::close(ends[1]);
    ::close(ends[0]);
  });
  std::uint64_t one = testing::count_file_calls(
      testing::kAllCalls, [] { (void)replace_file_atomically("single", "t", 0600); });
  EXPECT_GT(one, 0u);
  EXPECT_EQ(calls, 4 * one);
}

// ---- Temporary names
// -----------------------------------------------------------------------------

// Whichever file call fails while a file is replaced, the folder holds the file, old or new, and
// no temporary sibling.
TEST_F(FaultLoopTest, ReplacingAFileLeavesNoTemporarySiblingWhicheverCallFails) {
  auto replace = [] { return replace_file_atomically("saved.json", "new", 0600); };
  write_file("saved.json", "old");
  std::uint64_t calls = testing::count_file_calls(testing::kAllCalls, [&] { (void)replace(); });
  ASSERT_GT(calls, 0u);
  for (std::uint64_t n = 1; n <= calls; ++n) {
    for (const std::string& name : listing(".")) fs::remove(name);
    write_file("saved.json", "old");
    FaultReport report;
    bool replaced = false;
    {
      ArmedFaults armed(FaultPlan{n, EIO, false, testing::kAllCalls});
      replaced = replace().has_value();
      report = armed.report();
    }
    std::string context = "failing " + report.failed_call;
    EXPECT_EQ(listing("."), std::vector<std::string>{"saved.json"}) << context;
    std::string content = read_file("saved.json");
    EXPECT_TRUE(content == "new" || (!replaced && content == "old")) << context << ": " << content;
  }
}

// ---- The loops ---------------------------------------------------------------------------------

TEST_F(FaultLoopTest, BackupSave) {
  fail_every_call({.name = "backup_save",
                   .prepare = [] { prepare_machine(true); },
                   .run = [] { return outcome_of(backup_save(demo(), "under faults")); },
                   .rerun_after_success = false});
}

TEST_F(FaultLoopTest, RestoreWithSafetyArchive) {
  fail_every_call({.name = "apply_backup with a safety archive",
                   .prepare = [] { prepare_machine(true); },
                   .run = [] { return outcome_of(apply_backup(demo(), kOldDate)); }});
}

TEST_F(FaultLoopTest, RestoreWithoutSafetyArchive) {
  fail_every_call({.name = "apply_backup without a safety archive",
                   .prepare = [] { prepare_machine(false); },
                   .run = [] { return outcome_of(apply_backup(demo(), kOldDate)); }});
}

TEST_F(FaultLoopTest, DeleteBackup) {
  fail_every_call({.name = "delete_backup",
                   .prepare = [] { prepare_machine(true); },
                   .run = [] { return outcome_of(delete_backup(demo(), kOldDate)); },
                   .rerun_after_success = false});
}

TEST_F(FaultLoopTest, DeleteGame) {
  fail_every_call({.name = "delete_game",
                   .prepare = [] { prepare_machine(true); },
                   .run = [] { return outcome_of(delete_game(demo())); }});
}

TEST_F(FaultLoopTest, AddGame) {
  fail_every_call({.name = "add_game",
                   .prepare = [] { prepare_machine(true); },
                   .run = [] { return outcome_of(create_game_backup(fresh_game())); }});
}

// A disk that fills up at the Nth call that can need space, and stays full.
TEST_F(FaultLoopTest, BackupSaveOntoAFillingDisk) {
  fail_every_call({.name = "backup_save onto a filling disk",
                   .prepare = [] { prepare_machine(true); },
                   .run = [] { return outcome_of(backup_save(demo(), "under faults")); },
                   .rerun_after_success = false},
                  {.error = ENOSPC, .persistent = true, .kinds = testing::kSpaceCalls});
}

TEST_F(FaultLoopTest, AddGameOntoAFillingDisk) {
  fail_every_call({.name = "add_game onto a filling disk",
                   .prepare = [] { prepare_machine(true); },
                   .run = [] { return outcome_of(create_game_backup(fresh_game())); }},
                  {.error = ENOSPC, .persistent = true, .kinds = testing::kSpaceCalls});
}

// Local file calls only: the server runs in its own process, untouched by the plan.
TEST_F(FaultLoopTest, TwoWaySyncWithApache) {
  std::string why;
  auto server = testing::DavServer::start(testing::DavKind::Apache, &why);
  if (!server && why.ends_with("is not installed")) GTEST_SKIP() << why;
  ASSERT_TRUE(server) << why;
  Backend backend{Backend::WebDAV{server->endpoint(), "", ""}};

  // What the server holds before each run: Demo with a backup this machine lacks, and a game
  // only the server knows.
  std::vector<std::pair<std::string, std::string>> remote_files;
  in_fresh_folder("server-seed", [&](const fs::path&) {
    Config config = default_config();
    Game remote_only{"Remote", {{SaveUnitType::File, "/nowhere/remote.sav"}}, std::nullopt};
    config.games = {demo(), remote_only};
    remote_files.emplace_back("Quillfen.config.json", *write_config(config));
    for (auto [game, date] :
         {std::pair{"Demo", "2024-02-01_00-00-00"}, std::pair{"Remote", "2024-02-02_00-00-00"}}) {
      write_saves(std::string("server ") + game);
      fs::path archive = fs::path(game) / (std::string(date) + ".zip");
      fs::create_directories(game);
      ASSERT_TRUE(compress_to_file(demo().save_paths, archive));
      BackupListInfo info{game, {{date, "from the server", "save_data/" + archive.string()}}};
      std::string folder = std::string("save_data/") + game + "/";
      remote_files.emplace_back(folder + "Backups.json", *write_backup_list_info(info));
      remote_files.emplace_back(folder + date + ".zip", read_file(archive));
    }
  });
  if (HasFatalFailure()) return;

  testing::DavServer* dav = server.get();
  auto prepare = [&] {
    std::error_code ignored;
    fs::remove_all(dav->storage() / "quillfen", ignored);
    for (const auto& [path, content] : remote_files) dav->seed("quillfen/" + path, content);
    prepare_machine(true, backend);
  };
  auto run = [&]() -> Outcome {
    auto connection = get_op(backend);
    if (!connection) return connection.error().display();
    auto synced = sync_all(*connection);
    if (!synced) return one_line(synced.error().display());
    return std::nullopt;
  };
  auto remote = [dav] { return testing::observe(dav->storage() / "quillfen", "save_data"); };
  fail_every_call(
      {.name = "sync_all", .prepare = prepare, .run = run, .observe_elsewhere = remote});
}

// ---- Cut short, as by a kill
// ---------------------------------------------------------------------

// Every file call from the Nth on fails and does nothing: on disk, what a kill at that call leaves.
FaultPlan cut_at(std::uint64_t n) {
  return {.fail_at = n, .error = EIO, .persistent = true, .kinds = testing::kAllCalls};
}

// A restore cut short at any file call is settled by the next start: the live saves are then all
// old or all new with nothing of the restore beside them, and the next restore succeeds. A start
// cut short while it settles leaves that to the start after it.
TEST_F(FaultLoopTest, ARestoreCutShortAnywhereIsSettledByTheNextStart) {
  // The machine is made once and copied for each run: packing its archives costs far more.
  const fs::path machine = dir_ / "machine";
  fs::create_directories(machine);
  fs::current_path(machine);
  prepare_machine(false);
  // So that the restore adds a folder besides replacing files.
  fs::remove_all("live/profile/sub");
  fs::current_path(dir_);
  auto prepare = [&] { fs::copy(machine, ".", fs::copy_options::recursive); };
  auto restore = [] { return outcome_of(apply_backup(demo(), kOldDate)); };
  auto start = [] { clean_up_after_earlier_runs(std::chrono::system_clock::now()); };
  Tree before;
  Tree after;
  in_fresh_folder("reference", [&](const fs::path&) {
    prepare();
    before = testing::read_tree("live");
    ASSERT_FALSE(restore());
    after = testing::read_tree("live");
  });
  if (HasFatalFailure()) return;
  ASSERT_NE(before, after);

  // Cuts the restore at `n` and, when `settle_cut` is not 0, the next start at that call, then
  // starts once more in full. Answers whether the cut (of the start when given) was hit.
  auto cut_and_settle = [&](std::uint64_t n, std::uint64_t settle_cut, bool* record_left) {
    std::string context = "restore cut at call " + std::to_string(n);
    bool hit = false;
    in_fresh_folder("cut", [&](const fs::path&) {
      prepare();
      {
        ArmedFaults armed(cut_at(n));
        (void)restore();
        hit = armed.report().hit;
      }
      *record_left = fs::exists(kRestoreRecordPath);
      if (settle_cut != 0) {
        context += ", the next start cut at call " + std::to_string(settle_cut);
        ArmedFaults armed(cut_at(settle_cut));
        start();
        hit = armed.report().hit;
      }
      start();
      Tree seen = testing::read_tree("live");
      EXPECT_TRUE(seen == before || seen == after)
          << context << ": the live saves are mixed: " << testing::describe(seen);
      EXPECT_FALSE(fs::exists(kRestoreRecordPath)) << context;
      if (*record_left) {
        EXPECT_FALSE(fs::exists(kScratchFolder)) << context;
      }
      Outcome again = restore();
      EXPECT_FALSE(again) << context << "; then the next restore failed: " << *again;
      EXPECT_EQ(testing::read_tree("live"), after) << context;
    });
    return hit;
  };

  std::vector<std::uint64_t> cuts_leaving_a_record;
  for (std::uint64_t n = 1;; ++n) {
    bool record_left = false;
    if (!cut_and_settle(n, 0, &record_left)) break;
    if (record_left) cuts_leaving_a_record.push_back(n);
  }
  ASSERT_FALSE(cuts_leaving_a_record.empty());
  // Settling cut short in turn, for a restore cut early, midway and late in its moves.
  for (std::size_t at :
       {std::size_t{0}, cuts_leaving_a_record.size() / 2, cuts_leaving_a_record.size() - 1}) {
    std::uint64_t n = cuts_leaving_a_record[at];
    bool record_left = false;
    for (std::uint64_t m = 1; cut_and_settle(n, m, &record_left); ++m) {
    }
  }
  std::printf("%zu cuts left a restore to settle\n", cuts_leaving_a_record.size());
}

}  // namespace
}  // namespace quillfen
