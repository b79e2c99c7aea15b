import { beforeEach, describe, expect, it } from 'vitest'
import { createAppRouter, managementTarget } from './router'
import { useConfigStore } from './stores/config'
import { gameNamed as game } from './test/configFixtures.mjs'

describe('management guard', () => {
  const games = [game('Celeste'), game('星露谷物语')]
  it.each([
    ['a registered game', 'Celeste', true],
    ['a registered name with other characters', '星露谷物语', true],
    ['an unknown game', 'Hades', '/home'],
    ['a name differing in case', 'celeste', '/home'],
    ['an empty name', '', '/home'],
    ['a repeated parameter', ['Celeste'], '/home'],
  ])('%s', (_, name, expected) => {
    expect(managementTarget(name, games)).toBe(expected)
  })

  it('sends everything home while the store has no games', () => {
    expect(managementTarget('Celeste', [])).toBe('/home')
  })
})

describe('routes', () => {
  const { config } = useConfigStore()
  beforeEach(() => {
    config.games = []
    window.location.hash = ''
  })

  async function land(path: string) {
    const router = createAppRouter()
    await router.push(path)
    return router.currentRoute.value
  }

  it('"/" redirects to the welcome view', async () => {
    expect((await land('/')).fullPath).toBe('/home')
  })

  it('a management path is redirected home until the store holds the game', async () => {
    expect((await land('/management/Celeste')).fullPath).toBe('/home')
    config.games.push(game('Celeste'))
    const route = await land('/management/Celeste')
    expect(route.name).toBe('management')
    expect(route.params.name).toBe('Celeste')
  })

  it('guards every change of the name while the management view is shown', async () => {
    config.games.push(game('One'), game('Two'))
    const router = createAppRouter()
    await router.push('/management/One')
    await router.push('/management/Two')
    expect(router.currentRoute.value.fullPath).toBe('/management/Two')
    await router.push('/management/Nope')
    expect(router.currentRoute.value.fullPath).toBe('/home')
  })

  it('the editor path has no guard', async () => {
    const route = await land('/edit-game/Unknown')
    expect([route.name, route.params.name]).toEqual(['edit-game', 'Unknown'])
  })

  it('an unknown path matches nothing', async () => {
    expect((await land('/nowhere')).matched).toHaveLength(0)
  })

  it('keeps the route in the address fragment', async () => {
    await land('/about')
    expect(window.location.hash).toBe('#/about')
  })
})
