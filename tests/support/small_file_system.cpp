/*
 * Mounts a tmpfs when the object is built and detaches it on destruction; a refused mount is
 * recorded, not thrown.
 */
#include "small_file_system.hpp"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace quillfen::testing {

SmallFileSystem::SmallFileSystem(const std::filesystem::path& path, std::size_t bytes)
    : path_(path) {
  std::filesystem::create_directories(path);
  std::string options = "size=" + std::to_string(bytes) + ",mode=0777";
  mounted_ = ::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
  if (!mounted_) why_not_ = std::strerror(errno);
}

SmallFileSystem::~SmallFileSystem() {
  // Only the mount is undone; the created folder stays behind.
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
}

}  // namespace quillfen::testing
