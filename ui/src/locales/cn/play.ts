// Playing a game through Quillfen, backed up when it ends.
export default {
  backup_on_exit: '游戏退出后自动备份',
  backup_on_exit_hint: '开启后，“启动游戏”会等待游戏及其启动的所有进程退出，然后自动备份（描述为 Auto Backup on Exit）',
  running_for: '游戏运行中，已运行 {0} 分钟',
  unwatched: '无法跟踪以这种方式启动的游戏何时退出，退出后不会自动备份',
  ended: '游戏已退出，已自动备份',
  ended_failed: '游戏已退出，但自动备份失败',
  sync_around_play: '游玩前后同步',
  sync_around_play_hint:
    '开启后，启动游戏前先与云端同步，若其他设备有较新的备份且本机存档未改动则先恢复它；游戏退出并备份后再同步一次',
  last_played: '上次游玩：{0}，共游玩 {1}',
  hours_minutes: '{0} 小时 {1} 分钟',
  minutes: '{0} 分钟',
}
