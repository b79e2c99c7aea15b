// The Element Plus components the page's templates use, registered one by one instead of the
// whole library: the library's own install evaluates and registers every one of its components
// at start, which was most of the time between the window's map and a usable page. The first
// view (the frame, the side bar, the welcome view, the configuration error) needs only the ones
// here (the tooltip too: the side bar's long names get one); the rest (elementPlusRest.ts) load
// once the configuration has loaded, or first when a view that needs them is opened (the router
// waits for them), so they never hold up the start. A test (elementPlus.test.ts) fails when a
// template names a component registered nowhere.
import type { App, Component } from 'vue'
import {
  ElAlert,
  ElAside,
  ElButton,
  ElCard,
  ElContainer,
  ElIcon,
  ElMain,
  ElMenu,
  ElMenuItem,
  ElPopconfirm,
  ElScrollbar,
  ElSubMenu,
  ElTooltip,
} from 'element-plus'
// Their styles, each with the styles it builds on, instead of the library's whole style sheet
// (0.37 MB), which the web view read and matched before it could draw anything. The toasts and
// confirmations (toast.ts, dialogs.ts) can show on the first view, so theirs come first too.
import 'element-plus/es/components/alert/style/css'
import 'element-plus/es/components/aside/style/css'
import 'element-plus/es/components/button/style/css'
import 'element-plus/es/components/card/style/css'
import 'element-plus/es/components/container/style/css'
import 'element-plus/es/components/icon/style/css'
import 'element-plus/es/components/main/style/css'
import 'element-plus/es/components/menu/style/css'
import 'element-plus/es/components/menu-item/style/css'
import 'element-plus/es/components/popconfirm/style/css'
import 'element-plus/es/components/scrollbar/style/css'
import 'element-plus/es/components/sub-menu/style/css'
import 'element-plus/es/components/tooltip/style/css'
import 'element-plus/es/components/notification/style/css'
import 'element-plus/es/components/message-box/style/css'

export const firstViewComponents: Record<string, Component> = {
  ElAlert,
  ElAside,
  ElButton,
  ElCard,
  ElContainer,
  ElIcon,
  ElMain,
  ElMenu,
  ElMenuItem,
  ElPopconfirm,
  ElScrollbar,
  ElSubMenu,
  ElTooltip,
}

let installedOn: App | null = null
let rest: Promise<void> | null = null

function register(app: App, components: Record<string, Component>): void {
  for (const [name, component] of Object.entries(components)) app.component(name, component)
}

export function installElementPlus(app: App): void {
  register(app, firstViewComponents)
  installedOn = app
}

// Loads and registers the other components once; every call answers when they are registered.
export function loadRestOfElementPlus(): Promise<void> {
  rest ??= import('./elementPlusRest').then(({ restComponents }) => {
    if (installedOn) register(installedOn, restComponents)
  })
  return rest
}
