// Running outside tools (unzip, 7z, python3, zip) from tests, to check archives with readers and
// writers that share no code with ours.
#pragma once

#include <string>

namespace quillfen::testing {

struct CommandResult {
  int exit_code = -1;
  // Standard output and standard error together.
  std::string output;
};

// Runs `command` through the shell in the current working directory.
CommandResult run_command(const std::string& command);

// `text` quoted for the shell.
std::string shell_quote(const std::string& text);

}  // namespace quillfen::testing
