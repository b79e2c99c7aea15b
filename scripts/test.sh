#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
# A test that cannot run here (a WebDAV server not installed, no tmpfs to mount) fails the run
# instead of being skipped.
export QUILLFEN_NO_SKIP=1

# The page's type check and unit tests need nothing built, and the C++ tests leave the processors
# idle much of the time (they wait for servers, for the next second of an archive name, for
# windows): both run at once, the page's output kept until the C++ tests are done.
page_log=$(mktemp)
trap 'rm -f "$page_log"' EXIT
(
  cd ui
  node_modules/.bin/vue-tsc --noEmit -p tsconfig.json
  node_modules/.bin/vitest run
) >"$page_log" 2>&1 &
page_checks=$!
ctest_status=0
ctest --test-dir build --output-on-failure -j2 || ctest_status=$?
page_status=0
wait "$page_checks" || page_status=$?
echo "---- the page's type check and unit tests"
cat "$page_log"
((ctest_status == 0)) || { echo "ctest failed" >&2; exit "$ctest_status"; }
((page_status == 0)) || { echo "the page's type check or unit tests failed" >&2; exit "$page_status"; }

# The Debian package of the program just built, installed into a scratch root and started.
deb=$(scripts/package.sh build)
tests/package/package_check.sh "$deb"

# The page through the real bridge in headless chromium: two test files at a time, each with its
# own browser, bridges, server and folders, the longest first so that none is left running alone
# at the end. Node's runner sorts the files it is given, so each file gets a runner of its own;
# its report is printed whole when it ends.
cd ui
longest_first=(e2e/sync.test.mjs e2e/views.test.mjs e2e/progress.test.mjs e2e/settings.test.mjs)
e2e_files=()
for file in "${longest_first[@]}" e2e/*.test.mjs; do
  if [ -f "$file" ] && [[ " ${e2e_files[*]} " != *" $file "* ]]; then e2e_files+=("$file"); fi
done
report_lock=$(mktemp)
trap 'rm -f "$page_log" "$report_lock"' EXIT
run_e2e_file='report=$(mktemp); node --test "$1" >"$report" 2>&1; status=$?;
  flock "$0" cat "$report"; rm -f "$report"; exit $status'
printf '%s\0' "${e2e_files[@]}" | xargs -0 -n1 -P2 bash -c "$run_e2e_file" "$report_lock" ||
  { echo "browser tests failed" >&2; exit 1; }
