export default {
  search_local: '自动识别本地游戏',
  save_current_profile: '保存当前编辑的配置',
  reset_current_profile: '重置当前配置',
  duplicated_filename_error: '该软件暂不支持同名文件/文件夹出现',
  wip_warning: '--WIP-- 这个功能尚未完成',
  no_name_error: '请至少输入游戏名和一个存档路径',
  add_game_success: '添加成功',
  input_game_name_prompt: '请输入游戏名（必须）',
  game_name: '游戏名称',
  input_game_launch_path_prompt: '请选择游戏启动文件（非必须）',
  game_launch_path: '启动文件',
  add_save_directory: '添加存档文件夹',
  add_save_file: '添加存档文件',
  type: '类型',
  operations: '控制',
  remove: '移除',
  path: '路径',
  warning_for_save_file:
    '暂时不支持添加同名文件、文件夹，请勿这样使用，如果有需要，请反馈给我，我将考虑制作',
  change_game_success: '游戏配置修改成功',
  // The view appends the game's name directly.
  change_target_not_exists_error: '要修改的游戏不存在：',
}
