#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
# A test that cannot run here (a WebDAV server not installed, no tmpfs to mount) fails the run
# instead of being skipped.
export QUILLFEN_NO_SKIP=1
ctest --test-dir build --output-on-failure -j2
# The Debian package of the program just built, installed into a scratch root and started.
deb=$(scripts/package.sh build)
tests/package/package_check.sh "$deb"
# The page: types, unit tests, then the page through the real bridge in headless chromium.
(cd ui && node_modules/.bin/vue-tsc --noEmit -p tsconfig.json)
(cd ui && node_modules/.bin/vitest run)
(cd ui && node --test e2e/)
