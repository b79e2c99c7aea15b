import { readdirSync, readFileSync, statSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import { createApp, h } from 'vue'
import { elementComponents, installElementPlus } from './elementPlus'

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

  it('are registered under the names the templates resolve', () => {
    const app = createApp({ render: () => h('div') })
    installElementPlus(app)
    for (const name of Object.keys(elementComponents)) {
      expect(app.component(name), name).toBe(elementComponents[name])
    }
  })
})
