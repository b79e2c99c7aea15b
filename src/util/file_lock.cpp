/*
 * Takes a mutex and then an exclusive flock on a lock file, and carries on with the mutex alone,
 * after a message, when the file part fails.
 */
#include "util/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <iostream>

namespace quillfen {

namespace {

OwnedFd open_lock_file(const std::filesystem::path& file) {
  // An existing folder is the usual case, so the result is ignored; only the last folder is made,
  // and a missing one above it surfaces as a failed open.
  if (file.has_parent_path()) ::mkdir(file.parent_path().c_str(), 0700);
  return OwnedFd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
}

}  // namespace

FolderLock::FolderLock(std::mutex& mutex, const std::filesystem::path& file)
    : thread_lock_(mutex), file_(open_lock_file(file)) {
  if (file_.get() < 0) {
    std::cerr << "cannot open the lock file " << file << ": " << std::strerror(errno)
              << "; other processes are not kept out" << std::endl;
    return;
  }
  while (::flock(file_.get(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    std::cerr << "cannot lock " << file << ": " << std::strerror(errno)
              << "; other processes are not kept out" << std::endl;
    file_ = OwnedFd();
    return;
  }
}

}  // namespace quillfen
