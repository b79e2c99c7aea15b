export default {
  title: '配置文件无法使用',
  file: '文件',
  place: '第 {0} 行第 {1} 列',
  reason: '原因',
  hint: '可以打开所在文件夹手动修复后点击“重试”，或使用默认配置启动（原文件会另存一份带日期的副本，不会丢失）',
  open_folder: '打开所在文件夹',
  start_from_defaults: '使用默认配置启动',
  confirm_defaults: '确认使用默认配置启动?',
  retry: '重试',
  kept: '原配置文件已另存为 {0}',
  defaults_failed: '使用默认配置启动失败',
}
