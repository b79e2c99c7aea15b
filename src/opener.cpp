/*
 * Starts xdg-open as a child process, waits for it and turns the way it ended into success or an
 * error text.
 */
#include "opener.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "path_rules.hpp"

extern char** environ;

namespace quillfen {

namespace {

constexpr const char* kOpener = "xdg-open";

}  // namespace

Result<void, std::string> open_with_system(const std::string& target) {
  // The argument would end at the NUL and name something else.
  if (!is_path_text(target)) return std::unexpected("cannot open a target that holds NUL");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // argv takes pointers to writable characters, so the program name and the target are copied into
  // local strings that outlive the spawn call.
  std::string program = kOpener;
  std::string argument = target;
  std::array<char*, 3> argv = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, kOpener, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so errno is not consulted here.
  if (spawned != 0) {
    return std::unexpected("failed to start " + program + ": " + std::strerror(spawned));
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    // A signal can interrupt the wait while the child still runs; waiting again also makes sure it
    // is reaped.
    if (errno != EINTR) {
      return std::unexpected("failed to wait for " + program + ": " + std::strerror(errno));
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFSIGNALED(status)) {
    return std::unexpected(program + " was ended by signal " + std::to_string(WTERMSIG(status)));
  }
  // Without WUNTRACED a stopped child is not reported, so what remains is a non-zero exit.
  return std::unexpected(program + " exited with status " + std::to_string(WEXITSTATUS(status)));
}

}  // namespace quillfen
