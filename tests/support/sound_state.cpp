/*
 * Reads a data folder back from disk into plain values that tests can compare. observe() gathers
 * the live saves, then the configuration, then the catalogue and archives of each game; trouble
 * goes into `problems` instead of ending the walk, so one observation can report several faults.
 * faults_left() adds a verdict on the live saves to those problems, and difference() words how two
 * observations disagree. Live folders and archives both end up as a Tree, the one through
 * read_tree() and the other through read_archive().
 */
#include "sound_state.hpp"

#include <algorithm>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "archive/zip_reader.hpp"
#include "core/backup.hpp"
#include "core/config.hpp"
#include "util/file_io.hpp"

namespace quillfen::testing {

namespace fs = std::filesystem;

namespace {

std::string whole_file(const fs::path& path, bool* ok) {
  // `ok` is taken right after opening, so an empty file still counts as present: streaming its
  // empty buffer sets the fail bit on `out`, not on `in`, and the text is simply empty.
  std::ifstream in(path, std::ios::binary);
  *ok = static_cast<bool>(in);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The catalogue of the game folder `folder`, its listed backups added to `seen`.
void observe_catalogue(const fs::path& folder, const std::string& game, SeenState& seen) {
  bool ok = false;
  std::string text = whole_file(folder / "Backups.json", &ok);
  if (!ok) {
    seen.problems.push_back("the catalogue of " + game + " is missing");
    return;
  }
  auto info = parse_backup_list_info(text);
  if (!info) {
    seen.problems.push_back("the catalogue of " + game +
                            " does not read: " + info.error().display());
    return;
  }
  // Catalogue entries carry only a date, so the file name is built from it: "2024-01-01_00-00-00"
  // stands for "2024-01-01_00-00-00.zip". Archives on disk outside this set are unlisted.
  std::set<std::string> listed;
  for (const Backup& backup : info->backups) listed.insert(backup.date + ".zip");
  std::error_code error;
  for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    std::string name = it->path().filename().string();
    if (it->path().extension() == ".zip" && !listed.contains(name)) {
      seen.unlisted.push_back(game + "/" + name);
    }
  }
  for (const Backup& backup : info->backups) {
    SeenBackup found{game, backup.describe, {}};
    // An archive that fails to read becomes a problem and is left out of `backups`, so
    // difference() will also see one backup fewer.
    std::string why;
    if (!read_archive(folder / (backup.date + ".zip"), &found.contents, &why)) {
      seen.problems.push_back(game + " lists " + backup.date + ".zip, but " + why);
      continue;
    }
    seen.backups.push_back(std::move(found));
  }
}

// Which files of `saves` are old, new, neither or missing, as "new: a b; old: c".
std::string mixture(const Tree& saves, const Tree& before, const Tree& after) {
  std::map<std::string, std::vector<std::string>> groups;
  std::set<std::string> names;
  for (const Tree* tree : {&saves, &before, &after}) {
    for (const auto& [name, contents] : *tree) {
      if (name.back() != '/') names.insert(name);
    }
  }
  for (const std::string& name : names) {
    // An absent file gives an empty optional, which never equals a present one. A file found only
    // in `saves` therefore ends up as "neither".
    auto find = [&](const Tree& tree) {
      auto it = tree.find(name);
      return it == tree.end() ? std::optional<std::string>() : std::optional(it->second);
    };
    std::optional<std::string> now = find(saves);
    // The order of the tests matters: "either" must come before "old" and "new", or a file the
    // operation never changed would be blamed on one side. With before "1", after "2" and now "1",
    // the file is "old". A file gone from `saves` is "missing" even if `after` lacks it too.
    const char* group = !now                                        ? "missing"
                        : now == find(before) && now == find(after) ? "either"
                        : now == find(before)                       ? "old"
                        : now == find(after)                        ? "new"
                                                                    : "neither";
    groups[group].push_back(name);
  }
  std::string out;
  for (const auto& [group, files] : groups) {
    // Files that are the same in both trees say nothing about the mixture, so they are dropped
    // from the message.
    if (group == "either") continue;
    out += (out.empty() ? "" : "; ") + group + ":";
    for (const std::string& file : files) out += " " + file;
  }
  return out;
}

}  // namespace

Tree read_tree(const fs::path& folder) {
  Tree tree;
  std::error_code error;
  if (!fs::is_directory(folder, error)) return tree;
  for (auto it = fs::recursive_directory_iterator(folder, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    std::string relative = it->path().lexically_relative(folder).string();
    if (it->is_directory(error)) {
      // The trailing slash keeps an empty folder in the comparison and tells it from an empty file
      // of the same name.
      tree[relative + "/"] = "";
    } else {
      bool ok = false;
      tree[relative] = whole_file(it->path(), &ok);
    }
  }
  return tree;
}

bool read_archive(const fs::path& file, Tree* contents, std::string* why) {
  auto source = zip::FileSource::open(file);
  if (!source) {
    *why = "it cannot be opened: " + source.error().display();
    return false;
  }
  auto reader = zip::ZipReader::open(**source);
  if (!reader) {
    *why = "it is not a complete archive: " + reader.error().display();
    return false;
  }
  zip::DecodeScratch scratch;
  for (const zip::Entry& entry : reader->entries()) {
    // An entry may arrive in several pieces, so they are collected here and stored only once the
    // whole entry has been read. On failure `contents` keeps the entries read before the bad one.
    std::string bytes;
    auto read = reader->read(entry, scratch, [&](std::span<const std::uint8_t> piece) {
      bytes.append(reinterpret_cast<const char*>(piece.data()), piece.size());
      return Result<void, ZipError>{};
    });
    if (!read) {
      *why = "its entry " + entry.name + " does not read: " + read.error().display();
      return false;
    }
    (*contents)[entry.name] = std::move(bytes);
  }
  return true;
}

std::string entry_contents(const fs::path& archive, const std::string& name) {
  auto source = zip::FileSource::open(archive);
  if (!source) return "<no archive>";
  auto reader = zip::ZipReader::open(**source);
  if (!reader) return "<damaged archive>";
  zip::DecodeScratch scratch;
  for (const zip::Entry& entry : reader->entries()) {
    // The first entry with this name decides the answer; later ones are not looked at.
    if (entry.name != name) continue;
    std::string data;
    auto read = reader->read(entry, scratch, [&](std::span<const std::uint8_t> bytes) {
      data.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      return Result<void, ZipError>{};
    });
    return read ? data : "<unreadable entry>";
  }
  return "<no entry>";
}

SeenState observe(const fs::path& root, const fs::path& backup_root, const fs::path& saves) {
  SeenState seen;
  if (!saves.empty()) seen.saves = read_tree(saves);
  // Temporary files are moved out before anyone compares `saves`; otherwise a leftover would make
  // a wholly old or wholly new tree look mixed.
  std::erase_if(seen.saves, [&seen](const auto& file) {
    if (!is_temporary_name(fs::path(file.first).filename().string())) return false;
    seen.leftovers.push_back(file.first);
    return true;
  });
  bool ok = false;
  std::string text = whole_file(root / "Quillfen.config.json", &ok);
  auto config = parse_config(text);
  if (!ok || !config) {
    // error() is reached only when the file was opened, and then this branch means that parsing
    // failed, so there is an error to show.
    seen.problems.push_back(ok ? "the configuration does not read: " + config.error().display()
                               : "the configuration is missing");
  }
  // An explicit `backup_root` wins, then the configured path, then "save_data", so catalogues are
  // still checked when the configuration is broken. Joining an absolute path replaces `root`
  // altogether.
  fs::path backups = root / (!backup_root.empty() ? backup_root
                             : config             ? fs::path(config->backup_path)
                                                  : fs::path("save_data"));
  // The set merges configured games with folders that hold a catalogue, so each is observed once.
  // A configured game without a catalogue still gets its turn and is reported as missing one.
  std::set<std::string> names;
  if (config) {
    for (const Game& game : config->games) {
      seen.games.push_back(game.name);
      names.insert(game.name);
    }
  }
  std::error_code error;
  for (auto it = fs::directory_iterator(backups, error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    if (fs::exists(it->path() / "Backups.json")) names.insert(it->path().filename().string());
  }
  for (const std::string& name : names) observe_catalogue(backups / name, name, seen);
  // Sorting by game, description and contents makes two runs comparable whatever order their
  // catalogues list the backups in.
  std::sort(seen.backups.begin(), seen.backups.end());
  return seen;
}

std::vector<std::string> faults_left(const SeenState& seen, const Tree& saves_before,
                                     const Tree& saves_after) {
  std::vector<std::string> problems = seen.problems;
  // The trees are compared whole, so a file too many or too few counts as much as changed
  // contents.
  if (seen.saves != saves_before && seen.saves != saves_after) {
    problems.push_back("the live saves are mixed: " +
                       mixture(seen.saves, saves_before, saves_after));
  }
  return problems;
}

// Compares games, backups and saves only; `problems`, `unlisted` and `leftovers` take no part, so
// a caller must check those separately.
std::string difference(const SeenState& expected, const SeenState& seen) {
  std::string out;
  if (seen.games != expected.games) {
    out += "configured games differ (" + std::to_string(seen.games.size()) + " instead of " +
           std::to_string(expected.games.size()) + "); ";
  }
  if (seen.backups != expected.backups) {
    out += "listed backups differ (" + std::to_string(seen.backups.size()) + " instead of " +
           std::to_string(expected.backups.size()) + "); ";
  }
  if (seen.saves != expected.saves) {
    out += "live saves " + describe(seen.saves) + " instead of " + describe(expected.saves) + "; ";
  }
  return out;
}

std::string describe(const Tree& tree) {
  std::string out = "{";
  for (const auto& [name, contents] : tree) {
    if (out.size() > 1) out += ", ";
    out += name;
    // Contents are cut to 24 bytes to keep messages short, so two trees that differ further in can
    // print alike.
    if (name.empty() || name.back() != '/') out += "=" + contents.substr(0, 24);
  }
  return out + "}";
}

}  // namespace quillfen::testing
