import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { effectScope, nextTick } from 'vue'
import { DARK_MODE_KEY, createDarkMode } from './darkMode'

// jsdom has no colour-scheme query; this one lets a test change the system's scheme.
let systemDark = false
const queries = new Set<{ matches: boolean; listeners: Set<(event: { matches: boolean }) => void> }>()

function setSystemDark(dark: boolean) {
  systemDark = dark
  for (const query of queries) {
    query.matches = dark
    for (const listener of query.listeners) listener({ matches: dark })
  }
}

window.matchMedia = ((media: string) => {
  const listeners = new Set<(event: { matches: boolean }) => void>()
  const query = {
    media,
    matches: media.includes('dark') ? systemDark : false,
    listeners,
    addEventListener: (_: string, listener: (event: { matches: boolean }) => void) =>
      void listeners.add(listener),
    removeEventListener: (_: string, listener: (event: { matches: boolean }) => void) =>
      void listeners.delete(listener),
    addListener: (listener: (event: { matches: boolean }) => void) => void listeners.add(listener),
    removeListener: (listener: (event: { matches: boolean }) => void) =>
      void listeners.delete(listener),
  }
  if (media.includes('dark')) queries.add(query)
  return query
}) as unknown as typeof window.matchMedia

const stored = () => localStorage.getItem(DARK_MODE_KEY)
const rootIsDark = () => document.documentElement.classList.contains('dark')
const rootClasses = () => [...document.documentElement.classList]

let scope = effectScope()

function start(storedState?: string) {
  if (storedState) localStorage.setItem(DARK_MODE_KEY, storedState)
  scope = effectScope()
  return scope.run(() => createDarkMode())!
}

beforeEach(() => {
  localStorage.clear()
  queries.clear()
  systemDark = false
  document.documentElement.className = ''
})

afterEach(() => scope.stop())

describe('dark mode', () => {
  it.each([
    ['nothing stored, system light', undefined, false, false],
    ['nothing stored, system dark', undefined, true, true],
    ['auto, system dark', 'auto', true, true],
    ['light, system dark', 'light', true, false],
    ['dark, system light', 'dark', false, true],
  ])('%s', async (_, storedState, system, dark) => {
    systemDark = system
    const mode = start(storedState)
    await nextTick()
    expect(mode.isDark.value).toBe(dark)
    expect(rootIsDark()).toBe(dark)
    // Light carries no class at all.
    if (!dark) expect(rootClasses()).toEqual([])
  })

  it('starts in auto and follows the system while auto', async () => {
    const mode = start()
    await nextTick()
    expect(mode.isDark.value).toBe(false)
    setSystemDark(true)
    await nextTick()
    expect(mode.isDark.value).toBe(true)
    expect(rootIsDark()).toBe(true)
    setSystemDark(false)
    await nextTick()
    expect(rootIsDark()).toBe(false)
  })

  it.each([
    // stored before, system dark, stored after the switch, dark after the switch
    ['auto', false, 'dark', true],
    ['auto', true, 'light', false],
    ['dark', false, 'auto', false],
    ['light', true, 'auto', true],
    ['dark', true, 'light', false],
    ['light', false, 'dark', true],
  ])('switching from %s (system dark: %s) stores %s', async (before, system, after, dark) => {
    systemDark = system
    const mode = start(before)
    await nextTick()
    mode.toggle()
    await nextTick()
    expect(stored()).toBe(after)
    expect(mode.isDark.value).toBe(dark)
    expect(rootIsDark()).toBe(dark)
  })

  it('a switched scheme that differs from the system stays when the system changes back', async () => {
    const mode = start()
    await nextTick()
    mode.toggle()
    await nextTick()
    setSystemDark(true)
    setSystemDark(false)
    await nextTick()
    expect(stored()).toBe('dark')
    expect(rootIsDark()).toBe(true)
  })

  it('the stored state survives a restart', async () => {
    start().toggle()
    await nextTick()
    scope.stop()
    document.documentElement.className = ''
    const again = start()
    await nextTick()
    expect(again.isDark.value).toBe(true)
    expect(rootIsDark()).toBe(true)
  })
})
