#include "core/save_finder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>
#include <set>

#include "util/file_io.hpp"
#include "util/file_lock.hpp"
#include "util/json_text.hpp"
#include "util/utf8.hpp"

namespace quillfen {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxFolders = 20;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_within(std::string_view path, std::string_view folder) {
  return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

// Folders a game writes that are not its saves, by name (any case): caches of compiled shaders,
// logs, crash dumps, temporary files, and the desktop's own state in the configuration home.
bool is_noise_folder(std::string_view name) {
  // clang-format off
  static constexpr std::string_view kNoise[] = {
      "shadercache", "shader_cache", "mesa_shader_cache", "mesa_shader_cache_db", "nv_cache",
      "gpucache", "glcache", "dxcache", "vkcache", "cache", "caches", "code cache", "logs", "log",
      "crashes", "crash", "crashdumps", "crash reports", "crashpad", "crashreports", "dumps",
      "minidumps", "temp", "tmp", "dconf", "pulse", "ibus", "fontconfig", "trash"};
  // clang-format on
  return std::find(std::begin(kNoise), std::end(kNoise), lower(name)) != std::end(kNoise);
}

bool is_noise_file(std::string_view name) {
  std::string file = lower(name);
  for (std::string_view ending : {".log", ".dmp", ".mdmp", ".tmp", ".pid", ".lock"}) {
    if (file.ends_with(ending)) return true;
  }
  // Rotated logs ("game.log.1") and our own temporary siblings.
  return file.find(".log.") != std::string::npos || is_temporary_name(name);
}

std::optional<fs::path> prefix_of_launch(const fs::path& launch) {
  std::string text = launch.string();
  std::size_t drive = text.find("/drive_c/");
  if (drive == std::string::npos) return std::nullopt;
  return fs::path(text.substr(0, drive));
}

// A folder we never walk as an install folder: the home or above it, or a system folder.
bool is_too_wide(const fs::path& folder, const fs::path& home) {
  if (is_within(home.string(), folder.string())) return true;
  for (std::string_view system :
       {"/usr", "/bin", "/sbin", "/lib", "/lib64", "/etc", "/proc", "/sys", "/dev"}) {
    if (is_within(folder.string(), system)) return true;
  }
  return false;
}

// The prefix and install folder of `game`: from its launch file, or, for a launcher's address,
// from that launcher's library.
void game_places(const Game& game, const HomePlaces& home, std::optional<fs::path>& prefix,
                 std::optional<fs::path>& install) {
  if (!game.game_path || game.game_path->empty()) return;
  const std::string& launch = *game.game_path;
  if (launch.starts_with("steam://") || launch.starts_with("lutris:")) {
    for (const InstalledGame& installed : list_installed_games(home).games) {
      if (installed.launch != launch) continue;
      if (installed.prefix) prefix = fs::path(*installed.prefix);
      if (!installed.install_folder.empty()) install = fs::path(installed.install_folder);
      return;
    }
    return;
  }
  fs::path file(launch);
  if (!file.is_absolute()) return;
  prefix = prefix_of_launch(file);
  // A desktop entry lives among other entries (the desktop, the menu), not beside the game.
  if (!launch.ends_with(".desktop")) install = file.parent_path();
}

// One walk over the roots. Folders deeper than kMaxDepth below a root are not entered: each
// level holds a descriptor open, and no game buries its saves that far.
class Walk {
 public:
  Walk(const WatchPlaces& places, Snapshot& into, const std::atomic<bool>& stop)
      : places_(places), into_(into), stop_(stop) {
    for (const fs::path& root : places.roots) roots_.insert(root.string());
    for (const fs::path& folder : places.skipped) skipped_.insert(folder.string());
  }

  void run() {
    for (const fs::path& root : places_.roots) folder(AT_FDCWD, root.string(), root.string(), 0);
  }

 private:
  static constexpr std::size_t kMaxDepth = 48;

  // The folder `path`, opened as `name` relative to `parent_fd` without following a link.
  void folder(int parent_fd, const std::string& name, const std::string& path, std::size_t depth) {
    int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      return;
    }
    entries(dir, path, depth);
    ::closedir(dir);
  }

  void entries(DIR* dir, const std::string& path, std::size_t depth) {
    int fd = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
      if (stop_.load(std::memory_order_relaxed)) return;
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat info {};
      if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      std::string child = path + "/" + std::string(name);
      if (S_ISREG(info.st_mode)) {
        into_[child] = {
            static_cast<std::uint64_t>(info.st_size),
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
      } else if (S_ISDIR(info.st_mode) && depth < kMaxDepth && !roots_.contains(child) &&
                 !skipped_.contains(child)) {
        folder(fd, std::string(name), child, depth + 1);
      }
    }
  }

  const WatchPlaces& places_;
  Snapshot& into_;
  const std::atomic<bool>& stop_;
  std::set<std::string> roots_;
  std::set<std::string> skipped_;
};

// The deepest common folder of two folder paths.
std::string common_folder(const std::string& a, const std::string& b) {
  std::size_t shared = std::min(a.size(), b.size());
  std::size_t i = 0;
  std::size_t last_slash = 0;
  while (i < shared && a[i] == b[i]) {
    if (a[i] == '/') last_slash = i;
    ++i;
  }
  const std::string& longer = a.size() > b.size() ? a : b;
  if (i == shared && (a.size() == b.size() || longer[shared] == '/')) return a.substr(0, shared);
  return a.substr(0, last_slash);
}

// Where a changed file counts: the folder that groups it (a folder of a root, or an own root
// itself), or nothing for noise and files directly in a data folder.
std::optional<std::string> group_of(const std::string& file, const WatchPlaces& places) {
  const fs::path* root = nullptr;
  for (const fs::path& candidate : places.roots) {
    if (is_within(file, candidate.string()) &&
        (root == nullptr || candidate.string().size() > root->string().size())) {
      root = &candidate;
    }
  }
  if (root == nullptr) return std::nullopt;
  std::string rest = file.substr(root->string().size() + 1);
  std::vector<std::string_view> parts = {};
  for (std::size_t start = 0; start <= rest.size();) {
    std::size_t slash = rest.find('/', start);
    if (slash == std::string::npos) slash = rest.size();
    parts.emplace_back(rest.data() + start, slash - start);
    start = slash + 1;
  }
  if (is_noise_file(parts.back())) return std::nullopt;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (is_noise_folder(parts[i])) return std::nullopt;
  }
  if (parts.size() == 1) {
    bool own = std::find(places.own_roots.begin(), places.own_roots.end(), *root) !=
               places.own_roots.end();
    return own ? std::optional<std::string>(root->string()) : std::nullopt;
  }
  return root->string() + "/" + std::string(parts.front());
}

std::optional<fs::path> absolute_folder(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::canonical(path, error);
  if (error || !fs::is_directory(resolved, error)) return std::nullopt;
  return resolved;
}

// Now, on the clock the kernel stamps files with: its coarse clock lags the precise one by up to
// a tick, so a file written just after a precise "now" could carry an earlier time.
std::chrono::system_clock::time_point file_clock_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec)));
}

// Serialises read-change-writes of the findings file, here and in other processes on this data
// folder (the window and the command line may both end sessions).
FolderLock lock_findings() {
  static std::mutex lock;
  return FolderLock(lock, fs::path(kLocksFolder) / "findings");
}

Result<ChangedFolder, JsonError> read_changed_folder(const JsonNode& node) {
  ChangedFolder folder;
  auto read = RecordReader(node, "ChangedFolder")
                  .field("path", into(folder.path, read_string))
                  .field("files", into(folder.files, read_u64))
                  .finish();
  if (!read) return std::unexpected(read.error());
  return folder;
}

// Every game's findings in the file, or none when it is missing or cannot be read.
std::map<std::string, SessionFindings> load_all_findings() {
  std::map<std::string, SessionFindings> all;
  auto text = read_whole_file(std::string(kFindingsPath));
  if (!text) return all;
  auto node = parse_json(*text);
  if (!node || node->kind != JsonNode::Kind::Array) return all;
  for (const JsonNode& item : node->items) {
    std::string game;
    std::uint64_t ended = 0;
    std::vector<ChangedFolder> folders;
    auto read =
        RecordReader(item, "Findings")
            .field("game", into(game, read_string))
            .field("ended", into(ended, read_u64))
            .field("folders", into(folders,
                                   [](const JsonNode& list) {
                                     return read_array<ChangedFolder>(list, read_changed_folder);
                                   }))
            .finish();
    if (!read) return {};
    all[game] = {static_cast<std::int64_t>(ended), std::move(folders)};
  }
  return all;
}

}  // namespace

WatchPlaces watch_places(const Game& game, const HomePlaces& home,
                         const std::vector<fs::path>& data_folders) {
  WatchPlaces places;
  std::optional<fs::path> prefix;
  std::optional<fs::path> install;
  game_places(game, home, prefix, install);
  auto add_root = [&](const fs::path& folder, bool own) {
    auto resolved = absolute_folder(folder);
    if (!resolved) return;
    if (std::find(places.roots.begin(), places.roots.end(), *resolved) == places.roots.end()) {
      places.roots.push_back(*resolved);
    }
    if (own) places.own_roots.push_back(*resolved);
  };
  if (prefix) {
    for (const fs::path& folder : prefix_user_folders(*prefix)) add_root(folder, false);
  }
  if (install && !is_too_wide(*install, home.home)) add_root(*install, true);
  add_root(home.data_home, false);
  add_root(home.config_home, false);
  add_root(home.home / "Documents", false);
  // The launchers' own folders, ours, and large folders of the desktop that hold no saves.
  const fs::path launcher_folders[] = {
      home.data_home / "Steam",        home.data_home / "lutris",
      home.config_home / "lutris",     home.home / ".steam",
      home.data_home / "quillfen",     home.config_home / "quillfen",
      home.data_home / "Trash",        home.data_home / "flatpak",
      home.data_home / "containers",   home.data_home / "baloo",
      home.data_home / "tracker3",     home.data_home / "akonadi",
      home.data_home / "gvfs-metadata"};
  for (const fs::path& folder : launcher_folders) {
    if (auto resolved = absolute_folder(folder)) places.skipped.push_back(*resolved);
  }
  for (const fs::path& folder : data_folders) {
    if (auto resolved = absolute_folder(folder)) places.skipped.push_back(*resolved);
  }
  return places;
}

Snapshot take_snapshot(const WatchPlaces& places, const std::atomic<bool>& stop) {
  Snapshot files;
  Walk(places, files, stop).run();
  return files;
}

std::vector<ChangedFolder> changed_folders(const WatchPlaces& places, const Snapshot& before,
                                           const Snapshot& after,
                                           std::chrono::system_clock::time_point since) {
  std::int64_t since_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since.time_since_epoch()).count();
  // Per group: the deepest folder common to its files, and their number.
  std::map<std::string, ChangedFolder> groups;
  for (const auto& [file, mark] : after) {
    auto seen = before.find(file);
    bool changed = seen == before.end() || !(seen->second == mark) || mark.mtime_ns >= since_ns;
    if (!changed || !is_utf8(file)) continue;
    auto group = group_of(file, places);
    if (!group) continue;
    std::string folder = file.substr(0, file.rfind('/'));
    ChangedFolder& found = groups[*group];
    found.path = found.files == 0 ? folder : common_folder(found.path, folder);
    ++found.files;
  }
  std::vector<ChangedFolder> folders;
  for (auto& [_, folder] : groups) folders.push_back(std::move(folder));
  std::stable_sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) {
    return a.files != b.files ? a.files > b.files : a.path < b.path;
  });
  if (folders.size() > kMaxFolders) folders.resize(kMaxFolders);
  return folders;
}

Result<void, IoError> store_findings(const std::string& game, const SessionFindings& findings) {
  auto lock = lock_findings();
  std::map<std::string, SessionFindings> all = load_all_findings();
  all[game] = findings;
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& [name, found] : all) {
    nlohmann::ordered_json folders = nlohmann::ordered_json::array();
    for (const ChangedFolder& folder : found.folders) {
      folders.push_back({{"path", folder.path}, {"files", folder.files}});
    }
    out.push_back({{"game", name}, {"ended", found.ended}, {"folders", std::move(folders)}});
  }
  auto text = write_pretty_json(out);
  if (!text) return std::unexpected(IoError(std::make_error_code(std::errc::invalid_argument)));
  return replace_file_atomically(std::string(kFindingsPath), *text, 0600);
}

std::optional<SessionFindings> load_findings(const std::string& game) {
  auto lock = lock_findings();
  std::map<std::string, SessionFindings> all = load_all_findings();
  auto found = all.find(game);
  if (found == all.end()) return std::nullopt;
  return found->second;
}

SaveWatch::SaveWatch(const Game& game) : game_(game.name), since_(file_clock_now()) {
  first_walk_ = std::thread([this, game] {
    // Quillfen's data folder is where it runs; the backups may be elsewhere.
    std::error_code error;
    std::vector<fs::path> data_folders = {fs::current_path(error)};
    if (auto config = get_config())
      data_folders.push_back(fs::absolute(config->backup_path, error));
    places_ = watch_places(game, HomePlaces::from_environment(), data_folders);
    before_ = take_snapshot(places_, stop_);
  });
}

SaveWatch::~SaveWatch() {
  stop_ = true;
  if (first_walk_.joinable()) first_walk_.join();
}

std::vector<ChangedFolder> SaveWatch::finish() {
  if (first_walk_.joinable()) first_walk_.join();
  Snapshot after = take_snapshot(places_, stop_);
  std::vector<ChangedFolder> folders = changed_folders(places_, before_, after, since_);
  std::int64_t ended = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  (void)store_findings(game_, {ended, folders});
  return folders;
}

}  // namespace quillfen
