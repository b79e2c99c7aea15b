#!/usr/bin/env bash
# Runs the real desktop program under a virtual display, in empty folders, as CI does (root, no
# display of its own):
#   - without any display it stops with its fatal message and writes nothing;
#   - on the first start the window "Quillfen" appears at 1280 x 720, the page runs and creates the
#     configuration file through the commands (proof that page, calls and back end work), the
#     window shows something, and closing it ends the process (window-only mode);
#   - on the next start (the configuration asks for the tray) closing the window leaves the process
#     running.
#
# What the web view needs under a virtual display as root. Measured on Debian 12 with WebKitGTK
# 2.50: DISPLAY alone is enough here; the rest makes the run independent of the machine:
#   XDG_RUNTIME_DIR  a private, owner-only folder: GTK and WebKit put their sockets there and
#                    complain without one (root under CI has no login session).
#   a session bus    dbus-daemon --session: libnotify and GTK's portal and accessibility lookups
#                    talk to it; without one they print warnings and notifications fail.
#   NO_AT_BRIDGE=1   no accessibility bus is started for the test.
#   WEBKIT_DISABLE_COMPOSITING_MODE=1   Xvfb has no GPU; the web view draws without GL.
#   WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1   bubblewrap needs user namespaces, which containers
#                    often refuse; the test page is our own. Never set outside tests.
#
#   window_smoke.sh PATH_TO_QUILLFEN
# Leaves the screenshot of the first window as desktop_window_smoke.png in the current folder.
set -euo pipefail

program=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
shot_copy="$PWD/desktop_window_smoke.png"
work=$(mktemp -d)
pids=()

cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for log in "$work"/*.log; do
    [ -f "$log" ] && { echo "--- $log" >&2; tail -n 40 "$log" >&2; }
  done
  exit 1
}

# Waits up to $1 seconds for the command that follows to succeed.
wait_for() {
  local limit=$1
  shift
  local deadline=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

# ---- Without a display ---------------------------------------------------------------------------

mkdir "$work/no-display"
set +e
(cd "$work/no-display" && env -u DISPLAY -u WAYLAND_DISPLAY "$program" >"$work/no-display.log" 2>&1)
status=$?
set -e
[ "$status" -ne 0 ] || fail "started without a display"
grep -q "error while running the Quillfen application" "$work/no-display.log" ||
  fail "no fatal message without a display"
[ -z "$(ls -A "$work/no-display")" ] || fail "wrote files although it could not start"
echo "ok: without a display it stops with the fatal message and writes nothing"

# ---- The virtual display and the session --------------------------------------------------------

export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"
export NO_AT_BRIDGE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
unset WAYLAND_DISPLAY

Xvfb -displayfd 4 -screen 0 1920x1080x24 -nolisten tcp 4>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
wait_for 20 test -s "$work/display" || fail "Xvfb did not start"
export DISPLAY=":$(cat "$work/display")"

dbus-daemon --session --fork --print-address=5 --print-pid=6 5>"$work/bus" 6>"$work/bus.pid"
pids+=("$(cat "$work/bus.pid")")
export DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$work/bus")

app_pid=
start_app() {
  (cd "$1" && exec "$program") >"$work/$2.log" 2>&1 &
  app_pid=$!
  pids+=("$app_pid")
}
main_window() { xdotool search --onlyvisible --name '^Quillfen$' 2>/dev/null | head -n 1; }
has_main_window() { [ -n "$(main_window)" ]; }
is_running() { kill -0 "$app_pid" 2>/dev/null; }
has_ended() { ! is_running; }

# ---- First start: window-only --------------------------------------------------------------------

first="$work/first"
mkdir "$first"
start_app "$first" first
wait_for 60 test -f "$first/Quillfen.config.json" || fail "the page did not create the configuration"
echo "ok: the page created the configuration file through the commands"
wait_for 20 has_main_window || fail "no visible window titled Quillfen"
window=$(main_window)
size=$(xwininfo -id "$window" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h}')
[ "$size" = "1280x720" ] || fail "the window is $size, not 1280x720"
echo "ok: the window titled Quillfen is 1280x720"

# The page draws asynchronously; give it a moment after its first calls.
sleep 2
import -window "$window" "$work/shot.png"
cp "$work/shot.png" "$shot_copy"
stats=$(convert "$work/shot.png" -format '%[fx:standard_deviation] %k' info:)
deviation=${stats% *}
colours=${stats#* }
awk -v d="$deviation" -v c="$colours" 'BEGIN { exit !(d > 0.005 && c > 8) }' ||
  fail "the window looks blank (deviation $deviation, $colours colours)"
echo "ok: the window shows the page ($colours colours; screenshot $shot_copy)"

"$here/close_window.py" "$window"
wait_for 15 has_ended || fail "closing the window did not end the process in window-only mode"
set +e
wait "$app_pid"
status=$?
set -e
[ "$status" -eq 0 ] || fail "window-only mode ended with status $status"
echo "ok: closing the window ended the process with status 0 (window-only mode)"

# ---- Second start: the configuration asks for the tray ------------------------------------------

grep -q '"exit_to_tray": true' "$first/Quillfen.config.json" || fail "the default does not ask for the tray"
start_app "$first" second
wait_for 60 has_main_window || fail "no window on the second start"
"$here/close_window.py" "$(main_window)"
wait_for 15 bash -c '! xdotool search --onlyvisible --name "^Quillfen$" >/dev/null' ||
  fail "the window did not close in tray mode"
sleep 3
is_running || fail "the process ended with its window in tray mode"
echo "ok: in tray mode the process outlives its window"

# Without a tray the only way to end it is a signal.
kill "$app_pid"
wait "$app_pid" 2>/dev/null || true
echo "PASS"
