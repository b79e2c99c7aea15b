// A small sound archive and damaged copies of it, each with the fault the archive check reports,
// for the tests of everything that must refuse a damaged archive (the check itself, restores,
// uploads and downloads).
//
// The sound archive holds two save files in the folder unit "saves": "saves/a.sav", deflated,
// and "saves/b.sav", stored; their contents are sound_archive_files().
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillfen::testing {

struct DamagedArchive {
  std::string what;
  std::string bytes;
  // The check's message for it.
  std::string fault;
};

// The (name within the unit "saves", contents) of the sound archive's files.
std::vector<std::pair<std::string, std::string>> sound_archive_files();
std::string sound_archive();
// Truncated at several points, a byte flipped in compressed data, in stored data, in a local
// header and in the central directory, a wrong CRC-32 or size in both headers, an entry that
// climbs out of its folder, an absolute entry name.
std::vector<DamagedArchive> damaged_archives();

// `text` as a raw deflate stream (level 6), for entries built by hand.
std::string deflate_raw(std::string_view text);

}  // namespace quillfen::testing
