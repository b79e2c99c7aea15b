/*
 * Acts on tray menu events and runs the timed automatic backup on a thread of its own. Both sides
 * share a QuickBackupState, whose mutex guards the chosen game and the interval: the menu changes
 * them, and the timer loop copies them at each tick. Outcomes reach the user through Shell
 * notifications, with failures also going to the log. AutoBackupTimer owns the thread, and its
 * SleepingWait both paces the loop and ends it.
 */
#include "core/tray.hpp"

#include <unicode/uchar.h>

#include <charconv>
#include <cstdio>

#include "core/app.hpp"
#include "core/backup.hpp"
#include "core/cloud_mirror.hpp"
#include "core/local_settings.hpp"
#include "util/log_file.hpp"
#include "util/utf8.hpp"

namespace quillfen {

namespace {

constexpr std::string_view kErrorTitle = "错误";
constexpr std::string_view kSuccessTitle = "成功";
constexpr std::string_view kNoGame = "未选择游戏";
// Said of an automatic backup skipped because the saves equal the latest backup.
constexpr std::string_view kUnchangedNotice = "存档没有变化，未备份";

// The timer's notifications carry identities of their own, unlike the quick actions'.
constexpr std::string_view kTimerSource = "Auto Backup Info";
constexpr std::string_view kTimerBackupSource = "QuickBackup";

// Picks the characters of a name that would be invisible or would alter the text around them. The
// plain space is let through first, as it is a space separator itself and the switch would catch
// it. The grapheme test catches combining marks such as U+0301, whose category is not in the
// switch.
bool shown_escaped(char32_t code) {
  if (code == U' ') return false;
  if (u_hasBinaryProperty(static_cast<UChar32>(code), UCHAR_GRAPHEME_EXTEND)) return true;
  switch (u_charType(static_cast<UChar32>(code))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    default:
      return false;
  }
}

std::string success_body(const Game& game, std::string_view what) {
  return quoted_name(game.name) + std::string(what);
}

// A failure shown only as a notification is gone once the notification is; the log keeps it.
void notify_logged(Shell& shell, std::string_view source, std::string_view title,
                   std::string_view body) {
  // The title text alone decides what is logged, so a failure has to be sent with kErrorTitle.
  if (title == kErrorTitle) {
    log_line(std::string(source) + ": " + std::string(title) + ": " + std::string(body));
  }
  shell.notify(source, title, body);
}

void notify_quick(Shell& shell, std::string_view title, std::string_view body) {
  notify_logged(shell, kBundleIdentifier, title, body);
}

void quick_backup(QuickBackupState& state, Shell& shell) {
  // Held until the notification is sent, because `game` refers into the state. Choosing another
  // game, setting the interval and the timer's next tick wait meanwhile.
  std::lock_guard lock(state.mutex);
  if (!state.current_game) return notify_quick(shell, kErrorTitle, kNoGame);
  const Game& game = *state.current_game;
  auto saved = auto_backup_save_synced(game, std::string(kQuickBackupDescription));
  if (!saved) return notify_quick(shell, kErrorTitle, saved.error().display());
  notify_quick(
      shell, kSuccessTitle,
      success_body(game, *saved == AutoBackupResult::Made ? "备份成功" : kUnchangedNotice));
}

void quick_restore(QuickBackupState& state, Shell& shell) {
  std::lock_guard lock(state.mutex);
  if (!state.current_game) return notify_quick(shell, kErrorTitle, kNoGame);
  const Game& game = *state.current_game;
  auto info = get_backup_list_info(game);
  if (!info) return notify_quick(shell, kErrorTitle, info.error().display());
  // The catalogue keeps creation order, so the newest backup is the last entry whatever its date.
  if (info->backups.empty()) {
    return notify_quick(shell, kErrorTitle, quoted_name(game.name) + "还没有备份，无法读档");
  }
  std::string date = info->backups.back().date;
  auto applied = apply_backup(game, date);
  if (!applied) return notify_quick(shell, kErrorTitle, applied.error().display());
  notify_quick(shell, kSuccessTitle, success_body(game, "应用成功"));
}

// "timer.N": N minutes, "0" for off; a piece that is not a number leaves the interval alone.
void set_interval(QuickBackupState& state, std::string_view id) {
  // Without a dot rfind gives npos, and npos + 1 wraps to 0, so the whole id is taken. "timer.30"
  // gives "30"; "timer.5x" stops before its end and "timer." has no digits, so both leave the
  // interval as it is.
  std::string_view piece = id.substr(id.rfind('.') + 1);
  std::uint32_t minutes = 0;
  auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), minutes);
  if (error != std::errc() || end != piece.data() + piece.size()) return;
  std::lock_guard lock(state.mutex);
  if (minutes == 0) {
    state.auto_backup_interval.reset();
  } else {
    state.auto_backup_interval = minutes;
  }
}

}  // namespace

std::string quoted_name(std::string_view name) {
  return quoted_text(name, shown_escaped);
}

std::vector<TrayMenuEntry> tray_menu() {
  using Kind = TrayMenuEntry::Kind;
  // The ids are matched by tray_event_handler, and what follows "timer." is parsed as the number
  // of minutes, so label and id must agree.
  return {
      {Kind::Item, kGameItem, kNoGame, {}},
      {Kind::Submenu,
       {},
       "自动备份间隔",
       {{Kind::Item, "timer.0", "关闭自动备份", {}},
        {Kind::Item, "timer.5", "5分钟", {}},
        {Kind::Item, "timer.10", "10分钟", {}},
        {Kind::Item, "timer.30", "30分钟", {}},
        {Kind::Item, "timer.60", "60分钟", {}}}},
      {Kind::Item, "backup", "快速备份", {}},
      {Kind::Item, "apply", "快速读档", {}},
      {Kind::Separator, {}, {}, {}},
      {Kind::Item, "quit", "退出", {}},
  };
}

void set_quick_backup_game(QuickBackupState& state, Shell& shell, const Game& game) {
  // The shell is called before the lock is taken; during a quick backup the new title can thus
  // show before the game itself is changed.
  shell.retitle_tray_item(kGameItem, game.name);
  std::lock_guard lock(state.mutex);
  state.current_game = game;
}

void tray_event_handler(const TrayEvent& event, QuickBackupState& state, Shell& shell) {
  switch (event.kind) {
    case TrayEvent::Kind::LeftClick:
      shell.toggle_main_window();
      return;
    case TrayEvent::Kind::RightClick:
    case TrayEvent::Kind::DoubleClick:
      return;
    case TrayEvent::Kind::MenuItem:
      break;
  }
  if (event.id == "backup") {
    quick_backup(state, shell);
  } else if (event.id == "apply") {
    quick_restore(state, shell);
  } else if (event.id == "quit") {
    shell.quit();
  } else if (event.id.starts_with("timer.")) {
    set_interval(state, event.id);
  }
}

// ---- The automatic backup ----------------------------------------------------------------------

void notify_auto_backup(Shell& shell, const Game& game,
                        const Result<AutoBackupResult, BackupError>& outcome, bool prompt) {
  // Failures are shown whatever `prompt` says; the setting silences only successes and unchanged
  // saves.
  if (!outcome) {
    notify_logged(shell, kTimerSource, kErrorTitle, outcome.error().display());
  } else if (prompt) {
    shell.notify(
        kTimerBackupSource, kSuccessTitle,
        success_body(game, *outcome == AutoBackupResult::Made ? "自动备份成功" : kUnchangedNotice));
  }
}

void run_auto_backup(QuickBackupState& state, Shell& shell, TickWait& wait) {
  shell.notify(kTimerSource, "初始化", "初始化Notification");
  std::optional<std::uint32_t> previous;
  std::uint32_t count = 0;
  bool told_tree_missing = false;
  while (true) {
    std::optional<std::uint32_t> interval;
    std::optional<Game> game;
    {
      // Both values are copied so that the backup runs without the lock and the menu stays usable
      // during it.
      std::lock_guard lock(state.mutex);
      interval = state.auto_backup_interval;
      game = state.current_game;
    }
    // The tick that sees a new interval counts as the first. With 5, the count goes 1, 2, 3, 4, 5
    // and the backup runs four ticks later; it then restarts from 0, so the next ones come every
    // five ticks. With 1, the backup runs at once.
    if (interval != previous) count = 1;
    if (interval && count >= *interval) {
      count = 0;
      if (!game) {
        notify_logged(shell, kTimerSource, kErrorTitle, kNoGame);
      } else if (auto config = get_config(); !config) {
        notify_logged(shell, kTimerSource, kErrorTitle, config.error().display());
      } else {
        auto saved = auto_backup_save_synced(*game, std::string(kTimerBackupDescription));
        // An unplugged backup disk is said once, not at every tick until it is back.
        bool tree_missing = !saved && is<BackupError::BackupTreeMissing>(saved.error());
        if (tree_missing && told_tree_missing) {
          log_line(std::string(kTimerSource) + ": " + saved.error().display());
        } else {
          notify_auto_backup(shell, *game, saved, config->settings.prompt_when_auto_backup);
        }
        // Any other outcome of a backup clears the flag, so a tree that goes missing again is
        // announced again.
        told_tree_missing = tree_missing;
      }
    }
    previous = interval;
    if (!wait.wait()) return;
    ++count;
  }
}

bool AutoBackupTimer::SleepingWait::wait() {
  std::unique_lock lock(mutex_);
  // Reaching this point means the loop has made a full pass, which releases the constructor
  // waiting in await_first_tick.
  first_tick_done_ = true;
  wake_.notify_all();
  // wait_for returns the predicate's value: true when stopped, false when the tick ran out. The
  // negation tells the loop whether to go on, and a stop made before the wait began is still seen.
  return !wake_.wait_for(lock, tick_, [this] { return stopping_; });
}

void AutoBackupTimer::SleepingWait::await_first_tick() {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [this] { return first_tick_done_; });
}

void AutoBackupTimer::SleepingWait::stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
}

// Returns only after the loop's first pass, including a backup if one is due at once. The thread
// keeps references to `state` and `shell`, so both must outlive the timer.
AutoBackupTimer::AutoBackupTimer(QuickBackupState& state, Shell& shell,
                                 std::chrono::milliseconds tick)
    : wait_(tick), thread_([this, &state, &shell] { run_auto_backup(state, shell, wait_); }) {
  wait_.await_first_tick();
}

AutoBackupTimer::~AutoBackupTimer() {
  // Must come before join, since the loop ends only when wait returns false. A backup under way is
  // finished first.
  wait_.stop();
  thread_.join();
}

}  // namespace quillfen
