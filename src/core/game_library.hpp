// The games installed through the launchers on this machine (Steam and Lutris), read from the
// launchers' own files, with the folders where each is likely to keep its saves.
//
// Nothing here writes anywhere: Steam's KeyValues files are read whole, Lutris's database is
// opened read-only and immutable (no lock is taken on it), its game files are read whole. Paths
// are never followed out of the launcher's folders: a candidate folder that resolves elsewhere
// (Wine links a prefix's Documents to the user's own) is left out. A launcher whose files are
// missing is not there; one whose files are damaged is skipped with the reason, once. All
// functions are safe to call from several threads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfen {

// Where the user's files are, from HOME and the XDG variables (so tests can fake a home).
struct HomePlaces {
  std::filesystem::path home;
  std::filesystem::path data_home;    // $XDG_DATA_HOME, else ~/.local/share
  std::filesystem::path config_home;  // $XDG_CONFIG_HOME, else ~/.config

  // From the environment; an XDG variable that is unset, empty or relative takes its default.
  static HomePlaces from_environment();
};

// One installed game. `launcher` names the install it came from ("Steam", "Steam (Flatpak)",
// "Steam (Snap)", "Lutris"); `id` is the launcher's own (Steam's appid, Lutris's row id); `launch`
// the address that starts it through its launcher. `save_folders` are existing folders, the best
// first; never a whole prefix.
struct InstalledGame {
  std::string launcher;
  std::string name;
  std::string id;
  std::string install_folder;
  std::optional<std::string> prefix;
  std::vector<std::string> save_folders;
  std::string launch;
};

// A launcher, library or game file that could not be read: which, and why.
struct LibraryProblem {
  std::string launcher;
  std::string message;
};

struct InstalledGames {
  std::vector<InstalledGame> games;
  std::vector<LibraryProblem> problems;
};

// Every game of every launcher found under `places`, sorted by name, and the problems met.
InstalledGames list_installed_games(const HomePlaces& places);

// The launchers' pieces, each adding to `into`.
void add_steam_games(const HomePlaces& places, InstalledGames& into);
void add_lutris_games(const HomePlaces& places, InstalledGames& into);

// The words of a name for matching folders: lower-case ASCII letters and digits, and runs of
// other UTF-8 text, split at everything else; words of one ASCII character and a few filler
// words ("the", "of", ...) are dropped.
std::vector<std::string> name_words(std::string_view name);

// The user folders of a Wine prefix that exist and stay inside its drive_c/users:
// AppData/Roaming, AppData/Local, AppData/LocalLow, Documents, Documents/My Games and
// Saved Games of every user there.
std::vector<std::filesystem::path> prefix_user_folders(const std::filesystem::path& prefix);

// The folders of a Wine prefix's user folders (AppData/Roaming, AppData/Local,
// AppData/LocalLow, Documents, Documents/My Games, Saved Games of every user under
// drive_c/users) and their subfolders one and two levels down that share a word with
// `game_name`, the most shared words first. Only folders that stay inside the prefix's
// drive_c/users are answered.
std::vector<std::string> prefix_save_folders(const std::filesystem::path& prefix,
                                             std::string_view game_name);

// Whether `path` resolves to a place inside (or at) the resolved `root`.
bool resolves_inside(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace quillfen
