import { describe, expect, it } from 'vitest'
import { editorEntry, hasPath } from './gameEditor'
import { fileAt, folderAt, gameNamed } from './test/configFixtures.mjs'
import type { SaveUnit } from './types'

const celeste = gameNamed('Celeste')

describe('editorEntry', () => {
  it.each([
    ['no name (add mode)', undefined, { kind: 'keep' }],
    ['an empty name', '', { kind: 'keep' }],
    ['a registered game', 'Celeste', { kind: 'edit', game: celeste }],
    ['a name differing in case', 'celeste', { kind: 'unknown', name: 'celeste' }],
    ['an unknown game', 'Hades', { kind: 'unknown', name: 'Hades' }],
  ])('%s', (_, name, expected) => {
    expect(editorEntry(name, [celeste])).toEqual(expected)
  })
})

describe('hasPath', () => {
  const table: SaveUnit[] = [folderAt('/home/me/saves'), fileAt('/home/me/a/slot.sav')]
  it.each([
    ['the identical folder', '/home/me/saves', true],
    ['the identical file', '/home/me/a/slot.sav', true],
    ['another path ending in the same name', '/home/me/b/slot.sav', false],
    ['the same folder with a trailing slash', '/home/me/saves/', false],
    ['a folder holding a listed file', '/home/me/a', false],
  ])('%s', (_, path, expected) => {
    expect(hasPath(table, path)).toBe(expected)
  })
})
