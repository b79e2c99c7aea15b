// The backup tree this machine made, told from a folder that only happens to be at its path.
// `backup_path` often names a removable disk: unplugged, its folder is gone (or an empty mount
// point is left), and a backup made there would land on the system disk, hidden under the mount
// point once the disk is back. So the tree carries a mark of ours at its root, and this machine's
// settings remember which backup path it made; every operation that reads or writes the tree
// checks it first and fails, before writing anything, when the tree went missing.
#pragma once

#include <string_view>

#include "core/config.hpp"
#include "util/errors.hpp"

namespace quillfen {

// The file at the root of a backup tree this program made.
inline constexpr std::string_view kTreeMarkName = "Quillfen.backup-tree";

// Makes sure the backup tree of `config` is ours to use: a tree with our mark is; one without it
// that holds game catalogues is ours too (made before its first check, or before the mark
// existed), and is marked now; a path this machine never made a tree at (a first start, a backup
// path just changed) is a new place, where the first game added makes the tree. A tree this
// machine made that is gone or has lost its mark: BackupTreeMissing.
Result<void, BackupError> check_backup_tree(const Config& config);

}  // namespace quillfen
