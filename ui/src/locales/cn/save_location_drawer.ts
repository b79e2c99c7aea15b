export default {
  drawer_title: '以下是受管理文件列表',
  type: '类别',
  prompt: '路径（单击以复制）',
}
