// Fault injection for local file operations, in the style of SQLite's I/O error tests: while a
// plan is armed, every call the program makes to the C library's file functions (open, read,
// write, rename, unlink, mkdir, fsync and their relatives, listed in file_faults.cpp) is counted,
// and the Nth fails with a chosen errno without doing its work (close still closes: the kernel
// releases a descriptor whatever close answers).
//
// The program is not changed for this: the functions are defined in the test executable that
// links the library `quillfen_file_faults` and forward to the C library through
// dlsym(RTLD_NEXT). The core library is linked statically, so its calls land here; so do those
// of libstdc++ (std::filesystem), because the executable's definitions take precedence over the
// C library's. Calls made inside the C library (mkstemp's own open, closedir's close) are not
// seen, which is why mkstemp itself is counted.
//
// Descriptor calls count only on regular files and folders, never on standard input, output
// and error: a socket to a WebDAV server or a pipe is not a local file. Calls from every thread
// are counted (the task pool packs on several), under one atomic counter, so with several
// threads at work the Nth call need not be the same call on every run.
//
// Arm a plan only around the operation under test: gtest and the test's own checks must run
// disarmed, or their calls would be counted and failed too. Link this library only into tests
// that use it; it is never part of quillfen_test_support.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>

namespace quillfen::testing {

// Kinds of calls, to choose which ones a plan may fail.
enum FileCallKind : unsigned {
  kOpenCall = 1u << 0,    // open, openat, creat, mkstemp, opendir: making or opening a file
  kReadCall = 1u << 1,    // read, pread, readdir
  kWriteCall = 1u << 2,   // write, pwrite, copy_file_range, sendfile, ftruncate, fallocate
  kSyncCall = 1u << 3,    // fsync, fdatasync
  kRenameCall = 1u << 4,  // rename, renameat, renameat2, link, linkat, symlink
  kRemoveCall = 1u << 5,  // unlink, unlinkat, rmdir, remove
  kMkdirCall = 1u << 6,   // mkdir, mkdirat
  kModeCall = 1u << 7,    // chmod, fchmod, fchmodat
  kCloseCall = 1u << 8,   // close
  kAllCalls = (1u << 9) - 1,
  // The calls that can run out of space on a full file system.
  kSpaceCalls = kOpenCall | kWriteCall | kSyncCall | kRenameCall | kMkdirCall | kCloseCall,
};

struct FaultPlan {
  // The 1-based number of the first counted call that fails.
  std::uint64_t fail_at = 1;
  int error = EIO;
  // A persistent fault fails every counted call from the Nth on, like a disk that stays full;
  // otherwise only the Nth fails.
  bool persistent = false;
  // The kinds of calls counted (and so failed); the others pass uncounted.
  unsigned kinds = kAllCalls;
};

// What happened while a plan was armed.
struct FaultReport {
  // Calls counted; when the plan was never hit, what a run of the operation costs in calls.
  std::uint64_t counted = 0;
  bool hit = false;
  // The first call failed, as "rename(.Backups.json.quillfen-tmp-Ab12Cd, Backups.json)" or
  // "write(save_data/Demo/2024-01-01_00-00-00.zip)"; empty when the plan was not hit.
  std::string failed_call;
};

// Arms `plan` from construction until report() or destruction. One at a time per process.
class ArmedFaults {
 public:
  explicit ArmedFaults(const FaultPlan& plan);
  ~ArmedFaults();
  ArmedFaults(const ArmedFaults&) = delete;
  ArmedFaults& operator=(const ArmedFaults&) = delete;

  // Disarms the plan (if still armed) and tells what it did.
  FaultReport report();
};

// Counts the calls `operation` makes with nothing failing: where a loop of plans ends.
template <typename Operation>
std::uint64_t count_file_calls(unsigned kinds, Operation&& operation) {
  ArmedFaults armed(FaultPlan{UINT64_MAX, EIO, false, kinds});
  operation();
  return armed.report().counted;
}

}  // namespace quillfen::testing
