import { readdirSync, readFileSync, statSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import { i18n } from '../i18n'
import cn from './cn'

const { t, te } = i18n.global

type Tree = { [key: string]: string | Tree }

function leaves(tree: Tree, prefix = ''): [string, string][] {
  return Object.entries(tree).flatMap(([key, value]) =>
    typeof value === 'string' ? [[prefix + key, value]] : leaves(value, prefix + key + '.'),
  )
}

const sections = Object.keys(cn)
const all = leaves(cn as unknown as Tree)

function sourceFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name)
    if (statSync(path).isDirectory()) return name === 'locales' ? [] : sourceFiles(path)
    return /\.(ts|vue)$/.test(name) && !name.endsWith('.test.ts') ? [path] : []
  })
}

describe('catalogue "cn"', () => {
  it('has the fifteen sections in order with their number of keys', () => {
    const counts = Object.fromEntries(
      sections.map((section) => [section, leaves((cn as unknown as Tree)[section] as Tree).length]),
    )
    expect(counts).toEqual({
      settings: 34,
      home: 14,
      manage: 49,
      addgame: 20,
      app: 1,
      about: 17,
      misc: 7,
      sidebar: 5,
      save_location_drawer: 3,
      sync_settings: 39,
      error: 16,
      config_problem: 11,
      retention: 10,
      play: 11,
      notices: 13,
      library: 19,
    })
    expect(Object.keys(cn.sync_settings).slice(-1)).toEqual(['webdav'])
  })

  it('every key is a lower-case identifier and every text non-empty', () => {
    for (const [path, text] of all) {
      expect(path).toMatch(/^[a-z_]+(\.[a-z_0-9]+)+$/)
      expect(text.trim()).not.toBe('')
    }
  })

  it('the lookup gives every text exactly as written', () => {
    for (const [path, text] of all) {
      if (text.includes('{0}')) {
        expect(t(path, ['X', 'Y'])).toBe(text.replace('{0}', 'X').replace('{1}', 'Y'))
      } else {
        expect(t(path)).toBe(text)
      }
    }
  })

  it('fills the placeholders of the texts that have them', () => {
    expect(all.filter(([, text]) => text.includes('{0}')).map(([path]) => path)).toEqual([
      'settings.verify_all_clean',
      'settings.verify_all_damaged',
      'manage.new_save_of',
      'manage.verify_damaged',
      'manage.verify_unlisted',
      'about.version',
      'config_problem.place',
      'config_problem.kept',
      'play.running_for',
      'play.last_played',
      'play.hours_minutes',
      'play.minutes',
      'notices.description_too_long',
      'library.changed_files',
    ])
    expect(t('config_problem.place', [3, 18])).toBe('第 3 行第 18 列')
    expect(t('about.version', ['1.0.0 alpha'])).toBe('版本号: 1.0.0 alpha')
    expect(t('manage.new_save_of', ['Celeste'])).toBe('Celeste的新存档:')
  })

  it('holds every key the page refers to', () => {
    const pattern = new RegExp(`['"\`]((?:${sections.join('|')})\\.[a-z_.]+)['"\`]`, 'g')
    const used = new Set<string>()
    for (const file of sourceFiles(join(__dirname, '..'))) {
      for (const match of readFileSync(file, 'utf8').matchAll(pattern)) used.add(match[1])
    }
    expect(used.size).toBeGreaterThan(20)
    expect([...used].filter((key) => !te(key))).toEqual([])
  })
})
