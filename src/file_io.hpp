// Whole-file reading and crash-safe whole-file replacement.
//
// Safe from any thread; two replacements of one file race only on which one ends up in place,
// never on a mixture of both.
#pragma once

#include <sys/types.h>

#include <string>

#include "errors.hpp"

namespace quillfen {

// Reads the whole file at `path`.
Result<std::string, IoError> read_whole_file(const std::string& path);

// Replaces the file at `path` with `content`: writes a temporary sibling with permission bits
// `mode`, flushes it to disk and renames it over `path`, so a crash leaves either the old or the
// new file, never a half-written one. On failure the old file is untouched.
Result<void, IoError> replace_file_atomically(const std::string& path, const std::string& content,
                                              mode_t mode);

}  // namespace quillfen
