// How many automatic backups each game keeps on this machine, and the backups kept for good.
export default {
  title: '本机设置',
  keep_auto_backups: '自动备份保留数量',
  keep_hint: '调低数量后，多出的自动备份会在下一次自动备份时删除；手动备份和永久保留的备份不会被删除',
  skip_unchanged: '跳过无变化的自动备份',
  keep_forever: '永久保留',
  kept_success: '已设为永久保留',
  unkept_success: '已取消永久保留',
  kept_failed: '设置永久保留失败',
  load_failed: '读取自动备份保留设置失败',
  save_failed: '保存自动备份保留设置失败',
}
