#!/usr/bin/env bash
# Builds and runs the core tests under AddressSanitizer and UBSan (build-asan/), and the tests of
# concurrent work (the archive writer's scheduler, extraction, the task pool, progress, the game
# locks, the bridge's clients, transfers and the two-way sync run beside backups) under
# ThreadSanitizer (build-tsan/), both with g++ (clang 14 cannot compile the error model, see
# scripts/fuzz.sh) and ccache when installed.
#
#   scripts/sanitize.sh [asan|tsan|all]     default all; exits non-zero on any finding
#
# CMAKE_BUILD_PARALLEL_LEVEL limits the build's jobs, as for any cmake --build.
#
# Any sanitizer report ends the test program with an error, so it shows as a failed test with the
# report and its stack on standard error. The desktop shell and the page are left out: they need
# a display, and their own tests run in scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
which=${1:-all}

# Every test executable of the core (no web view; test_command_line runs the program without a
# display, which never starts GTK).
asan_tests=(test_app test_archive test_archive_zip test_backup test_bridge test_cloud
  test_cloud_servers test_cloud_sync test_command_line test_config test_errors test_fault_loops
  test_file_io test_full_disk test_game_library test_ipc_handler test_key_values test_log_file
  test_opener test_pack_reuse test_play_session test_progress test_save_finder test_sync_merge
  test_transports test_tray test_verify test_web_page)
asan_replays=(replay_json_readers replay_propfind replay_deflate_splice replay_key_values)
# The executables whose tests run the program's work on several threads at once (test_fault_loops
# uses threads only to check its fault injector's counter).
tsan_tests=(test_archive test_archive_zip test_backup test_bridge test_cloud test_cloud_sync
  test_ipc_handler test_log_file test_play_session test_progress test_save_finder test_tray)

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

# configure DIR SANITIZERS TARGET...
build() {
  local dir=$1 sanitizers=$2
  shift 2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLFEN_SANITIZE="$sanitizers" "${launcher[@]}" >/dev/null
  cmake --build "$dir" --target quillfen-bridge "$@"
}

# filter_for TEST: the gtest filter that leaves out what cannot run under a sanitizer, if any.
filter_for() {
  # It needs operator new to throw for an allocation of 4 EiB; both sanitizers' allocators end
  # the program instead.
  if [ "$1" = test_archive_zip ]; then
    echo --gtest_filter=-ZipReaderTest.ReportsCompressedSizesBeyondMemoryAsAnError
  fi
}

failed=()
# run DIR PROGRAM [ARGUMENTS...]: one test executable, its findings reported at the end.
run() {
  local dir=$1 program=$2
  shift 2
  echo "== $dir/tests/$program"
  if ! "$dir/tests/$program" "$@"; then failed+=("$dir/tests/$program"); fi
}

if [ "$which" = asan ] || [ "$which" = all ]; then
  build build-asan address,undefined "${asan_tests[@]}" "${asan_replays[@]}"
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  for test in "${asan_tests[@]}"; do run build-asan "$test" --gtest_brief=1 $(filter_for "$test"); done
  run build-asan replay_json_readers fuzz/json_seeds fuzz/json_corpus
  run build-asan replay_propfind fuzz/propfind_corpus
  run build-asan replay_key_values fuzz/key_values_corpus
  run build-asan replay_deflate_splice fuzz/json_seeds fuzz/json_corpus fuzz/propfind_corpus
  unset ASAN_OPTIONS UBSAN_OPTIONS
fi

if [ "$which" = tsan ] || [ "$which" = all ]; then
  build build-tsan thread "${tsan_tests[@]}"
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  for test in "${tsan_tests[@]}"; do run build-tsan "$test" --gtest_brief=1 $(filter_for "$test"); done
  unset TSAN_OPTIONS
fi

if [ ${#failed[@]} -ne 0 ]; then
  echo "sanitizers: failures in ${failed[*]}" >&2
  exit 1
fi
echo "sanitizers: nothing found"
