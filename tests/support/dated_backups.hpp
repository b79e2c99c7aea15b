// Backups made in a test as a backup at a given second would be: an archive whose bytes say
// which backup it is, and its entry in the current machine's catalogue.
#pragma once

#include <ctime>
#include <filesystem>
#include <string>

namespace quillfen::testing {

// A complete archive of one save file whose contents say which backup it is; all of one size,
// so that only their bytes tell them apart.
std::string archive_of(const std::string& what);

// Puts a backup of `date` in the current machine's catalogue of the game `game` as a backup
// made at that second would: its archive first, then its entry.
void backup_at(const std::string& game, const std::string& date, const std::string& describe,
               const std::string& archive);

// Sets the time of every entry's headers in `archive` to `when` (UTC, in steps of two seconds),
// as a machine whose clock read `when` would have written them.
void set_header_times(const std::filesystem::path& archive, std::time_t when);

}  // namespace quillfen::testing
