import { beforeAll, describe, expect, it } from 'vitest'
import { flush, installFakeWebView, type FakeWebView } from './test/fakeWebView'

let fake: FakeWebView
let useLocalSettings: typeof import('./localSettings').useLocalSettings

// The transport is chosen when the ipc module loads, so the fake web view comes first.
beforeAll(async () => {
  fake = installFakeWebView()
  useLocalSettings = (await import('./localSettings')).useLocalSettings
})

describe('the automatic-backup count', () => {
  it('shows a stored count as switched on, and null as off with the count kept', async () => {
    const settings = useLocalSettings()
    fake.commands.set('get_local_settings', () => ({
      ok: true,
      value: {
        auto_backup_keep: 7,
        skip_unchanged_auto_backups: true,
        backup_on_exit: true,
        sync_around_play: true,
      },
    }))
    expect(await settings.load()).toBe(true)
    expect([settings.keepOn.value, settings.keepCount.value]).toEqual([true, 7])
    expect(settings.backupOnExit.value).toBe(true)
    expect(settings.skipUnchanged.value).toBe(true)
    expect(settings.syncAroundPlay.value).toBe(true)
    fake.commands.set('get_local_settings', () => ({
      ok: true,
      value: {
        auto_backup_keep: null,
        skip_unchanged_auto_backups: false,
        backup_on_exit: false,
        sync_around_play: false,
      },
    }))
    expect(await settings.load()).toBe(true)
    expect([settings.keepOn.value, settings.keepCount.value]).toEqual([false, 7])
    expect(settings.backupOnExit.value).toBe(false)
    expect(settings.syncAroundPlay.value).toBe(false)
  })

  it('saves null when off and a count within 1 to 999 when on', async () => {
    const saved: unknown[] = []
    const exits: boolean[] = []
    const skips: boolean[] = []
    fake.commands.set('set_local_settings', (args) => {
      saved.push(args.settings.auto_backup_keep)
      exits.push(args.settings.backup_on_exit)
      skips.push(args.settings.skip_unchanged_auto_backups)
      return { ok: true, value: null }
    })
    const settings = useLocalSettings()
    const cases: [boolean, number, number | null][] = [
      [false, 12, null],
      [true, 12, 12],
      [true, 0, 30],
      [true, 5000, 999],
      [true, 2.6, 3],
    ]
    for (const [on, count] of cases) {
      settings.keepOn.value = on
      settings.keepCount.value = count
      expect(await settings.save()).toBe(true)
    }
    expect(saved).toEqual(cases.map(([, , sent]) => sent))
    expect(exits).toEqual(cases.map(() => false))
    settings.backupOnExit.value = true
    settings.skipUnchanged.value = true
    expect(await settings.save()).toBe(true)
    expect([exits.at(-1), skips.at(-1)]).toEqual([true, true])
  })

  it('a failed save answers false', async () => {
    fake.commands.set('set_local_settings', () => ({ ok: false, value: 'read-only' }))
    expect(await useLocalSettings().save()).toBe(false)
    await flush()
  })
})
