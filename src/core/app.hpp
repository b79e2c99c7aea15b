// The application's identity, fixed when the program is built, and the choice between its two
// start modes.
#pragma once

#include <string_view>

#include "core/config.hpp"
#include "util/errors.hpp"

namespace quillfen {

inline constexpr std::string_view kProductName = "Quillfen";
inline constexpr std::string_view kVersion = "1.0.0";
inline constexpr std::string_view kDescription = "A save manager for games";
// The source identity of the desktop notifications of the quick actions.
inline constexpr std::string_view kBundleIdentifier = "app.quillfen.Quillfen";

// Tray: a tray icon, the automatic backup, and the process outlives its window.
// WindowOnly: no tray and no timer; closing the window ends the process.
enum class StartMode { Tray, WindowOnly };

// Tray mode only when the configuration loaded and asks for it; a missing or unreadable
// configuration gives window-only mode without any message. Pure; safe from any thread.
StartMode choose_start_mode(const Result<Config, ConfigError>& loaded);

// The fatal message printed when the application cannot be built in `mode`; it is never shown in
// a window. Pure; safe from any thread.
std::string_view fatal_build_message(StartMode mode);

}  // namespace quillfen
