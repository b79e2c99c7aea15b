import { beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { configWith, gameNamed, webDavBackend } from '../test/configFixtures.mjs'
import { flush, installFakeWebView, type FakeWebView } from '../test/fakeWebView'
import type { Config } from '../types'

let fake: FakeWebView
let store: typeof import('./config')

beforeAll(async () => {
  fake = installFakeWebView()
  store = await import('./config')
})

beforeEach(() => {
  document.body.innerHTML = ''
  fake.sent.length = 0
})

// A stored configuration whose every field differs from the store's placeholder.
function loaded(name: string): Config {
  return configWith({
    backup_path: '/backups',
    games: [gameNamed(name)],
    settings: {
      prompt_when_not_described: true,
      extra_backup_when_apply: false,
      exit_to_tray: false,
      show_edit_button: true,
      prompt_when_auto_backup: true,
      cloud_settings: {
        always_sync: true,
        auto_sync_interval: 5,
        backend: webDavBackend('http://127.0.0.1:1'),
      },
    },
  })
}

function toastTexts(): string[] {
  return [...document.querySelectorAll('.el-notification')].map((el) => el.textContent ?? '')
}

describe('config store', () => {
  it('holds the built-in defaults until the first load', () => {
    expect(store.useConfigStore().config).toEqual({
      version: '1.0.0 alpha',
      backup_path: './save_data',
      games: [],
      settings: {
        prompt_when_not_described: false,
        extra_backup_when_apply: true,
        exit_to_tray: true,
        show_edit_button: false,
        prompt_when_auto_backup: false,
        cloud_settings: { always_sync: false, auto_sync_interval: 0, backend: { type: 'Disabled' } },
      },
    })
  })

  it('refresh asks get_local_config and replaces every field, but not before the answer', async () => {
    const { config, refresh } = store.useConfigStore()
    fake.commands.set('get_local_config', () => ({ ok: true, value: loaded('Celeste') }))
    const settingsBefore = config.settings
    refresh()
    expect(config.games).toEqual([])
    await flush()
    expect(fake.sent.map((call) => [call.name, call.args])).toEqual([['get_local_config', {}]])
    expect(config).toEqual(loaded('Celeste'))
    expect(config.settings).not.toBe(settingsBefore)
  })

  it('a failed refresh keeps the store and shows the load error once', async () => {
    const { config, refresh } = store.useConfigStore()
    fake.commands.set('get_local_config', () => ({ ok: true, value: loaded('Before') }))
    refresh()
    await flush()
    fake.commands.set('get_local_config', () => ({ ok: false, value: 'IO error: gone' }))
    refresh()
    await flush()
    expect(config.games.map((game) => game.name)).toEqual(['Before'])
    const texts = toastTexts()
    expect(texts).toHaveLength(1)
    expect(texts[0]).toContain('错误')
    expect(texts[0]).toContain('配置文件加载失败，可能是因为配置文件损坏或者不存在')
  })

  it('of two overlapping refreshes the later answer wins', async () => {
    const { config, refresh } = store.useConfigStore()
    const names = ['First', 'Second']
    fake.commands.set('get_local_config', () => ({ ok: true, value: loaded(names.shift()!) }))
    refresh()
    refresh()
    await flush()
    expect(config.games.map((game) => game.name)).toEqual(['Second'])
  })

  it('logs the loaded configuration without the WebDAV password', async () => {
    const { config, refresh } = store.useConfigStore()
    const log = vi.spyOn(console, 'log').mockImplementation(() => {})
    fake.commands.set('get_local_config', () => ({ ok: true, value: loaded('Celeste') }))
    refresh()
    await flush()
    const logged = JSON.stringify(log.mock.calls)
    log.mockRestore()
    expect(logged).toContain('Get local config:')
    expect(logged).toContain('http://127.0.0.1:1')
    expect(logged).not.toContain('"password":"p"')
    expect(config.settings.cloud_settings.backend).toEqual(loaded('Celeste').settings.cloud_settings.backend)
  })

  it('refreshGames replaces the games and keeps unsaved edits of the settings', async () => {
    const { config, refresh, refreshGames } = store.useConfigStore()
    fake.commands.set('get_local_config', () => ({ ok: true, value: loaded('Before') }))
    refresh()
    await flush()
    config.settings.exit_to_tray = true
    fake.commands.set('get_local_config', () => ({ ok: true, value: loaded('After') }))
    refreshGames()
    await flush()
    expect(config.games.map((game) => game.name)).toEqual(['After'])
    expect(config.settings.exit_to_tray).toBe(true)
  })

  it('a failed refreshGames also stops saves until a load succeeds', async () => {
    const { refresh, refreshGames, save } = store.useConfigStore()
    fake.commands.set('set_config', () => ({ ok: true, value: null }))
    fake.commands.set('get_local_config', () => ({ ok: true, value: loaded('Celeste') }))
    refresh()
    await flush()
    fake.commands.set('get_local_config', () => ({ ok: false, value: 'IO error: gone' }))
    refreshGames()
    await flush()
    expect(await save()).toBe(false)
    fake.commands.set('get_local_config', () => ({ ok: true, value: loaded('Celeste') }))
    refresh()
    await flush()
    expect(await save()).toBe(true)
  })

  it('a save the back end refuses says so and answers false, keeping the store loaded', async () => {
    const { refresh, save, loaded: isLoaded } = store.useConfigStore()
    fake.commands.set('get_local_config', () => ({ ok: true, value: loaded('Celeste') }))
    refresh()
    await flush()
    document.body.innerHTML = ''
    fake.commands.set('set_config', () => ({ ok: false, value: 'IO error: disk full' }))
    vi.spyOn(console, 'error').mockImplementation(() => {})
    expect(await save()).toBe(false)
    expect(toastTexts()).toEqual([expect.stringContaining('设置配置失败')])
    expect(isLoaded.value).toBe(true)
    vi.restoreAllMocks()
  })

  it('save sends the store only while its latest load succeeded', async () => {
    // A page just started: nothing loaded yet.
    vi.resetModules()
    const fresh = await import('./config')
    const { config, refresh, save } = fresh.useConfigStore()
    const sentNames = () => fake.sent.map((call) => call.name)
    fake.commands.set('set_config', () => ({ ok: true, value: null }))
    const refused = '配置文件尚未成功加载，为避免覆盖原有配置，本次没有保存'

    // The placeholder of a page whose start-up load failed never reaches the file.
    expect(await save()).toBe(false)
    expect(sentNames()).toEqual([])
    expect(toastTexts().some((text) => text.includes(refused))).toBe(true)

    fake.commands.set('get_local_config', () => ({ ok: true, value: loaded('Celeste') }))
    refresh()
    await flush()
    expect(await save()).toBe(true)
    expect(fake.sent.at(-1)).toMatchObject({ name: 'set_config', args: { config: loaded('Celeste') } })

    // The file went bad since: what the store holds may be stale, so it is not written back.
    fake.commands.set('get_local_config', () => ({ ok: false, value: 'Deserialize error: ...' }))
    refresh()
    await flush()
    fake.sent.length = 0
    document.body.innerHTML = ''
    expect(await save()).toBe(false)
    expect(sentNames()).toEqual([])
    expect(toastTexts().some((text) => text.includes(refused))).toBe(true)
    expect(config.games.map((game) => game.name)).toEqual(['Celeste'])
  })
})
