/*
 * Turns the words of a command line into one action on the games and their saves, and the outcome
 * into text and an exit status. parse_command_line reads the verb and hands the other words to
 * that verb's parser, which gives back a filled CommandLine or a usage message. run_command_line
 * takes such a line, first settles earlier sessions that lack their exit backup (except for help),
 * then calls one handler. The handlers read the configuration afresh, report through the streams
 * of output and return the status. Only the session record that play writes has to outlast the
 * process.
 */
#include "core/command_line.hpp"

#include <algorithm>
#include <array>
#include <csignal>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "core/backup.hpp"
#include "core/cloud_common.hpp"
#include "core/cloud_mirror.hpp"
#include "core/cloud_sync.hpp"
#include "core/config.hpp"
#include "core/play_record.hpp"
#include "core/play_session.hpp"
#include "core/save_finder.hpp"
#include "core/watched_launch.hpp"

namespace quillfen {

// Printed as it stands by the Help verb. The syntax and exit statuses it promises are carried out
// by the parsers and handlers below, so a change there has to be repeated here by hand.
const std::string_view kCommandLineHelp =
    R"(Usage: quillfen [COMMAND]

Without a command, starts Quillfen's window (or brings the running one forward).

Commands:
  play GAME [-- COMMAND ARGS...]  Start the game's launch file (or COMMAND instead), wait until
                                  the game and every process it started have ended, then back
                                  it up ("Auto Backup on Exit"; skipped when nothing changed).
                                  With a command, exits with the game's own status.
  backup GAME [-m TEXT]           Back up the game's saves, described by TEXT.
  restore GAME [DATE]             Restore the game's backup of DATE (the newest without one).
  list [GAME] [--json]            List the games, or the backups of GAME.
  sync                            Synchronise every game with the WebDAV server.
  --help                          Show this text.

While Quillfen's window runs for the same data folder, it carries out backup, restore, list and
sync. In Steam's launch options:  quillfen play "GAME" -- %command%

Exit status: 0 success, 1 failure (the reason on standard error), 2 a wrong command line.
)";

namespace {

// Wraps the text as the error value, so that a parser can refuse its input in one return
// statement. Nothing is printed here: the text travels back to the caller of parse_command_line.
Result<CommandLine, std::string> usage_error(std::string text) {
  return std::unexpected(std::move(text));
}

// The arguments of backup: GAME [-m TEXT], the option on either side.
Result<CommandLine, std::string> parse_backup(CommandLine line,
                                              const std::vector<std::string>& rest) {
  // Kept apart from line.describe because an empty description is allowed: after -m "" a second -m
  // must still be refused, which the text alone could not tell.
  bool described = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == "-m") {
      // Checked before the index moves on, since rest[++i] would otherwise read past the end. For
      // {"G", "-m"} the option is at i = 1, and i + 1 equals the size of 2.
      if (i + 1 == rest.size()) return usage_error("-m needs a description");
      if (described) return usage_error("-m given twice");
      // Takes the next word whatever it looks like, so a description may begin with a dash; the
      // increment keeps the loop from reading it again as a game.
      line.describe = rest[++i];
      described = true;
    } else if (line.game.empty()) {
      line.game = rest[i];
    } else {
      return usage_error("unexpected argument \"" + rest[i] + "\"");
    }
  }
  if (line.game.empty()) return usage_error("backup needs a game");
  return line;
}

// Words may come in either order, and a repeated --json changes nothing. An empty game is not an
// error here, unlike in the other parsers: run_command_line takes it as a wish to list the games
// themselves.
Result<CommandLine, std::string> parse_list(CommandLine line,
                                            const std::vector<std::string>& rest) {
  for (const std::string& argument : rest) {
    if (argument == "--json") {
      // Only recorded here; both listing handlers read it to choose between JSON and tab-separated
      // lines.
      line.json = true;
    } else if (line.game.empty() && !argument.starts_with("-")) {
      // Reached for the first word without a leading dash. A second name, or an unknown option
      // such as --jsn, falls through to the error instead of being taken for a game.
      line.game = argument;
    } else {
      return usage_error("unexpected argument \"" + argument + "\"");
    }
  }
  return line;
}

// Accepts a game alone, or a game, "--" and at least one more word. The separator must come
// directly after the game, so words meant for the command cannot be mistaken for arguments of
// play.
Result<CommandLine, std::string> parse_play(CommandLine line,
                                            const std::vector<std::string>& rest) {
  if (rest.empty() || rest.front() == "--") return usage_error("play needs a game");
  line.game = rest.front();
  if (rest.size() == 1) return line;
  if (rest[1] != "--") return usage_error("unexpected argument \"" + rest[1] + "\"");
  // Skips the game and the separator: {"G", "--", "run", "-x"} leaves the command {"run", "-x"}.
  // The words after the separator are passed on uninterpreted, including any further "--".
  line.command.assign(rest.begin() + 2, rest.end());
  if (line.command.empty()) return usage_error("-- needs a command");
  return line;
}

// Checks only how many words there are. Whether the date exists is decided in restore(), which has
// the catalogue at hand; without a date, line.date stays unset and the newest backup is meant.
Result<CommandLine, std::string> parse_restore(CommandLine line,
                                               const std::vector<std::string>& rest) {
  if (rest.empty()) return usage_error("restore needs a game");
  if (rest.size() > 2) return usage_error("unexpected argument \"" + rest[2] + "\"");
  line.game = rest[0];
  if (rest.size() == 2) line.date = rest[1];
  return line;
}

// A description or name on one line of a listing.
std::string one_line(std::string text) {
  for (char& c : text) {
    // The cast matters where char is signed: the UTF-8 byte 0xE6 would count as -26, fall below
    // 0x20 and become a space, breaking the character. Replacing tabs and line breaks also keeps
    // one entry on one line with its columns intact.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return text;
}

// Matches the whole name exactly, case included. The game is returned as a copy because the
// configuration it is found in ends with this function. A configuration that cannot be read comes
// back as an error text just like an unknown name, so callers do not tell the two apart.
Result<Game, std::string> find_game(const std::string& name) {
  auto config = get_config();
  if (!config) return std::unexpected(config.error().display());
  for (const Game& game : config->games) {
    if (game.name == name) return game;
  }
  return std::unexpected("No game named \"" + name + "\"");
}

// The catalogue keeps creation order: the newest backup is the last entry, whatever its date.
std::optional<std::string> newest_date(const BackupListInfo& info) {
  // Tested first because back() on an empty list is undefined.
  if (info.backups.empty()) return std::nullopt;
  return info.backups.back().date;
}

// Writes the reason as one line on the error stream and returns the failure status, so that a
// handler can report and leave in one statement.
int fail(const CommandOutput& output, const std::string& text) {
  output.err(text + "\n");
  return kExitFailure;
}

// The success message names the date by reading the catalogue again after the backup is made,
// taking its last entry.
int backup(const CommandLine& line, const CommandOutput& output) {
  auto game = find_game(line.game);
  if (!game) return fail(output, game.error());
  auto made = backup_save_synced(*game, line.describe);
  if (!made) return fail(output, made.error().display());
  auto info = get_backup_list_info(*game);
  // Failing to read the catalogue at this point does not undo the backup, so the message merely
  // loses its date and the status stays success.
  std::optional<std::string> date = info ? newest_date(*info) : std::nullopt;
  output.out("Backed up " + game->name + (date ? " as " + *date : "") + "\n");
  return kExitSuccess;
}

// Everything that can be refused is checked before apply_backup is called: the game, the
// catalogue, then the date. Until that call, a failure has touched no saves.
int restore(const CommandLine& line, const CommandOutput& output) {
  auto game = find_game(line.game);
  if (!game) return fail(output, game.error());
  auto info = get_backup_list_info(*game);
  if (!info) return fail(output, info.error().display());
  // A date given on the command line wins; otherwise the last catalogue entry is used. The result
  // is empty only when no date was given and the catalogue has no backups.
  std::optional<std::string> date = line.date ? line.date : newest_date(*info);
  if (!date) return fail(output, BackupError(BackupError::NoBackupAvailable{}).display());
  // Only a backup the catalogue lists is restored, as in the window.
  if (std::ranges::find(info->backups, *date, &Backup::date) == info->backups.end()) {
    return fail(output, BackupError(BackupError::BackupNotExist{game->name, *date}).display());
  }
  auto restored = apply_backup(*game, *date);
  if (!restored) return fail(output, restored.error().display());
  output.out("Restored " + game->name + " from " + *date + "\n");
  return kExitSuccess;
}

// Lists in catalogue order, so the newest backup comes last. A game without backups gives an empty
// array in JSON and no lines in text, both with success.
int list_backups(const CommandLine& line, const CommandOutput& output) {
  auto game = find_game(line.game);
  if (!game) return fail(output, game.error());
  auto info = get_backup_list_info(*game);
  if (!info) return fail(output, info.error().display());
  if (line.json) {
    nlohmann::ordered_json backups = nlohmann::ordered_json::array();
    for (const Backup& backup : info->backups) {
      // The nested braces become one JSON object, since each inner pair starts with a string;
      // ordered_json keeps date before describe in the output.
      backups.push_back({{"date", backup.date}, {"describe", backup.describe}});
    }
    output.out(backups.dump(2) + "\n");
    return kExitSuccess;
  }
  for (const Backup& backup : info->backups) {
    // Only the text form flattens the description; the JSON branch keeps it whole, as line breaks
    // are escaped there.
    output.out(backup.date + "\t" + one_line(backup.describe) + "\n");
  }
  return kExitSuccess;
}

// A game whose catalogue cannot be read does not stop the listing or change the exit status: its
// row stays, with the problem told beside it. Only an unreadable configuration fails the command.
int list_games(const CommandLine& line, const CommandOutput& output) {
  auto config = get_config();
  if (!config) return fail(output, config.error().display());
  nlohmann::ordered_json games = nlohmann::ordered_json::array();
  for (const Game& game : config->games) {
    auto info = get_backup_list_info(game);
    std::optional<std::string> newest = info ? newest_date(*info) : std::nullopt;
    // A null count means the catalogue could not be read, while 0 means it was read and is empty.
    // In both cases newest is null, so problem is what tells them apart.
    games.push_back({{"name", game.name},
                     {"backups", info ? nlohmann::ordered_json(info->backups.size())
                                      : nlohmann::ordered_json(nullptr)},
                     {"newest", newest ? nlohmann::ordered_json(*newest) : nullptr},
                     {"problem", info ? nlohmann::ordered_json(nullptr)
                                      : nlohmann::ordered_json(info.error().display())}});
    if (!line.json) {
      // The text form keeps the same distinction: "-" for an unreadable catalogue, "0" for an
      // empty one. The reason goes to the error stream, which leaves the rows on standard output
      // in three columns.
      std::string count = info ? std::to_string(info->backups.size()) : "-";
      output.out(one_line(game.name) + "\t" + count + "\t" + newest.value_or("-") + "\n");
      if (!info) output.err(game.name + ": " + info.error().display() + "\n");
    }
  }
  if (line.json) output.out(games.dump(2) + "\n");
  return kExitSuccess;
}

// Connects with the saved cloud settings, runs one full synchronisation and tells each entry of
// its report. A failure before the report exists ends the command at once; problems with single
// games arrive inside the report and are told one by one.
int sync(const CommandOutput& output) {
  auto config = get_config();
  if (!config) return fail(output, config.error().display());
  const Backend& backend = config->settings.cloud_settings.backend;
  auto connection = get_op(backend);
  if (!connection) return fail(output, connection.error().display());
  auto report = sync_all(*connection);
  // Error details from the server side pass through without_secrets with the backend in use before
  // they are printed; the reasons of skipped entries below do the same.
  if (!report) return fail(output, without_secrets(report.error().detail(), backend));
  for (const auto& conflict : report->conflicts) {
    output.out(conflict.game + " " + conflict.conflict.date +
               ": described differently here and on the server; this description was kept\n");
  }
  for (const auto& moved : report->moved) {
    output.out(moved.game + " " + moved.moved.from + ": both sides had a backup of this date; " +
               "this machine's is now " + moved.moved.to + "\n");
  }
  for (const auto& deleted : report->deleted_elsewhere) {
    output.out(deleted.game +
               (deleted.kept ? ": deleted on another machine, but kept here: it holds backups "
                               "the server lacks\n"
                             : ": deleted on another machine; removed here too\n"));
  }
  for (const std::string& game : report->back_after_deletion) {
    output.out(game + ": deleted here, but another machine backed it up since; it is back\n");
  }
  for (const auto& damaged : report->not_sent) {
    output.err(damaged.game + " " + damaged.date + " was not sent: " + damaged.problem + "\n");
  }
  for (const auto& skipped : report->skipped) {
    // An empty date means the whole game was left out, so only its name is printed, without a
    // trailing space.
    output.err(skipped.game + (skipped.date.empty() ? "" : " " + skipped.date) +
               " was left as it was (the next sync tries again): " +
               without_secrets(skipped.why, backend) + "\n");
  }
  if (report->unguarded) {
    output.err(
        "this server offers no locks: two machines syncing at once may undo each other's "
        "changes (Apache and rclone offer them)\n");
  }
  output.out("Synchronised\n");
  // Settled matters such as conflicts, moved backups and deletions still count as success. An
  // archive not sent or an entry skipped gives failure, although the rest was synchronised and the
  // closing line was printed.
  return report->not_sent.empty() && report->skipped.empty() ? kExitSuccess : kExitFailure;
}

// Shared by the synchronisations before and after play. What was done goes to standard output;
// what went wrong or was held back goes to the error stream. The detail is a reason for SyncFailed
// and RestoreFailed, and names a backup for the other kinds.
void tell_play_notice(const PlayNotice& notice, const CommandOutput& output) {
  switch (notice.kind) {
    case PlayNotice::Kind::SyncFailed:
      output.err("Cannot synchronise " + notice.game + ", playing anyway: " + notice.detail + "\n");
      break;
    case PlayNotice::Kind::RestoredNewer:
      output.out("Restored the newer backup " + notice.detail + " of " + notice.game +
                 " made on another machine\n");
      break;
    case PlayNotice::Kind::NewerElsewhere:
      output.err("Another machine has a newer backup of " + notice.game + " (" + notice.detail +
                 "), but the saves here changed too: nothing was restored\n");
      break;
    case PlayNotice::Kind::NewestInTheFuture:
      output.err("The newest backup of " + notice.game + " (" + notice.detail +
                 ") was made later than this machine's clock says it is now: one of the "
                 "machines' clocks is wrong, so nothing was restored\n");
      break;
    case PlayNotice::Kind::RestoreFailed:
      output.err("Cannot restore the newer backup of " + notice.game +
                 ", the saves here are as they were: " + notice.detail + "\n");
      break;
    case PlayNotice::Kind::DescribeConflict:
      output.out(notice.game + " " + notice.detail +
                 ": described differently here and on the server; this description was kept\n");
      break;
  }
}

// While the game runs, the signals a terminal or a launcher sends to stop it are the game's to
// act on: this process waits for the game to end and then backs it up.
class IgnoredStopSignals {
 public:
  // Signal dispositions belong to the whole process, so the previous ones are saved slot by slot,
  // old_[i] for kSignals[i], and the destructor puts them back in the same order.
  IgnoredStopSignals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &ignore, &old_[i]);
  }
  ~IgnoredStopSignals() {
    for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &old_[i], nullptr);
  }
  // A copy would restore the saved dispositions a second time when it is destroyed, perhaps while
  // the original is still meant to ignore the signals.
  IgnoredStopSignals(const IgnoredStopSignals&) = delete;
  IgnoredStopSignals& operator=(const IgnoredStopSignals&) = delete;

 private:
  static constexpr std::array<int, 4> kSignals{SIGINT, SIGQUIT, SIGHUP, SIGTERM};
  std::array<struct sigaction, kSignals.size()> old_{};
};

// Runs the command of a play whose game is not registered: a typo in a launcher's options must
// not keep the game from starting. Nothing is backed up; stderr and a notification say so.
int play_unregistered(const CommandLine& line, const CommandOutput& output,
                      const std::string& folder, const std::string& why) {
  std::string warning = why + ": playing without backups";
  output.err(warning + "\n");
  // The notification callback is optional, and calling an empty one would throw, hence the test.
  if (output.notify)
    output.notify("游戏未登记", quoted_form(line.game) + " 不是已添加的游戏，本次游玩不会备份");
  auto launch = WatchedLaunch::start_command(line.command, folder);
  if (!launch) return fail(output, launch.error());
  // Built after the launch because an ignored signal stays ignored across exec: a game started
  // under this guard could inherit that and no longer react to a stop signal.
  IgnoredStopSignals ignored;
  return launch->wait().value_or(kExitFailure);
}

// The order carries the result: synchronise first, so that a newer backup can be restored before
// the game reads its saves, then watch, launch, record, wait, back up, and synchronise again.
// Failures of the synchronisation or the record are told but do not keep the game from running.
int play(const CommandLine& line, const CommandOutput& output, const std::string& folder) {
  auto game = find_game(line.game);
  // With a command given, a failed lookup still starts it; without one there is nothing to start,
  // so the next line gives up.
  if (!game && !line.command.empty()) return play_unregistered(line, output, folder, game.error());
  if (!game) return fail(output, game.error());
  // Guards the dereference of game_path at the launch. A given command replaces the launch file,
  // so then the game needs none.
  if (line.command.empty() && (!game->game_path || game->game_path->empty())) {
    return fail(output, game->name + " has no launch file");
  }
  sync_before_play(*game, [&](const PlayNotice& notice) { tell_play_notice(notice, output); });
  // What the game changes is looked for from before it starts; the first walk runs beside it.
  SaveWatch saves(*game);
  auto launch = line.command.empty() ? WatchedLaunch::start(*game->game_path)
                                     : WatchedLaunch::start_command(line.command, folder);
  if (!launch) return fail(output, launch.error());
  auto started = std::chrono::system_clock::now();
  // Kept on disk until the exit backup is made: a kill of this process leaves it for the next.
  auto record = record_play_session(game->name, started, launch->watcher());
  if (!record) output.err("Cannot record the session: " + record.error().display() + "\n");
  std::optional<int> status;
  {
    // The inner block ends the guard as soon as the game has ended, so during the backup and the
    // final synchronisation the stop signals act on this process as they did before.
    IgnoredStopSignals ignored;
    status = launch->wait();
  }
  AfterPlay after = back_up_after_play(game->name, started);
  // Comes after the backup attempt has returned, so that a kill in the middle of it still leaves
  // the record for a later run to settle.
  if (record) forget_play(*record);
  if (after.backup) {
    output.out(*after.backup == AutoBackupResult::Made
                   ? "Backed up " + game->name + " on exit\n"
                   : "The saves of " + game->name + " did not change: no backup made\n");
  } else {
    output.err(after.backup.error().display() + "\n");
  }
  for (const ChangedFolder& folder : saves.finish()) {
    output.out("Changed while playing: " + folder.path + " (" + std::to_string(folder.files) +
               (folder.files == 1 ? " file)\n" : " files)\n"));
  }
  // Runs after the exit backup, so that a backup just made can be part of what is synchronised.
  sync_after_play(game->name, [&](const PlayNotice& notice) { tell_play_notice(notice, output); });
  int game_status = status.value_or(kExitFailure);
  // The game's own status wins unless it would hide a failed backup: status 0 with a failed backup
  // gives 1, while status 3 stays 3 either way. A wait that yields no status counts as failure.
  return !after.backup && game_status == 0 ? kExitFailure : game_status;
}

}  // namespace

// Expects the words after the program's name. No words at all is an error here, and each verb is
// set before its parser runs, since the parsers fill in only the other fields.
Result<CommandLine, std::string> parse_command_line(const std::vector<std::string>& arguments) {
  CommandLine line;
  if (arguments.empty()) return usage_error("a command is needed");
  const std::string& verb = arguments.front();
  std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
  if (verb == "--help" || verb == "-h" || verb == "help") {
    if (!rest.empty()) return usage_error("unexpected argument \"" + rest.front() + "\"");
    // The verb is left at its default, which this path relies on being Help.
    return line;
  }
  if (verb == "play") {
    line.verb = CommandLine::Verb::Play;
    return parse_play(std::move(line), rest);
  }
  if (verb == "backup") {
    line.verb = CommandLine::Verb::Backup;
    return parse_backup(std::move(line), rest);
  }
  if (verb == "restore") {
    line.verb = CommandLine::Verb::Restore;
    return parse_restore(std::move(line), rest);
  }
  if (verb == "list") {
    line.verb = CommandLine::Verb::List;
    return parse_list(std::move(line), rest);
  }
  if (verb == "sync") {
    line.verb = CommandLine::Verb::Sync;
    if (!rest.empty()) return usage_error("unexpected argument \"" + rest.front() + "\"");
    return line;
  }
  return usage_error("unknown command \"" + verb + "\"");
}

// Makes the exit backups earlier sessions missed, and says so.
void settle_missed(const CommandOutput& output) {
  settle_missed_plays([&](const std::string& game, const AfterPlay& after) {
    // Three outcomes are told apart: the backup failed, it was made, or nothing had changed. None
    // of them reaches the exit status of the command that follows.
    if (!after.backup) {
      output.err("A session of " + game + " ended without its exit backup, which failed now: " +
                 after.backup.error().display() + "\n");
    } else if (*after.backup == AutoBackupResult::Made) {
      output.out("Backed up " + game + " on exit of a session cut short\n");
    } else {
      output.out("The saves of " + game +
                 " did not change in a session cut short: no backup made\n");
    }
  });
}

int run_command_line(const CommandLine& line, const CommandOutput& output,
                     const std::string& caller_folder) {
  // Done before the command itself, so that a restore, a listing or a synchronisation already
  // finds the backups made up for here.
  if (line.verb != CommandLine::Verb::Help) settle_missed(output);
  switch (line.verb) {
    case CommandLine::Verb::Help:
      output.out(kCommandLineHelp);
      return kExitSuccess;
    case CommandLine::Verb::Play:
      return play(line, output, caller_folder);
    case CommandLine::Verb::Backup:
      return backup(line, output);
    case CommandLine::Verb::Restore:
      return restore(line, output);
    case CommandLine::Verb::List:
      // The same verb serves two listings; an empty game name selects the one over all games.
      return line.game.empty() ? list_games(line, output) : list_backups(line, output);
    case CommandLine::Verb::Sync:
      return sync(output);
  }
  // Reached only if verb holds a value outside the enumerators, as every case above returns.
  return kExitFailure;
}

}  // namespace quillfen
