/*
 * Keeps one JSON file per running play session and later finds the files whose processes have both
 * gone. Processes are identified through /proc by id and start time, which is what makes a stored
 * id meaningful after its process ended. record_play_session writes a file, forget_play removes
 * it, and claim_missed_plays takes over abandoned ones by renaming them. The folder is the only
 * shared state, and several processes may work in it at once.
 */
#include "core/play_record.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "util/file_io.hpp"

namespace quillfen {

namespace fs = std::filesystem;

// For "42 (a) b) S 1 ..." the last ")" is the one that closes the name, and the fields begin two
// characters after it. The loop reads fields 3 to 21, which leaves the stream at field 22. A
// process that is gone has no file, so the text is empty and there is no ")" to find.
std::optional<ProcessIdentity> identity_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The name, in parentheses, may hold anything: the fields after it are counted from its end.
  std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // After the name: state is field 3, the start time field 22.
  for (int number = 3; number < 22 && fields >> field; ++number) {
    if (number == 3 && field == "Z") return std::nullopt;  // ended, not yet reaped
  }
  std::uint64_t started = 0;
  if (!(fields >> started)) return std::nullopt;
  return ProcessIdentity{pid, started};
}

// An empty identity equals no stored one, so an ended process gives false, as does a new process
// under the same id with another start time.
bool still_runs(const ProcessIdentity& identity) {
  return identity_of(identity.pid) == identity;
}

namespace {

nlohmann::json to_json(const ProcessIdentity& identity) {
  return {{"pid", identity.pid}, {"started", identity.started}};
}

std::optional<ProcessIdentity> identity_from(const nlohmann::json& node) {
  // The keys are tested first because operator[] on a const object requires them to exist. The
  // parser stores non-negative integers as unsigned, so a negative start time is refused.
  if (!node.is_object() || !node.contains("pid") || !node.contains("started") ||
      !node["pid"].is_number_integer() || !node["started"].is_number_unsigned()) {
    return std::nullopt;
  }
  return ProcessIdentity{node["pid"].get<pid_t>(), node["started"].get<std::uint64_t>()};
}

std::optional<PlayRecord> read_record(const fs::path& file) {
  auto text = read_whole_file(file.string());
  if (!text) return std::nullopt;
  // With exceptions turned off, malformed text gives a discarded value, which is not an object and
  // fails the next test.
  auto node = nlohmann::json::parse(*text, nullptr, false);
  if (!node.is_object() || !node.contains("game") || !node["game"].is_string() ||
      !node.contains("started") || !node["started"].is_number_integer()) {
    return std::nullopt;
  }
  // A missing key yields null, which identity_from refuses.
  auto owner = identity_from(node.value("owner", nlohmann::json()));
  auto watcher = identity_from(node.value("watcher", nlohmann::json()));
  if (!owner || !watcher) return std::nullopt;
  return PlayRecord{node["game"].get<std::string>(),
                    std::chrono::system_clock::from_time_t(node["started"].get<std::time_t>()),
                    *owner, *watcher};
}

}  // namespace

Result<fs::path, IoError> record_play_session(const std::string& game,
                                              std::chrono::system_clock::time_point started,
                                              pid_t watcher) {
  // Both identities must be read while the processes live; a watcher that has already gone makes
  // the call fail before anything is written.
  auto owner = identity_of(::getpid());
  auto watching = identity_of(watcher);
  if (!owner || !watching) {
    return std::unexpected(IoError(std::make_error_code(std::errc::no_such_process),
                                   "/proc/" + std::to_string(watcher)));
  }
  std::error_code error;
  fs::create_directories(kPlayRecordsFolder, error);
  if (error) return std::unexpected(IoError(error, std::string(kPlayRecordsFolder)));
  nlohmann::json node = {{"game", game},
                         {"started", std::chrono::system_clock::to_time_t(started)},
                         {"owner", to_json(*owner)},
                         {"watcher", to_json(*watching)}};
  fs::path file = fs::path(kPlayRecordsFolder) /
                  (std::to_string(owner->pid) + "-" + std::to_string(watching->pid) + ".json");
  // Another process may be reading this folder in claim_missed_plays, so the record must never be
  // visible half written.
  auto written = replace_file_atomically(file.string(), node.dump(), 0600);
  if (!written) return std::unexpected(written.error());
  return file;
}

// Serves for a session's own record and for a claimed file alike; a failed removal is not
// reported.
void forget_play(const fs::path& record) {
  ::unlink(record.c_str());
}

std::vector<MissedPlay> claim_missed_plays() {
  std::vector<MissedPlay> missed;
  std::error_code error;
  // If the folder does not exist, `error` is set, the loop is not entered and the result is empty.
  for (fs::directory_iterator it(kPlayRecordsFolder, error);
       !error && it != fs::directory_iterator(); it.increment(error)) {
    const fs::path& file = it->path();
    // A claim whose process ended before it was done is open to claim again.
    std::string name = file.filename().string();
    if (auto at = name.find(".json.settling-"); at != std::string::npos) {
      // 15 is the length of ".json.settling-", so this reads the id of the claiming process: 56 in
      // "12-34.json.settling-56". Taken over by process 78, that file becomes
      // "12-34.json.settling-78". A file claimed in this very loop may be listed again, and is
      // passed over here because its claimer, this process, runs.
      if (identity_of(std::atoi(name.c_str() + at + 15))) continue;
    } else if (file.extension() != ".json") {
      continue;
    }
    auto record = read_record(file);
    if (!record) continue;
    // A living owner will make the backup itself, and a living watcher means the game has not
    // ended.
    if (still_runs(record->owner) || still_runs(record->watcher)) continue;
    // The rename is the claim: of two processes starting at once, one gets the file.
    fs::path claimed = file.parent_path() / (name.substr(0, name.find(".json") + 5) + ".settling-" +
                                             std::to_string(::getpid()));
    if (::rename(file.c_str(), claimed.c_str()) != 0) continue;
    missed.push_back({std::move(*record), std::move(claimed)});
  }
  return missed;
}

}  // namespace quillfen
