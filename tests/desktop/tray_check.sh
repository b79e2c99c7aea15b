#!/usr/bin/env bash
# Runs the real program in tray mode beside a stand-in StatusNotifier watcher (fake_watcher.cpp) and
# a stand-in notification server (fake_notifications.cpp) that records every notification, and
# speaks to its indicator over the session bus as a host would:
#   - the indicator is Active, with the icon name and an absolute icon folder that holds the icon;
#   - its menu is exactly the tray menu: labels, submenu and separator, no toggles, no shortcuts;
#   - the host's secondary activation opens the closed window and closes it again;
#   - clicking "快速备份" while no game is the quick actions' target notifies "错误" / "未选择游戏"
#     under the program's identity and packs nothing of the registered game. Choosing a target
#     takes the page's set_quick_backup_game, which this test has no way to call;
#   - clicking "退出" ends the process with status 0.
#
#   tray_check.sh PATH_TO_QUILLFEN PATH_TO_FAKE_WATCHER PATH_TO_FAKE_NOTIFICATIONS
set -euo pipefail

program=$(realpath "$1")
watcher=$(realpath "$2")
notifier=$(realpath "$3")
source "$(dirname "$(realpath "$0")")/virtual_display.sh"
start_virtual_display

"$watcher" >"$work/watcher.out" 2>"$work/watcher.log" &
pids+=($!)
wait_for 10 grep -q ready "$work/watcher.out" || fail "the stand-in watcher did not start"
# Started before the program, so that none of its notifications goes unseen.
notifications="$work/notifications"
"$notifier" "$notifications" >"$work/notifier.out" 2>"$work/notifier.log" &
pids+=($!)
wait_for 10 grep -q ready "$work/notifier.out" || fail "the stand-in notification server did not start"

# A registered game with a real save file and an empty catalogue, so that a backup made by mistake
# would show as an archive or a catalogue entry.
folder="$work/folder"
game="Quill Game"
mkdir -p "$folder/saves" "$folder/save_data/$game"
printf 'slot one\n' >"$folder/saves/slot1.sav"
printf '%s' "{\"version\": \"1.0.0\", \"backup_path\": \"./save_data\", \"games\": [{\"name\": \"$game\",
  \"save_paths\": [{\"unit_type\": \"File\", \"path\": \"$folder/saves/slot1.sav\"}], \"game_path\": null}],
  \"settings\": {\"prompt_when_not_described\": false, \"extra_backup_when_apply\": true,
  \"show_edit_button\": false, \"prompt_when_auto_backup\": true, \"exit_to_tray\": true,
  \"cloud_settings\": {\"always_sync\": false, \"auto_sync_interval\": 0,
  \"backend\": {\"type\": \"Disabled\"}}}}" >"$folder/Quillfen.config.json"
printf '%s' "{\"name\": \"$game\", \"backups\": []}" >"$folder/save_data/$game/Backups.json"
cp "$folder/save_data/$game/Backups.json" "$work/catalogue.before"
start_app "$folder" app
wait_for 60 has_main_window || fail "no window in tray mode"
wait_for 20 test "$(wc -l <"$work/watcher.out")" -ge 2 || fail "no indicator registered"
read -r sender item < <(sed -n 2p "$work/watcher.out")

property() {
  gdbus call --session --dest "$sender" --object-path "$item" \
    --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem "$1"
}
[ "$(property Status)" = "(<'Active'>,)" ] || fail "the indicator is not Active: $(property Status)"
[ "$(property IconName)" = "(<'quillfen-tray'>,)" ] || fail "icon name $(property IconName)"
icons=$(property IconThemePath | sed -E "s/^\(<'(.*)'>,\)$/\1/")
[[ "$icons" == /* ]] || fail "the icon folder $icons is not absolute"
[ -f "$icons/quillfen-tray.png" ] || fail "no icon in $icons"
echo "ok: the indicator is Active with its icon from $icons"

layout=$(gdbus call --session --dest "$sender" --object-path "$item/Menu" \
  --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]')
entries=$(grep -oE "'label': <'[^']*'>|'type': <'separator'>" <<<"$layout" |
  sed -E "s/'label': <'(.*)'>/\1/; s/'type': <'separator'>/---/" | paste -sd '|')
expected="未选择游戏|自动备份间隔|关闭自动备份|5分钟|10分钟|30分钟|60分钟|快速备份|快速读档|---|退出"
[ "$entries" = "$expected" ] || fail "the menu reads $entries"
grep -qE "\{[^}]*<'自动备份间隔'>[^}]*\}, \[<\([0-9]+, \{[^}]*'label': <'关闭自动备份'>" <<<"$layout" ||
  fail "the intervals are not a submenu of 自动备份间隔"
! grep -qE "toggle-type|toggle-state|shortcut" <<<"$layout" || fail "the menu has check marks or shortcuts"
echo "ok: the menu is the tray menu"

visible_windows() { xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null | wc -l; }
secondary_activate() {
  gdbus call --session --dest "$sender" --object-path "$item" \
    --method org.kde.StatusNotifierItem.SecondaryActivate 0 0 >/dev/null
}
"$desktop_tests/close_window.py" "$(main_window)"
wait_for 15 test "$(visible_windows)" -eq 0 || fail "the window did not close"
secondary_activate
wait_for 30 test "$(visible_windows)" -ge 1 || fail "the secondary activation did not open the window"
secondary_activate
wait_for 15 test "$(visible_windows)" -eq 0 || fail "a second secondary activation did not close it"
is_running || fail "the process ended with its window in tray mode"
echo "ok: the host's secondary activation toggles the window"

# The automatic backup announces itself once at start; the record holds nothing else before the click.
timer_start=$'Auto Backup Info\t初始化\t初始化Notification'
wait_for 20 grep -qxF "$timer_start" "$notifications" ||
  fail "no start notification of the automatic backup was recorded: $(cat "$notifications")"
[ "$(cat "$notifications")" = "$timer_start" ] || fail "before the click the record reads $(cat "$notifications")"
backup_id=$(grep -oE "\(([0-9]+), \{'label': <'快速备份'>" <<<"$layout" | grep -oE "[0-9]+")
[ -n "$backup_id" ] || fail "no id for 快速备份 in the menu"
gdbus call --session --dest "$sender" --object-path "$item/Menu" \
  --method com.canonical.dbusmenu.Event -- "$backup_id" clicked '<0>' 0 >/dev/null ||
  fail "the menu refused the click on 快速备份"
wait_for 20 test "$(wc -l <"$notifications")" -ge 2 || fail "快速备份 sent no notification"
expected_record="$timer_start"$'\napp.quillfen.Quillfen\t错误\t未选择游戏'
[ "$(cat "$notifications")" = "$expected_record" ] || fail "after 快速备份 the record reads $(cat "$notifications")"
[ "$(ls -A "$folder/save_data/$game")" = "Backups.json" ] ||
  fail "快速备份 without a chosen game left $(ls -A "$folder/save_data/$game")"
cmp -s "$work/catalogue.before" "$folder/save_data/$game/Backups.json" ||
  fail "快速备份 without a chosen game changed the catalogue: $(cat "$folder/save_data/$game/Backups.json")"
[ "$(ls -A "$folder/save_data")" = "$game" ] || fail "the backup folder holds $(ls -A "$folder/save_data")"
is_running || fail "the process ended after 快速备份"
echo "ok: 快速备份 without a chosen game notifies 错误 / 未选择游戏 and packs nothing"

quit_id=$(grep -oE "\(([0-9]+), \{'label': <'退出'>" <<<"$layout" | grep -oE "[0-9]+")
# The program may end before it answers the click; that it ends is what counts.
gdbus call --session --dest "$sender" --object-path "$item/Menu" \
  --method com.canonical.dbusmenu.Event -- "$quit_id" clicked '<0>' 0 >/dev/null 2>&1 || true
wait_for 15 has_ended || fail "退出 did not end the process"
set +e
wait "$app_pid"
status=$?
set -e
[ "$status" -eq 0 ] || fail "退出 ended the process with status $status"
echo "ok: 退出 ends the process with status 0"
echo "PASS"
