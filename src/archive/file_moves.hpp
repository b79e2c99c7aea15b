// Moving restored saves from the scratch folder to their live places.
//
// Each file is put in place through a temporary sibling and a rename (or a plain rename when
// source and destination share a file system), so a crash never leaves a half-written save.
// Files and folders already at the destination that the source does not hold stay untouched.
// Failures are FsError values whose kind and message say what was wrong.
//
// Safe to call from several threads for different paths.
#pragma once

#include <filesystem>
#include <vector>

#include "errors.hpp"

namespace quillfen::zip {

// Merges folder `source` into folder `destination` (created without parents when missing):
// every sub-folder is created unless it exists, every file replaces the one of the same name,
// then `source` is removed. `source` must be an existing folder. Existing folders of the
// destination that are one of `keep_out` (compared as files, not as names) get nothing: what the
// source holds for them is dropped.
Result<void, FsError> move_folder(const std::filesystem::path& source,
                                  const std::filesystem::path& destination,
                                  const std::vector<std::filesystem::path>& keep_out = {});

// Replaces `destination` with the regular file `source`, taking its contents and permission bits,
// and removes `source`. A destination that is a link to a file is replaced at the link's target.
Result<void, FsError> move_file(const std::filesystem::path& source,
                                const std::filesystem::path& destination);

}  // namespace quillfen::zip
