#!/usr/bin/env bash
# The layer check passes a tree whose includes only go down, and names every include that goes up
# and every file that no layer holds.
set -euo pipefail
check="$1"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/src/util" "$tree/src/core" "$tree/src/desktop"
echo '#include "util/errors.hpp"' >"$tree/src/core/backup.hpp"
echo '#include "core/backup.hpp"' >"$tree/src/core/cloud_sync.cpp"
echo '#include "core/backup.hpp"' >"$tree/src/desktop/window.cpp"
touch "$tree/src/util/errors.hpp"
python3 "$check" "$tree"

echo '#include "core/cloud.hpp"' >"$tree/src/core/backup.cpp"
touch "$tree/src/core/cloud.hpp"
echo '#include "desktop/window.hpp"' >"$tree/src/util/errors.hpp"
touch "$tree/src/desktop/window.hpp" "$tree/src/stray.cpp"
if python3 "$check" "$tree" 2>"$tree/faults"; then
  echo "a tree with wrong-way includes passed" >&2
  exit 1
fi
cat "$tree/faults"
grep -q '^src/core/backup.cpp (backups) includes "core/cloud.hpp" (whole-set transfers)' "$tree/faults"
grep -q '^src/util/errors.hpp (helpers) includes "desktop/window.hpp" (desktop shell)' "$tree/faults"
grep -q '^src/stray.cpp: in no layer' "$tree/faults"
[ "$(wc -l <"$tree/faults")" -eq 3 ]
