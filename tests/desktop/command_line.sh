#!/usr/bin/env bash
# The command line beside the real window, under a virtual display:
#   - while the window runs in the data folder, backup, list and restore are carried out by the
#     window's process: a command line that may not write a single byte (a file size limit of 0)
#     still backs up, and its output and exit status come back to the caller;
#   - a command line that cannot be understood ends with status 2 before anything is handed over,
#     and a failure handed over ends with status 1 and the error's text;
#   - once the window is gone, the same command line runs alone (and so fails under that limit,
#     and works without it).
#
#   command_line.sh PATH_TO_QUILLFEN
set -euo pipefail

program=$(realpath "$1")
source "$(dirname "$(realpath "$0")")/virtual_display.sh"

data="$work/data"
mkdir -p "$data/save_data/Hades" "$work/saves"
echo "first run" >"$work/saves/slot.sav"
cat >"$data/Quillfen.config.json" <<EOF
{"version": "1.0.0", "backup_path": "./save_data",
 "games": [{"name": "Hades", "save_paths": [{"unit_type": "File", "path": "$work/saves/slot.sav"}],
            "game_path": null}],
 "settings": {"exit_to_tray": false}}
EOF
echo '{"name": "Hades", "backups": []}' >"$data/save_data/Hades/Backups.json"

# Runs the command line in the data folder: its status in $status, its output in $work/cli.log
# (through a pipe, which a file size limit does not cover).
cli() {
  set +e
  (cd "$data" && "$@" 2>&1) | cat >"$work/cli.log"
  status=${PIPESTATUS[0]}
  set -e
}
cli_says() { grep -q -- "$1" "$work/cli.log" || fail "the command line did not say \"$1\""; }

start_virtual_display
start_app "$data" window
wait_for 30 has_main_window || fail "no window"

cli prlimit --fsize=0 "$program" backup Hades -m "handed over"
[ "$status" -eq 0 ] || fail "a backup handed to the window ended with status $status"
cli_says "Backed up Hades as "
[ "$(ls "$data/save_data/Hades" | grep -c '\.zip$')" -eq 1 ] || fail "the window made no archive"
echo "ok: the window's process carries out a backup for a command line that cannot write"

cli prlimit --fsize=0 "$program" list Hades --json
[ "$status" -eq 0 ] || fail "a listing handed to the window ended with status $status"
cli_says '"describe": "handed over"'
echo "ok: a listing comes back from the window with its output"

# Text beyond ASCII and a "--" of the command line's own come through as typed, under any locale.
cli env LC_ALL=C "$program" backup Hades -m "存档 ✓ --"
[ "$status" -eq 0 ] || fail "a backup described beyond ASCII ended with status $status"
cli env LC_ALL=C "$program" backup Hades -m --
[ "$status" -eq 0 ] || fail "a backup described \"--\" ended with status $status: $(cat "$work/cli.log")"
cli env LC_ALL=C "$program" list Hades --json
cp "$work/cli.log" "$work/handed.json"
grep -qF '"describe": "存档 ✓ --"' "$work/handed.json" || fail "the listing reads $(cat "$work/handed.json")"
grep -qF '"describe": "--"' "$work/handed.json" || fail "the listing lacks the backup described --"
echo "ok: a handed-over command line keeps its text beyond ASCII and its own \"--\""

echo "played since" >"$work/saves/slot.sav"
cli "$program" restore Hades
[ "$status" -eq 0 ] || fail "a restore handed to the window ended with status $status"
[ "$(cat "$work/saves/slot.sav")" = "first run" ] || fail "the restore did not put the save back"
echo "ok: a restore handed to the window puts the newest backup back"

cli "$program" backup Nope
[ "$status" -eq 1 ] || fail "a failure handed over ended with status $status"
cli_says 'No game named "Nope"'
cli "$program" backup
[ "$status" -eq 2 ] || fail "a command line without a game ended with status $status"
cli_says "backup needs a game"
echo "ok: failures end with status 1 and their text, usage errors with status 2"

kill "$app_pid"
wait_for 20 has_ended || fail "the window did not end"
cli env LC_ALL=C "$program" list Hades --json
cmp -s "$work/cli.log" "$work/handed.json" ||
  fail "the listing on its own differs from the handed-over one: $(diff "$work/handed.json" "$work/cli.log")"
echo "ok: the handed-over listing is byte for byte the listing on its own"
cli prlimit --fsize=0 "$program" backup Hades -m "alone"
[ "$status" -ne 0 ] || fail "without the window a command line that cannot write backed up"
cli "$program" backup Hades -m "alone"
[ "$status" -eq 0 ] || fail "without the window the backup ended with status $status"
[ "$(ls "$data/save_data/Hades" | grep -c '\.zip$')" -ge 2 ] || fail "no archive made alone"
echo "ok: without the window the command line runs on its own"
