// Texts of our own that say why something was refused or what exactly happened, where the
// other sections only say that it failed.
export default {
  name_blank: '游戏名不能为空，也不能只有空格',
  name_dots: '游戏名不能是“.”或“..”',
  name_separator: '游戏名不能包含“/”或“\\”',
  name_too_long: '游戏名太长：最多 255 字节（约 85 个汉字）',
  replace_title: '替换已有游戏',
  replace_prompt:
    '已经有同名的游戏。保存后，它的存档位置和启动文件将被这里的替换（已有的备份会保留）。继续吗？',
  replace_confirm: '替换',
  endpoint_empty: 'WebDAV地址不能为空',
  endpoint_malformed: 'WebDAV地址无效：应是 http:// 或 https:// 开头、带有主机名的地址',
  endpoint_scheme: 'WebDAV地址必须以 http:// 或 https:// 开头',
  always_sync_without_webdav: '随时同步需要先选择 WebDAV 并填写可用的地址，否则每次备份都会上传失败',
  description_too_long: '描述最多 {0} 个字',
  no_games_hint: '还没有游戏。用下方的“添加游戏”登记一个，它就会出现在这里',
}
