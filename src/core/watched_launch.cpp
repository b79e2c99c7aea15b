#include "core/watched_launch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "util/file_io.hpp"
#include "util/path_rules.hpp"

extern char** environ;

namespace quillfen {

// What the watcher and the launch need, made before the fork: the child of a threaded process
// must not allocate.
struct WatchedLaunch::Plan {
  // What failures name: the target as given.
  std::string target;
  std::string program;
  std::vector<std::string> argv;
  std::string folder;
  // Runs in our session with our standard streams, as a command typed in a terminal does.
  bool in_foreground = false;
};

namespace {

using Plan = WatchedLaunch::Plan;

// The watcher's descriptor for the start report: the launch's errno when its exec fails.
constexpr int kReportFd = 3;

std::string failed_to_start(const std::string& target, const std::string& reason) {
  return "failed to start " + target + ": " + reason;
}

// The first executable `name` on PATH, as execvp would find it; nothing when there is none.
std::optional<std::string> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= folders.size()) {
    std::size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    std::string folder = folders.substr(start, end - start);
    std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// The watcher, after the fork: only async-signal-safe calls from here on.
[[noreturn]] void run_watcher(const Plan& plan, char* const* argv, int report_fd, int null_fd) {
  // Our descriptors are not the game's to hold: keep the report pipe and /dev/null only. Both
  // are first moved above the two places they take, so that neither overwrites the other.
  int report_copy = ::fcntl(report_fd, F_DUPFD_CLOEXEC, 10);
  int null_copy = ::fcntl(null_fd, F_DUPFD, 10);
  if (report_copy < 0 || null_copy < 0) _exit(127);
  if (::dup2(report_copy, kReportFd) < 0 || ::dup2(null_copy, kReportFd + 1) < 0) _exit(127);
  ::fcntl(kReportFd, F_SETFD, FD_CLOEXEC);
  ::syscall(SYS_close_range, kReportFd + 2, UINT_MAX, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  pid_t first = ::fork();
  if (first < 0) {
    int error = errno;
    (void)::write(kReportFd, &error, sizeof error);
    _exit(127);
  }
  if (first == 0) {
    if (!plan.in_foreground) {
      ::setsid();
      for (int fd = 0; fd < 3; ++fd) ::dup2(kReportFd + 1, fd);
    }
    ::close(kReportFd + 1);
    if (!plan.folder.empty() && ::chdir(plan.folder.c_str()) != 0) {
      int error = errno;
      (void)::write(kReportFd, &error, sizeof error);
      _exit(127);
    }
    ::execve(plan.program.c_str(), argv, environ);
    int error = errno;
    (void)::write(kReportFd, &error, sizeof error);
    _exit(127);
  }
  ::close(kReportFd);
  ::close(kReportFd + 1);
  int first_status = 0;
  while (true) {
    int status = 0;
    pid_t ended = ::waitpid(-1, &status, 0);
    if (ended < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ended == first) first_status = status;
  }
  if (WIFSIGNALED(first_status)) _exit(128 + WTERMSIG(first_status));
  _exit(WEXITSTATUS(first_status));
}

Result<Plan, std::string> plan_for(const std::string& target,
                                   const std::vector<std::string>& arguments) {
  if (!is_path_text(target)) return std::unexpected("cannot open a target that holds NUL");
  switch (launch_kind(target)) {
    case LaunchKind::DesktopEntry: {
      auto gio = find_on_path(kDesktopLauncher);
      if (!gio) return std::unexpected(failed_to_start("gio", std::strerror(ENOENT)));
      return Plan{target, *gio, {kDesktopLauncher, "launch", target}, {}};
    }
    case LaunchKind::Program: {
      std::error_code error;
      auto program = std::filesystem::absolute(target, error);
      if (error) return std::unexpected(failed_to_start(target, error.message()));
      std::vector<std::string> argv{program.string()};
      argv.insert(argv.end(), arguments.begin(), arguments.end());
      return Plan{target, program.string(), std::move(argv), program.parent_path().string()};
    }
    case LaunchKind::Other:
      break;
  }
  return std::unexpected(failed_to_start(target, "not a program or desktop entry"));
}

}  // namespace

Result<WatchedLaunch, std::string> WatchedLaunch::start(const std::string& target,
                                                        const std::vector<std::string>& arguments) {
  auto plan = plan_for(target, arguments);
  if (!plan) return std::unexpected(plan.error());
  return launch(*plan);
}

Result<WatchedLaunch, std::string> WatchedLaunch::start_command(
    const std::vector<std::string>& command, const std::string& folder) {
  if (command.empty()) return std::unexpected(std::string("no command to start"));
  const std::string& name = command.front();
  if (!std::ranges::all_of(command, is_path_text)) {
    return std::unexpected(std::string("cannot start a command that holds NUL"));
  }
  // Found as a shell finds it: a name with a slash is a path, any other is looked up on PATH.
  std::optional<std::string> program =
      name.find('/') != std::string::npos ? std::optional(name) : find_on_path(name);
  if (!program) return std::unexpected(failed_to_start(name, std::strerror(ENOENT)));
  return launch(Plan{name, *program, command, folder, true});
}

Result<WatchedLaunch, std::string> WatchedLaunch::launch(const Plan& plan) {
  const std::string& target = plan.target;
  std::vector<std::string> argv_text = plan.argv;
  std::vector<char*> argv;
  for (std::string& argument : argv_text) argv.push_back(argument.data());
  argv.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0)
    return std::unexpected(failed_to_start(target, std::strerror(errno)));
  OwnedFd report_read(report[0]);
  OwnedFd report_write(report[1]);
  OwnedFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null_fd.get() < 0) return std::unexpected(failed_to_start(target, std::strerror(errno)));

  pid_t watcher = ::fork();
  if (watcher < 0) return std::unexpected(failed_to_start(target, std::strerror(errno)));
  if (watcher == 0) run_watcher(plan, argv.data(), report_write.get(), null_fd.get());
  report_write = OwnedFd();

  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, watcher, 0));
  WatchedLaunch launch(watcher, pidfd);
  int error = 0;
  std::size_t got = 0;
  // The pipe closes at the launch's exec (or its end): only a failure writes to it.
  while (got < sizeof error) {
    ssize_t n =
        ::read(report_read.get(), reinterpret_cast<char*>(&error) + got, sizeof error - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == sizeof error) {
    launch.wait();
    return std::unexpected(failed_to_start(target, std::strerror(error)));
  }
  if (pidfd < 0)
    return std::unexpected(
        failed_to_start(target, "cannot watch it: " + std::string(std::strerror(errno))));
  return launch;
}

WatchedLaunch::WatchedLaunch(WatchedLaunch&& other) noexcept
    : watcher_(std::exchange(other.watcher_, -1)), pidfd_(std::move(other.pidfd_)) {}

WatchedLaunch::~WatchedLaunch() {
  if (watcher_ > 0) {
    int status = 0;
    ::waitpid(watcher_, &status, WNOHANG);
  }
}

std::optional<int> WatchedLaunch::wait(int stop_fd) {
  if (watcher_ <= 0) return std::nullopt;
  if (pidfd_.get() >= 0) {
    pollfd watched[2] = {{pidfd_.get(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
    while (true) {
      int ready = ::poll(watched, stop_fd >= 0 ? 2 : 1, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready > 0 && watched[0].revents == 0) return std::nullopt;
      break;
    }
  }
  int status = 0;
  while (::waitpid(watcher_, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  watcher_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace quillfen
