export default {
  early_access_warning: '这是一个早期测试版本，不能保证稳定性，请谨慎使用',
}
