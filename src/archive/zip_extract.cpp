#include "archive/zip_extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "archive/entry_runs.hpp"
#include "util/file_io.hpp"
#include "util/path_rules.hpp"

namespace quillfen::zip {

namespace {

namespace fs = std::filesystem;

// Scratch buffers above this size are freed after each entry.
constexpr std::size_t kKeepScratchBytes = 4u << 20;

struct FilePlan {
  std::size_t order = 0;
  const Entry* entry = nullptr;
  std::string target;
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

// Writes the file of `plan`, created with its entry's permission bits, which are then set
// again only where `mask` (the creation mask; nothing when unknown) took some away or the file
// was there already.
Result<void, ZipError> extract_file(const ZipReader& reader, const FilePlan& plan,
                                    DecodeScratch& scratch, const ExtractOptions& options,
                                    std::optional<mode_t> mask) {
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
  const std::string& path = plan.target;
  std::optional<std::uint32_t> mode = plan.entry->unix_mode();
  const mode_t bits = mode ? static_cast<mode_t>(*mode & 0777) : 0666;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, bits);
  bool created = fd >= 0;
  if (!created && errno == EEXIST) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  }
  if (fd < 0) return std::unexpected(io_error(path));
  bool bits_set = created && mask && (bits & ~*mask) == bits;
  auto result = reader.read(*plan.entry, scratch, [&](std::span<const std::uint8_t> bytes) {
    if (!write_all(fd, bytes.data(), bytes.size())) {
      return Result<void, ZipError>(std::unexpected(io_error(path)));
    }
    count(0, bytes.size());
    return Result<void, ZipError>{};
  });
  if (result) {
    if (mode && !bits_set && ::fchmod(fd, bits) != 0) {
      result = std::unexpected(io_error(path));
    }
  }
  if (::close(fd) != 0 && result) result = std::unexpected(io_error(path));
  if (result) count(1, 0);
  return result;
}

// Everything an extraction does, decided before anything is written.
struct ExtractPlan {
  // In directory order.
  std::vector<FilePlan> files;
  // Folders to create, parents of files included, each once.
  std::vector<fs::path> folders;
  // Modes carried by folder entries.
  std::vector<std::pair<fs::path, std::uint32_t>> folder_modes;
};

// Checks every entry and decides where it goes, so that a bad name anywhere fails before the first
// byte is written.
Result<ExtractPlan, ZipError> plan_extraction(const ZipReader& reader, const fs::path& folder,
                                              const ExtractOptions& options) {
  ExtractPlan plan;
  std::unordered_set<std::string> known_folders;
  // Keyed by the enclosed names, which view the entries' own names or, where a name had to be
  // rewritten, `rewritten`: a restore over equal saves skips nearly every file, and copying
  // thousands of names only to look them up would cost more than the rest of its plan.
  std::deque<std::string> rewritten;
  std::unordered_map<std::string_view, std::size_t> file_by_name;
  file_by_name.reserve(reader.entries().size());
  plan.files.reserve(reader.entries().size());
  auto add_folder = [&](std::string_view relative) {
    if (known_folders.emplace(relative).second) plan.folders.push_back(folder / relative);
  };
  // Files mostly come folder by folder: the last folder needs no second look.
  std::optional<std::string_view> last_folder;
  std::string storage;
  for (const Entry& entry : reader.entries()) {
    std::optional<std::string_view> relative = enclosed_name(entry.name, storage);
    if (!relative)
      return std::unexpected(ZipError(ZipErrorKind::InvalidArchive, "Invalid file path"));
    if (entry.is_directory()) {
      if (options.skip && options.skip(entry)) continue;
      add_folder(*relative);
      if (auto mode = entry.unix_mode()) plan.folder_modes.emplace_back(folder / *relative, *mode);
      continue;
    }
    if (auto r = ZipReader::check_readable(entry); !r) return std::unexpected(r.error());
    if (entry.is_symlink()) continue;
    // Of several entries of one name the last one is written, and only it may be skipped: an
    // earlier one is then not written either.
    if (options.skip && options.skip(entry)) {
      if (auto earlier = file_by_name.find(*relative); earlier != file_by_name.end()) {
        plan.files[earlier->second].write = false;
        file_by_name.erase(earlier);
      }
      continue;
    }
    std::string_view name = *relative;
    if (name.data() == storage.data()) name = rewritten.emplace_back(storage);
    auto [it, inserted] = file_by_name.try_emplace(name, plan.files.size());
    if (!inserted) {
      plan.files[it->second].write = false;
      it->second = plan.files.size();
    }
    std::size_t slash = name.rfind('/');
    std::string_view parent = name.substr(0, slash == std::string_view::npos ? 0 : slash);
    if (parent != last_folder) {
      add_folder(parent);
      last_folder = parent;
    }
    plan.files.push_back({plan.files.size(), &entry, joined(folder.native(), name), true});
  }
  return plan;
}

Result<void, ZipError> create_folders(const std::vector<fs::path>& folders) {
  for (const fs::path& path : folders) {
    std::error_code error;
    fs::create_directories(path, error);
    if (error) return std::unexpected(io_error(error, path.string()));
  }
  return {};
}

// Items run on several threads, within a memory budget, the first failure in item order kept.
class ParallelRun {
 public:
  ParallelRun(std::size_t count, const ItemCost& cost, const ItemWork& work, unsigned threads,
              std::size_t bytes_in_flight)
      : count_(count), cost_(cost), work_(work), threads_(threads), budget_(bytes_in_flight) {}

  Result<void, ZipError> run() {
    unsigned threads = thread_count();
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < threads; ++t) helpers.emplace_back([this] { work(); });
    work();
    for (std::thread& helper : helpers) helper.join();
    if (first_error_) return std::unexpected(first_error_->second);
    return {};
  }

 private:
  // One per core (or as asked), but no more than there are items.
  unsigned thread_count() const {
    unsigned threads = threads_ != 0 ? threads_ : std::thread::hardware_concurrency();
    if (threads == 0) threads = 1;
    if (count_ < threads) threads = static_cast<unsigned>(std::max<std::size_t>(count_, 1));
    return threads;
  }

  // Takes items in order until none are left or one has failed.
  void work() {
    DecodeScratch scratch;
    while (!stop_.load()) {
      std::size_t i = next_.fetch_add(1);
      if (i >= count_) return;
      std::size_t cost = static_cast<std::size_t>(std::min<std::uint64_t>(cost_(i), SIZE_MAX / 2));
      wait_for_room(cost);
      auto result = work_(i, scratch);
      scratch.trim(kKeepScratchBytes);
      finish(i, cost, result);
    }
  }

  // An item costlier than the whole budget goes alone.
  void wait_for_room(std::size_t cost) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return bytes_in_flight_ == 0 || bytes_in_flight_ + cost <= budget_; });
    bytes_in_flight_ += cost;
  }

  void finish(std::size_t i, std::size_t cost, const Result<void, ZipError>& result) {
    std::lock_guard lock(mutex_);
    bytes_in_flight_ -= cost;
    room_.notify_all();
    if (!result && (!first_error_ || i < first_error_->first)) {
      first_error_.emplace(i, result.error());
      stop_.store(true);
    }
  }

  const std::size_t count_;
  const ItemCost& cost_;
  const ItemWork& work_;
  const unsigned threads_;
  const std::size_t budget_;
  std::mutex mutex_;
  std::condition_variable room_;
  std::size_t bytes_in_flight_ = 0;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::optional<std::pair<std::size_t, ZipError>> first_error_;
};

// Folders get their modes last, so a read-only folder does not block its own contents; the owner
// keeps full access so that the tree can still be moved out and removed.
Result<void, ZipError> apply_folder_modes(
    const std::vector<std::pair<fs::path, std::uint32_t>>& folder_modes) {
  for (const auto& [path, mode] : folder_modes) {
    if (::chmod(path.c_str(), (mode & 0777) | 0700) != 0) {
      return std::unexpected(io_error(path.string()));
    }
  }
  return {};
}

}  // namespace

Result<void, ZipError> run_in_parallel(std::size_t count, const ItemCost& cost,
                                       const ItemWork& work, unsigned threads,
                                       std::size_t bytes_in_flight) {
  return ParallelRun(count, cost, work, threads, bytes_in_flight).run();
}

Result<void, ZipError> extract_all(const ZipReader& reader, const fs::path& folder,
                                   ExtractOptions options) {
  auto plan = plan_extraction(reader, folder, options);
  if (!plan) return std::unexpected(plan.error());
  if (auto r = create_folders(plan->folders); !r) return r;
  const std::vector<FilePlan>& files = plan->files;
  const std::vector<EntryRun> runs = runs_of(
      files.size(), [&files](std::size_t i) -> const Entry& { return *files[i].entry; },
      reader.source().size());
  ItemCost cost = [&runs](std::size_t i) { return runs[i].cost; };
  const std::optional<mode_t> mask = creation_mask();
  ItemWork work = [&](std::size_t i, DecodeScratch& scratch) -> Result<void, ZipError> {
    ReadAhead ahead(options.windows, runs[i]);
    for (std::size_t file = runs[i].first; file < runs[i].end; ++file) {
      if (auto r = extract_file(reader, files[file], scratch, options, mask); !r) return r;
    }
    return {};
  };
  if (auto r = run_in_parallel(runs.size(), cost, work, options.threads, options.bytes_in_flight);
      !r) {
    return r;
  }
  return apply_folder_modes(plan->folder_modes);
}

}  // namespace quillfen::zip
