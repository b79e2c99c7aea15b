// Steam's part of game_library.hpp: its installs (native, Flatpak, Snap), the libraries each
// lists in steamapps/libraryfolders.vdf, and an appmanifest_<appid>.acf per installed game.
#include <algorithm>
#include <set>
#include <system_error>

#include "core/game_library.hpp"
#include "util/file_io.hpp"
#include "util/key_values.hpp"
#include "util/path_rules.hpp"
#include "util/utf8.hpp"

namespace quillfen {

namespace fs = std::filesystem;

namespace {

// Larger KeyValues files than this are not Steam's.
constexpr std::size_t kMaxKeyValuesFile = 16 * 1024 * 1024;

struct SteamInstall {
  std::string launcher;
  fs::path root;
};

// The installs found, each once: ~/.steam/steam is usually a link to the native root.
std::vector<SteamInstall> steam_installs(const HomePlaces& places) {
  const SteamInstall candidates[] = {
      {"Steam", places.data_home / "Steam"},
      {"Steam", places.home / ".local/share/Steam"},
      {"Steam", places.home / ".steam/steam"},
      {"Steam", places.home / ".steam/root"},
      {"Steam (Flatpak)", places.home / ".var/app/com.valvesoftware.Steam/.local/share/Steam"},
      {"Steam (Snap)", places.home / "snap/steam/common/.local/share/Steam"},
  };
  std::vector<SteamInstall> installs;
  std::set<fs::path> seen;
  for (const SteamInstall& candidate : candidates) {
    std::error_code error;
    if (!fs::is_directory(candidate.root / "steamapps", error)) continue;
    fs::path resolved = fs::canonical(candidate.root, error);
    if (error || !seen.insert(resolved).second) continue;
    installs.push_back(candidate);
  }
  return installs;
}

// The KeyValues tree of `file`, or why it cannot be read.
KeyValuesDocument read_key_values(const fs::path& file) {
  KeyValuesDocument document;
  std::error_code error;
  auto size = fs::file_size(file, error);
  if (!error && size > kMaxKeyValuesFile) {
    document.error = "the file is too large";
    return document;
  }
  auto text = read_whole_file(file.string());
  if (!text) {
    document.error = text.error().display();
    return document;
  }
  return parse_key_values(*text);
}

std::string problem_text(const fs::path& file, const KeyValuesDocument& document) {
  std::string where = utf8_lossy(file.string());
  if (document.line > 0) where += ", line " + std::to_string(document.line);
  return where + ": " + document.error;
}

// The steamapps folders of an install's libraries: its own first, then those listed in
// libraryfolders.vdf. Fails with the reason when that file is damaged.
std::optional<std::vector<fs::path>> libraries_of(const SteamInstall& install,
                                                  std::vector<LibraryProblem>& problems) {
  std::vector<fs::path> libraries = {install.root / "steamapps"};
  fs::path listing = install.root / "steamapps" / "libraryfolders.vdf";
  std::error_code error;
  if (!fs::exists(listing, error)) return libraries;
  KeyValuesDocument document = read_key_values(listing);
  const KeyValue* folders = document.roots.empty() ? nullptr : &document.roots.front();
  if (document.error.empty() && (folders == nullptr || !folders->is_block)) {
    document.error = "no library list";
  }
  if (!document.error.empty()) {
    problems.push_back({install.launcher, problem_text(listing, document)});
    return std::nullopt;
  }
  std::set<fs::path> seen = {fs::canonical(libraries.front(), error)};
  for (const KeyValue& folder : folders->children) {
    // Older files list a library as a bare path instead of a block with "path".
    std::string path = folder.is_block ? folder.text("path") : folder.value;
    if (path.empty() || path[0] != '/' || !is_path_text(path)) continue;
    fs::path steamapps = fs::path(path) / "steamapps";
    fs::path resolved = fs::canonical(steamapps, error);
    if (error) {
      problems.push_back({install.launcher, "the library " + utf8_lossy(path) + " is missing"});
      continue;
    }
    if (seen.insert(resolved).second) libraries.push_back(steamapps);
  }
  return libraries;
}

bool is_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Steam's own tools arrive as apps too; they have no saves.
bool is_steam_tool(std::string_view name) {
  return name.starts_with("Proton") || name.starts_with("Steam Linux Runtime") ||
         name.starts_with("Steamworks Common Redistributables");
}

// The Steam Cloud folders of `appid` for every account that has one.
std::vector<std::string> cloud_folders(const fs::path& root, const std::string& appid) {
  std::vector<std::string> folders;
  std::error_code error;
  fs::path userdata = root / "userdata";
  for (const auto& account : fs::directory_iterator(userdata, error)) {
    fs::path remote = account.path() / appid / "remote";
    if (fs::is_directory(remote, error) && resolves_inside(remote, root)) {
      folders.push_back(remote.string());
    }
  }
  std::sort(folders.begin(), folders.end());
  return folders;
}

// The game of one manifest, or nothing for a tool or a manifest without a usable game.
std::optional<InstalledGame> game_of(const SteamInstall& install, const fs::path& steamapps,
                                     const KeyValue& state) {
  std::string appid = state.text("appid");
  std::string name = state.text("name");
  std::string installdir = state.text("installdir");
  if (!is_digits(appid) || !is_single_component(installdir) || is_steam_tool(name)) {
    return std::nullopt;
  }
  if (name.empty()) name = installdir;
  if (!is_utf8(name) || !is_utf8(steamapps.string()) || !is_utf8(installdir)) return std::nullopt;
  InstalledGame game;
  game.launcher = install.launcher;
  game.name = name;
  game.id = appid;
  game.install_folder = (steamapps / "common" / installdir).string();
  game.launch = "steam://rungameid/" + appid;
  game.save_folders = cloud_folders(install.root, appid);
  fs::path prefix = steamapps / "compatdata" / appid / "pfx";
  std::error_code error;
  if (fs::is_directory(prefix, error) && resolves_inside(prefix, steamapps)) {
    game.prefix = prefix.string();
    for (std::string& folder : prefix_save_folders(prefix, name)) {
      game.save_folders.push_back(std::move(folder));
    }
  }
  return game;
}

void add_library_games(const SteamInstall& install, const fs::path& steamapps,
                       InstalledGames& into) {
  std::vector<fs::path> manifests;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(steamapps, error)) {
    std::string file = entry.path().filename().string();
    if (file.starts_with("appmanifest_") && file.ends_with(".acf") &&
        is_digits(std::string_view(file).substr(12, file.size() - 16))) {
      manifests.push_back(entry.path());
    }
  }
  std::sort(manifests.begin(), manifests.end());
  for (const fs::path& manifest : manifests) {
    KeyValuesDocument document = read_key_values(manifest);
    if (document.error.empty() && (document.roots.empty() || !document.roots.front().is_block)) {
      document.error = "no app state";
    }
    if (!document.error.empty()) {
      into.problems.push_back({install.launcher, problem_text(manifest, document)});
      continue;
    }
    if (auto game = game_of(install, steamapps, document.roots.front())) {
      into.games.push_back(std::move(*game));
    }
  }
}

}  // namespace

void add_steam_games(const HomePlaces& places, InstalledGames& into) {
  for (const SteamInstall& install : steam_installs(places)) {
    auto libraries = libraries_of(install, into.problems);
    if (!libraries) continue;
    for (const fs::path& steamapps : *libraries) add_library_games(install, steamapps, into);
  }
}

}  // namespace quillfen
