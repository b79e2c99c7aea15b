import { createApp, watch } from 'vue'
import 'element-plus/dist/index.css'
import 'element-plus/theme-chalk/dark/css-vars.css'
import './theme.css'
import App from './App.vue'
import { installElementPlus, loadRestOfElementPlus } from './elementPlus'
import { i18n } from './i18n'
import { createAppRouter } from './router'
import { useConfigStore } from './stores/config'

const app = createApp(App).use(i18n).use(createAppRouter())
installElementPlus(app)
app.mount('#app')

// Once the side bar shows the configuration, the rest of the components load in the background,
// so that the first view opened after it rarely waits.
const { loaded } = useConfigStore()
const stop = watch(loaded, (now) => {
  if (!now) return
  stop()
  setTimeout(() => void loadRestOfElementPlus(), 0)
})
