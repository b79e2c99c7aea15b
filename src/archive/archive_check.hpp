// Whether an archive can be restored, without unpacking it anywhere: it is a regular file, its end
// records and central directory read back, every local header sits where the directory says and
// agrees with it, every entry decompresses to its recorded size with its recorded CRC-32, and
// every name is one an extraction accepts.
//
// The archive is read once; entries are checked on every core, within the extraction's memory
// budget, into sinks that keep nothing, so memory stays bounded whatever the archive's size.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "archive/zip_reader.hpp"
#include "util/errors.hpp"

namespace quillfen {

// Whether the check may leave the data of `entry` undecoded: a restore that will not write that
// entry (its live file already holds its contents) needs only its place and header checked.
using KnownEntry = std::function<bool(const zip::Entry& entry)>;

// Checks the archive read through `source`. The first fault in directory order is the error: a
// fault of the whole archive keeps the reader's message ("Could not find central directory
// end"), a fault of one entry is "entry "<name>": <what>" ("entry "saves/slot1.sav": Invalid
// checksum", "entry "../x": Invalid file path"). Encrypted entries and unknown methods are faults
// too, since they cannot be checked. Safe from several threads for different sources.
Result<void, ZipError> check_archive(const zip::Source& source);

// check_archive, also telling whether a failure came from reading: `unreadable` is set when a read
// of bytes the source holds failed (an I/O error), which says nothing of the archive's soundness;
// a read past the source's end (a cut archive) is damage.
Result<void, ZipError> check_archive(const zip::Source& source, bool& unreadable,
                                     const KnownEntry& known = {});

// Checks the archive file `path`: CreateFileFailed when it cannot be found or opened, ZipError
// "Not a regular file" for a folder, device or pipe (never opened, so never waited on),
// CreateFileFailed (EIO) when reading it failed, and ZipError with the first fault as above.
// With `known`, the data of the entries it names are not decoded.
Result<void, BackupFileError> check_archive(const std::filesystem::path& path,
                                            const KnownEntry& known = {});

// A failed check in plain words: the fault's message, or the text of the error that kept the file
// from being read ("No such file or directory (os error 2): <path>").
std::string check_problem(const BackupFileError& error);

}  // namespace quillfen
