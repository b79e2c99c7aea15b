// The save archiver: packs a game's save locations into one ZIP archive and puts an archive's
// contents back over the live save locations.
//
// Inside an archive a save unit is known only by its unit name (the last component of its path):
// a file unit is one entry at the root, a folder unit a directory entry followed by its contents
// in listing order. Restores unpack into the scratch folder "./tmp" of the working directory and
// move each unit into place from there; they add and overwrite files but never delete live ones.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/places.hpp"
#include "util/errors.hpp"
#include "util/progress.hpp"

namespace quillfen {

// The last component of `path`, ignoring a trailing separator and "." components; nothing for a
// root, an empty path or a path ending in "..".
std::optional<std::string> unit_name(std::string_view path);

// Writes the archive `archive_file` (replaced whole when it exists; its folder must exist) holding
// every unit of `units` that exists, in list order. The archive appears under its name only once
// it is complete and flushed. Folders never enter it when they are one of `protected_folders` or
// the scratch folder (the backup tree belongs there), nor do temporary siblings left by a crash;
// a unit that lies inside one of those folders is refused, as is one that is not a regular file
// or folder (a device, a pipe, a socket).
// Each file is read once it has been left alone for a moment and packed only when it did not
// change while read; else it is read again, up to three times more.
// Fails with CreateFileFailed when the archive or a save cannot be created or read, a file is
// 4 GiB or larger, or a file changed every time it was read (zip::being_written_error naming it);
// NonePathError naming the file or folder when a unit has no usable name or a name inside a save
// folder is not UTF-8 text; ZipError when the archive cannot be finished.
// When only some units are missing, the archive is still complete and the result is
// NotExists with their paths in list order. After any other failure no archive is left.
// With `progress`, the step's totals are set once the listing of the units (which runs ahead of
// the packing) is complete; files and bytes are reported as they reach the archive, and the step
// is completed with the archive.
// Files equal to an entry of one of the archives `reuse_from` (those with a record that describes
// them; see zip/pack_record.hpp) are not compressed again: a file whose size and modification
// time are those recorded is hashed, and when its contents hash as recorded, the entry's
// compressed bytes are copied (checked against their recorded hash as they are copied, else the
// file is compressed after all). The new archive is complete on its own; its record is written
// once it is in place (a failure to write that cache is ignored).
// Safe to call from several threads for different archive files; compresses on every core.
Result<void, BackupFileError> compress_to_file(
    const std::vector<SaveUnit>& units, const std::filesystem::path& archive_file,
    const std::vector<std::filesystem::path>& protected_folders = {},
    Progress& progress = Progress::none(),
    const std::vector<std::filesystem::path>& reuse_from = {});

// Whether the live saves of `units` hold exactly what the archive `archive_file` holds: the same
// entry names (files and folders, listed as compress_to_file lists them) and, for each file, the
// same contents, compared by content hash: the archive's from its record when that describes
// it, else from its entries decompressed; the live files' read whole. Never decided from sizes
// or times alone. False too when a save changes while it is read or a unit's file is not
// named in UTF-8. Writes nothing.
// Fails with CreateFileFailed when the archive cannot be opened or a save cannot be read,
// ZipError when the archive cannot be read, and as compress_to_file for save locations that
// must not be packed.
Result<bool, BackupFileError> saves_equal_archive(
    const std::vector<SaveUnit>& units, const std::filesystem::path& archive_file,
    const std::vector<std::filesystem::path>& protected_folders = {});

// Checks the archive `archive_file` as a restore of `units` will use it, as check_archive does
// (see archive/archive_check.hpp), except that the entries whose live files already hold their
// contents are not decompressed: the restore leaves those files alone (see
// decompress_from_file), so a fault in their data cannot touch the saves. Errors as
// check_archive.
Result<void, BackupFileError> check_archive_for_restore(
    const std::vector<SaveUnit>& units, const std::filesystem::path& archive_file,
    const std::vector<std::filesystem::path>& protected_folders = {});

// Whether `path` is a complete archive: a file whose end record and central directory read back.
bool is_complete_archive(const std::filesystem::path& path);

// Restores `units` from the archive `archive_file`, as one change: every live file
// is either the archive's or as it was. Units the archive holds nothing for stay untouched;
// missing parent folders are created. A live file that is replaced keeps its permission bits and
// owner; a new one gets the archive's bits. Nothing is written into one of `protected_folders`
// or the scratch folder, and a unit that lies inside one is refused.
// Fails with CreateFileFailed when the archive or the scratch folder cannot be opened, created or
// removed; ZipError when the archive is damaged, unsupported or names a path outside the scratch
// folder (nothing is moved into place then); NonePathError for a unit without a name; FsError,
// naming the file, when the scratch folder or a file system the saves are copied onto lacks the
// room (checked before the first move) or a unit cannot be moved into place: then every move
// made so far is taken back. After any failure the scratch folder is left empty.
// With `progress`, the step's totals are the archive's file entries and their sizes, reported
// as they are unpacked (those already in place at once); the step is completed once every unit
// is in place. Live files that already hold an entry's contents (by content hash) and live
// folders that exist are neither unpacked nor moved: they keep their inode and times.
// Before the moves begin, kRestoreRecordPath names every change they will make; a restore
// killed while moving is settled by the next one (first of all) or by finish_interrupted_restore.
// Fails with FsError, changing nothing, while such a record cannot be settled.
// Thread-safe: restores in this process run one at a time, since they share the scratch folder.
Result<void, BackupFileError> decompress_from_file(
    const std::vector<SaveUnit>& units, const std::filesystem::path& archive_file,
    const std::vector<std::filesystem::path>& protected_folders = {},
    Progress& progress = Progress::none());

// Settles a restore that a killed run left half-moved, as kRestoreRecordPath records it: its
// saves are put back all old, or, when every move had been made and the restore committed, its
// leftovers are removed and the saves stay all new (see zip::settle_unfinished_moves); then the
// scratch folder is emptied. Does nothing when no record is left. Fails with FsError naming the
// record when it cannot be read or a step fails (the record then stays for the next try), or
// while a restore of another process holds it.
// Thread-safe: waits for a restore of this process to end.
Result<void, BackupFileError> finish_interrupted_restore();

}  // namespace quillfen
