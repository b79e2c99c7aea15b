// Playing a game through Quillfen, backed up when it ends.
export default {
  backup_on_exit: '游戏退出后自动备份',
  backup_on_exit_hint: '开启后，“启动游戏”会等待游戏及其启动的所有进程退出，然后自动备份（描述为 Auto Backup on Exit）',
  running_for: '游戏运行中，已运行 {0} 分钟',
  unwatched: '无法跟踪以这种方式启动的游戏何时退出，退出后不会自动备份',
  ended: '游戏已退出，已自动备份',
  ended_failed: '游戏已退出，但自动备份失败',
}
