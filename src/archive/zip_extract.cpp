#include "archive/zip_extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "util/file_io.hpp"

namespace quillfen::zip {

namespace {

namespace fs = std::filesystem;

// Scratch buffers above this size are freed after each entry.
constexpr std::size_t kKeepScratchBytes = 4u << 20;

struct FilePlan {
  std::size_t order = 0;
  const Entry* entry = nullptr;
  fs::path target;
  // False for an entry whose name a later entry repeats: the later one wins, as it would when
  // extracting one after the other, and this one is only checked.
  bool write = true;
};

ZipError io_error(const std::string& path) {
  return ZipError(ZipErrorKind::Io, IoError::last(path).display());
}

ZipError io_error(std::error_code code, const std::string& path) {
  return ZipError(ZipErrorKind::Io, IoError(code, path).display());
}

Result<void, ZipError> extract_file(const ZipReader& reader, const FilePlan& plan,
                                    DecodeScratch& scratch, const ExtractOptions& options) {
  auto count = [&options](std::uint64_t files, std::uint64_t bytes) {
    if (options.on_extracted) options.on_extracted(files, bytes);
  };
  if (!plan.write) {
    auto result = reader.read(*plan.entry, scratch, [&](std::span<const std::uint8_t> bytes) {
      count(0, bytes.size());
      return Result<void, ZipError>{};
    });
    if (result) count(1, 0);
    return result;
  }
  const std::string path = plan.target.string();
  int fd = ::open(plan.target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(io_error(path));
  auto result = reader.read(*plan.entry, scratch, [&](std::span<const std::uint8_t> bytes) {
    if (!write_all(fd, bytes.data(), bytes.size())) {
      return Result<void, ZipError>(std::unexpected(io_error(path)));
    }
    count(0, bytes.size());
    return Result<void, ZipError>{};
  });
  if (result) {
    if (auto mode = plan.entry->unix_mode(); mode && ::fchmod(fd, *mode & 0777) != 0) {
      result = std::unexpected(io_error(path));
    }
  }
  if (::close(fd) != 0 && result) result = std::unexpected(io_error(path));
  if (result) count(1, 0);
  return result;
}

}  // namespace

Result<void, ZipError> extract_all(const ZipReader& reader, const fs::path& folder,
                                   ExtractOptions options) {
  // Plan everything first, so that a bad name anywhere fails before the first byte is written.
  std::vector<FilePlan> files;
  std::vector<fs::path> folders;
  std::vector<std::pair<fs::path, std::uint32_t>> folder_modes;
  std::unordered_set<std::string> known_folders;
  std::unordered_map<std::string, std::size_t> file_by_name;
  auto add_folder = [&](const std::string& relative) {
    if (known_folders.insert(relative).second) folders.push_back(folder / relative);
  };
  for (const Entry& entry : reader.entries()) {
    std::optional<std::string> relative = enclosed_name(entry.name);
    if (!relative)
      return std::unexpected(ZipError(ZipErrorKind::InvalidArchive, "Invalid file path"));
    if (entry.is_directory()) {
      add_folder(*relative);
      if (auto mode = entry.unix_mode()) folder_modes.emplace_back(folder / *relative, *mode);
      continue;
    }
    if (auto r = ZipReader::check_readable(entry); !r) return r;
    if (entry.is_symlink()) continue;
    std::size_t slash = relative->rfind('/');
    add_folder(slash == std::string::npos ? std::string() : relative->substr(0, slash));
    auto [it, inserted] = file_by_name.try_emplace(*relative, files.size());
    if (!inserted) {
      files[it->second].write = false;
      it->second = files.size();
    }
    files.push_back({files.size(), &entry, folder / *relative, true});
  }

  for (const fs::path& path : folders) {
    std::error_code error;
    fs::create_directories(path, error);
    if (error) return std::unexpected(io_error(error, path.string()));
  }

  std::mutex mutex;
  std::condition_variable room;
  std::size_t bytes_in_flight = 0;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::optional<std::pair<std::size_t, ZipError>> first_error;

  auto work = [&] {
    DecodeScratch scratch;
    while (!stop.load()) {
      std::size_t i = next.fetch_add(1);
      if (i >= files.size()) return;
      std::size_t cost = static_cast<std::size_t>(
          std::min<std::uint64_t>(ZipReader::memory_cost(*files[i].entry), SIZE_MAX / 2));
      {
        std::unique_lock lock(mutex);
        room.wait(lock, [&] {
          return bytes_in_flight == 0 || bytes_in_flight + cost <= options.bytes_in_flight;
        });
        bytes_in_flight += cost;
      }
      auto result = extract_file(reader, files[i], scratch, options);
      scratch.trim(kKeepScratchBytes);
      std::lock_guard lock(mutex);
      bytes_in_flight -= cost;
      room.notify_all();
      if (!result && (!first_error || i < first_error->first)) {
        first_error.emplace(i, result.error());
        stop.store(true);
      }
    }
  };

  unsigned threads = options.threads != 0 ? options.threads : std::thread::hardware_concurrency();
  if (threads == 0) threads = 1;
  if (files.size() < threads)
    threads = static_cast<unsigned>(std::max<std::size_t>(files.size(), 1));
  std::vector<std::thread> helpers;
  for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
  for (std::thread& helper : helpers) helper.join();
  if (first_error) return std::unexpected(first_error->second);

  // Folders get their modes last, so a read-only folder does not block its own contents; the
  // owner keeps full access so that the tree can still be moved out and removed.
  for (const auto& [path, mode] : folder_modes) {
    if (::chmod(path.c_str(), (mode & 0777) | 0700) != 0) {
      return std::unexpected(io_error(path.string()));
    }
  }
  return {};
}

}  // namespace quillfen::zip
