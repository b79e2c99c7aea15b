// The Element Plus components the page's templates use, registered one by one instead of the
// whole library: the library's own install evaluates and registers every one of its components
// at start, which was most of the time between the window's map and a usable page. A test
// (elementPlus.test.ts) fails when a template names a component missing here.
import type { App, Component } from 'vue'
import {
  ElAlert,
  ElAside,
  ElButton,
  ElCard,
  ElCollapse,
  ElCollapseItem,
  ElContainer,
  ElDrawer,
  ElForm,
  ElFormItem,
  ElIcon,
  ElInput,
  ElInputNumber,
  ElLink,
  ElMain,
  ElMenu,
  ElMenuItem,
  ElOption,
  ElPopconfirm,
  ElProgress,
  ElScrollbar,
  ElSelect,
  ElSubMenu,
  ElSwitch,
  ElTable,
  ElTableColumn,
  ElTag,
  ElTimeline,
  ElTimelineItem,
  ElTooltip,
} from 'element-plus'

export const elementComponents: Record<string, Component> = {
  ElAlert,
  ElAside,
  ElButton,
  ElCard,
  ElCollapse,
  ElCollapseItem,
  ElContainer,
  ElDrawer,
  ElForm,
  ElFormItem,
  ElIcon,
  ElInput,
  ElInputNumber,
  ElLink,
  ElMain,
  ElMenu,
  ElMenuItem,
  ElOption,
  ElPopconfirm,
  ElProgress,
  ElScrollbar,
  ElSelect,
  ElSubMenu,
  ElSwitch,
  ElTable,
  ElTableColumn,
  ElTag,
  ElTimeline,
  ElTimelineItem,
  ElTooltip,
}

export function installElementPlus(app: App): void {
  for (const [name, component] of Object.entries(elementComponents)) app.component(name, component)
}
