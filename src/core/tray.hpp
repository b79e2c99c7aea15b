// The tray: the state shared by the quick actions, the command that chooses their game, the
// handler of tray events (quick backup, quick restore, automatic-backup interval, window toggle,
// quit) and the automatic-backup timer. Everything reports through the shell's desktop
// notifications, never to the page; no GUI header is needed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/cloud_mirror.hpp"
#include "core/config.hpp"
#include "core/shell.hpp"

namespace quillfen {

// The tray's shared state. One instance lives as long as the process, is shared by reference
// between the command tasks, the tray handler and the automatic-backup task, and is never saved.
struct QuickBackupState {
  // Guards both fields. Lock order: this lock before any game or configuration lock.
  std::mutex mutex;
  // A copy of the game last chosen for the quick actions; none until the page chooses one.
  std::optional<Game> current_game;
  // Minutes between automatic backups; none means off.
  std::optional<std::uint32_t> auto_backup_interval;
};

// The identifier of the menu item that shows the chosen game.
inline constexpr std::string_view kGameItem = "game";

// One entry of the tray menu. Labels are shown as they are: no mnemonics, no check marks.
struct TrayMenuEntry {
  enum class Kind { Item, Submenu, Separator };
  Kind kind;
  // What the handler receives when the item is selected; items only.
  std::string_view id;
  // Items and submenus.
  std::string_view label;
  // Submenus only.
  std::vector<TrayMenuEntry> children;
};

// The tray menu, top to bottom; only the label of the item "game" ever changes.
std::vector<TrayMenuEntry> tray_menu();

// The game's name as the notifications show it: between double quotes, with `"` and `\`
// escaped, tab, CR, LF and NUL as \t \r \n \0, and characters that are not printable (control
// and format characters, separators other than the space, unassigned and private-use code
// points) and combining marks as \u{hex}. Pure; safe from any thread.
std::string quoted_name(std::string_view name);

// The command set_quick_backup_game: retitles the menu item "game" with the game's name (a shell
// without a tray ignores that) and makes a copy of `game` the game of the quick actions and of
// the timer. Blocks while a quick action holds the state. Safe from any thread.
void set_quick_backup_game(QuickBackupState& state, Shell& shell, const Game& game);

// Handles one tray event on the shell's event-loop thread: a left click toggles the main window;
// "backup" and "apply" make a quick backup or restore the newest backup of the chosen game while
// holding the state, waiting for it; "timer.N" sets the interval (0 is off); "quit" ends the
// process. Every outcome of a quick action, failures included, is a desktop notification under
// the bundle identifier; the state is always released.
void tray_event_handler(const TrayEvent& event, QuickBackupState& state, Shell& shell);

// ---- The automatic backup ----------------------------------------------------------------------

// The timer's only contact with time: one wait between ticks.
class TickWait {
 public:
  virtual ~TickWait() = default;
  // Waits one tick; false when the timer is to stop instead.
  virtual bool wait() = 0;
};

// The automatic-backup task: announces its start, then once per tick backs up the chosen game
// when the interval's count of ticks is reached (the description "Auto Backup Info"). Returns
// when `wait` says stop. Failures are notified and the task goes on.
void run_auto_backup(QuickBackupState& state, Shell& shell, TickWait& wait);

// Tells the user how an automatic backup of `game` went, as the timer does: its error, or with
// `prompt` (prompt_when_auto_backup) its success or that the saves were unchanged.
void notify_auto_backup(Shell& shell, const Game& game,
                        const Result<AutoBackupResult, BackupError>& outcome, bool prompt);

// The product's automatic backup on a thread of its own, so that it never keeps a thread of the
// command pool. The constructor returns once the task has announced itself and made its first
// tick; the destructor stops the task and waits for it.
class AutoBackupTimer {
 public:
  static constexpr std::chrono::milliseconds kTick = std::chrono::minutes(1);

  AutoBackupTimer(QuickBackupState& state, Shell& shell, std::chrono::milliseconds tick = kTick);
  ~AutoBackupTimer();
  AutoBackupTimer(const AutoBackupTimer&) = delete;
  AutoBackupTimer& operator=(const AutoBackupTimer&) = delete;

 private:
  class SleepingWait final : public TickWait {
   public:
    explicit SleepingWait(std::chrono::milliseconds tick) : tick_(tick) {}
    bool wait() override;
    void await_first_tick();
    void stop();

   private:
    std::chrono::milliseconds tick_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool first_tick_done_ = false;
    bool stopping_ = false;
  };

  SleepingWait wait_;
  std::thread thread_;
};

}  // namespace quillfen
