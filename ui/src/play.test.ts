import { beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { gameNamed } from './test/configFixtures.mjs'
import { flush, installFakeWebView, type FakeWebView } from './test/fakeWebView'

let fake: FakeWebView
let play: typeof import('./play')

// The transport is chosen when the ipc module loads, so the fake web view comes first.
beforeAll(async () => {
  fake = installFakeWebView()
  play = await import('./play')
  play.listenForPlayEnded()
})

beforeEach(() => {
  document.body.innerHTML = ''
  play.playing.clear()
})

const toastTexts = () =>
  [...document.querySelectorAll('.el-notification__content')].map((el) => el.textContent)

describe('playing a game', () => {
  it('a watched game runs until its end is told, with how its backup went', async () => {
    fake.commands.set('play_game', () => ({ ok: true, value: { watched: true } }))
    await play.play(gameNamed('Hades'))
    await play.play(gameNamed('Celeste'))
    expect([...play.playing.keys()]).toEqual(['Hades', 'Celeste'])

    window.__quillfen.emit('PlayEnded', { game: 'Hades', error: null })
    window.__quillfen.emit('PlayEnded', { game: 'Celeste', error: 'disk full' })
    await flush()
    expect(play.playing.size).toBe(0)
    expect(toastTexts()).toEqual(['游戏已退出，已自动备份', '游戏已退出，但自动备份失败'])
  })

  it('a launch no watch can follow is said once per game, and a failed start not at all', async () => {
    fake.commands.set('play_game', () => ({ ok: true, value: { watched: false } }))
    await play.play(gameNamed('Tunic'))
    await play.play(gameNamed('Tunic'))
    await flush()
    expect(play.playing.size).toBe(0)
    expect(toastTexts()).toEqual(['无法跟踪以这种方式启动的游戏何时退出，退出后不会自动备份'])

    fake.commands.set('play_game', () => ({ ok: false, value: 'failed to start x' }))
    await play.play(gameNamed('Hades'))
    expect(play.playing.size).toBe(0)
  })

  it('the games already running come from the back end, in milliseconds', async () => {
    fake.commands.set('get_playing_games', () => ({
      ok: true,
      value: [{ game: 'Hades', started: 1_700_000_000 }],
    }))
    await play.refreshPlaying()
    expect([...play.playing.entries()]).toEqual([['Hades', 1_700_000_000_000]])
    expect(play.minutesPlayed(0, 59_999)).toBe(0)
    expect(play.minutesPlayed(0, 125_000)).toBe(2)
    expect(play.minutesPlayed(10, 0)).toBe(0)
  })
})

describe('the time played', () => {
  it('says hours and minutes, and nothing for a game never played', async () => {
    expect([0, 59, 60, 3599, 3600, 3900, -5].map(play.playedFor)).toEqual([
      '0 分钟',
      '0 分钟',
      '1 分钟',
      '59 分钟',
      '1 小时 0 分钟',
      '1 小时 5 分钟',
      '0 分钟',
    ])
    fake.commands.set('get_play_time', () => ({
      ok: true,
      value: { last_played: null, total_seconds: 0 },
    }))
    expect(await play.playTimeLine(gameNamed('Hades'))).toBeNull()
    fake.commands.set('get_play_time', () => ({
      ok: true,
      value: { last_played: 1765800000, total_seconds: 7260 },
    }))
    const when = new Date(1765800000 * 1000).toLocaleString('zh-CN', { hour12: false })
    expect(await play.playTimeLine(gameNamed('Hades'))).toBe(
      `上次游玩：${when}，共游玩 2 小时 1 分钟`,
    )
  })
})
