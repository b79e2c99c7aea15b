import { describe, expect, it } from 'vitest'
import { fileAt, folderAt, gameNamed } from './test/configFixtures.mjs'
import { formFromLibrary, gameNameOf, isCovered, isRegistered, matchesSearch } from './gameLibrary'
import type { InstalledGame } from './types'

const installed = (name: string, overrides: Partial<InstalledGame> = {}): InstalledGame => ({
  launcher: 'Steam',
  name,
  id: '620',
  install_folder: '/steam/steamapps/common/x',
  prefix: null,
  save_folders: [],
  launch: 'steam://rungameid/620',
  ...overrides,
})

describe('adding a game from a launcher library', () => {
  it('turns a launcher’s name into one folder name', () => {
    const cases: [string, string][] = [
      ['Portal 2', 'Portal 2'],
      ['AC/DC Live: Rock Band', 'AC DC Live: Rock Band'],
      ['Back\\slash  and\u0000nul', 'Back slash and nul'],
      ['  存档 «Ü»  ', '存档 «Ü»'],
      ['..', ''],
      ['/', ''],
    ]
    for (const [name, expected] of cases) expect(gameNameOf(name), name).toBe(expected)
  })

  it('marks a game registered by its name or its launch address', () => {
    const games = [
      gameNamed('AC DC Live: Rock Band', { save_paths: [folderAt('/a')] }),
      gameNamed('Renamed', { save_paths: [folderAt('/b')], game_path: 'lutris:rungameid/3' }),
    ]
    expect(isRegistered(installed('AC/DC Live: Rock Band'), games)).toBe(true)
    expect(isRegistered(installed('Other', { launch: 'lutris:rungameid/3' }), games)).toBe(true)
    expect(isRegistered(installed('Other', { launch: 'lutris:rungameid/30' }), games)).toBe(false)
  })

  it('searches every word in the name, the launcher and the id, ignoring case', () => {
    const game = installed('Hollow Knight', { launcher: 'Lutris', id: '3' })
    for (const query of ['', 'hollow', 'KNIGHT lutris', ' 3 ', 'low nig']) {
      expect(matchesSearch(game, query), query).toBe(true)
    }
    for (const query of ['steam', 'hollow steam', 'knights']) {
      expect(matchesSearch(game, query), query).toBe(false)
    }
  })

  it('adds the suggested folders after the locations already there, each path once', () => {
    const game = installed('Portal 2', { save_folders: ['/cloud/620/remote', '/pfx/Portal 2'] })
    const form = formFromLibrary(game, [fileAt('/mine.cfg'), folderAt('/pfx/Portal 2')])
    expect(form).toEqual({
      name: 'Portal 2',
      launch: 'steam://rungameid/620',
      locations: [fileAt('/mine.cfg'), folderAt('/pfx/Portal 2'), folderAt('/cloud/620/remote')],
    })
  })
})

describe('a changed folder already saved', () => {
  it('is a save location or lies inside a save folder', () => {
    const locations = [folderAt('/saves/game/'), fileAt('/cfg/settings.ini')]
    expect(isCovered(locations, '/saves/game/')).toBe(true)
    expect(isCovered(locations, '/saves/game/slots')).toBe(true)
    expect(isCovered(locations, '/saves/gamex')).toBe(false)
    expect(isCovered(locations, '/cfg')).toBe(false)
    expect(isCovered(locations, '/cfg/settings.ini/x')).toBe(false)
  })
})
