// Lutris's part of game_library.hpp: the installed games of its database pga.db, and each game's
// configuration file for its Wine prefix and executable.
//
// The configuration is YAML, but we need two plain keys of its "game" section and no YAML
// library is worth linking for that, so a small line reader takes them; anything it does not
// understand is simply not used.
#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <system_error>

#include "core/game_library.hpp"
#include "util/errors.hpp"
#include "util/file_io.hpp"
#include "util/path_rules.hpp"
#include "util/utf8.hpp"
#include "webdav/remote_path.hpp"

namespace quillfen {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLauncher = "Lutris";
constexpr std::size_t kMaxGameFile = 1024 * 1024;

struct LutrisRow {
  std::string id;
  std::string name;
  std::string runner;
  std::string directory;
  std::string configpath;
};

struct DatabaseCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementCloser {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

std::string column_text(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  return text != nullptr ? reinterpret_cast<const char*>(text) : std::string();
}

// The installed games of the database at `file`, or why it cannot be read. The database is
// opened immutable: SQLite then takes no lock and writes no journal, so a running Lutris is
// never held up nor its file touched.
Result<std::vector<LutrisRow>, std::string> read_database(const fs::path& file) {
  std::string uri = "file:" + webdav::percent_encode_path(file.string()) + "?immutable=1";
  sqlite3* raw = nullptr;
  int opened = sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  std::unique_ptr<sqlite3, DatabaseCloser> db(raw);
  if (opened != SQLITE_OK) {
    return std::unexpected(raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(opened));
  }
  const char* query =
      "SELECT id, name, runner, directory, configpath FROM games WHERE installed = 1 ORDER BY id";
  sqlite3_stmt* raw_statement = nullptr;
  if (sqlite3_prepare_v2(db.get(), query, -1, &raw_statement, nullptr) != SQLITE_OK) {
    return std::unexpected(std::string(sqlite3_errmsg(db.get())));
  }
  std::unique_ptr<sqlite3_stmt, StatementCloser> statement(raw_statement);
  std::vector<LutrisRow> rows;
  int step;
  while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
    rows.push_back({column_text(statement.get(), 0), column_text(statement.get(), 1),
                    column_text(statement.get(), 2), column_text(statement.get(), 3),
                    column_text(statement.get(), 4)});
  }
  if (step != SQLITE_DONE) return std::unexpected(std::string(sqlite3_errmsg(db.get())));
  return rows;
}

std::string unquoted(std::string_view value) {
  while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) value.remove_suffix(1);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value);
}

struct GameFile {
  std::string exe;
  std::string prefix;
};

// The "exe" and "prefix" keys directly under the top-level "game:" section.
GameFile read_game_file(const std::string& text) {
  GameFile found;
  bool in_game = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.front() != ' ') {
      in_game = line.starts_with("game:");
      continue;
    }
    if (!in_game) continue;
    std::size_t indent = line.find_first_not_of(' ');
    if (indent == std::string_view::npos) continue;
    std::string_view entry = line.substr(indent);
    for (auto [key, into] : {std::pair{"exe: ", &found.exe}, {"prefix: ", &found.prefix}}) {
      if (entry.starts_with(key)) *into = unquoted(entry.substr(std::string_view(key).size()));
    }
  }
  return found;
}

// The configuration file of a game: newer Lutris keeps them under the configuration home,
// older under the data home.
std::optional<fs::path> game_file(const HomePlaces& places, const std::string& configpath) {
  if (!is_single_component(configpath)) return std::nullopt;
  for (const fs::path& folder :
       {places.config_home / "lutris/games", places.data_home / "lutris/games"}) {
    fs::path file = folder / (configpath + ".yml");
    std::error_code error;
    if (fs::is_regular_file(file, error)) return file;
  }
  return std::nullopt;
}

// An absolute path that exists as a folder, with "~" taken as the home, or nothing.
std::optional<fs::path> existing_folder(const HomePlaces& places, const std::string& text) {
  if (text.empty() || !is_path_text(text) || !is_utf8(text)) return std::nullopt;
  fs::path path = text.starts_with("~/") ? places.home / text.substr(2) : fs::path(text);
  std::error_code error;
  if (!path.is_absolute() || !fs::is_directory(path, error)) return std::nullopt;
  return path;
}

InstalledGame game_of(const HomePlaces& places, const LutrisRow& row,
                      std::vector<LibraryProblem>& problems) {
  InstalledGame game;
  game.launcher = std::string(kLauncher);
  game.name = row.name;
  game.id = row.id;
  game.launch = "lutris:rungameid/" + row.id;
  GameFile settings;
  if (auto file = game_file(places, row.configpath)) {
    auto text = read_whole_file(file->string());
    std::error_code error;
    if (fs::file_size(*file, error) > kMaxGameFile || !text) {
      problems.push_back({game.launcher, utf8_lossy(file->string()) + ": cannot be read"});
    } else {
      settings = read_game_file(*text);
    }
  }
  std::optional<fs::path> install = existing_folder(places, row.directory);
  if (!install && !settings.exe.empty() && settings.exe.front() == '/') {
    install = existing_folder(places, fs::path(settings.exe).parent_path().string());
  }
  if (install) game.install_folder = install->string();
  std::optional<fs::path> prefix = existing_folder(places, settings.prefix);
  // Wine games installed without a prefix key live in a prefix at their directory.
  if (!prefix && row.runner == "wine" && install && fs::is_directory(*install / "drive_c")) {
    prefix = install;
  }
  if (prefix && fs::is_directory(*prefix / "drive_c")) {
    game.prefix = prefix->string();
    game.save_folders = prefix_save_folders(*prefix, game.name);
  }
  return game;
}

}  // namespace

void add_lutris_games(const HomePlaces& places, InstalledGames& into) {
  fs::path database = places.data_home / "lutris" / "pga.db";
  std::error_code error;
  if (!fs::exists(database, error)) return;
  auto rows = read_database(database);
  if (!rows) {
    into.problems.push_back(
        {std::string(kLauncher), utf8_lossy(database.string()) + ": " + rows.error()});
    return;
  }
  for (const LutrisRow& row : *rows) {
    if (row.name.empty() || !is_utf8(row.name) || row.id.empty()) continue;
    into.games.push_back(game_of(places, row, into.problems));
  }
}

}  // namespace quillfen
