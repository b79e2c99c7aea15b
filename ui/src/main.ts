import { createApp, watch } from 'vue'
// First, so that the page's own styles below come after the components' and win over them.
import { installElementPlus, loadRestOfElementPlus } from './elementPlus'
import 'element-plus/theme-chalk/dark/css-vars.css'
import './theme.css'
import App from './App.vue'
import { i18n } from './i18n'
import { createAppRouter } from './router'
import { useConfigStore } from './stores/config'

const app = createApp(App).use(i18n).use(createAppRouter())
installElementPlus(app)
app.mount('#app')

// Once the side bar shows the configuration, the rest of the components load in the background,
// so that the first view opened after it rarely waits; after the frame that shows it, which they
// would otherwise hold back. The configuration may have come with the page, loaded from the start.
const { loaded } = useConfigStore()
let restRequested = false
watch(
  loaded,
  (now) => {
    if (!now || restRequested) return
    restRequested = true
    requestAnimationFrame(() => setTimeout(() => void loadRestOfElementPlus(), 0))
  },
  { immediate: true },
)
