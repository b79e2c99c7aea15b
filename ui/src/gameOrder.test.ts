import { describe, expect, it } from 'vitest'
import { moveDown, moveUp } from './gameOrder'
import { gameNamed } from './test/configFixtures.mjs'
import type { Game } from './types'

const games = (...names: string[]) => names.map((name) => gameNamed(name))
const names = (list: Game[]) => list.map((game) => game.name)

describe('game order', () => {
  it.each([
    ['up from the middle', moveUp, 'B', ['B', 'A', 'C']],
    ['up from the top', moveUp, 'A', ['A', 'B', 'C']],
    ['down from the middle', moveDown, 'B', ['A', 'C', 'B']],
    ['down from the bottom', moveDown, 'C', ['A', 'B', 'C']],
    ['up for an unknown name', moveUp, 'X', ['A', 'B', 'C']],
    ['down for an unknown name', moveDown, 'X', ['A', 'B', 'C']],
  ])('%s', (_, move, name, expected) => {
    const list = games('A', 'B', 'C')
    move(list, name)
    expect(names(list)).toEqual(expected)
  })

  it('moves the records themselves, in place', () => {
    const list = games('A', 'B')
    const [a, b] = list
    moveDown(list, 'A')
    expect(list[0]).toBe(b)
    expect(list[1]).toBe(a)
  })
})
