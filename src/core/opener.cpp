#include "core/opener.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "util/path_rules.hpp"

extern char** environ;

namespace quillfen {

namespace {

constexpr const char* kOpener = "xdg-open";

// The spawn settings every start shares: no output reaches our terminal, and for a program
// left running, a session of its own and its own folder as working directory.
class SpawnSettings {
 public:
  SpawnSettings() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
    posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  ~SpawnSettings() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  void detach_into(const std::string& folder) {
    posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions_, folder.c_str());
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSID);
  }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// Waits for `pid`; the exit status, or -1 with errno set.
int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

std::string failed_to_start(const std::string& program, int error) {
  return "failed to start " + program + ": " + std::strerror(error);
}

// Runs `argv` (found on PATH) and waits for it to end with status zero.
Result<void, std::string> run_and_wait(std::vector<std::string> argv) {
  const std::string program = argv.front();
  std::vector<char*> pointers;
  for (std::string& argument : argv) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  SpawnSettings settings;
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, program.c_str(), settings.actions(), settings.attributes(),
                             pointers.data(), environ);
  if (spawned != 0) return std::unexpected(failed_to_start(program, spawned));
  int status = wait_for(pid);
  if (status < 0) {
    return std::unexpected("failed to wait for " + program + ": " + std::strerror(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFSIGNALED(status)) {
    return std::unexpected(program + " was ended by signal " + std::to_string(WTERMSIG(status)));
  }
  return std::unexpected(program + " exited with status " + std::to_string(WEXITSTATUS(status)));
}

// Starts the program file `path` and leaves it running. An intermediate child spawns it and
// ends at once, so the program is handed to the system's reaper and we wait only for the
// intermediate; the intermediate reports the spawn's error code as its exit status.
Result<void, std::string> start_detached(const std::string& path) {
  // Absolute, so that the program is found again from the folder it starts in.
  std::error_code error;
  const std::filesystem::path program = std::filesystem::absolute(path, error);
  if (error) return std::unexpected("failed to start " + path + ": " + error.message());
  std::string argument = program.string();
  char* argv[] = {argument.data(), nullptr};
  SpawnSettings settings;
  settings.detach_into(program.parent_path().string());
  // Everything is prepared before the fork: the child of a threaded process must not allocate.
  pid_t intermediate = fork();
  if (intermediate < 0) return std::unexpected(failed_to_start(path, errno));
  if (intermediate == 0) {
    pid_t pid = 0;
    _exit(posix_spawn(&pid, argv[0], settings.actions(), settings.attributes(), argv, environ));
  }
  int status = wait_for(intermediate);
  if (status < 0) return std::unexpected(failed_to_start(path, errno));
  if (!WIFEXITED(status)) {
    return std::unexpected("failed to start " + path + ": ended by signal " +
                           std::to_string(WTERMSIG(status)));
  }
  if (WEXITSTATUS(status) == 0) return {};
  return std::unexpected(failed_to_start(path, WEXITSTATUS(status)));
}

}  // namespace

LaunchKind launch_kind(const std::string& target) {
  struct stat info {};
  if (stat(target.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return LaunchKind::Other;
  if (target.ends_with(".desktop")) return LaunchKind::DesktopEntry;
  if (access(target.c_str(), X_OK) == 0) return LaunchKind::Program;
  return LaunchKind::Other;
}

Result<void, std::string> open_with_system(const std::string& target) {
  // The argument would end at the NUL and name something else.
  if (!is_path_text(target)) return std::unexpected("cannot open a target that holds NUL");
  // xdg-open hands these to a file manager or editor instead of starting them.
  switch (launch_kind(target)) {
    case LaunchKind::DesktopEntry:
      return run_and_wait({kDesktopLauncher, "launch", target});
    case LaunchKind::Program:
      return start_detached(target);
    case LaunchKind::Other:
      break;
  }
  return run_and_wait({kOpener, target});
}

}  // namespace quillfen
