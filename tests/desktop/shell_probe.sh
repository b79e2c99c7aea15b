#!/usr/bin/env bash
# Runs the program with the probe page of tests/desktop/page under a virtual display. The page
# drives the shell through the page contract and records each finding as a game folder; this
# script answers its two pickers like a user (a file typed into the first, the second cancelled),
# reads the clipboard the page wrote, and checks the findings:
#   answers-ok        the configuration written before the start came with the page
#   reload-asks-ok    the page loaded again got none: it asks through the commands
#   started           calls reach the dispatcher and answers come back
#   unknown-ok        after a route change within the page, an unknown command fails with the
#                     dispatcher's text
#   backup-failed-ok  a failed backup answers the failure text
#   event-ok          the Notification event of that backup reached the page's listener
#   stayed-ok         navigation to another origin and a new window were refused
#   picked-<name>     the file picker answered the typed file's path
#   cancel-ok         the cancelled folder picker failed with "Failed to open dialog."
#   copied-ok         the page is a secure context and navigator.clipboard.writeText resolved;
#                     the X clipboard then holds exactly the text written
#
#   shell_probe.sh PATH_TO_QUILLFEN_PROBE
set -euo pipefail

program=$(realpath "$1")
source "$(dirname "$(realpath "$0")")/virtual_display.sh"

start_virtual_display
probe="$work/probe"
mkdir "$probe"
touch "$probe/pick-me.sav"
cat >"$probe/Quillfen.config.json" <<'JSON'
{"version": "1.0.0", "backup_path": "./save_data", "settings": {},
 "games": [{"name": "written before start", "save_paths": [], "game_path": null}]}
JSON
start_app "$probe" probe

found() { [ -d "$probe/save_data/$1" ]; }
expect() {
  wait_for "${2:-20}" found "$1" || fail "the page did not record $1"
  echo "ok: $1"
}
# A picker: a visible window of the program other than the main window and an earlier picker.
previous_picker=
picker_window() {
  local main window
  main=$(main_window)
  for window in $(xdotool search --onlyvisible --class quillfen 2>/dev/null); do
    if [ "$window" != "$main" ] && [ "$window" != "$previous_picker" ]; then
      echo "$window"
      return
    fi
  done
}
has_picker() { [ -n "$(picker_window)" ]; }

expect answers-ok 60
expect reload-asks-ok
expect started
expect unknown-ok
expect backup-failed-ok
expect event-ok
expect stayed-ok
expect picking

# A dialog takes input only once it has drawn itself; these pauses stand in for a user's pace.
focus_picker() {
  wait_for 20 has_picker || fail "no $1 picker appeared"
  sleep 1
  previous_picker=$(picker_window)
  xdotool windowfocus --sync "$previous_picker"
  sleep 0.5
}

focus_picker file
xdotool key --clearmodifiers ctrl+l
sleep 0.5
xdotool type --delay 20 "$probe/pick-me.sav"
sleep 0.5
xdotool key Return
expect picked-pick-me.sav

focus_picker folder
xdotool key Escape
expect cancel-ok

# The write needs no click into the page: WebKitGTK (2.50 measured) lets a secure context write
# without one.
# The program keeps owning the selection, so it answers xclip while it runs; UTF8_STRING is asked
# for explicitly because the older STRING target would lose the non-ASCII part.
expect copied-ok
copied='/存档/slot 1.sav'
clipboard() { xclip -o -selection clipboard -target UTF8_STRING 2>/dev/null; }
holds_copied() { [ "$(clipboard)" = "$copied" ]; }
wait_for 5 holds_copied || fail "the clipboard holds \"$(clipboard)\", not \"$copied\""
echo "ok: clipboard"

# The eleven findings and the game "probe" of the failed backup beside the tree's mark, nothing
# else.
findings() { ls "$probe/save_data" | grep -vx 'Quillfen.backup-tree'; }
[ "$(findings | wc -l)" -eq 12 ] || fail "unexpected findings: $(findings | tr '\n' ' ')"
echo "PASS"
