/*
 * Defines the C library's file functions inside the program, so that a test can make a chosen call
 * fail. Each wrapper looks up the definition it hides and asks must_fail(), through a helper,
 * whether the armed plan wants this call to fail. If so it reports failure with errno set,
 * otherwise it passes the arguments on; close does the real work either way. ArmedFaults fills the
 * single PlanState and arms it, and report() disarms it and returns the count and the first failed
 * call. Without an armed plan the calls go straight through.
 */
#include "faults/file_faults.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

namespace quillfen::testing {

namespace {

// The plan is written only while `armed` is false and read only after it was seen true, which is
// why it needs no lock on the reading side. The counter is atomic because calls may come from
// several threads.
struct PlanState {
  std::atomic<bool> armed{false};
  std::atomic<std::uint64_t> counted{0};
  FaultPlan plan;
  std::mutex mutex;  // guards hit and failed_call
  bool hit = false;
  std::string failed_call;
};

// Built on first use, because a wrapper may be called while other static objects are still being
// set up.
PlanState& state() {
  static PlanState instance;
  return instance;
}

// The C library's definition of `name`, the one this file's definition hides.
void* next_definition(const char* name) {
  // RTLD_NEXT searches the libraries after this object in load order; a plain lookup could find
  // the wrapper itself, which would then call itself forever.
  void* found = ::dlsym(RTLD_NEXT, name);
  if (found == nullptr) std::abort();
  return found;
}

// Declares `real` with the exact type of the wrapped function. Being static, it is looked up once
// per wrapper, on the first call.
#define QUILLFEN_REAL(name) \
  static const auto real = reinterpret_cast<decltype(&::name)>(next_definition(#name))

// What a descriptor names, for the report: the link /proc keeps for it.
std::string fd_name(int fd) {
  char target[512];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  // readlink adds no terminating zero, so the string is built from the returned length. Names
  // beyond 511 bytes are cut.
  ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
  if (length < 0) return "fd " + std::to_string(fd);
  return std::string(target, static_cast<std::size_t>(length));
}

// Whether `fd` is a local file or folder: standard streams, sockets and pipes are not counted.
bool is_local_file(int fd) {
  if (fd <= STDERR_FILENO) return false;
  struct stat st {};
  // A bad descriptor is not counted; the real call then gives its own error.
  if (::fstat(fd, &st) != 0) return false;
  return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
}

// Counts a call of `kind` while a plan is armed; true (with errno set) when it must fail.
// `describe` makes the report's text, only for the call that fails first.
template <typename Describe>
bool must_fail(unsigned kind, Describe&& describe) {
  PlanState& s = state();
  // The acquire pairs with the release store in ArmedFaults, so a thread that sees the plan armed
  // also sees its fields and the reset counter.
  if (!s.armed.load(std::memory_order_acquire) || (s.plan.kinds & kind) == 0) return false;
  // Numbers start at 1. With fail_at 3, calls 1 and 2 pass and 3 fails; call 4 passes again unless
  // the plan is persistent, when it and all later ones fail. With fail_at 0 and no persistence
  // nothing fails, and the plan just counts.
  std::uint64_t number = s.counted.fetch_add(1) + 1;
  bool fails = number == s.plan.fail_at || (s.plan.persistent && number > s.plan.fail_at);
  if (!fails) return false;
  {
    std::lock_guard lock(s.mutex);
    // Later failures of a persistent plan leave the first description in place.
    if (!s.hit) {
      s.hit = true;
      s.failed_call = describe();
    }
  }
  // Set last, since making the description may itself change errno.
  errno = s.plan.error;
  return true;
}

// Counts the call whatever the path names, unlike fd_call_fails(). A null path becomes empty text,
// because a null pointer cannot be appended to a string.
bool path_call_fails(unsigned kind, const char* call, const char* path) {
  return must_fail(kind, [&] { return std::string(call) + "(" + (path ? path : "") + ")"; });
}

bool two_path_call_fails(unsigned kind, const char* call, const char* from, const char* to) {
  return must_fail(kind, [&] {
    return std::string(call) + "(" + (from ? from : "") + ", " + (to ? to : "") + ")";
  });
}

bool fd_call_fails(unsigned kind, const char* call, int fd) {
  // Testing `armed` first spares the fstat on each call while no plan is active.
  if (!state().armed.load(std::memory_order_acquire) || !is_local_file(fd)) return false;
  return must_fail(kind, [&] { return std::string(call) + "(" + fd_name(fd) + ")"; });
}

// The permission bits of an open call, present only when it may create a file.
mode_t creation_mode(int flags, va_list arguments) {
  // O_TMPFILE shares a bit with O_DIRECTORY, so the whole mask is compared; a test for any common
  // bit would take a plain folder open for one that creates a file.
  if ((flags & O_CREAT) == 0 && (flags & O_TMPFILE) != O_TMPFILE) return 0;
  // Read as unsigned, the type in which the mode arrives through the variable arguments.
  return static_cast<mode_t>(va_arg(arguments, unsigned));
}

}  // namespace

// Everything is reset before `armed` is set, so no call is counted against a half-written plan. A
// second plan while one is armed aborts the test program.
ArmedFaults::ArmedFaults(const FaultPlan& plan) {
  PlanState& s = state();
  if (s.armed.load()) std::abort();  // one plan at a time
  {
    std::lock_guard lock(s.mutex);
    s.plan = plan;
    s.hit = false;
    s.failed_call.clear();
  }
  s.counted.store(0);
  s.armed.store(true, std::memory_order_release);
}

// Harmless after report(), which has already disarmed the plan.
ArmedFaults::~ArmedFaults() {
  state().armed.store(false, std::memory_order_release);
}

FaultReport ArmedFaults::report() {
  PlanState& s = state();
  // Disarms first, so that file calls made after this, such as a test's own checks, are neither
  // counted nor failed. The counter and the failure text stay until the next plan is armed.
  s.armed.store(false, std::memory_order_release);
  std::lock_guard lock(s.mutex);
  return {s.counted.load(), s.hit, s.failed_call};
}

}  // namespace quillfen::testing

// ---- The C library's file functions, as the program sees them ----------------------------------

using quillfen::testing::fd_call_fails;
using quillfen::testing::next_definition;
using quillfen::testing::path_call_fails;
using quillfen::testing::two_path_call_fails;
using namespace quillfen::testing;

extern "C" {

// The mode is fetched up front and is 0 when the flags create nothing; the real function ignores
// it in that case.
int open(const char* path, int flags, ...) {
  QUILLFEN_REAL(open);
  va_list arguments;
  va_start(arguments, flags);
  mode_t mode = quillfen::testing::creation_mode(flags, arguments);
  va_end(arguments);
  if (path_call_fails(kOpenCall, "open", path)) return -1;
  return real(path, flags, mode);
}

// Reported as "open" too, so a report reads the same whichever variant the caller was built to
// use.
int open64(const char* path, int flags, ...) {
  QUILLFEN_REAL(open64);
  va_list arguments;
  va_start(arguments, flags);
  mode_t mode = quillfen::testing::creation_mode(flags, arguments);
  va_end(arguments);
  if (path_call_fails(kOpenCall, "open", path)) return -1;
  return real(path, flags, mode);
}

// The report shows the path as given, without the folder it is relative to.
int openat(int folder, const char* path, int flags, ...) {
  QUILLFEN_REAL(openat);
  va_list arguments;
  va_start(arguments, flags);
  mode_t mode = quillfen::testing::creation_mode(flags, arguments);
  va_end(arguments);
  if (path_call_fails(kOpenCall, "openat", path)) return -1;
  return real(folder, path, flags, mode);
}

int openat64(int folder, const char* path, int flags, ...) {
  QUILLFEN_REAL(openat64);
  va_list arguments;
  va_start(arguments, flags);
  mode_t mode = quillfen::testing::creation_mode(flags, arguments);
  va_end(arguments);
  if (path_call_fails(kOpenCall, "openat", path)) return -1;
  return real(folder, path, flags, mode);
}

int creat(const char* path, mode_t mode) {
  QUILLFEN_REAL(creat);
  if (path_call_fails(kOpenCall, "creat", path)) return -1;
  return real(path, mode);
}

// The check runs before the real call, so a failure leaves the template unchanged, creates no file
// and is reported with the X's still in place.
int mkstemp(char* name_template) {
  QUILLFEN_REAL(mkstemp);
  if (path_call_fails(kOpenCall, "mkstemp", name_template)) return -1;
  return real(name_template);
}

int mkostemp(char* name_template, int flags) {
  QUILLFEN_REAL(mkostemp);
  if (path_call_fails(kOpenCall, "mkostemp", name_template)) return -1;
  return real(name_template, flags);
}

// Opening a folder counts as an open call, in one sequence with the files.
DIR* opendir(const char* path) {
  QUILLFEN_REAL(opendir);
  if (path_call_fails(kOpenCall, "opendir", path)) return nullptr;
  return real(path);
}

// Reads from sockets, pipes and the standard streams pass uncounted, so they do not shift the
// number of the call that is to fail.
ssize_t read(int fd, void* buffer, size_t size) {
  QUILLFEN_REAL(read);
  if (fd_call_fails(kReadCall, "read", fd)) return -1;
  return real(fd, buffer, size);
}

ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
  QUILLFEN_REAL(pread);
  if (fd_call_fails(kReadCall, "pread", fd)) return -1;
  return real(fd, buffer, size, offset);
}

ssize_t pread64(int fd, void* buffer, size_t size, off64_t offset) {
  QUILLFEN_REAL(pread64);
  if (fd_call_fails(kReadCall, "pread", fd)) return -1;
  return real(fd, buffer, size, offset);
}

// Null also means the end of the folder; only the errno set by the plan tells a caller that this
// was a failure.
struct dirent* readdir(DIR* folder) {
  QUILLFEN_REAL(readdir);
  if (fd_call_fails(kReadCall, "readdir", ::dirfd(folder))) return nullptr;
  return real(folder);
}

struct dirent64* readdir64(DIR* folder) {
  QUILLFEN_REAL(readdir64);
  if (fd_call_fails(kReadCall, "readdir", ::dirfd(folder))) return nullptr;
  return real(folder);
}

ssize_t write(int fd, const void* data, size_t size) {
  QUILLFEN_REAL(write);
  if (fd_call_fails(kWriteCall, "write", fd)) return -1;
  return real(fd, data, size);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  QUILLFEN_REAL(pwrite);
  if (fd_call_fails(kWriteCall, "pwrite", fd)) return -1;
  return real(fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset) {
  QUILLFEN_REAL(pwrite64);
  if (fd_call_fails(kWriteCall, "pwrite", fd)) return -1;
  return real(fd, data, size, offset);
}

// Counted as a write and judged by the destination, which is also the descriptor named in the
// report.
ssize_t copy_file_range(int from, off64_t* from_offset, int to, off64_t* to_offset, size_t size,
                        unsigned int flags) {
  QUILLFEN_REAL(copy_file_range);
  if (fd_call_fails(kWriteCall, "copy_file_range", to)) return -1;
  return real(from, from_offset, to, to_offset, size, flags);
}

// A transfer into a socket is not counted, since only the destination is looked at. The noexcept
// here and below has to agree with the C library's own declaration.
ssize_t sendfile(int to, int from, off_t* offset, size_t size) noexcept {
  QUILLFEN_REAL(sendfile);
  if (fd_call_fails(kWriteCall, "sendfile", to)) return -1;
  return real(to, from, offset, size);
}

// Changing a file's size belongs to the write calls, as do truncate and the two allocation
// functions.
int ftruncate(int fd, off_t length) noexcept {
  QUILLFEN_REAL(ftruncate);
  if (fd_call_fails(kWriteCall, "ftruncate", fd)) return -1;
  return real(fd, length);
}

int truncate(const char* path, off_t length) noexcept {
  QUILLFEN_REAL(truncate);
  if (path_call_fails(kWriteCall, "truncate", path)) return -1;
  return real(path, length);
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
  QUILLFEN_REAL(fallocate);
  if (fd_call_fails(kWriteCall, "fallocate", fd)) return -1;
  return real(fd, mode, offset, length);
}

// Answers the error itself instead of setting errno, as the standard says.
int posix_fallocate(int fd, off_t offset, off_t length) {
  QUILLFEN_REAL(posix_fallocate);
  // must_fail() has just put the plan's error into errno, so this returns that error number.
  if (fd_call_fails(kWriteCall, "posix_fallocate", fd)) return errno;
  return real(fd, offset, length);
}

// A failed sync skips the real one, so the data is not forced to disk by this call.
int fsync(int fd) {
  QUILLFEN_REAL(fsync);
  if (fd_call_fails(kSyncCall, "fsync", fd)) return -1;
  return real(fd);
}

int fdatasync(int fd) {
  QUILLFEN_REAL(fdatasync);
  if (fd_call_fails(kSyncCall, "fdatasync", fd)) return -1;
  return real(fd);
}

// An injected failure happens before anything moves, so both names stay as they were.
int rename(const char* from, const char* to) noexcept {
  QUILLFEN_REAL(rename);
  if (two_path_call_fails(kRenameCall, "rename", from, to)) return -1;
  return real(from, to);
}

int renameat(int from_folder, const char* from, int to_folder, const char* to) noexcept {
  QUILLFEN_REAL(renameat);
  if (two_path_call_fails(kRenameCall, "renameat", from, to)) return -1;
  return real(from_folder, from, to_folder, to);
}

int renameat2(int from_folder, const char* from, int to_folder, const char* to,
              unsigned int flags) noexcept {
  QUILLFEN_REAL(renameat2);
  if (two_path_call_fails(kRenameCall, "renameat2", from, to)) return -1;
  return real(from_folder, from, to_folder, to, flags);
}

// Hard and symbolic links share the rename kind: each gives a file system entry a new name, and a
// plan for that kind counts them together.
int link(const char* from, const char* to) noexcept {
  QUILLFEN_REAL(link);
  if (two_path_call_fails(kRenameCall, "link", from, to)) return -1;
  return real(from, to);
}

int linkat(int from_folder, const char* from, int to_folder, const char* to, int flags) noexcept {
  QUILLFEN_REAL(linkat);
  if (two_path_call_fails(kRenameCall, "linkat", from, to)) return -1;
  return real(from_folder, from, to_folder, to, flags);
}

// Reports the link's target first and then the path of the link itself.
int symlink(const char* target, const char* path) noexcept {
  QUILLFEN_REAL(symlink);
  if (two_path_call_fails(kRenameCall, "symlink", target, path)) return -1;
  return real(target, path);
}

int unlink(const char* path) noexcept {
  QUILLFEN_REAL(unlink);
  if (path_call_fails(kRemoveCall, "unlink", path)) return -1;
  return real(path);
}

// Also removes folders when the flags say so; either use counts as a removal.
int unlinkat(int folder, const char* path, int flags) noexcept {
  QUILLFEN_REAL(unlinkat);
  if (path_call_fails(kRemoveCall, "unlinkat", path)) return -1;
  return real(folder, path, flags);
}

int rmdir(const char* path) noexcept {
  QUILLFEN_REAL(rmdir);
  if (path_call_fails(kRemoveCall, "rmdir", path)) return -1;
  return real(path);
}

int remove(const char* path) noexcept {
  QUILLFEN_REAL(remove);
  if (path_call_fails(kRemoveCall, "remove", path)) return -1;
  return real(path);
}

// Folder creation has a kind of its own, so a plan can fail it without counting file opens.
int mkdir(const char* path, mode_t mode) noexcept {
  QUILLFEN_REAL(mkdir);
  if (path_call_fails(kMkdirCall, "mkdir", path)) return -1;
  return real(path, mode);
}

int mkdirat(int folder, const char* path, mode_t mode) noexcept {
  QUILLFEN_REAL(mkdirat);
  if (path_call_fails(kMkdirCall, "mkdirat", path)) return -1;
  return real(folder, path, mode);
}

int chmod(const char* path, mode_t mode) noexcept {
  QUILLFEN_REAL(chmod);
  if (path_call_fails(kModeCall, "chmod", path)) return -1;
  return real(path, mode);
}

// Counts only for regular files and folders, whereas chmod and fchmodat count for each path.
int fchmod(int fd, mode_t mode) noexcept {
  QUILLFEN_REAL(fchmod);
  if (fd_call_fails(kModeCall, "fchmod", fd)) return -1;
  return real(fd, mode);
}

int fchmodat(int folder, const char* path, mode_t mode, int flags) noexcept {
  QUILLFEN_REAL(fchmodat);
  if (path_call_fails(kModeCall, "fchmodat", path)) return -1;
  return real(folder, path, mode, flags);
}

// The descriptor is released whatever close answers, as the kernel does.
int close(int fd) {
  QUILLFEN_REAL(close);
  // Asked before the real close, because both the file check and the name in the report need the
  // descriptor still open.
  bool fails = fd_call_fails(kCloseCall, "close", fd);
  // The real close may overwrite errno, so the plan's error is kept here and put back before
  // returning.
  int saved = errno;
  int closed = real(fd);
  if (!fails) return closed;
  errno = saved;
  return -1;
}

}  // extern "C"
