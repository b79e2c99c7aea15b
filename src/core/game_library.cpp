/*
 * Lists installed games and guesses which folders inside a Windows-style prefix hold a game's
 * saves. The guess splits the game's name and the folder names into lower-case words, counts the
 * words they share and ranks the folders by that count. Candidates come from the usual per-user
 * folders and the two levels below them, and each must still lie under the prefix's users folder
 * once links are resolved. Folders that are missing or cannot be opened simply add no results, and
 * no state is kept between calls.
 */
#include "core/game_library.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <system_error>

#include "util/utf8.hpp"

namespace quillfen {

namespace fs = std::filesystem;

namespace {

// A relative value is treated like an unset one, so the result does not depend on the working
// directory unless the fallback does.
fs::path xdg_or(const char* variable, const fs::path& fallback) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0' || value[0] != '/') return fallback;
  return value;
}

bool is_ascii_word_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Words too common in names to say that a folder belongs to a game.
bool is_filler(std::string_view word) {
  // The list is lower case and the match exact, so words must be lowered first, as name_words()
  // does.
  static const std::set<std::string_view> fillers = {"the",  "of",    "and",  "a",     "an",
                                                     "in",   "on",    "to",   "for",   "edition",
                                                     "game", "games", "save", "saves", "data"};
  return fillers.contains(word);
}

// Whole words must be equal: for the game "Iron Keep", a folder "Iron Keep Saves" scores 2, while
// "IronKeep" is the single word "ironkeep" and scores 0. The loop runs over the game's words, so
// one repeated in its name counts each time.
std::size_t shared_words(const std::vector<std::string>& folder_words,
                         const std::vector<std::string>& game_words) {
  std::size_t shared = 0;
  for (const std::string& word : game_words) {
    if (std::find(folder_words.begin(), folder_words.end(), word) != folder_words.end()) ++shared;
  }
  return shared;
}

struct Candidate {
  std::string path;
  std::size_t shared = 0;
  std::size_t depth = 0;
};

// Folders of `base` one and two levels down whose names share words with the game's.
void collect_matches(const fs::path& base, const fs::path& users,
                     const std::vector<std::string>& game_words, std::vector<Candidate>& into) {
  std::error_code error;
  for (const auto& first : fs::directory_iterator(base, error)) {
    if (!first.is_directory(error)) continue;
    std::size_t first_shared =
        shared_words(name_words(first.path().filename().string()), game_words);
    if (first_shared > 0 && resolves_inside(first.path(), users)) {
      into.push_back({first.path().string(), first_shared, 1});
    }
    // A publisher's folder holding the game's (AppData/LocalLow/<publisher>/<game>).
    std::error_code inner;
    for (const auto& second : fs::directory_iterator(first.path(), inner)) {
      if (!second.is_directory(inner)) continue;
      std::size_t shared = shared_words(name_words(second.path().filename().string()), game_words);
      // An inner folder must beat its parent, not just match it. For "Iron Keep", the folder
      // "Iron/Iron Keep" scores 2 against 1 and both are added, while "Iron Keep/Saves" scores 0
      // and only the parent is. Under a publisher that shares nothing, one word is enough.
      if (shared > first_shared && resolves_inside(second.path(), users)) {
        into.push_back({second.path().string(), shared, 2});
      }
    }
  }
}

}  // namespace

HomePlaces HomePlaces::from_environment() {
  HomePlaces places;
  const char* home = std::getenv("HOME");
  places.home = home != nullptr ? fs::path(home) : fs::path("/");
  places.data_home = xdg_or("XDG_DATA_HOME", places.home / ".local/share");
  places.config_home = xdg_or("XDG_CONFIG_HOME", places.home / ".config");
  return places;
}

std::vector<std::string> name_words(std::string_view name) {
  std::vector<std::string> words;
  std::string word;
  auto finish = [&] {
    // A single ASCII letter or digit says too little to match on, so "The Keeper's Road 2" gives
    // "keeper" and "road". A single non-ASCII character takes several bytes in UTF-8 and is kept,
    // as it can be a whole word.
    bool one_ascii = word.size() == 1 && is_ascii_word_char(static_cast<unsigned char>(word[0]));
    if (!word.empty() && !one_ascii && !is_filler(word)) words.push_back(word);
    word.clear();
  };
  for (std::size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (is_ascii_word_char(c)) {
      word += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      ++i;
    } else if (c >= 0x80) {
      // At least one byte is taken whatever the length function answers, so the loop moves on even
      // over malformed text.
      std::size_t length = std::max<std::size_t>(1, utf8_sequence_length(name, i));
      word.append(name.substr(i, length));
      i += length;
    } else {
      finish();
      ++i;
    }
  }
  finish();
  return words;
}

bool resolves_inside(const fs::path& path, const fs::path& root) {
  std::error_code error;
  fs::path resolved = fs::canonical(path, error);
  if (error) return false;
  fs::path resolved_root = fs::canonical(root, error);
  if (error) return false;
  // Compares whole path components, so "/p/users2" is not inside "/p/users" although the text
  // begins alike. The root counts as inside itself. Both sides are canonical, which requires them
  // to exist and removes links and "..".
  auto [end, _] =
      std::mismatch(resolved_root.begin(), resolved_root.end(), resolved.begin(), resolved.end());
  return end == resolved_root.end();
}

std::vector<fs::path> prefix_user_folders(const fs::path& prefix) {
  static const char* const kUserFolders[] = {"AppData/Roaming",    "AppData/Local",
                                             "AppData/LocalLow",   "Documents",
                                             "Documents/My Games", "Saved Games"};
  std::vector<fs::path> folders;
  fs::path users = prefix / "drive_c" / "users";
  std::error_code error;
  for (const auto& user : fs::directory_iterator(users, error)) {
    if (!user.is_directory(error) || !resolves_inside(user.path(), users)) continue;
    for (const char* folder : kUserFolders) {
      fs::path place = user.path() / folder;
      if (fs::is_directory(place, error) && resolves_inside(place, users)) folders.push_back(place);
    }
  }
  // Directory iteration has no fixed order, so sorting makes the result repeatable.
  std::sort(folders.begin(), folders.end());
  return folders;
}

std::vector<std::string> prefix_save_folders(const fs::path& prefix, std::string_view game_name) {
  std::vector<std::string> game_words = name_words(game_name);
  // A name such as "The Game" leaves no words and could match nothing, so the folders are not
  // walked.
  if (game_words.empty()) return {};
  fs::path users = prefix / "drive_c" / "users";
  std::vector<Candidate> candidates;
  for (const fs::path& base : prefix_user_folders(prefix)) {
    collect_matches(base, users, game_words, candidates);
  }
  // More shared words first; at equal counts the deeper (more particular) folder, then by path.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) {
                     if (a.shared != b.shared) return a.shared > b.shared;
                     if (a.depth != b.depth) return a.depth > b.depth;
                     return a.path < b.path;
                   });
  std::vector<std::string> folders;
  for (const Candidate& candidate : candidates) {
    // The same folder can be found twice: one under "Documents/My Games" is two levels below
    // "Documents" and one below "My Games". Keeping the first occurrence preserves the ranking.
    if (std::find(folders.begin(), folders.end(), candidate.path) == folders.end()) {
      folders.push_back(candidate.path);
    }
  }
  return folders;
}

InstalledGames list_installed_games(const HomePlaces& places) {
  InstalledGames found;
  add_steam_games(places, found);
  add_lutris_games(places, found);
  std::stable_sort(found.games.begin(), found.games.end(),
                   [](const InstalledGame& a, const InstalledGame& b) {
                     auto lower = [](std::string text) {
                       for (char& c : text) {
                         if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                       }
                       return text;
                     };
                     // Lower-cases copies, so the stored names keep their case. Only ASCII letters
                     // are folded, and names equal after that keep their earlier order because the
                     // sort is stable.
                     return lower(a.name) < lower(b.name);
                   });
  return found;
}

}  // namespace quillfen
