#!/usr/bin/env bash
# The real desktop program started on a configuration file cut short and left readable by others:
#   - at start the file is narrowed to its owner and otherwise left as it was;
#   - the window shows the page's start-up error, whose "打开所在文件夹" hands the file's folder to
#     xdg-open (a stand-in on PATH records what it was given) through the window's own transport;
#   - nothing writes over the damaged file, and no copy is made while nothing replaces it.
#
#   damaged_config.sh PATH_TO_QUILLFEN
set -euo pipefail

program=$(realpath "$1")
source "$(dirname "$(realpath "$0")")/virtual_display.sh"

folder="$work/damaged"
mkdir "$folder"
damaged='{
  "version": "1.0.0",
  "backup_path": "./save_data",
  "games": [
    {"name": "Cel'
printf '%s' "$damaged" >"$folder/Quillfen.config.json"
chmod 0644 "$folder/Quillfen.config.json"

tools="$work/tools"
mkdir "$tools"
printf '#!/bin/sh\nprintf "%%s" "$1" > "%s/opened"\n' "$work" >"$tools/xdg-open"
chmod 0755 "$tools/xdg-open"
export PATH="$tools:$PATH"

start_virtual_display
start_app "$folder" damaged
wait_for 60 has_main_window || fail "no window on a damaged configuration"
mode=$(stat -c %a "$folder/Quillfen.config.json")
[ "$mode" = 600 ] || fail "the configuration is $mode after start, not 600"
echo "ok: the configuration file was narrowed to its owner at start"

# The page checks the file and asks what is wrong as soon as it runs; click the first of the view's
# buttons, at the top left of the page's main area, until the opener has run.
window=$(main_window)
click_open_folder() {
  xdotool mousemove --window "$window" 330 160 click 1
  sleep 1
  [ -f "$work/opened" ]
}
wait_for 60 click_open_folder || fail "\"打开所在文件夹\" did not reach the opener"
[ "$(cat "$work/opened")" = "$folder" ] || fail "the opener was given $(cat "$work/opened"), not $folder"
echo "ok: the start-up error's \"打开所在文件夹\" opened the configuration's folder"

[ "$(cat "$folder/Quillfen.config.json")" = "$damaged" ] || fail "the damaged file was changed"
[ -z "$(find "$folder" -name 'Quillfen.config.json.damaged-*')" ] || fail "a copy was made although nothing replaced the file"
echo "ok: the damaged file is untouched"
