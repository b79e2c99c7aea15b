// The tray's shared state. One instance lives as long as the process, is shared by reference
// between the command tasks, the tray handler and the automatic-backup task, and is never saved.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "config.hpp"

namespace quillfen {

struct QuickBackupState {
  // Guards both fields. Lock order: this lock before any game or configuration lock.
  std::mutex mutex;
  // A copy of the game last chosen for the quick actions; none until the page chooses one.
  std::optional<Game> current_game;
  // Minutes between automatic backups; none means off.
  std::optional<std::uint32_t> auto_backup_interval;
};

}  // namespace quillfen
