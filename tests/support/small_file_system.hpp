// A small tmpfs mounted for the life of an object: a real file system that fills up, for tests of
// what happens when a disk is full. Mounting needs root (the test command runs as root); where
// it is refused, tests skip with the reason through SKIP_UNLESS_MOUNTED.
#pragma once

#include <filesystem>
#include <string>

namespace quillfen::testing {

class SmallFileSystem {
 public:
  // Mounts a tmpfs of `bytes` at `path`, creating the folder.
  SmallFileSystem(const std::filesystem::path& path, std::size_t bytes);
  // Unmounts it (lazily, so that a file a test left open does not keep it).
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool mounted() const { return mounted_; }
  // Why mounting failed.
  const std::string& why_not() const { return why_not_; }

 private:
  std::filesystem::path path_;
  bool mounted_ = false;
  std::string why_not_;
};

}  // namespace quillfen::testing

#define SKIP_UNLESS_MOUNTED(small)                                                  \
  if (!(small).mounted()) {                                                         \
    GTEST_SKIP() << "mounting a tmpfs is not permitted here (" << (small).why_not() \
                 << "); these tests need root, as in CI";                           \
  }
