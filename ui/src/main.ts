import { createApp } from 'vue'
import ElementPlus from 'element-plus'
import 'element-plus/dist/index.css'
import 'element-plus/theme-chalk/dark/css-vars.css'
import './theme.css'
import App from './App.vue'
import { i18n } from './i18n'
import { createAppRouter } from './router'

createApp(App).use(i18n).use(ElementPlus).use(createAppRouter()).mount('#app')
