export default {
  homepage: '欢迎界面',
  add_game: '添加游戏',
  sync_settings: '同步',
  settings: '设置',
  about: '关于',
}
