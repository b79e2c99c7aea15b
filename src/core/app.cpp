/*
 * Maps the configuration's load result to a start mode, and a mode to its fatal message.
 */
#include "core/app.hpp"

namespace quillfen {

StartMode choose_start_mode(const Result<Config, ConfigError>& loaded) {
  // The load is tested first, as a failed one holds no settings to read.
  if (loaded && loaded->settings.exit_to_tray) return StartMode::Tray;
  return StartMode::WindowOnly;
}

std::string_view fatal_build_message(StartMode mode) {
  if (mode == StartMode::Tray) return "error while building the Quillfen application";
  return "error while running the Quillfen application";
}

}  // namespace quillfen
