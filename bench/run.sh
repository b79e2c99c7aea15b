#!/usr/bin/env bash
# Reproducible archiver benchmark: builds, generates the data sets (fixed seed, under bench/data/,
# git-ignored) and runs ours against zip -6 / unzip, 7z and bsdtar side by side, then the check of
# each set's archives against unzip -t; then the product path (backup_save and apply_backup
# through quillfen-bridge) against zip -6 -r / unzip on the "save" and "world" sets, and the peak memory of a
# backup and a restore of one 1 GiB and one 3 GiB file.
#   bench/run.sh [small|large|mix ...]      BENCH_REPS=N for more repetitions (default 3)
#   BENCH_MEMORY=1,3 sizes in GiB for the memory figures ("" skips them; they need about four
#   times the largest size free under BENCH_TMP, default /tmp)
#   BENCH_BUILD=DIR to use an existing build folder instead of building into build/
# Takes a quarter of an hour on a 2-core machine. Other load on the machine skews the ratios, not
# the memory figures; every figure comes with the load average.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BENCH_BUILD:-build}
if [ -z "${BENCH_BUILD:-}" ]; then
  scripts/build.sh >/dev/null
else
  cmake --build "$build" --target quillfen-archive quillfen-bridge >/dev/null
fi
python3 bench/generate.py
python3 bench/run.py "$build/quillfen-archive" "$@"
python3 bench/verify.py "$build/quillfen-archive" "$@"
memory=${BENCH_MEMORY-1,3}
exec python3 bench/product.py "$build/quillfen-bridge" ${memory:+--memory "$memory"} bench/data/save \
  bench/data/world
