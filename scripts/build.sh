#!/usr/bin/env bash
# Configures and builds everything into build/.
set -euo pipefail
cd "$(dirname "$0")/.."

# The page first: the application embeds ui/dist, and the package's copyright file needs the list
# of npm packages its build writes. Built again only when its sources changed.
if [ ! -f ui/dist/index.html ] || [ ! -f ui/bundle-packages.json ] ||
  [ -n "$(find ui/src ui/public ui/index.html ui/vite.config.ts ui/package-lock.json \
    -newer ui/dist/index.html ! -name "*.test.ts" -print -quit)" ]; then
  [ -d ui/node_modules ] || { echo "ui/node_modules is missing: run scripts/setup.sh" >&2; exit 1; }
  (cd ui && npm run --silent build -- --logLevel warn)
fi

cmake -S . -B build -G Ninja >/dev/null
cmake --build build
