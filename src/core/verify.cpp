#include "core/verify.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "archive/archive_check.hpp"
#include "core/backup.hpp"
#include "core/places.hpp"
#include "util/file_io.hpp"
#include "util/json_text.hpp"

namespace quillfen {

namespace {

namespace fs = std::filesystem;

// What tells one archive file from another at the same path: a replacement is another inode, a
// rewrite in place moves the change time (which no one can set back).
struct Identity {
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::uint64_t modified_ns = 0;
  std::uint64_t changed_ns = 0;

  bool operator==(const Identity&) const = default;
};

std::uint64_t nanoseconds(const struct timespec& time) {
  return static_cast<std::uint64_t>(time.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(time.tv_nsec);
}

// The identity of the file at `path`; nothing when it cannot be looked at.
std::optional<Identity> identity_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return Identity{static_cast<std::uint64_t>(info.st_ino), static_cast<std::uint64_t>(info.st_size),
                  nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)};
}

// One remembered verdict.
struct Mark {
  std::string game;
  std::string date;
  Identity identity;
  bool ok = false;
  std::string problem;
};

// ---- The marks file ----

// Serialises read-change-writes of the marks file, here and in other processes on this data folder.
FolderLock lock_marks() {
  static std::mutex lock;
  return FolderLock(lock, std::filesystem::path(kLocksFolder) / "verify-marks");
}

Result<Mark, JsonError> read_mark(const JsonNode& node) {
  Mark mark;
  auto done = RecordReader(node, "VerifyMark")
                  .field("game", into(mark.game, read_string))
                  .field("date", into(mark.date, read_string))
                  .field("inode", into(mark.identity.inode, read_u64))
                  .field("size", into(mark.identity.size, read_u64))
                  .field("modified_ns", into(mark.identity.modified_ns, read_u64))
                  .field("changed_ns", into(mark.identity.changed_ns, read_u64))
                  .field("ok", into(mark.ok, read_bool))
                  .field("problem", into(mark.problem, read_string))
                  .finish();
  if (!done) return std::unexpected(done.error());
  return mark;
}

Result<std::vector<Mark>, JsonError> parse_marks(std::string_view text) {
  auto node = parse_json(text);
  if (!node) return std::unexpected(node.error());
  std::vector<Mark> marks;
  auto done =
      RecordReader(*node, "VerifyMarks")
          .field(
              "marks",
              into(marks, [](const JsonNode& list) { return read_array<Mark>(list, read_mark); }))
          .finish();
  if (!done) return std::unexpected(done.error());
  return marks;
}

// The remembered marks; none when there is no file yet. The caller holds lock_marks().
Result<std::vector<Mark>, BackupError> read_marks() {
  const std::string path(kVerifyMarksPath);
  auto text = read_whole_file(path);
  if (!text) {
    if (text.error().code == std::errc::no_such_file_or_directory) return std::vector<Mark>();
    return std::unexpected(BackupError::IoError{text.error()});
  }
  auto marks = parse_marks(*text);
  if (!marks) {
    JsonError error = marks.error();
    error.message = path + ": " + error.message;
    return std::unexpected(BackupError::DeserializeError{error});
  }
  return std::move(*marks);
}

// Replaces the marks file with `marks`. The caller holds lock_marks().
Result<void, BackupError> write_marks(const std::vector<Mark>& marks) {
  nlohmann::ordered_json out;
  out["marks"] = nlohmann::ordered_json::array();
  for (const Mark& mark : marks) {
    nlohmann::ordered_json item;
    item["game"] = mark.game;
    item["date"] = mark.date;
    item["inode"] = mark.identity.inode;
    item["size"] = mark.identity.size;
    item["modified_ns"] = mark.identity.modified_ns;
    item["changed_ns"] = mark.identity.changed_ns;
    item["ok"] = mark.ok;
    item["problem"] = mark.problem;
    out["marks"].push_back(std::move(item));
  }
  auto text = write_pretty_json(out);
  if (!text) return std::unexpected(BackupError::DeserializeError{text.error()});
  auto written = replace_file_atomically(std::string(kVerifyMarksPath), *text, 0600);
  if (!written) return std::unexpected(BackupError::IoError{written.error()});
  return {};
}

// Replaces every mark of `game` with `fresh`. An unreadable marks file is replaced whole: what it
// held is only ever a cache of checks that can be made again.
Result<void, BackupError> remember(const std::string& game, std::vector<Mark> fresh) {
  auto lock = lock_marks();
  std::vector<Mark> marks;
  if (auto known = read_marks()) marks = std::move(*known);
  std::erase_if(marks, [&](const Mark& mark) { return mark.game == game; });
  for (Mark& mark : fresh) marks.push_back(std::move(mark));
  return write_marks(marks);
}

// ---- The archives of a game ----

// An archive a verification looks at.
struct Target {
  std::string date;
  bool listed = true;
  // Whether the folder holds something under the archive's name.
  bool present = false;
  fs::path path;
};

// The dates of the archives in `folder` (names "<date>.zip"); none when it is missing.
Result<std::set<std::string>, BackupError> archive_dates(const fs::path& folder) {
  std::set<std::string> dates;
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error == std::errc::no_such_file_or_directory) return dates;
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    if (auto date = date_of_archive(entries->path().filename().native())) {
      dates.insert(date->text());
    }
  }
  if (error) return std::unexpected(BackupError::IoError{IoError(error, folder.string())});
  return dates;
}

// The game's listed archives in catalogue order, then the unlisted ones in name order.
Result<std::vector<Target>, BackupError> targets_of(const Game& game) {
  auto name = GameName::parse(game.name);
  if (!name) return std::unexpected(BackupError::Unexpected{name.error()});
  auto config = get_config();
  if (!config) return std::unexpected(BackupError(config.error()));
  auto info = get_backup_list_info(game);
  if (!info) return std::unexpected(info.error());
  const fs::path folder = game_folder(*config, *name);
  auto present = archive_dates(folder);
  if (!present) return std::unexpected(present.error());
  std::vector<Target> targets;
  std::set<std::string> listed;
  for (const Backup& backup : info->backups) {
    if (!listed.insert(backup.date).second) continue;
    Target target{backup.date, true, false, {}};
    if (auto date = BackupDate::parse(backup.date)) {
      target.path = archive_file(folder, *date);
      target.present = present->contains(backup.date);
    }
    targets.push_back(std::move(target));
  }
  for (const std::string& date : *present) {
    if (listed.contains(date)) continue;
    targets.push_back({date, false, true, archive_file(folder, *BackupDate::parse(date))});
  }
  return targets;
}

// The check of one present archive, with the identity it held throughout; nothing when the
// archive went away meanwhile.
struct Checked {
  BackupVerdict verdict;
  std::optional<Identity> identity;
};

std::optional<Checked> check_target(const Target& target) {
  std::optional<Identity> before = identity_of(target.path);
  auto sound = check_archive(target.path);
  if (!sound) {
    const auto* unopened = std::get_if<BackupFileError::CreateFileFailed>(&sound.error().value);
    if (unopened != nullptr && unopened->error.code == std::errc::no_such_file_or_directory) {
      return std::nullopt;
    }
  }
  std::optional<Identity> after = identity_of(target.path);
  Checked checked{
      {target.date, bool(sound), sound ? "" : check_problem(sound.error()), target.listed},
      std::nullopt};
  // A verdict on a file that changed while it was read holds for no file: it is not remembered.
  if (before && before == after) checked.identity = before;
  return checked;
}

std::uint64_t total_size(const std::vector<Target>& targets) {
  std::uint64_t total = 0;
  for (const Target& target : targets) {
    if (!target.present) continue;
    if (auto identity = identity_of(target.path)) total += identity->size;
  }
  return total;
}

}  // namespace

Result<std::vector<BackupVerdict>, BackupError> verify_backups(const Game& game,
                                                               Progress& progress) {
  auto targets = targets_of(game);
  if (!targets) return std::unexpected(targets.error());
  if (progress.watched()) {
    progress.begin(ProgressStep::Verifying, game.name);
    auto present = std::count_if(targets->begin(), targets->end(),
                                 [](const Target& target) { return target.present; });
    progress.set_totals(static_cast<std::uint64_t>(present), total_size(*targets));
  }
  std::vector<BackupVerdict> verdicts;
  std::vector<Mark> marks;
  for (const Target& target : *targets) {
    if (!target.present) {
      std::string problem(target.path.empty() ? "not a single file name" : kMissingArchive);
      verdicts.push_back({target.date, false, std::move(problem), target.listed});
      continue;
    }
    std::optional<Checked> checked = check_target(target);
    if (!checked) continue;
    if (checked->identity) {
      marks.push_back({game.name, target.date, *checked->identity, checked->verdict.ok,
                       checked->verdict.problem});
    }
    progress.advance(1, checked->identity ? checked->identity->size : 0);
    verdicts.push_back(std::move(checked->verdict));
  }
  if (auto stored = remember(game.name, std::move(marks)); !stored) {
    return std::unexpected(stored.error());
  }
  progress.complete_step();
  return verdicts;
}

Result<std::vector<GameVerdicts>, BackupError> verify_all(Progress& progress) {
  auto config = get_config();
  if (!config) return std::unexpected(BackupError(config.error()));
  progress.begin(ProgressStep::Verifying, std::nullopt);
  std::vector<GameVerdicts> all;
  for (const Game& game : config->games) {
    auto verdicts = verify_backups(game, progress);
    if (verdicts) {
      all.push_back({game.name, "", std::move(*verdicts)});
    } else {
      all.push_back({game.name, verdicts.error().display(), {}});
    }
  }
  return all;
}

Result<std::vector<BackupVerdict>, BackupError> remembered_verdicts(const Game& game) {
  auto targets = targets_of(game);
  if (!targets) return std::unexpected(targets.error());
  std::vector<Mark> marks;
  {
    auto lock = lock_marks();
    auto known = read_marks();
    if (!known) return std::unexpected(known.error());
    marks = std::move(*known);
  }
  std::vector<BackupVerdict> verdicts;
  for (const Target& target : *targets) {
    if (!target.present) continue;
    std::optional<Identity> identity = identity_of(target.path);
    if (!identity) continue;
    auto mark = std::find_if(marks.begin(), marks.end(), [&](const Mark& m) {
      return m.game == game.name && m.date == target.date && m.identity == *identity;
    });
    if (mark == marks.end()) continue;
    verdicts.push_back({target.date, mark->ok, mark->problem, target.listed});
  }
  return verdicts;
}

}  // namespace quillfen
