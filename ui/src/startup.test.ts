import { beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { configWith, gameNamed } from './test/configFixtures.mjs'
import { flush, installFakeWebView, type FakeWebView } from './test/fakeWebView'

let fake: FakeWebView
let startup: typeof import('./startup')
let store: typeof import('./stores/config')

beforeAll(async () => {
  fake = installFakeWebView()
  startup = await import('./startup')
  store = await import('./stores/config')
})

const problem = {
  path: '/home/u/.local/share/quillfen/Quillfen.config.json',
  message: 'EOF while parsing an object',
  line: 12,
  column: 7,
}

const good = () => configWith({ games: [gameNamed('Celeste')] })

// A back end whose file is damaged until start_from_defaults replaces it.
function damagedBackEnd() {
  let damaged = true
  fake.commands.set('local_config_check', () =>
    damaged ? { ok: false, value: 'Deserialize error: JsonError {...}' } : { ok: true, value: null },
  )
  fake.commands.set('get_config_problem', () => ({ ok: true, value: damaged ? problem : null }))
  fake.commands.set('get_local_config', () =>
    damaged ? { ok: false, value: 'Deserialize error' } : { ok: true, value: good() },
  )
  fake.commands.set('start_from_defaults', () => {
    damaged = false
    return { ok: true, value: { kept: 'Quillfen.config.json.damaged-2026-12-15_10-00-00' } }
  })
  fake.commands.set('open_config_folder', () => ({ ok: true, value: null }))
}

async function settle() {
  for (let i = 0; i < 5; i++) await flush()
}

beforeEach(() => {
  document.body.innerHTML = ''
  fake.sent.length = 0
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

describe('start-up', () => {
  it('a damaged configuration leaves the page failed with the file and the place, and no save', async () => {
    damagedBackEnd()
    const { startup: state, checkConfig } = startup.useStartup()
    await checkConfig()
    expect(state.phase).toBe('failed')
    expect(state.problem).toEqual(problem)
    expect(startup.placeOf(problem)).toBe('第 12 行第 7 列')
    expect(fake.sent.map((call) => call.name)).toEqual(['local_config_check', 'get_config_problem'])
    expect(store.useConfigStore().loaded.value).toBe(false)
    expect(await store.useConfigStore().save()).toBe(false)
  })

  it('a fault without a place names none', () => {
    expect(startup.placeOf({ ...problem, line: null, column: null })).toBe('')
  })

  it('starting from the defaults reports the kept copy, checks again and loads the store', async () => {
    damagedBackEnd()
    const { startup: state, checkConfig, startFromDefaults } = startup.useStartup()
    await checkConfig()
    fake.sent.length = 0
    await startFromDefaults()
    await settle()
    expect(fake.sent.map((call) => call.name)).toEqual([
      'start_from_defaults',
      'local_config_check',
      'get_local_config',
    ])
    expect(state.phase).toBe('ready')
    expect(state.problem).toBeNull()
    expect(document.body.textContent).toContain(
      '原配置文件已另存为 Quillfen.config.json.damaged-2026-12-15_10-00-00',
    )
    expect(store.useConfigStore().config.games.map((game) => game.name)).toEqual(['Celeste'])
    expect(store.useConfigStore().loaded.value).toBe(true)
  })

  it('a failed start from the defaults stays on the error and says so', async () => {
    damagedBackEnd()
    fake.commands.set('start_from_defaults', () => ({ ok: false, value: 'IO error: Os {...}' }))
    const { startup: state, checkConfig, startFromDefaults } = startup.useStartup()
    await checkConfig()
    await startFromDefaults()
    expect(state.phase).toBe('failed')
    expect(document.body.textContent).toContain('使用默认配置启动失败')
  })

  it('retry after a repair by hand loads the store; opening the folder asks the back end', async () => {
    damagedBackEnd()
    const { startup: state, checkConfig, openConfigFolder } = startup.useStartup()
    await checkConfig()
    await openConfigFolder()
    expect(fake.sent.at(-1)?.name).toBe('open_config_folder')
    fake.commands.set('local_config_check', () => ({ ok: true, value: null }))
    fake.commands.set('get_local_config', () => ({ ok: true, value: good() }))
    await checkConfig()
    await settle()
    expect(state.phase).toBe('ready')
    expect(store.useConfigStore().loaded.value).toBe(true)
  })

  it('answers handed over before the page ran fill the store without a call, once', async () => {
    damagedBackEnd()
    window.__quillfenStart = { config: configWith({ games: [gameNamed('Hollow Knight')] }) }
    const { startup: state, checkConfig } = startup.useStartup()
    await checkConfig()
    expect(fake.sent).toEqual([])
    expect(state.phase).toBe('ready')
    expect(store.useConfigStore().config.games.map((game) => game.name)).toEqual(['Hollow Knight'])
    expect(store.useConfigStore().loaded.value).toBe(true)
    expect(window.__quillfenStart).toBeUndefined()

    // Every later check asks the back end, which may know better by now.
    await checkConfig()
    expect(fake.sent.map((call) => call.name)).toEqual(['local_config_check', 'get_config_problem'])
    expect(state.phase).toBe('failed')
  })

  it('answers of another shape are ignored and the page asks', async () => {
    for (const given of [null, 'config', { config: null }, { config: [] }, { other: {} }]) {
      damagedBackEnd()
      fake.sent.length = 0
      window.__quillfenStart = given
      const { startup: state, checkConfig } = startup.useStartup()
      await checkConfig()
      expect(fake.sent.map((call) => call.name)).toEqual(['local_config_check', 'get_config_problem'])
      expect(state.phase).toBe('failed')
      expect(window.__quillfenStart).toBeUndefined()
    }
  })
})
