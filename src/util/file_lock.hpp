// Locks that hold across processes as well as threads, so that the window, the bridge and the
// command line can work on one data folder at once.
//
// A FolderLock is an exclusive advisory lock (flock) on a lock file, taken after a mutex of this
// process: the threads of one process queue on the mutex, so at most one of them waits on the file.
// flock belongs to the open file, not to the process, so closing some other descriptor of the same
// file never drops it, and the system drops it when the holder dies, even by kill -9.
#pragma once

#include <filesystem>
#include <mutex>

#include "util/file_io.hpp"

namespace quillfen {

class FolderLock {
 public:
  // Blocks until both `mutex` and the lock on `file` are held. The file (and its folder) is
  // created owner-only when missing and never removed: a process that removed it could let two
  // others lock two different files. When the file cannot be opened or locked (a read-only
  // folder), only the mutex holds, and the reason is written to standard error.
  FolderLock(std::mutex& mutex, const std::filesystem::path& file);
  FolderLock(FolderLock&&) noexcept = default;
  FolderLock& operator=(FolderLock&&) = delete;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  // Releases the file first, then the mutex.
  ~FolderLock() = default;

 private:
  std::unique_lock<std::mutex> thread_lock_;
  OwnedFd file_;  // declared last: destroyed, and so unlocked, first
};

}  // namespace quillfen
