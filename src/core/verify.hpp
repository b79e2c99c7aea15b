// Verification of backups on demand: every archive of a game checked as a restore would need it
// (check_archive), and the verdicts remembered in a file of our own beside the configuration,
// "./Quillfen.verify.json", never in a catalogue.
//
// A remembered verdict holds for one archive file: it is keyed by game, date and the file's
// identity (inode, size, modification and change times), so an archive replaced or rewritten
// since loses its mark. The file is read strictly (an unreadable one is a DeserializeError
// naming it, and the next verification replaces it whole) and written like the configuration:
// crash-safe, owner-only.
//
// Verification reads archives without the game's lock, so backups and restores never wait for
// it; an archive deleted while it is checked is left out of the answer. Safe to call from several
// threads: the marks file is read and rewritten under a lock of its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "util/errors.hpp"
#include "util/progress.hpp"

namespace quillfen {

inline constexpr std::string_view kVerifyMarksPath = "./Quillfen.verify.json";

// What the problem of a listed backup whose archive is not there reads.
inline constexpr std::string_view kMissingArchive = "missing";

struct BackupVerdict {
  std::string date;
  bool ok = false;
  // Empty when ok: else the check's first fault in plain words, or kMissingArchive.
  std::string problem;
  // False for an archive in the game's folder that no catalogue entry lists.
  bool listed = true;

  bool operator==(const BackupVerdict&) const = default;
};

// Checks every archive the game's catalogue lists (in catalogue order), then every archive in
// the game's folder that no entry lists (in name order), and remembers each verdict. Fails when
// the configuration or the catalogue cannot be read, or the marks cannot be written (the
// verdicts are lost then). Progress: "verifying" on the game, its archives and their sizes.
Result<std::vector<BackupVerdict>, BackupError> verify_backups(
    const Game& game, Progress& progress = Progress::none());

struct GameVerdicts {
  std::string game;
  // Empty when the game's backups could be verified; else why not (its verdicts are then empty).
  std::string problem;
  std::vector<BackupVerdict> backups;
};

// verify_backups for every configured game in list order; a game that cannot be verified is
// reported in its place and the others go on. Fails only when the configuration cannot be read.
Result<std::vector<GameVerdicts>, BackupError> verify_all(Progress& progress = Progress::none());

// The remembered verdicts of the game's archives that have not changed since they were checked,
// listed ones in catalogue order, then unlisted ones in name order; archives without a valid mark
// are left out.
Result<std::vector<BackupVerdict>, BackupError> remembered_verdicts(const Game& game);

}  // namespace quillfen
