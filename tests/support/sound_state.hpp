// What no failure may break, as a user would see it: after any operation, finished or cut short
// by a fault, the configuration reads, every configured game has a catalogue that reads, every
// archive a catalogue lists is there and complete (each entry read back through our ZIP reader,
// which checks its size and CRC-32), and the live saves are wholly the old or wholly the new ones.
//
// The fault loops (test_fault_loops.cpp) and the full-disk tests share these checks. They read
// files only, so they work for a machine's data folder and for a WebDAV server's storage alike.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace quillfen::testing {

// Files below a folder by relative path ("profile/sub/b.dat") with their contents; folders as
// "profile/" with empty contents. An archive's entries, the same way.
using Tree = std::map<std::string, std::string>;

// The tree below `folder`; empty when it does not exist.
Tree read_tree(const std::filesystem::path& folder);

// The entries of the archive `file` with their contents; false with `why` set when it is missing,
// unreadable or incomplete, or an entry fails its check.
bool read_archive(const std::filesystem::path& file, Tree* contents, std::string* why);

// The contents of entry `name` of the archive `archive`, or a marker saying why there are none:
// "<no archive>", "<damaged archive>", "<no entry>", "<unreadable entry>".
std::string entry_contents(const std::filesystem::path& archive, const std::string& name);

// One listed backup as the user sees it: its game, description and archive contents (dates are
// left out: a backup made twice gets two dates).
struct SeenBackup {
  std::string game;
  std::string describe;
  Tree contents;
  auto operator<=>(const SeenBackup&) const = default;
};

// A data folder as far as a user can tell.
struct SeenState {
  std::vector<std::string> games;   // configured, in order
  std::vector<SeenBackup> backups;  // every listed backup, sorted
  Tree saves;                       // the live saves
  // What is broken: an unreadable configuration, a configured game without a readable
  // catalogue, a listed archive that is missing or incomplete.
  std::vector<std::string> problems;
  // Archives in a game's folder that its catalogue does not list ("Demo/2024-01-01_00-00-00.zip").
  // Not a problem while an operation runs (a deletion unlists before it removes), but debris
  // that fills the disk when the next run leaves it behind.
  std::vector<std::string> unlisted;
  // Hidden temporary siblings among the live saves ("profile/.a.dat.quillfen-tmp-XXXXXX"), kept
  // out of `saves`: left by a removal that failed after the work was done, they are debris the
  // next run must clear, like an unlisted archive.
  std::vector<std::string> leftovers;
};

// Observes the data folder `root`: its configuration "Quillfen.config.json", and the catalogues
// and archives below `backup_root` (relative to `root`; the configured backup path when empty),
// both of every configured game and of every folder there holding a "Backups.json". `saves` is
// the folder holding every live save location (none when empty).
SeenState observe(const std::filesystem::path& root, const std::filesystem::path& backup_root = {},
                  const std::filesystem::path& saves = {});

// The problems of `seen` with the saves judged too: they must equal `saves_before` or
// `saves_after` exactly, never a mixture.
std::vector<std::string> faults_left(const SeenState& seen, const Tree& saves_before,
                                     const Tree& saves_after);

// How two states differ, for messages: empty when they are the same.
std::string difference(const SeenState& expected, const SeenState& seen);

// `tree` as one short line per file, for messages.
std::string describe(const Tree& tree);

}  // namespace quillfen::testing
