#!/usr/bin/env bash
# Reproducible archiver benchmark: builds, generates the data sets (fixed seed, under bench/data/,
# git-ignored) and runs ours against zip -6 / unzip, 7z and bsdtar side by side.
#   bench/run.sh [small|large|mix ...]      BENCH_REPS=N for more repetitions (default 3)
# Takes a few minutes on a 2-core machine. Other load on the machine skews the figures.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh >/dev/null
python3 bench/generate.py
exec python3 bench/run.py build/quillfen-archive "$@"
