import { describe, expect, it } from 'vitest'
import { defaultConfig } from '../stores/config'
import { configWith, gameNamed, settingsWith, webDavBackend } from './configFixtures.mjs'

describe('configuration fixtures', () => {
  it('start from the settings of a new file, the same as the page’s placeholder', () => {
    expect(configWith({ version: '1.0.0 alpha' })).toEqual(defaultConfig())
  })

  it('change only the members named, the cloud’s one by one', () => {
    const backend = webDavBackend('http://127.0.0.1:9', 'me', 'secret')
    const settings = settingsWith({ exit_to_tray: false, cloud_settings: { backend } })
    expect(settings).toEqual({
      ...defaultConfig().settings,
      exit_to_tray: false,
      cloud_settings: { always_sync: false, auto_sync_interval: 0, backend },
    })
    expect(configWith({ games: [gameNamed('A', { game_path: '/opt/a' })] }).games).toEqual([
      { name: 'A', save_paths: [{ unit_type: 'Folder', path: '/saves/A' }], game_path: '/opt/a' },
    ])
  })

  it('build new records each time, so that a test may change what it got', () => {
    const [first, second] = [configWith(), configWith()]
    first.settings.cloud_settings.always_sync = true
    gameNamed('A').save_paths.push({ unit_type: 'File', path: '/x' })
    expect(second.settings.cloud_settings.always_sync).toBe(false)
    expect(gameNamed('A').save_paths).toHaveLength(1)
  })
})
