// Quillfen's command line, for scripts and game launchers: play a game and back it up when it
// ends, back up, restore, list and synchronise, on the same data folder as the window.
//
//   quillfen play GAME [-- COMMAND ARGS...]   quillfen backup GAME [-m TEXT]
//   quillfen restore GAME [DATE]              quillfen list [GAME] [--json]
//   quillfen sync                             quillfen --help
//
// Exit status 0 on success, 1 on failure (the error's text on standard error), 2 for a command
// line that cannot be understood; `play` with a command exits with the game's own status.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.hpp"

namespace quillfen {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// The text of --help.
extern const std::string_view kCommandLineHelp;

struct CommandLine {
  enum class Verb { Help, Play, Backup, Restore, List, Sync };
  Verb verb = Verb::Help;
  // The game named (empty for list without one, sync and help).
  std::string game;
  // backup -m TEXT: the description.
  std::string describe;
  // restore: the backup's date; the newest without.
  std::optional<std::string> date;
  // list --json.
  bool json = false;
  // play -- COMMAND ARGS: what runs instead of the game's launch file.
  std::vector<std::string> command;
};

// Reads the arguments after the program's name; a usage error's text when they cannot be read.
Result<CommandLine, std::string> parse_command_line(const std::vector<std::string>& arguments);

// Where a command's lines go: standard output and standard error, or their stand-ins when
// another process runs the command for us.
struct CommandOutput {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
  // A desktop notification (title, body), where the process can post one; may be empty.
  std::function<void(std::string_view, std::string_view)> notify;
};

// Carries out `line` in the working directory's data folder and answers the exit status.
// `caller_folder` is the folder a play command runs in. Blocks until done (for play, until the
// game and its exit backup have ended).
int run_command_line(const CommandLine& line, const CommandOutput& output,
                     const std::string& caller_folder);

}  // namespace quillfen
