// The system's default opener for web addresses, files and folders, and the two kinds of launch
// file it does not start on Linux: programs and desktop entries.
#pragma once

#include <string>
#include <string_view>

#include "util/errors.hpp"

namespace quillfen {

// What a launch file is, by what the opener does with it.
enum class LaunchKind {
  // A regular file we may execute.
  Program,
  // A regular file named "*.desktop".
  DesktopEntry,
  // Anything else: addresses such as steam://…, documents, folders, missing paths.
  Other,
};

LaunchKind launch_kind(const std::string& target);

// From libglib2.0-bin: the one launcher on Debian that takes a desktop entry by its path, as
// `gio launch ENTRY`.
inline constexpr const char* kDesktopLauncher = "gio";

// Opens `target`, never through a shell and with output discarded:
// - a file named "*.desktop" is launched as a desktop entry by `gio launch`, waited for;
// - any other regular file that we may execute is started directly, in its own folder and its
//   own session, and left running: it is never waited for and never becomes our zombie;
// - anything else (addresses such as steam://…, documents, folders) goes to `xdg-open`, waited
//   for.
// Fails with a text naming the program and why: it could not be started, ended with a non-zero
// status or was ended by a signal. Safe from any thread.
Result<void, std::string> open_with_system(const std::string& target);

}  // namespace quillfen
