#include "core/ipc_handler.hpp"

#include <array>
#include <ctime>
#include <filesystem>

#include "core/backup.hpp"
#include "core/cloud.hpp"
#include "core/cloud_common.hpp"
#include "core/cloud_mirror.hpp"
#include "core/cloud_sync.hpp"
#include "core/config.hpp"
#include "core/game_library.hpp"
#include "core/local_settings.hpp"
#include "core/opener.hpp"
#include "core/save_finder.hpp"
#include "core/secret_store.hpp"
#include "core/verify.hpp"
#include "util/json_text.hpp"
#include "util/log_file.hpp"
#include "util/utf8.hpp"
#include "webdav/remote_path.hpp"

namespace quillfen {

namespace {

// What a command body gets: its arguments and the shell of the calling window.
class Call {
 public:
  Call(std::string_view command, const JsonNode& args, Shell& shell, QuickBackupState& state,
       PlaySessions& sessions, std::string window, std::atomic<std::uint64_t>& progress_ids,
       const Progress::Clock& clock)
      : command_(command),
        args_(args),
        shell_(shell),
        state_(state),
        sessions_(sessions),
        window_(std::move(window)),
        progress_ids_(progress_ids),
        clock_(clock) {}

  // Reads the argument `name` with `read`; the failure is the dispatcher's argument error.
  template <typename T>
  Result<T, std::string> arg(std::string_view name,
                             Result<T, JsonError> (*read)(const JsonNode&)) const {
    const JsonNode* node = args_.member(name);
    std::string message;
    if (node == nullptr) {
      message = "command " + std::string(command_) + " missing required key " + std::string(name);
    } else if (auto value = read(*node)) {
      return std::move(*value);
    } else {
      message = value.error().display();
    }
    return std::unexpected("invalid args `" + std::string(name) + "` for command `" +
                           std::string(command_) + "`: " + message);
  }

  Shell& shell() const { return shell_; }
  QuickBackupState& state() const { return state_; }
  PlaySessions& sessions() const { return sessions_; }
  const std::string& window() const { return window_; }

  // Reports this command's progress to the calling window as "Progress" events, starting with
  // `step` on `game` at once. Progress is a courtesy to the page: an event that cannot be
  // delivered changes nothing of the command or its answer.
  Progress progress(ProgressStep step, std::optional<std::string> game) const {
    auto sink = [&shell = shell_, window = window_](const nlohmann::json& payload) {
      (void)shell.emit(window, "Progress", payload);
    };
    return Progress("p" + std::to_string(++progress_ids_), std::string(command_), step,
                    std::move(game), std::move(sink), clock_);
  }

 private:
  std::string_view command_;
  const JsonNode& args_;
  Shell& shell_;
  QuickBackupState& state_;
  PlaySessions& sessions_;
  std::string window_;
  std::atomic<std::uint64_t>& progress_ids_;
  const Progress::Clock& clock_;
};

using Command = Answer (*)(const Call& call);

Answer nothing() {
  return nlohmann::ordered_json(nullptr);
}

template <typename E>
Answer display_of(const Result<void, E>& outcome) {
  if (!outcome) return std::unexpected(outcome.error().display());
  return nothing();
}

// ---- Configuration -----------------------------------------------------------------------------

Answer local_config_check_command(const Call&) {
  return display_of(local_config_check());
}

Answer get_local_config_command(const Call&) {
  auto config = get_config();
  if (!config) return std::unexpected(config.error().display());
  return to_json(*config);
}

}  // namespace

std::optional<nlohmann::ordered_json> start_answers() {
  auto config = get_config();
  if (!config || config->version != kConfigVersion) return std::nullopt;
  nlohmann::ordered_json answers;
  answers["config"] = to_json(*config);
  return answers;
}

namespace {

Answer set_config_command(const Call& call) {
  auto config = call.arg("config", read_config);
  if (!config) return std::unexpected(config.error());
  return display_of(set_config_synced(*config));
}

Answer reset_settings_command(const Call&) {
  return display_of(reset_settings());
}

// ---- Playing ------------------------------------------------------------------------------------

// Starts the game's launch file watched and answers {"watched": true} once it runs; when the
// game has ended and been backed up, the page in the calling window gets "PlayEnded" with
// {"game", "error": text or null}. A launch file no watch can follow (an address, a document)
// is opened as open_url opens it, answered {"watched": false}.
Answer play_game_command(const Call& call) {
  auto game = call.arg("game", read_game);
  if (!game) return std::unexpected(game.error());
  if (game->game_path && launch_kind(*game->game_path) == LaunchKind::Other) {
    auto opened = open_with_system(*game->game_path);
    if (!opened) return std::unexpected(opened.error());
    return nlohmann::ordered_json{{"watched", false}};
  }
  auto ended = [&shell = call.shell(), window = call.window()](
                   const std::string& name, const Result<void, std::string>& outcome) {
    nlohmann::json payload{
        {"game", name},
        {"error", outcome ? nlohmann::json(nullptr) : nlohmann::json(outcome.error())}};
    (void)shell.emit(window, "PlayEnded", payload);
  };
  auto started = call.sessions().play(*game, ended);
  if (!started) return std::unexpected(started.error());
  return nlohmann::ordered_json{{"watched", true}};
}

// The games being played: [{"game", "started": seconds since 1970}].
Answer get_playing_games_command(const Call& call) {
  nlohmann::ordered_json games = nlohmann::ordered_json::array();
  for (const auto& [name, started] : call.sessions().playing()) {
    games.push_back(
        {{"game", name},
         {"started",
          std::chrono::duration_cast<std::chrono::seconds>(started.time_since_epoch()).count()}});
  }
  return games;
}

// ---- Launcher libraries -------------------------------------------------------------------------

// The games installed through Steam and Lutris in the home of the environment:
// {"games": [{"launcher", "name", "id", "install_folder", "prefix" (null without one),
// "save_folders", "launch"}], "problems": [{"launcher", "message"}]}. Never fails: a launcher
// that cannot be read is one of the problems.
Answer list_installed_games_command(const Call&) {
  InstalledGames found = list_installed_games(HomePlaces::from_environment());
  nlohmann::ordered_json games = nlohmann::ordered_json::array();
  for (const InstalledGame& game : found.games) {
    games.push_back({{"launcher", game.launcher},
                     {"name", game.name},
                     {"id", game.id},
                     {"install_folder", game.install_folder},
                     {"prefix", game.prefix ? nlohmann::ordered_json(*game.prefix) : nullptr},
                     {"save_folders", game.save_folders},
                     {"launch", game.launch}});
  }
  nlohmann::ordered_json problems = nlohmann::ordered_json::array();
  for (const LibraryProblem& problem : found.problems) {
    problems.push_back({{"launcher", problem.launcher}, {"message", problem.message}});
  }
  return nlohmann::ordered_json{{"games", std::move(games)}, {"problems", std::move(problems)}};
}

// The folders the game's last watched session changed: null before any, else {"ended": seconds
// since 1970, "folders": [{"path", "files"}]}, most files first.
Answer get_changed_folders_command(const Call& call) {
  auto game = call.arg("game", read_game);
  if (!game) return std::unexpected(game.error());
  auto findings = load_findings(game->name);
  if (!findings) return nlohmann::ordered_json(nullptr);
  nlohmann::ordered_json folders = nlohmann::ordered_json::array();
  for (const ChangedFolder& folder : findings->folders) {
    folders.push_back({{"path", folder.path}, {"files", folder.files}});
  }
  return nlohmann::ordered_json{{"ended", findings->ended}, {"folders", std::move(folders)}};
}

// ---- This machine's settings and marks ----------------------------------------------------------

Answer get_local_settings_command(const Call&) {
  return options_json(load_local_settings());
}

Result<LocalSettings, JsonError> read_local_options(const JsonNode& node) {
  LocalSettings options;
  auto read = read_options(node, options);
  if (!read) return std::unexpected(read.error());
  return options;
}

// Saves the settings the page shows; the marks stay as they are.
Answer set_local_settings_command(const Call& call) {
  auto options = call.arg("settings", read_local_options);
  if (!options) return std::unexpected(options.error());
  auto saved = update_local_settings([&](LocalSettings& settings) {
    settings.auto_backup_keep = options->auto_backup_keep;
    settings.skip_unchanged_auto_backups = options->skip_unchanged_auto_backups;
    settings.backup_on_exit = options->backup_on_exit;
    settings.sync_around_play = options->sync_around_play;
    return true;
  });
  if (!saved) return std::unexpected(saved.error().display());
  return nothing();
}

// The dates of the game's backups kept for good.
Answer get_kept_backups_command(const Call& call) {
  auto game = call.arg("game", read_game);
  if (!game) return std::unexpected(game.error());
  LocalSettings settings = load_local_settings();
  auto marked = settings.kept_backups.find(game->name);
  nlohmann::ordered_json dates = nlohmann::ordered_json::array();
  if (marked != settings.kept_backups.end()) {
    for (const std::string& date : marked->second) dates.push_back(date);
  }
  return dates;
}

Answer set_backup_kept_command(const Call& call) {
  auto game = call.arg("game", read_game);
  if (!game) return std::unexpected(game.error());
  auto date = call.arg("date", read_string);
  if (!date) return std::unexpected(date.error());
  auto kept = call.arg("kept", read_bool);
  if (!kept) return std::unexpected(kept.error());
  auto saved = update_local_settings([&](LocalSettings& settings) {
    std::set<std::string>& dates = settings.kept_backups[game->name];
    bool changed = *kept ? dates.insert(*date).second : dates.erase(*date) > 0;
    if (dates.empty()) settings.kept_backups.erase(game->name);
    return changed;
  });
  if (!saved) return std::unexpected(saved.error().display());
  return nothing();
}

// The game's time played through Quillfen: {"last_played": seconds since 1970 when its last
// session ended, or null when it was never played, "total_seconds"}.
Answer get_play_time_command(const Call& call) {
  auto game = call.arg("game", read_game);
  if (!game) return std::unexpected(game.error());
  LocalSettings settings = load_local_settings();
  auto time = settings.play_times.find(game->name);
  if (time == settings.play_times.end()) {
    return nlohmann::ordered_json{{"last_played", nullptr}, {"total_seconds", 0}};
  }
  return nlohmann::ordered_json{{"last_played", time->second.last_played},
                                {"total_seconds", time->second.total_seconds}};
}

// Why the configuration cannot be used, for the start-up error view: null when it can, else
// {"path", "message", "line", "column"} (line and column null when the fault has no place).
Answer get_config_problem_command(const Call&) {
  std::optional<ConfigProblem> problem = find_config_problem();
  if (!problem) return nothing();
  auto place = [](std::size_t n) {
    return n == 0 ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(n);
  };
  nlohmann::ordered_json answer;
  answer["path"] = utf8_lossy(problem->path);
  answer["message"] = utf8_lossy(problem->message);
  answer["line"] = place(problem->line);
  answer["column"] = place(problem->column);
  return answer;
}

// {"kept": name of the damaged file's dated copy, or null when there was nothing to keep}.
Answer start_from_defaults_command(const Call&) {
  auto kept = start_from_defaults();
  if (!kept) return std::unexpected(kept.error().display());
  nlohmann::ordered_json answer;
  answer["kept"] = *kept ? nlohmann::ordered_json(utf8_lossy(**kept)) : nullptr;
  return answer;
}

Answer open_config_folder_command(const Call&) {
  auto opened = open_with_system(std::filesystem::path(config_file_path()).parent_path().string());
  if (!opened) return std::unexpected(opened.error());
  return nothing();
}

Answer open_log_command(const Call&) {
  auto log = existing_log_file();
  if (!log) return std::unexpected(log.error().display());
  auto opened = open_with_system(log->string());
  if (!opened) return std::unexpected(opened.error());
  return nothing();
}

// ---- Backups ------------------------------------------------------------------------------------

Answer add_game_command(const Call& call) {
  auto game = call.arg("game", read_game);
  if (!game) return std::unexpected(game.error());
  return display_of(add_game_synced(*game));
}

// The answer of a backup or a restore: missing saves are also announced to the page.
Answer backup_answer(const Call& call, const Result<void, BackupError>& outcome) {
  auto handled = handle_backup_err(outcome, call.shell(), call.window());
  if (!handled) return std::unexpected(handled.error());
  return nothing();
}

Answer apply_backup_command(const Call& call) {
  auto game = call.arg("game", read_game);
  if (!game) return std::unexpected(game.error());
  auto date = call.arg("date", read_string);
  if (!date) return std::unexpected(date.error());
  Progress progress = call.progress(ProgressStep::Restoring, game->name);
  auto outcome = apply_backup(*game, *date, progress);
  progress.finish();
  return backup_answer(call, outcome);
}

// Tells the page that `game`'s backup was made here although its upload failed, which the
// command's failure alone does not say. A courtesy: an event that cannot be sent changes nothing.
void announce_upload_failure(const Call& call, const std::string& game) {
  IpcNotification notification{
      NotificationLevel::Warning, "上传失败",
      "“" + game + "”的备份已在本机完成，但没有上传到云端，请检查同步设置和网络连接"};
  (void)call.shell().emit(call.window(), "Notification", to_json(notification));
}

Answer backup_save_command(const Call& call) {
  auto game = call.arg("game", read_game);
  if (!game) return std::unexpected(game.error());
  auto describe = call.arg("describe", read_string);
  if (!describe) return std::unexpected(describe.error());
  Progress progress = call.progress(ProgressStep::Packing, game->name);
  FailedStage stage = FailedStage::Local;
  auto outcome = backup_save_synced(*game, *describe, progress, &stage);
  progress.finish();
  if (!outcome && stage == FailedStage::Mirror) announce_upload_failure(call, game->name);
  return backup_answer(call, outcome);
}

Answer delete_backup_command(const Call& call) {
  auto game = call.arg("game", read_game);
  if (!game) return std::unexpected(game.error());
  auto date = call.arg("date", read_string);
  if (!date) return std::unexpected(date.error());
  return display_of(delete_backup_synced(*game, *date));
}

Answer delete_game_command(const Call& call) {
  auto game = call.arg("game", read_game);
  if (!game) return std::unexpected(game.error());
  return display_of(delete_game_synced(*game));
}

Answer get_backup_list_info_command(const Call& call) {
  auto game = call.arg("game", read_game);
  if (!game) return std::unexpected(game.error());
  auto info = get_backup_list_info(*game);
  if (!info) return std::unexpected(info.error().display());
  return to_json(*info);
}

Answer saves_unchanged_command(const Call& call) {
  auto game = call.arg("game", read_game);
  if (!game) return std::unexpected(game.error());
  auto unchanged = saves_unchanged(*game);
  if (!unchanged) return std::unexpected(unchanged.error().display());
  return nlohmann::ordered_json(*unchanged);
}

Answer open_backup_folder_command(const Call& call) {
  auto game = call.arg("game", read_game);
  if (!game) return std::unexpected(game.error());
  auto opened = open_backup_folder(*game);
  if (!opened) return std::unexpected(opened.error().display());
  return nlohmann::ordered_json(*opened);
}

Answer set_backup_describe_command(const Call& call) {
  auto game = call.arg("game", read_game);
  if (!game) return std::unexpected(game.error());
  auto date = call.arg("date", read_string);
  if (!date) return std::unexpected(date.error());
  auto describe = call.arg("describe", read_string);
  if (!describe) return std::unexpected(describe.error());
  return display_of(set_backup_describe(*game, *date, *describe));
}

// Tells the page at which game a backup of every game stopped, and what that game's backup
// became; the games before it were backed up, those after it were not tried.
void announce_stop(const Call& call, const std::string& game, FailedStage stage) {
  if (stage == FailedStage::Mirror) announce_upload_failure(call, game);
  std::string what = stage == FailedStage::Mirror ? "它已在本机备份，排在它之后的游戏没有备份"
                                                  : "它和排在它之后的游戏都没有备份";
  IpcNotification notification{NotificationLevel::Error, "备份中止",
                               "备份所有存档时在“" + game + "”处停止：" + what};
  (void)call.shell().emit(call.window(), "Notification", to_json(notification));
}

Answer backup_all_command(const Call& call) {
  Progress progress = call.progress(ProgressStep::Packing, std::nullopt);
  std::string current;
  FailedStage stage = FailedStage::Local;
  auto outcome = backup_all(progress, [&](const Game& game, const std::string& describe) {
    current = game.name;
    return backup_save_synced(game, describe, progress, &stage);
  });
  progress.finish();
  // The missing files first, as after a single backup; a failure before the first game (the
  // configuration unread) names none.
  Answer answer = backup_answer(call, outcome);
  if (!outcome && !current.empty()) announce_stop(call, current, stage);
  return answer;
}
Answer apply_all_command(const Call& call) {
  Progress progress = call.progress(ProgressStep::Restoring, std::nullopt);
  auto outcome = apply_all(progress);
  progress.finish();
  return display_of(outcome);
}

// ---- Verification ------------------------------------------------------------------------------

// {"date", "ok", "problem": null when ok, else the fault in plain words or "missing" for a listed
// backup without its archive, "listed": false for an archive no catalogue entry lists}.
nlohmann::ordered_json to_json(const std::vector<BackupVerdict>& verdicts) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const BackupVerdict& verdict : verdicts) {
    nlohmann::ordered_json item;
    item["date"] = utf8_lossy(verdict.date);
    item["ok"] = verdict.ok;
    item["problem"] = verdict.ok ? nlohmann::ordered_json(nullptr)
                                 : nlohmann::ordered_json(utf8_lossy(verdict.problem));
    item["listed"] = verdict.listed;
    out.push_back(std::move(item));
  }
  return out;
}

Answer verify_backups_command(const Call& call) {
  auto game = call.arg("game", read_game);
  if (!game) return std::unexpected(game.error());
  Progress progress = call.progress(ProgressStep::Verifying, game->name);
  auto verdicts = verify_backups(*game, progress);
  progress.finish();
  if (!verdicts) return std::unexpected(verdicts.error().display());
  return to_json(*verdicts);
}

// [{"game", "problem": null or why the game could not be verified, "backups": verdicts}].
Answer verify_all_command(const Call& call) {
  Progress progress = call.progress(ProgressStep::Verifying, std::nullopt);
  auto all = verify_all(progress);
  progress.finish();
  if (!all) return std::unexpected(all.error().display());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const GameVerdicts& game : *all) {
    nlohmann::ordered_json item;
    item["game"] = game.game;
    item["problem"] = game.problem.empty() ? nlohmann::ordered_json(nullptr)
                                           : nlohmann::ordered_json(utf8_lossy(game.problem));
    item["backups"] = to_json(game.backups);
    out.push_back(std::move(item));
  }
  return out;
}

// The verdicts remembered for archives unchanged since their check, in the form of
// verify_backups; archives without one are left out.
Answer get_verify_marks_command(const Call& call) {
  auto game = call.arg("game", read_game);
  if (!game) return std::unexpected(game.error());
  auto verdicts = remembered_verdicts(*game);
  if (!verdicts) return std::unexpected(verdicts.error().display());
  return to_json(*verdicts);
}

// ---- Cloud
// ---------------------------------------------------------------------------------------

Answer check_cloud_backend_command(const Call& call) {
  auto backend = call.arg("backend", read_backend);
  if (!backend) return std::unexpected(backend.error());
  auto checked = check_backend(*backend);
  if (!checked) return std::unexpected(without_secrets(checked.error().detail(), *backend));
  return nothing();
}

// A whole-set transfer: a connection that cannot be built answers its display text, a failed
// transfer its detailed form.
Answer transfer_command(const Call& call, ProgressStep first_step,
                        Result<void, BackendError> (*transfer)(const Connection&, Progress&)) {
  auto backend = call.arg("backend", read_backend);
  if (!backend) return std::unexpected(backend.error());
  Progress progress = call.progress(first_step, std::nullopt);
  auto connection = get_op(*backend);
  if (!connection) return std::unexpected(connection.error().display());
  auto moved = transfer(*connection, progress);
  progress.finish();
  if (!moved) return std::unexpected(without_secrets(moved.error().detail(), *backend));
  return nothing();
}

Answer cloud_upload_all_command(const Call& call) {
  return transfer_command(call, ProgressStep::Uploading, upload_all);
}
Answer cloud_download_all_command(const Call& call) {
  return transfer_command(call, ProgressStep::Reading, download_all);
}

// The two-way synchronisation answers like the transfers; what the user should hear of (a
// description changed on both sides, a backup moved to another date, a game deleted on another
// machine) goes to the page as notifications first.
Answer cloud_sync_command(const Call& call) {
  auto backend = call.arg("backend", read_backend);
  if (!backend) return std::unexpected(backend.error());
  Progress progress = call.progress(ProgressStep::Reading, std::nullopt);
  auto connection = get_op(*backend);
  if (!connection) return std::unexpected(connection.error().display());
  auto report = sync_all(*connection, progress);
  progress.finish();
  if (!report) return std::unexpected(without_secrets(report.error().detail(), *backend));
  std::vector<IpcNotification> notices;
  for (const SyncReport::Conflict& conflict : report->conflicts) {
    notices.push_back({NotificationLevel::Warning, "同步冲突",
                       "游戏 " + quoted_form(conflict.game) + " 的备份 " + conflict.conflict.date +
                           " 的描述在本机和云端都被修改，已保留本机的描述"});
  }
  for (const SyncReport::Moved& moved : report->moved) {
    notices.push_back({NotificationLevel::Info, "同步",
                       "游戏 " + quoted_form(moved.game) + " 在本机和云端各有一个日期为 " +
                           moved.moved.from + " 的备份，本机的这个备份改存为 " + moved.moved.to});
  }
  for (const SyncReport::NotSent& damaged : report->not_sent) {
    notices.push_back({NotificationLevel::Warning, "存档损坏",
                       "游戏 " + quoted_form(damaged.game) + " 的备份 " + damaged.date +
                           " 已损坏，未上传：" + damaged.problem});
  }
  for (const SyncReport::Skipped& skipped : report->skipped) {
    std::string what = "游戏 " + quoted_form(skipped.game);
    if (!skipped.date.empty()) what += " 的备份 " + skipped.date;
    notices.push_back(
        {NotificationLevel::Warning, "同步跳过",
         what + " 本次未同步，下次同步时会再试：" + without_secrets(skipped.why, *backend)});
  }
  for (const SyncReport::DeletedElsewhere& deleted : report->deleted_elsewhere) {
    if (deleted.kept) {
      notices.push_back({NotificationLevel::Warning, "同步",
                         "游戏 " + quoted_form(deleted.game) +
                             " 已在另一台机器上删除，但本机有云端没有的备份，已保留"});
    } else {
      notices.push_back(
          {NotificationLevel::Info, "同步",
           "游戏 " + quoted_form(deleted.game) + " 已在另一台机器上删除，本机也已移除"});
    }
  }
  for (const std::string& game : report->back_after_deletion) {
    notices.push_back(
        {NotificationLevel::Warning, "同步",
         "游戏 " + quoted_form(game) + " 已在本机删除，但其他设备之后又备份了它，已恢复"});
  }
  if (report->unguarded) {
    notices.push_back({NotificationLevel::Warning, "同步",
                       "这个 WebDAV 服务器不支持锁定：两台机器同时同步时，可能互相覆盖对方的更改。"
                       "Apache（mod_dav）和 rclone 支持锁定。"});
  }
  for (const IpcNotification& notice : notices) {
    auto sent = call.shell().emit(call.window(), "Notification", to_json(notice));
    if (!sent) return std::unexpected(sent.error());
  }
  return nothing();
}

Answer cloud_compare_command(const Call& call) {
  auto backend = call.arg("backend", read_backend);
  if (!backend) return std::unexpected(backend.error());
  auto connection = get_op(*backend);
  if (!connection) return std::unexpected(connection.error().display());
  auto counts = compare_all(*connection);
  if (!counts) return std::unexpected(without_secrets(counts.error().detail(), *backend));
  nlohmann::ordered_json answer;
  answer["only_local"] = counts->only_local;
  answer["only_remote"] = counts->only_remote;
  return answer;
}

// The local time of the last successful synchronisation as "YYYY-MM-DD HH:MM:SS", or null.
Answer get_last_sync_time_command(const Call&) {
  std::optional<std::time_t> when = last_sync_time();
  if (!when) return nothing();
  std::tm local{};
  localtime_r(&*when, &local);
  char text[32];
  std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return nlohmann::ordered_json(std::string(text, length));
}

// "secret_service" when the desktop session's Secret Service keeps the WebDAV password, else
// "config_file".
Answer get_password_place_command(const Call&) {
  return nlohmann::ordered_json(secret_service_usable() ? "secret_service" : "config_file");
}

// ---- Pickers and the opener --------------------------------------------------------------------

Answer pick_command(const Call& call, PickKind kind) {
  std::optional<std::string> path = call.shell().pick(kind);
  if (!path) return std::unexpected(std::string("Failed to open dialog."));
  return nlohmann::ordered_json(utf8_lossy(*path));
}

Answer choose_save_file_command(const Call& call) {
  return pick_command(call, PickKind::File);
}
Answer choose_save_dir_command(const Call& call) {
  return pick_command(call, PickKind::Folder);
}

Answer open_url_command(const Call& call) {
  auto url = call.arg("url", read_string);
  if (!url) return std::unexpected(url.error());
  auto opened = open_with_system(*url);
  if (!opened) return std::unexpected(opened.error());
  return nothing();
}

// ---- The tray ----------------------------------------------------------------------------------

Answer set_quick_backup_game_command(const Call& call) {
  auto game = call.arg("game", read_game);
  if (!game) return std::unexpected(game.error());
  set_quick_backup_game(call.state(), call.shell(), *game);
  return nothing();
}

// ---- The table ---------------------------------------------------------------------------------

struct Row {
  std::string_view name;
  Command run;
};

constexpr std::array<Row, 42> kTable = {{
    {"local_config_check", local_config_check_command},
    {"open_url", open_url_command},
    {"choose_save_file", choose_save_file_command},
    {"choose_save_dir", choose_save_dir_command},
    {"get_local_config", get_local_config_command},
    {"add_game", add_game_command},
    {"apply_backup", apply_backup_command},
    {"delete_backup", delete_backup_command},
    {"delete_game", delete_game_command},
    {"get_backup_list_info", get_backup_list_info_command},
    {"set_config", set_config_command},
    {"reset_settings", reset_settings_command},
    {"backup_save", backup_save_command},
    {"open_backup_folder", open_backup_folder_command},
    {"check_cloud_backend", check_cloud_backend_command},
    {"cloud_upload_all", cloud_upload_all_command},
    {"cloud_download_all", cloud_download_all_command},
    {"set_backup_describe", set_backup_describe_command},
    {"backup_all", backup_all_command},
    {"apply_all", apply_all_command},
    {"set_quick_backup_game", set_quick_backup_game_command},
    {"cloud_sync", cloud_sync_command},
    {"cloud_compare", cloud_compare_command},
    {"get_last_sync_time", get_last_sync_time_command},
    {"get_password_place", get_password_place_command},
    {"get_config_problem", get_config_problem_command},
    {"start_from_defaults", start_from_defaults_command},
    {"open_config_folder", open_config_folder_command},
    {"saves_unchanged", saves_unchanged_command},
    {"get_local_settings", get_local_settings_command},
    {"set_local_settings", set_local_settings_command},
    {"get_kept_backups", get_kept_backups_command},
    {"set_backup_kept", set_backup_kept_command},
    {"play_game", play_game_command},
    {"get_playing_games", get_playing_games_command},
    {"get_play_time", get_play_time_command},
    {"verify_backups", verify_backups_command},
    {"verify_all", verify_all_command},
    {"get_verify_marks", get_verify_marks_command},
    {"list_installed_games", list_installed_games_command},
    {"get_changed_folders", get_changed_folders_command},
    {"open_log", open_log_command},
}};

constexpr std::array<std::string_view, kTable.size()> kNames = [] {
  std::array<std::string_view, kTable.size()> names{};
  for (std::size_t i = 0; i < kTable.size(); ++i) names[i] = kTable[i].name;
  return names;
}();

// The page shows its own message for a failure and says "检查日志": the text behind it goes to
// the log. Cloud failures arrive here already masked (without_secrets).
Answer logged(std::string_view command, Answer answer) {
  if (!answer) log_line("command " + std::string(command) + " failed: " + answer.error());
  return answer;
}

}  // namespace

std::span<const std::string_view> command_names() {
  return kNames;
}

void Dispatcher::dispatch(std::string name, std::string args_json, std::string window,
                          Reply reply) {
  const Row* row = nullptr;
  for (const Row& candidate : kTable) {
    if (candidate.name == name) {
      row = &candidate;
      break;
    }
  }
  if (row == nullptr) {
    reply(logged(name, std::unexpected("command " + name + " not found")));
    return;
  }
  runtime_.spawn([row, args_json = std::move(args_json), window = std::move(window),
                  reply = std::move(reply), &shell = shell_, &state = state_, &sessions = sessions_,
                  &progress_ids = progress_ids_, &clock = clock_]() {
    auto args = parse_json(args_json.empty() ? std::string_view("{}") : args_json);
    if (!args || args->kind != JsonNode::Kind::Object) {
      std::string message = args ? invalid_type(*args, "a map").display() : args.error().display();
      reply(logged(row->name, std::unexpected("invalid args for command `" +
                                              std::string(row->name) + "`: " + message)));
      return;
    }
    reply(logged(row->name, row->run(Call(row->name, *args, shell, state, sessions, window,
                                          progress_ids, clock))));
  });
}

nlohmann::json to_json(const IpcNotification& notification) {
  return {{"level", to_string(notification.level)},
          {"title", notification.title},
          {"msg", notification.msg}};
}

Result<void, std::string> handle_backup_err(const Result<void, BackupError>& outcome, Shell& shell,
                                            std::string_view window) {
  if (outcome) return {};
  const BackupError& error = outcome.error();
  if (const auto* file_error = std::get_if<BackupError::BackupFileError>(&error.value)) {
    if (const auto* missing = std::get_if<BackupFileError::NotExists>(&file_error->error.value)) {
      for (const std::string& path : missing->paths) {
        IpcNotification notification{NotificationLevel::Error, "文件不存在",
                                     "文件 " + quoted_form(path) + " 不存在，无法进行备份或恢复"};
        auto sent = shell.emit(window, "Notification", to_json(notification));
        if (!sent) return std::unexpected(sent.error());
      }
    }
  }
  return std::unexpected(error.display());
}

}  // namespace quillfen
