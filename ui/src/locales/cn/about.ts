export default {
  project_initiator: '本项目的创始者',
  ea_tester: '早期测试者',
  developer: '项目开发者',
  frontend_framework: '前端框架',
  desktop_framework: '桌面应用框架',
  ui_framework: 'UI框架',
  content_1: 'Quillfen 是一款开源的游戏存档管理工具，帮助你轻松备份和恢复电脑游戏的存档。',
  content_2:
    '设计该软件的初衷是为了方便玩家们管理自己的游戏存档，但是由于游戏数量众多，难以一一适配， 所以游戏路径只能靠手动导入，如果你感兴趣的话，可以尝试参与改善本项目。',
  support_me: '支持我',
  support_me_content_1:
    '你可以点击下方的“开源地址”，在上面为我点一个Star，这是对我很大的鼓励，也可以通过开源平台为这个项目贡献代码和提出问题。',
  support_me_content_2: '如果你是普通用户，可以考虑请我喝杯饮料，我会非常感激。',
  thank_you_list: '感谢名单',
  frameworks: '使用框架',
  official_website: '官方网站',
  version: '版本号: {0}',
  help: '帮助文档',
  source_code: '开源地址',
}
