export default {
  error: '错误',
  warning: '警告',
  success: '成功',
  info: '信息提示',
  navigate_to: '导航至',
  save_manage: '存档管理',
  open_log: '打开日志',
}
