// Whether an archive is whole and sound, without unpacking it anywhere: its end records and
// central directory read back, every local header sits where the directory says, and every entry
// decompresses to its recorded size with its recorded CRC-32.
//
// Memory stays bounded whatever the archive's size: entries are decompressed one at a time into a
// sink that keeps nothing (the reader's buffers hold a few MiB at most).
#pragma once

#include <filesystem>
#include <string>

#include "archive/zip_reader.hpp"
#include "util/errors.hpp"

namespace quillfen {

// Checks the archive read through `source`. The first fault found is the error: a fault of the
// whole archive keeps the reader's message ("Could not find central directory end"), a fault of
// one entry is "entry "<name>": <what>" ("entry "saves/slot1.sav": Invalid checksum"). Encrypted
// entries and unknown methods are faults too, since they cannot be checked.
Result<void, ZipError> check_archive(const zip::Source& source);

// Checks the archive file `path`: CreateFileFailed when it cannot be opened, ZipError with the
// first fault as above.
Result<void, BackupFileError> check_archive(const std::filesystem::path& path);

}  // namespace quillfen
