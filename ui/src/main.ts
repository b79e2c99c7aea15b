import { createApp } from 'vue'
import 'element-plus/dist/index.css'
import 'element-plus/theme-chalk/dark/css-vars.css'
import App from './App.vue'
import { installElementPlus } from './elementPlus'
import { i18n } from './i18n'
import { createAppRouter } from './router'

const app = createApp(App).use(i18n).use(createAppRouter())
installElementPlus(app)
app.mount('#app')
