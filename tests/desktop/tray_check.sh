#!/usr/bin/env bash
# Runs the program in tray mode beside a stand-in StatusNotifier watcher (fake_watcher.cpp) and a
# stand-in notification server (fake_notifications.cpp) that records every notification, and
# speaks to its indicator over the session bus as a host would. The program is the real one with a
# page of one button (tray_page/) that chooses the quick actions' game through the page's command,
# so that the test clicks it in the window as a user clicks "启用快捷备份".
# With the watcher running at start:
#   - the indicator is Active, with the icon name and an absolute icon folder that holds the icon;
#   - its menu is exactly the tray menu: labels, submenu and separator, no toggles, no shortcuts;
#   - clicking "快速备份" while no game is chosen notifies "错误" / "未选择游戏" under the
#     program's identity and packs nothing of the registered game;
#   - once the page has chosen the game, the menu's first item reads its name, and "快速备份"
#     writes an archive into the game's backup folder, a catalogue entry "Quick Backup" and the
#     notification "成功" / "\"<name>\"备份成功" (its body escaped, as the server reads markup);
#   - the host's secondary activation opens the closed window and closes it again;
#   - clicking "退出" ends the process with status 0.
# With the watcher started after the program:
#   - the program says once on standard error that no tray runs, the indicator registers as soon
#     as the watcher is there, and the process then outlives its window and comes back through the
#     secondary activation;
#   - when the watcher goes and comes back, the indicator registers again;
#   - once the watcher is gone again, closing the window ends the process with status 0.
# Neither run may log a critical warning.
#
#   tray_check.sh PATH_TO_QUILLFEN_TRAY_PROBE PATH_TO_FAKE_WATCHER PATH_TO_FAKE_NOTIFICATIONS
set -euo pipefail

program=$(realpath "$1")
watcher=$(realpath "$2")
notifier=$(realpath "$3")
source "$(dirname "$(realpath "$0")")/virtual_display.sh"
start_virtual_display

# Starts a watcher whose output goes to $work/$1.out; its process id in watcher_pid.
start_watcher() {
  "$watcher" >"$work/$1.out" 2>"$work/$1.log" &
  watcher_pid=$!
  pids+=("$watcher_pid")
  wait_for 10 grep -qs ready "$work/$1.out" || fail "the stand-in watcher did not start"
}
stop_watcher() {
  kill "$watcher_pid"
  wait "$watcher_pid" 2>/dev/null || true
}
# Waits for the program's indicator to register with the watcher of $1.out; sets sender and item.
await_indicator() {
  wait_for 20 has_lines "$work/$1.out" 2 || fail "no indicator registered"
  read -r sender item < <(sed -n 2p "$work/$1.out")
}
property() {
  gdbus call --session --dest "$sender" --object-path "$item" \
    --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem "$1"
}
menu_layout() {
  gdbus call --session --dest "$sender" --object-path "$item/Menu" \
    --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]'
}
menu_id() { grep -oE "\(([0-9]+), \{'label': <'$1'>" <<<"$layout" | grep -oE "[0-9]+"; }
click_menu() {
  gdbus call --session --dest "$sender" --object-path "$item/Menu" \
    --method com.canonical.dbusmenu.Event -- "$(menu_id "$1")" clicked '<0>' 0 >/dev/null
}
secondary_activate() {
  gdbus call --session --dest "$sender" --object-path "$item" \
    --method org.kde.StatusNotifierItem.SecondaryActivate 0 0 >/dev/null
}
# Windows created again have no title: the program's visible window is found by its process.
shown_window() { xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null | awk 'NR == 1'; }
shows_windows() { [ "$(xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null | wc -l)" "$1" "$2" ]; }
# Whether file $1 holds at least $2 lines.
has_lines() { [ "$(wc -l <"$1")" -ge "$2" ]; }
expect_status_0() {
  set +e
  wait "$app_pid"
  local status=$?
  set -e
  [ "$status" -eq 0 ] || fail "$1 ended the process with status $status"
}

# ---- The watcher runs at start ------------------------------------------------------------------

start_watcher watcher
# Started before the program, so that none of its notifications goes unseen.
notifications="$work/notifications"
"$notifier" "$notifications" >"$work/notifier.out" 2>"$work/notifier.log" &
pids+=($!)
wait_for 10 grep -q ready "$work/notifier.out" || fail "the stand-in notification server did not start"

# A registered game with a real save file and an empty catalogue, so that a backup made by mistake
# would show as an archive or a catalogue entry.
folder="$work/folder"
# A name that notification servers would take for markup if it were sent as it stands.
game="Quill <b>&amp; 存档"
escaped_game="Quill &lt;b&gt;&amp;amp; 存档"
mkdir -p "$folder/saves" "$folder/save_data/$game"
printf 'slot one\n' >"$folder/saves/slot1.sav"
printf '%s' "{\"version\": \"1.0.0\", \"backup_path\": \"./save_data\", \"games\": [{\"name\": \"$game\",
  \"save_paths\": [{\"unit_type\": \"File\", \"path\": \"$folder/saves/slot1.sav\"}], \"game_path\": null}],
  \"settings\": {\"prompt_when_not_described\": false, \"extra_backup_when_apply\": true,
  \"show_edit_button\": false, \"prompt_when_auto_backup\": true, \"exit_to_tray\": true,
  \"cloud_settings\": {\"always_sync\": false, \"auto_sync_interval\": 0,
  \"backend\": {\"type\": \"Disabled\"}}}}" >"$folder/Quillfen.config.json"
catalogue="$folder/save_data/$game/Backups.json"
printf '%s' "{\"name\": \"$game\", \"backups\": []}" >"$catalogue"
cp "$catalogue" "$work/catalogue.before"
start_app "$folder" app
wait_for 60 has_main_window || fail "no window in tray mode"
await_indicator watcher

[ "$(property Status)" = "(<'Active'>,)" ] || fail "the indicator is not Active: $(property Status)"
[ "$(property IconName)" = "(<'quillfen-tray'>,)" ] || fail "icon name $(property IconName)"
icons=$(property IconThemePath | sed -E "s/^\(<'(.*)'>,\)$/\1/")
[[ "$icons" == /* ]] || fail "the icon folder $icons is not absolute"
[ -f "$icons/quillfen-tray.png" ] || fail "no icon in $icons"
echo "ok: the indicator is Active with its icon from $icons"

layout=$(menu_layout)
labels() {
  grep -oE "'label': <'[^']*'>|'type': <'separator'>" |
    sed -E "s/'label': <'(.*)'>/\1/; s/'type': <'separator'>/---/" | paste -sd '|'
}
entries=$(labels <<<"$layout")
expected="未选择游戏|自动备份间隔|关闭自动备份|5分钟|10分钟|30分钟|60分钟|快速备份|快速读档|---|退出"
[ "$entries" = "$expected" ] || fail "the menu reads $entries"
grep -qE "\{[^}]*<'自动备份间隔'>[^}]*\}, \[<\([0-9]+, \{[^}]*'label': <'关闭自动备份'>" <<<"$layout" ||
  fail "the intervals are not a submenu of 自动备份间隔"
! grep -qE "toggle-type|toggle-state|shortcut" <<<"$layout" || fail "the menu has check marks or shortcuts"
echo "ok: the menu is the tray menu"

# The automatic backup announces itself once at start; the record holds nothing else before the click.
timer_start=$'Auto Backup Info\t初始化\t初始化Notification'
wait_for 20 grep -qxF "$timer_start" "$notifications" ||
  fail "no start notification of the automatic backup was recorded: $(cat "$notifications")"
[ "$(cat "$notifications")" = "$timer_start" ] || fail "before the click the record reads $(cat "$notifications")"
click_menu 快速备份 || fail "the menu refused the click on 快速备份"
wait_for 20 has_lines "$notifications" 2 || fail "快速备份 sent no notification"
expected_record="$timer_start"$'\napp.quillfen.Quillfen\t错误\t未选择游戏'
[ "$(cat "$notifications")" = "$expected_record" ] || fail "after 快速备份 the record reads $(cat "$notifications")"
[ "$(ls -A "$folder/save_data/$game")" = "Backups.json" ] ||
  fail "快速备份 without a chosen game left $(ls -A "$folder/save_data/$game")"
cmp -s "$work/catalogue.before" "$catalogue" ||
  fail "快速备份 without a chosen game changed the catalogue: $(cat "$catalogue")"
in_tree() { ls -A "$folder/save_data" | grep -vx 'Quillfen.backup-tree'; }
[ "$(in_tree)" = "$game" ] || fail "the backup folder holds $(in_tree)"
is_running || fail "the process ended after 快速备份"
echo "ok: 快速备份 without a chosen game notifies 错误 / 未选择游戏 and packs nothing"

# The page's button covers the window. Clicks before the page has loaded are lost, so the test
# clicks until the menu follows.
first_label() { menu_layout | labels | cut -d '|' -f 1; }
choose_game() {
  xdotool mousemove --window "$(main_window)" 640 360 click 1
  sleep 0.5
  [ "$(first_label)" = "$game" ]
}
wait_for 30 choose_game || fail "after a click on the page's button the menu's first item reads $(first_label)"
echo "ok: the page's set_quick_backup_game retitles the menu's first item $game"

click_menu 快速备份 || fail "the menu refused the click on 快速备份"
wait_for 30 has_lines "$notifications" 3 || fail "快速备份 with the game sent no notification"
expected_record+=$'\napp.quillfen.Quillfen\t成功\t&quot;'"$escaped_game"'&quot;备份成功'
[ "$(cat "$notifications")" = "$expected_record" ] || fail "after 快速备份 the record reads $(cat "$notifications")"
python3 - "$folder" "$game" <<'EOF' || fail "快速备份 left no archive of the save with its catalogue entry"
import json, os, sys, zipfile
folder, game = sys.argv[1:]
games_folder = os.path.join(folder, "save_data", game)
with open(os.path.join(games_folder, "Backups.json"), encoding="utf-8") as file:
    backups = json.load(file)["backups"]
assert [entry["describe"] for entry in backups] == ["Quick Backup"], backups
archive = os.path.normpath(os.path.join(folder, backups[0]["path"]))
assert os.path.dirname(archive) == games_folder, archive
assert sorted(os.listdir(games_folder)) == sorted(["Backups.json", os.path.basename(archive)])
with zipfile.ZipFile(archive) as packed:
    assert [packed.read(name) for name in packed.namelist()] == [b"slot one\n"], packed.namelist()
EOF
echo "ok: 快速备份 packs the chosen game with the entry Quick Backup and notifies its success"

"$desktop_tests/close_window.py" "$(main_window)"
wait_for 15 shows_windows -eq 0 || fail "the window did not close"
secondary_activate
wait_for 30 shows_windows -ge 1 || fail "the secondary activation did not open the window"
secondary_activate
wait_for 15 shows_windows -eq 0 || fail "a second secondary activation did not close it"
is_running || fail "the process ended with its window in tray mode"
echo "ok: the host's secondary activation toggles the window"

# The program may end before it answers the click; that it ends is what counts.
click_menu 退出 2>/dev/null || true
wait_for 15 has_ended || fail "退出 did not end the process"
expect_status_0 退出
echo "ok: 退出 ends the process with status 0"

# ---- The watcher starts after the program -------------------------------------------------------

stop_watcher
start_app "$folder" late
wait_for 60 has_main_window || fail "no window without a watcher"
no_tray="no system tray is running"
wait_for 10 grep -q "$no_tray" "$work/late.log" || fail "no word on standard error about the missing tray"
# Closes the shown window, sees the process stay, and brings the window back through the host.
outlives_window() {
  "$desktop_tests/close_window.py" "$(shown_window)"
  wait_for 15 shows_windows -eq 0 || fail "the window did not close"
  sleep 2
  is_running || fail "the process ended with its window although a watcher runs"
  secondary_activate
  wait_for 30 shows_windows -ge 1 || fail "the secondary activation did not open the window"
}
start_watcher late-watcher
await_indicator late-watcher
[ "$(property Status)" = "(<'Active'>,)" ] || fail "the late indicator is not Active: $(property Status)"
outlives_window
echo "ok: a watcher started later gets the indicator, and the process outlives its window"

stop_watcher
start_watcher watcher-again
await_indicator watcher-again
outlives_window
echo "ok: the indicator registers again with a watcher that comes back"

stop_watcher
"$desktop_tests/close_window.py" "$(shown_window)"
wait_for 15 has_ended || fail "with the watcher gone, closing the window left an invisible process"
expect_status_0 "closing the window without a tray"
[ "$(grep -c "system tray" "$work/late.log")" -eq 1 ] || fail "not one line about the tray: $(cat "$work/late.log")"
echo "ok: once the watcher is gone, the process ends with its window"

# Under load libayatana-appindicator has been seen to fail its registration with a critical
# warning about the bus connection; neither run may show one.
! grep -E "CRITICAL|assertion" "$work/app.log" "$work/late.log" || fail "the program logged a critical warning"
echo "ok: no critical warnings"
echo "PASS"
