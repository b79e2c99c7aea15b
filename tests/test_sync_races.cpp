// Two or three machines synchronising with one real WebDAV server at the same time, each through a
// proxy of its own. In a round the proxies take turns at reading catalogues: the machine whose
// turn it is reads one, then the next one does, so that every machine of the round merges
// against the same server state before any of them writes it back (the race in which one
// machine's catalogue overwrites another's). Some rounds also meet a lying server: a PUT answered
// 201 with nothing stored or with half of its body stored, or a catalogue's PUT answered 204 and
// dropped. After a random phase drawn from a seed, the machines synchronise one at a time with
// honest proxies, three times over; then every synchronisation of that quiet phase must have
// succeeded, all sides must list the same backups with the same archives, every backup nobody
// deleted must be somewhere, and none that somebody deleted may be back. Now and then a machine
// deletes a whole game: then it must be gone everywhere, or listed everywhere.
//
// The turns fix the order of the catalogue reads; the rest of the requests go on as they come,
// and a machine that waits longer than Turns::kHold reads unheld (the trace says so).
// QUILLFEN_RACE_TRACE=<folder> writes each run's trace there, one file per server and seed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/backup.hpp"
#include "core/cloud_sync.hpp"
#include "core/config.hpp"
#include "core/places.hpp"
#include "dated_backups.hpp"
#include "dav_servers.hpp"
#include "tiny_http.hpp"
#include "util/file_io.hpp"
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
using testing::TinyHttpServer;

const std::vector<std::string> kMachines{"A", "B", "C"};
const std::vector<std::string> kGames{"Hades", "Celeste"};
constexpr unsigned kSeeds[] = {1, 2, 3, 4, 5, 6, 7, 8};
constexpr int kSteps = 30;
constexpr int kQuietPasses = 3;
// Of the PUTs of a lying round, the share (in percent) that a lie answers.
constexpr std::uint64_t kLiePercent = 15;
// A synchronisation still running after this is killed and counted as stuck.
constexpr auto kSyncLimit = 120s;

// ---- The proxies
// ---------------------------------------------------------------------------------

// The order in which the machines of a round may read the catalogues. A machine waits for its
// turn before each read of a catalogue; the turn passes to the next machine once the one holding
// it has read one, when it meets another's lock, and when its synchronisation ends. So every
// machine reads a catalogue before any of them can read it again under its lock and write it.
class Turns {
 public:
  static constexpr auto kHold = 3s;

  void begin(std::vector<int> order) {
    std::lock_guard lock(mutex_);
    active_ = std::move(order);
    turn_ = 0;
  }
  void end() {
    std::lock_guard lock(mutex_);
    active_.clear();
    changed_.notify_all();
  }
  // False when the wait for `machine`'s turn ran out.
  bool wait(int machine) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kHold, [&] { return !holds(machine) || mine(machine); });
  }
  void read_catalogue(int machine) {
    std::lock_guard lock(mutex_);
    if (!holds(machine) || !mine(machine)) return;
    turn_ = (turn_ + 1) % active_.size();
    changed_.notify_all();
  }
  void leave(int machine) {
    std::lock_guard lock(mutex_);
    auto found = std::find(active_.begin(), active_.end(), machine);
    if (found == active_.end()) return;
    std::size_t index = static_cast<std::size_t>(found - active_.begin());
    active_.erase(found);
    if (index < turn_) --turn_;
    if (turn_ >= active_.size()) turn_ = 0;
    changed_.notify_all();
  }

 private:
  bool holds(int machine) const {
    return std::find(active_.begin(), active_.end(), machine) != active_.end();
  }
  bool mine(int machine) const { return active_[turn_] == machine; }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> active_;
  std::size_t turn_ = 0;
};

enum class Lie { None, Unstored, Half, DroppedCatalogue };

// FNV-1a: the same number for the same text on every machine and library.
std::uint64_t text_hash(const std::string& text) {
  std::uint64_t hash = 0xcbf29ce484222325;
  for (char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3;
  return hash;
}

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9;
  x = (x ^ (x >> 27)) * 0x94d049bb133111eb;
  return x ^ (x >> 31);
}

// Passes `request` on to the server on `port` with `body` in place of its own (HTTP/1.0, so the
// answer ends with the connection), every header but those of the hop itself both ways: a
// synchronisation that sends conditions (If-Match) and reads entity tags gets them through.

// What the proxies share: the server they forward to, the turns, whether they lie, and the trace.
struct Stage {
  int upstream = 0;
  unsigned seed = 0;
  std::atomic<bool> lying{false};
  std::atomic<int> hold_timeouts{0};
  Turns turns;
  std::mutex mutex;
  std::vector<std::string> trace;

  void note(const std::string& line) {
    std::lock_guard lock(mutex);
    trace.push_back(line);
  }
};

// One machine's proxy. The lie told to a PUT is drawn from the seed, the synchronisation's number,
// the path and how many PUTs of that path the synchronisation sent before: not from the request's
// place among all, since how many archives a synchronisation reads again to hash them depends on
// the files' times.
class Proxy {
 public:
  Proxy(Stage& stage, int machine)
      : stage_(stage), machine_(machine), server_([this](const auto& r) { return answer(r); }) {}

  std::string endpoint() const { return server_.endpoint() + "/dav"; }
  void start_sync(int number) {
    std::lock_guard lock(mutex_);
    sync_number_ = number;
    puts_.clear();
  }

 private:
  TinyHttpServer::Reply answer(const TinyHttpServer::Request& request) {
    const std::string& name = kMachines[static_cast<std::size_t>(machine_)];
    const bool reads_catalogue =
        request.method == "GET" && request.target.ends_with("/Backups.json");
    if (reads_catalogue && !stage_.turns.wait(machine_)) {
      ++stage_.hold_timeouts;
      stage_.note("  the hold of " + name + " ran out at " + request.method + " " + request.target);
    }
    Lie lie = choose(request);
    TinyHttpServer::Reply reply;
    std::string told;
    switch (lie) {
      case Lie::None:
        reply = forward(stage_.upstream, request);
        break;
      case Lie::Unstored:
        reply = {201, ""};
        told = "stored nothing, answered 201";
        break;
      case Lie::Half: {
        const std::string half = request.body.substr(0, request.body.size() / 2);
        TinyHttpServer::Reply stored = forward(stage_.upstream, request, &half);
        reply = {201, ""};
        told = "stored " + std::to_string(request.body.size() / 2) + " of " +
               std::to_string(request.body.size()) + " bytes (server said " +
               std::to_string(stored.status) + "), answered 201";
        break;
      }
      case Lie::DroppedCatalogue:
        reply = {204, ""};
        told = "dropped the catalogue, answered 204";
        break;
    }
    stage_.note("  " + name + " " + request.method + " " + request.target + " " +
                std::to_string(reply.status) + (told.empty() ? "" : "  LIE: " + told));
    // A machine that waits for another's lock on a folder gives way to it.
    const bool locked_out =
        reply.status == 423 || (reply.status == 207 && request.method != "PROPFIND" &&
                                reply.body.find(" 423 ") != std::string::npos);
    if (reads_catalogue || locked_out) {
      stage_.turns.read_catalogue(machine_);
    }
    return reply;
  }

  Lie choose(const TinyHttpServer::Request& request) {
    // The configuration is left alone: a lie there tells nothing of the backups' race.
    if (!stage_.lying || request.method != "PUT" || request.target.ends_with(".config.json")) {
      return Lie::None;
    }
    std::uint64_t draw;
    {
      std::lock_guard lock(mutex_);
      draw = mix(mix(mix(mix(stage_.seed) ^ static_cast<std::uint64_t>(sync_number_)) ^
                     text_hash(request.target)) ^
                 static_cast<std::uint64_t>(puts_[request.target]++));
    }
    if (draw % 100 >= kLiePercent) return Lie::None;
    // Half a catalogue does not parse, and every later synchronisation stops at it until the
    // product mends it: the rarer lie of a catalogue, so that most runs go on racing.
    std::uint64_t kind = (draw / 100) % 4;
    if (!request.target.ends_with("/Backups.json")) return kind < 2 ? Lie::Unstored : Lie::Half;
    return kind == 0 ? Lie::Unstored : kind == 1 ? Lie::Half : Lie::DroppedCatalogue;
  }

  Stage& stage_;
  int machine_;
  std::mutex mutex_;
  int sync_number_ = 0;
  std::map<std::string, int> puts_;
  TinyHttpServer server_;
};

// ---- The test ----------------------------------------------------------------------------------

struct Faults {
  int lost = 0;
  int back = 0;
  int diverged = 0;
  int stuck = 0;
  int damaged = 0;   // listed archives that are no backup's bytes, or catalogues that do not parse
  int dangling = 0;  // catalogue entries whose archive is not there
  int kept_over_reuse = 0;  // deleted, then their date re-used: kept, no fault

  int total() const { return lost + back + diverged + stuck + damaged + dangling; }
  void add(const Faults& other) {
    lost += other.lost;
    back += other.back;
    diverged += other.diverged;
    stuck += other.stuck;
    damaged += other.damaged;
    dangling += other.dangling;
    kept_over_reuse += other.kept_over_reuse;
  }
  std::string summary() const {
    return "lost " + std::to_string(lost) + ", back " + std::to_string(back) + ", diverged " +
           std::to_string(diverged) + ", stuck " + std::to_string(stuck) + ", damaged " +
           std::to_string(damaged) + ", dangling " + std::to_string(dangling) +
           " (and deleted backups kept because their date was re-used: " +
           std::to_string(kept_over_reuse) + ")";
  }
};

class SyncRaces : public testing::WorkDirTest, public ::testing::WithParamInterface<DavKind> {
 protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    std::string why;
    server_ = DavServer::start(GetParam(), &why);
    if (!server_ && why.ends_with("is not installed")) GTEST_SKIP() << why;
    ASSERT_TRUE(server_) << why;
    stage_.upstream =
        std::stoi(server_->endpoint().substr(std::string("http://127.0.0.1:").size()));
    for (std::size_t m = 0; m < kMachines.size(); ++m) {
      proxies_.push_back(std::make_unique<Proxy>(stage_, static_cast<int>(m)));
    }
  }

  struct Outcome {
    int machine = 0;
    bool ok = false;
    std::string why;
  };
  struct Running {
    int machine = 0;
    pid_t pid = -1;
    int pipe = -1;
  };

  fs::path folder(int machine) const { return dir_ / kMachines[static_cast<std::size_t>(machine)]; }
  Backend backend_of(int machine) const {
    return Backend{
        Backend::WebDAV{proxies_[static_cast<std::size_t>(machine)]->endpoint(), "", ""}};
  }
  void on(int machine) { fs::current_path(folder(machine)); }
  fs::path remote_games() const { return server_->storage() / "quillfen" / "save_data"; }

  void fresh_machines() {
    fs::current_path(dir_);
    for (int m = 0; m < static_cast<int>(kMachines.size()); ++m) {
      fs::remove_all(folder(m));
      fs::create_directories(folder(m));
      on(m);
      Config config = default_config();
      config.settings.cloud_settings.backend = backend_of(m);
      ASSERT_TRUE(set_config(config));
      for (const std::string& name : kGames) {
        ASSERT_TRUE(create_game_backup(
            {name, {{SaveUnitType::File, (folder(m) / (name + ".sav")).string()}}, {}}));
      }
    }
    for (const auto& entry : fs::directory_iterator(server_->storage())) fs::remove_all(entry);
  }

  // Starts machine `machine`'s synchronisation in a child process of its own, which works in the
  // machine's folder; the child tells why it failed through a pipe.
  Running start_sync(int machine) {
    proxies_[static_cast<std::size_t>(machine)]->start_sync(++syncs_);
    int ends[2];
    if (::pipe(ends) != 0) ADD_FAILURE() << "no pipe";
    std::cout.flush();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ends[0]);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      std::string why = "cannot enter the machine's folder";
      bool ok = false;
      if (::chdir(folder(machine).c_str()) == 0) {
        auto op = get_op(backend_of(machine));
        if (!op) {
          why = "no connection: " + op.error().detail();
        } else {
          auto synced = sync_all(*op);
          ok = synced && synced->skipped.empty();
          if (!synced) {
            why = synced.error().detail();
          } else {
            why.clear();
            for (const SyncReport::Skipped& skipped : synced->skipped) {
              why += "skipped " + skipped.game + " " + skipped.date + ": " + skipped.why + "; ";
            }
          }
        }
      }
      if (!ok) {
        why.resize(std::min<std::size_t>(why.size(), 2000));
        [[maybe_unused]] ssize_t wrote = ::write(ends[1], why.data(), why.size());
      }
      ::_exit(ok ? 0 : 1);
    }
    ::close(ends[1]);
    return {machine, pid, ends[0]};
  }

  // Waits for every one of `running` (kSyncLimit at most), letting each machine's turn pass as
  // its synchronisation ends.
  std::vector<Outcome> finish(std::vector<Running> running) {
    std::vector<Outcome> outcomes;
    auto deadline = std::chrono::steady_clock::now() + kSyncLimit;
    while (!running.empty()) {
      bool late = std::chrono::steady_clock::now() > deadline;
      for (auto child = running.begin(); child != running.end();) {
        int status = 0;
        if (late) ::kill(child->pid, SIGKILL);
        if (::waitpid(child->pid, &status, late ? 0 : WNOHANG) != child->pid) {
          ++child;
          continue;
        }
        Outcome outcome{child->machine, WIFEXITED(status) && WEXITSTATUS(status) == 0, {}};
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(child->pipe, buffer, sizeof buffer)) > 0) {
          outcome.why.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(child->pipe);
        if (late) outcome.why = "still running after " + std::to_string(kSyncLimit.count()) + " s";
        stage_.turns.leave(child->machine);
        stage_.note("  " + kMachines[static_cast<std::size_t>(child->machine)] +
                    (outcome.ok ? " synced" : " FAILED: " + outcome.why));
        outcomes.push_back(std::move(outcome));
        child = running.erase(child);
      }
      if (!running.empty()) ::poll(nullptr, 0, 2);
    }
    return outcomes;
  }

  std::vector<Outcome> sync_together(const std::vector<int>& machines, bool hold) {
    if (hold) stage_.turns.begin(machines);
    std::vector<Running> running;
    for (int machine : machines) running.push_back(start_sync(machine));
    auto outcomes = finish(std::move(running));
    stage_.turns.end();
    return outcomes;
  }

  Faults run(unsigned seed, int& rounds);
  Faults check(const std::map<std::string, std::string>& labels,
               const std::set<std::string>& deleted, const std::set<std::string>& reused,
               const std::set<std::string>& with_a_game, std::vector<std::string>& found);
  // Which of the machines and the server list `name` in their configurations.
  std::vector<bool> who_lists(const std::string& name) const;

  std::unique_ptr<DavServer> server_;
  Stage stage_;
  std::vector<std::unique_ptr<Proxy>> proxies_;
  int syncs_ = 0;
};

// One seed's random phase and quiet phase; the faults the checks found.
Faults SyncRaces::run(unsigned seed, int& rounds) {
  stage_.seed = seed;
  stage_.trace.clear();
  fresh_machines();
  std::mt19937 random(seed);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const int machine_count = static_cast<int>(kMachines.size());

  // Every archive made, by its bytes, with the name the trace gives it; and the bytes of every
  // backup some machine deleted.
  std::map<std::string, std::string> labels;
  std::set<std::string> deleted;
  // Deleted backups whose machine then made another backup of the same game at the same date:
  // the merge takes the two for a clash of dates and keeps both (as the product means it to,
  // ADateReusedAfterADeletionIsANewBackupEverywhere), so their return is no fault.
  std::map<std::tuple<int, std::string, std::string>, std::vector<std::string>> deleted_at;
  std::set<std::string> reused;
  // The bytes of the backups a machine held of a game it deleted.
  std::set<std::string> with_a_game;
  int counter = 0;
  auto make_backup = [&](int machine, const std::string& name, const std::string& date,
                         const std::string& why) {
    std::string label = "#" + std::to_string(++counter);
    std::string archive = archive_of("seed " + std::to_string(seed) + " " + label);
    labels[archive] = label;
    for (const std::string& bytes : deleted_at[{machine, name, date}]) reused.insert(bytes);
    backup_at(name, date, "made " + label, archive);
    stage_.note(why + kMachines[static_cast<std::size_t>(machine)] + " backs up " + name + " " +
                date + " as " + label);
  };
  auto change = [&](int machine, const std::string& step) {
    on(machine);
    const std::string& name = kGames[pick(kGames.size())];
    const std::string who = kMachines[static_cast<std::size_t>(machine)];
    Game game{name, {{SaveUnitType::File, (folder(machine) / (name + ".sav")).string()}}, {}};
    auto config = get_config();
    ASSERT_TRUE(config);
    if (std::ranges::find(config->games, name, &Game::name) == config->games.end()) {
      stage_.note(step + who + " no longer lists " + name);
      return;
    }
    auto info = get_backup_list_info(game);
    ASSERT_TRUE(info) << info.error().display();
    std::size_t what = pick(20);
    if (what == 19) {
      for (const Backup& backup : info->backups) {
        with_a_game.insert(read_file(fs::path("save_data") / name / (backup.date + ".zip")));
      }
      ASSERT_TRUE(delete_game(game));
      stage_.note(step + who + " deletes the game " + name);
    } else if (what < 10 || info->backups.empty()) {
      // Dates from a few seconds, so that machines' backups clash and dates come back.
      std::string date = "2024-05-01_09-07-0" + std::to_string(pick(4));
      bool taken = std::any_of(info->backups.begin(), info->backups.end(),
                               [&](const Backup& backup) { return backup.date == date; });
      if (!taken) make_backup(machine, name, date, step);
    } else if (what < 16) {
      Backup victim = info->backups[pick(info->backups.size())];
      std::string bytes = read_file(fs::path("save_data") / name / (victim.date + ".zip"));
      deleted.insert(bytes);
      deleted_at[{machine, name, victim.date}].push_back(bytes);
      std::string label = labels.contains(bytes) ? labels[bytes] : "an unknown archive";
      ASSERT_TRUE(delete_backup(game, victim.date));
      stage_.note(step + who + " deletes " + name + " " + victim.date + " (" + label + ")");
      // Half the time a backup follows within the same second.
      if (pick(2) == 0) make_backup(machine, name, victim.date, step);
    } else {
      const Backup& target = info->backups[pick(info->backups.size())];
      ASSERT_TRUE(set_backup_describe(game, target.date, step + "by " + who));
      stage_.note(step + who + " describes " + name + " " + target.date);
    }
  };

  for (int step = 0; step < kSteps; ++step) {
    std::string at = "step " + std::to_string(step) + ": ";
    std::size_t what = pick(10);
    if (what < 5) {
      change(static_cast<int>(pick(kMachines.size())), at);
    } else if (what < 7) {
      int machine = static_cast<int>(pick(kMachines.size()));
      stage_.lying = pick(3) == 0;
      stage_.note(at + kMachines[static_cast<std::size_t>(machine)] + " syncs alone" +
                  (stage_.lying ? ", lying" : ""));
      sync_together({machine}, false);
    } else {
      std::vector<int> order(kMachines.size());
      for (int m = 0; m < machine_count; ++m) order[static_cast<std::size_t>(m)] = m;
      std::shuffle(order.begin(), order.end(), random);
      order.resize(2 + pick(2));
      // Each machine of the round has something of its own to bring.
      for (int machine : order) {
        if (pick(3) != 0) change(machine, at);
      }
      stage_.lying = pick(3) == 0;
      std::string names;
      for (int machine : order) names += kMachines[static_cast<std::size_t>(machine)];
      stage_.note(at + "round " + std::to_string(++rounds) + ", " + names + " at once" +
                  (stage_.lying ? ", lying" : ""));
      sync_together(order, true);
    }
    if (::testing::Test::HasFatalFailure()) return {};
  }

  stage_.lying = false;
  Faults faults;
  std::vector<std::string> found;
  std::set<int> stuck;
  for (int pass = 1; pass <= kQuietPasses; ++pass) {
    for (int machine = 0; machine < machine_count; ++machine) {
      stage_.note("quiet pass " + std::to_string(pass) + ": " +
                  kMachines[static_cast<std::size_t>(machine)] + " syncs");
      for (const Outcome& outcome : sync_together({machine}, false)) {
        if (outcome.ok || stuck.contains(machine)) continue;
        stuck.insert(machine);
        ++faults.stuck;
        found.push_back("stuck: " + kMachines[static_cast<std::size_t>(machine)] + " in pass " +
                        std::to_string(pass) + ": " + outcome.why);
      }
    }
  }
  faults.add(check(labels, deleted, reused, with_a_game, found));

  if (const char* folder = std::getenv("QUILLFEN_RACE_TRACE")) {
    fs::create_directories(folder);
    std::ofstream out(fs::path(folder) / (std::string(testing::to_string(GetParam())) + "-seed" +
                                          std::to_string(seed) + ".txt"));
    for (const std::string& line : stage_.trace) out << line << "\n";
    out << "---\n";
    for (const std::string& line : found) out << line << "\n";
  }
  for (const std::string& line : found) ADD_FAILURE() << "seed " << seed << ": " << line;
  return faults;
}

std::vector<bool> SyncRaces::who_lists(const std::string& name) const {
  std::vector<bool> listed;
  auto lists = [&](const fs::path& file) {
    auto config = fs::exists(file) ? parse_config(read_file(file)) : Result<Config, JsonError>();
    return config && std::ranges::find(config->games, name, &Game::name) != config->games.end();
  };
  for (int machine = 0; machine < static_cast<int>(kMachines.size()); ++machine) {
    listed.push_back(lists(folder(machine) / "Quillfen.config.json"));
  }
  listed.push_back(lists(server_->storage() / "quillfen" / "Quillfen.config.json"));
  return listed;
}

// Compares every machine's configuration, catalogues and archives with the server's, after the
// quiet phase. A game some machine deleted is gone everywhere, with the backups its deleter
// held, or listed everywhere (a backup made meanwhile outweighed the deletion): then those may
// be back with it, or not. No other backup may go with a game.
Faults SyncRaces::check(const std::map<std::string, std::string>& labels,
                        const std::set<std::string>& deleted, const std::set<std::string>& reused,
                        const std::set<std::string>& with_a_game, std::vector<std::string>& found) {
  Faults faults;
  std::set<std::string> gone;
  for (const std::string& name : kGames) {
    std::vector<bool> listed = who_lists(name);
    if (std::ranges::count(listed, true) == 0) {
      gone.insert(name);
    } else if (std::ranges::count(listed, false) != 0) {
      ++faults.diverged;
      std::string where;
      for (std::size_t side = 0; side < listed.size(); ++side) {
        where += " " + (side < kMachines.size() ? kMachines[side] : "server") +
                 (listed[side] ? " lists it" : " does not");
      }
      found.push_back("diverged: the game " + name + ":" + where);
    }
  }
  auto label_of = [&](const std::string& bytes) {
    if (bytes.empty()) return std::string("(missing)");
    auto known = labels.find(bytes);
    return known != labels.end() ? known->second
                                 : "an archive of " + std::to_string(bytes.size()) + " bytes";
  };
  using Listing = std::vector<std::tuple<std::string, std::string, std::string>>;
  // Date, description and archive bytes of each entry of the catalogue in `games`/`name`.
  auto listing = [&](const std::string& side, const fs::path& games, const std::string& name) {
    Listing entries;
    fs::path catalogue = games / name / "Backups.json";
    if (!fs::exists(catalogue)) return entries;
    auto info = parse_backup_list_info(read_file(catalogue));
    if (!info) {
      ++faults.damaged;
      found.push_back("damaged: " + side + "'s catalogue of " + name + " does not parse");
      return entries;
    }
    for (const Backup& backup : info->backups) {
      fs::path archive = games / name / (backup.date + ".zip");
      if (!fs::exists(archive)) {
        ++faults.dangling;
        found.push_back("dangling: " + side + " lists " + name + " " + backup.date +
                        " without its archive");
      }
      entries.emplace_back(backup.date, backup.describe,
                           fs::exists(archive) ? read_file(archive) : std::string());
    }
    return entries;
  };
  std::set<std::string> present;
  for (const std::string& name : kGames) {
    if (gone.contains(name)) continue;
    Listing server = listing("the server", remote_games(), name);
    for (const auto& [date, describe, bytes] : server) present.insert(bytes);
    for (int machine = 0; machine < static_cast<int>(kMachines.size()); ++machine) {
      const std::string& who = kMachines[static_cast<std::size_t>(machine)];
      Listing mine = listing(who, folder(machine) / "save_data", name);
      for (const auto& [date, describe, bytes] : mine) present.insert(bytes);
      if (mine == server) continue;
      ++faults.diverged;
      std::string differences;
      for (const auto& [date, describe, bytes] : mine) {
        if (std::find(server.begin(), server.end(), std::tuple{date, describe, bytes}) ==
            server.end()) {
          differences += " +" + date + " " + label_of(bytes) + " '" + describe + "'";
        }
      }
      for (const auto& [date, describe, bytes] : server) {
        if (std::find(mine.begin(), mine.end(), std::tuple{date, describe, bytes}) == mine.end()) {
          differences += " -" + date + " " + label_of(bytes) + " '" + describe + "'";
        }
      }
      found.push_back("diverged: " + who + "'s " + name + " against the server's:" + differences);
    }
  }
  present.erase(std::string());
  for (const auto& [bytes, label] : labels) {
    // What a deleter of the game held went with it; what it never saw must not have.
    if (with_a_game.contains(bytes)) continue;
    if (!deleted.contains(bytes) && !present.contains(bytes)) {
      ++faults.lost;
      found.push_back("lost: " + label + ", which nobody deleted, is nowhere");
    }
    if (deleted.contains(bytes) && present.contains(bytes)) {
      if (reused.contains(bytes)) {
        ++faults.kept_over_reuse;
      } else {
        ++faults.back;
        found.push_back("back: " + label + ", deleted, is listed again");
      }
    }
  }
  for (const std::string& bytes : present) {
    if (!labels.contains(bytes)) {
      ++faults.damaged;
      found.push_back("damaged: " + label_of(bytes) + " is listed, the bytes of no backup made");
    }
  }
  return faults;
}

TEST_P(SyncRaces, MachinesSyncingAtOnceWithALyingServerConvergeAndLoseNothing) {
  Faults faults;
  int rounds = 0;
  int runs = 0;
  auto started = std::chrono::steady_clock::now();
  for (unsigned seed : kSeeds) {
    faults.add(run(seed, rounds));
    ++runs;
    if (HasFatalFailure()) break;
  }
  fs::current_path(dir_);
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
          .count();
  std::string line = std::string(testing::to_string(GetParam())) + ": " + std::to_string(runs) +
                     " runs, " + std::to_string(rounds) + " rounds, " + std::to_string(syncs_) +
                     " syncs, " + std::to_string(stage_.hold_timeouts) + " holds ran out, " +
                     std::to_string(seconds) + " s; faults: " + faults.summary();
  std::cout << line << std::endl;
  EXPECT_EQ(faults.total(), 0) << line;
}

INSTANTIATE_TEST_SUITE_P(Servers, SyncRaces, ::testing::Values(DavKind::Apache, DavKind::Rclone),
                         [](const auto& info) {
                           return std::string(testing::to_string(info.param));
                         });

}  // namespace
}  // namespace quillfen
