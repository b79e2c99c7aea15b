#!/usr/bin/env bash
# Runs shell_check (GtkShell's own operations) under a virtual display and plays the user's part:
# closes the main window, sees that the process stays (the tray's lifetime), that
# show_main_window() brings a new window of 1280 x 720, and that quit() ends the process with
# status 0.
#
#   shell_check.sh PATH_TO_SHELL_CHECK
set -euo pipefail

program=$(realpath "$1")
source "$(dirname "$(realpath "$0")")/virtual_display.sh"

start_virtual_display
folder="$work/check"
mkdir "$folder"
start_app "$folder" check

wait_for 60 test -f "$folder/started.done" || fail "the checks did not start"
wait_for 20 has_main_window || fail "no main window"
"$desktop_tests/close_window.py" "$(main_window)"
wait_for 15 bash -c '! xdotool search --onlyvisible --class quillfen >/dev/null' ||
  fail "the window did not close"
sleep 1
is_running || fail "the process ended with its window"
echo "ok: the process outlives its closed window"

touch "$folder/closed.go"
wait_for 20 test -f "$folder/shown.done" || fail "show_main_window did not return"
window_again() { xdotool search --onlyvisible --class quillfen 2>/dev/null | awk 'NR == 1'; }
has_window_again() { [ -n "$(window_again)" ]; }
wait_for 20 has_window_again || fail "show_main_window brought no window"
size=$(xwininfo -id "$(window_again)" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h}')
[ "$size" = "1280x720" ] || fail "the new window is $size, not 1280x720"
echo "ok: show_main_window creates a new 1280x720 window"

touch "$folder/quit.go"
wait_for 15 has_ended || fail "quit did not end the process"
set +e
wait "$app_pid"
status=$?
set -e
cat "$work/check.log"
[ "$status" -eq 0 ] || fail "the checks ended with status $status"
grep -q "^Cannot show notification" "$work/check.log" ||
  fail "a refused notification was not reported"
echo "PASS"
