#!/usr/bin/env bash
# Runs the real desktop program under a virtual display, in empty folders, as CI does (root, no
# display of its own):
#   - without any display it stops with its fatal message and writes nothing but its log;
#   - on the first start the window "Quillfen" appears at 1280 x 720, the page runs and creates the
#     configuration file through the commands (proof that page, calls and back end work), the
#     window shows something, and closing it ends the process (window-only mode); the web view
#     keeps its storage and cache in the folder's webkit/, never in the installed program's
#     folders;
#   - on the next start (the configuration asks for the tray) without a tray host it says so on
#     standard error and closing the window ends the process;
#   - with an XEmbed tray (trayer) and no StatusNotifier watcher the status icon docks in the
#     tray, closing the window leaves the process running, left clicks on the icon open the window
#     and close it again, a second start in its folder shows its window and exits 0, and a start
#     in another folder runs on its own.
#
#   window_smoke.sh PATH_TO_QUILLFEN
# Leaves the screenshot of the first window as desktop_window_smoke.png in the current folder.
# virtual_display.sh says what the web view needs under a virtual display.
set -euo pipefail

program=$(realpath "$1")
shot_copy="$PWD/desktop_window_smoke.png"
source "$(dirname "$(realpath "$0")")/virtual_display.sh"

# ---- Without a display ---------------------------------------------------------------------------

mkdir "$work/no-display"
set +e
(cd "$work/no-display" && env -u DISPLAY -u WAYLAND_DISPLAY "$program" >"$work/no-display.log" 2>&1)
status=$?
set -e
[ "$status" -ne 0 ] || fail "started without a display"
grep -q "error while running the Quillfen application" "$work/no-display.log" ||
  fail "no fatal message without a display"
[ "$(ls -A "$work/no-display")" = Quillfen.log ] || fail "wrote files although it could not start"
grep -q "error while running the Quillfen application" "$work/no-display/Quillfen.log" ||
  fail "the log does not say why it stopped"
echo "ok: without a display it stops with the fatal message and writes nothing but its log"

start_virtual_display
# Where an installed program would keep its data and cache: a run in another folder (as from a
# checkout) must leave them alone, its web view's storage included.
export HOME="$work/home" XDG_DATA_HOME="$work/xdg-data" XDG_CACHE_HOME="$work/xdg-cache"
mkdir -p "$HOME"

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
icon=$(xprop -id "$window" _NET_WM_ICON)
[[ "$icon" == *"Icon (128 x 128)"* ]] || fail "the window has no 128x128 icon"
echo "ok: the window carries the 128x128 application icon"

# The page draws asynchronously, after its first calls: shoot the window until it shows more than
# a blank surface.
deviation=
colours=
shows_page() {
  import -window "$window" "$work/shot.png" || return 1
  local stats
  stats=$(convert "$work/shot.png" -format '%[fx:standard_deviation] %k' info:) || return 1
  deviation=${stats% *}
  colours=${stats#* }
  awk -v d="$deviation" -v c="$colours" 'BEGIN { exit !(d > 0.005 && c > 8) }'
}
wait_for 20 shows_page || fail "the window looks blank (deviation $deviation, $colours colours)"
cp "$work/shot.png" "$shot_copy"
echo "ok: the window shows the page ($colours colours; screenshot $shot_copy)"

"$desktop_tests/close_window.py" "$window"
wait_for 15 has_ended || fail "closing the window did not end the process in window-only mode"
set +e
wait "$app_pid"
status=$?
set -e
[ "$status" -eq 0 ] || fail "window-only mode ended with status $status"
echo "ok: closing the window ended the process with status 0 (window-only mode)"
[ -d "$first/webkit/localstorage" ] || fail "the web view's storage is not in $first/webkit"
for entry in localstorage storage mediakeys hsts-storage.sqlite WebKitCache; do
  [ ! -e "$first/$entry" ] || fail "the web view's $entry lies among the data folder's files"
done
[ ! -e "$XDG_DATA_HOME/quillfen" ] && [ ! -e "$XDG_CACHE_HOME/quillfen" ] ||
  fail "a run in $first wrote into the installed program's folders"
echo "ok: the web view keeps its storage and cache in $first/webkit, not in the installed program's folders"

# ---- Second start: the configuration asks for the tray, but no tray is running -----------------

grep -q '"exit_to_tray": true' "$first/Quillfen.config.json" || fail "the default does not ask for the tray"
start_app "$first" second
wait_for 60 has_main_window || fail "no window on the second start"
grep -q "no system tray is running" "$work/second.log" || fail "no word on standard error about the missing tray"
[ "$(grep -c "no system tray is running" "$work/second.log")" -eq 1 ] || fail "more than one line about the tray"
"$desktop_tests/close_window.py" "$(main_window)"
wait_for 15 has_ended || fail "without a tray, closing the window left an invisible process"
set +e
wait "$app_pid"
status=$?
set -e
[ "$status" -eq 0 ] || fail "the run without a tray ended with status $status"
echo "ok: without a tray host it says so once and ends with its window"

# ---- Third start: an XEmbed tray is running ----------------------------------------------------

# At the screen's far corner, where no window of the program covers it (there is no window manager).
trayer --edge bottom --align right --widthtype request --height 32 --SetDockType false \
  --SetPartialStrut false >"$work/trayer.log" 2>&1 &
pids+=($!)
tray_panel() { xdotool search --onlyvisible --classname '^panel$' 2>/dev/null | awk 'NR == 1'; }
has_panel() { [ -n "$(tray_panel)" ]; }
wait_for 10 has_panel || fail "trayer did not start"
start_app "$first" third
wait_for 60 has_main_window || fail "no window on the third start"
! grep -q "no system tray is running" "$work/third.log" || fail "a running tray was not found"
# The status icon is the program's window titled Quillfen inside the tray's panel.
icon_window() { xwininfo -tree -id "$(tray_panel)" | awk '/"Quillfen"/ { print $1; exit }'; }
has_icon() { [ -n "$(icon_window)" ]; }
wait_for 20 has_icon || fail "the status icon did not dock in the tray"
icon=$(printf '%d' "$(icon_window)")
echo "ok: the status icon docks in the XEmbed tray"

# Whether the visible windows of process $1 other than its icon compare as $2 $3.
shows_windows() {
  [ "$(xdotool search --onlyvisible --pid "$1" 2>/dev/null | grep -cvxF "$icon")" "$2" "$3" ]
}
"$desktop_tests/close_window.py" "$(main_window)"
wait_for 15 shows_windows "$app_pid" -eq 0 || fail "the window did not close in tray mode"
sleep 3
is_running || fail "the process ended with its window in tray mode"
echo "ok: in tray mode the process outlives its window"
left_click_icon() { xdotool mousemove --window "$icon" 5 5 click 1; }
left_click_icon
wait_for 30 shows_windows "$app_pid" -ge 1 || fail "a left click on the icon did not open the window"
left_click_icon
wait_for 15 shows_windows "$app_pid" -eq 0 || fail "a second left click did not close the window"
echo "ok: left clicks on the status icon open the window and close it again"

# ---- One process per folder -----------------------------------------------------------------------

tray_pid=$app_pid
set +e
(cd "$first" && timeout 60 "$program") >"$work/again.log" 2>&1
status=$?
set -e
[ "$status" -eq 0 ] || fail "a second start in the same folder ended with status $status"
wait_for 20 shows_windows "$tray_pid" -ge 1 ||
  fail "a second start in the same folder did not bring back the running one's window"
echo "ok: a second start in the same folder shows the running one's window and exits 0"

other="$work/other"
mkdir "$other"
start_app "$other" other
wait_for 60 test -f "$other/Quillfen.config.json" || fail "a start in another folder did not run"
is_running || fail "a start in another folder ended"
echo "ok: a start in another folder runs on its own"
kill "$app_pid"
wait "$app_pid" 2>/dev/null || true

# The quit item sits in a menu drawn by the program itself; a signal ends it instead.
app_pid=$tray_pid
kill "$app_pid"
wait "$app_pid" 2>/dev/null || true
echo "PASS"
