import { readdirSync, readFileSync, statSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { describe, expect, it } from 'vitest'
import { createApp, h } from 'vue'
import { firstViewComponents, installElementPlus, loadRestOfElementPlus } from './elementPlus'
import { restComponents } from './elementPlusRest'

const elementComponents = { ...firstViewComponents, ...restComponents }

function vueFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name)
    if (statSync(path).isDirectory()) return vueFiles(path)
    return name.endsWith('.vue') ? [path] : []
  })
}

// <el-table-column → ElTableColumn
function componentName(tag: string): string {
  return tag.replace(/(^|-)([a-z])/g, (_, __, letter: string) => letter.toUpperCase())
}

describe('the Element Plus components the page registers', () => {
  // A component a template names but nobody registered renders as an unknown element: nothing
  // on screen and no error, so this is the check.
  it('include every component a template names', () => {
    const named = new Set<string>()
    for (const file of vueFiles('src')) {
      for (const [, tag] of readFileSync(file, 'utf8').matchAll(/<(el-[a-z-]+)/g)) {
        named.add(componentName(tag))
      }
    }
    expect(named.size).toBeGreaterThan(20)
    const missing = [...named].filter((name) => !(name in elementComponents))
    expect(missing).toEqual([])
  })

  it('are registered under the names the templates resolve, the rest once loaded', async () => {
    const app = createApp({ render: () => h('div') })
    installElementPlus(app)
    for (const name of Object.keys(firstViewComponents)) {
      expect(app.component(name), name).toBe(firstViewComponents[name])
    }
    expect(app.component('ElTable')).toBeUndefined()
    await loadRestOfElementPlus()
    for (const name of Object.keys(elementComponents)) {
      const component = elementComponents[name as keyof typeof elementComponents]
      expect(app.component(name), name).toBe(component)
    }
  })

  // The first view renders before the rest has loaded: what it names must be among the first.
  // The components the first view's files use, and theirs, are part of it too.
  it('the frame, side bar, welcome view and configuration error need only the first ones', () => {
    const firstView = ['src/App.vue', 'src/views/Home.vue']
    for (let i = 0; i < firstView.length; i++) {
      const text = readFileSync(firstView[i], 'utf8')
      for (const [, path] of text.matchAll(/^import \w+ from '(\.{1,2}\/[^']+\.vue)'/gm)) {
        const file = join(dirname(firstView[i]), path)
        if (!firstView.includes(file)) firstView.push(file)
      }
    }
    expect(firstView).toEqual(
      expect.arrayContaining(['src/components/MainSideBar.vue', 'src/components/PopConfirm.vue']),
    )
    for (const file of firstView) {
      for (const [, tag] of readFileSync(file, 'utf8').matchAll(/<(el-[a-z-]+)/g)) {
        expect(componentName(tag) in firstViewComponents, `${file}: ${tag}`).toBe(true)
      }
    }
  })

  // Each group brings the styles of its own components (with those they build on) instead of the
  // library's whole sheet: a component without its styles would render unstyled and unnoticed.
  it('bring the styles of exactly their components, and the whole sheet is gone', () => {
    const kebab = (name: string) => name.slice(2).replace(/(?<!^)([A-Z])/g, '-$1').toLowerCase()
    const styled = (file: string) =>
      [...readFileSync(file, 'utf8').matchAll(/^import 'element-plus\/es\/components\/([a-z-]+)\/style\/css'$/gm)]
        .map(([, name]) => name)
    const services = ['notification', 'message-box']
    expect(styled('src/elementPlus.ts')).toEqual([...Object.keys(firstViewComponents).map(kebab), ...services])
    expect(styled('src/elementPlusRest.ts')).toEqual([...Object.keys(restComponents).map(kebab), 'loading'])
    for (const file of vueFiles('src').concat(['src/main.ts', 'src/elementPlus.ts'])) {
      expect(readFileSync(file, 'utf8'), file).not.toMatch(/element-plus\/(dist|theme-chalk)\/index\.css/)
    }
  })
})
