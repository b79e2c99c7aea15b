import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { BackupGuards, newestBackup, visibleBackups } from './backupTable'
import type { Backup } from './types'

const backup = (date: string, describe: string): Backup => ({
  date,
  describe,
  path: `./save_data/G/${date}.zip`,
})

// Oldest first, as the back end lists them.
const list = [
  backup('2026-01-02_10-00-00', 'before the boss'),
  backup('2026-01-02_11-30-00', 'Boss beaten'),
  backup('2026-02-10_09-00-00', ''),
]

describe('visibleBackups', () => {
  it.each([
    ['no search: every entry, newest first', '', [2, 1, 0]],
    ['a text of descriptions', 'boss', [0]],
    ['case matters', 'Boss', [1]],
    ['a text only in dates', '2026-01-02', [1, 0]],
    ['a time part of a date', '_09-', [2]],
    ['nothing matching', 'zzz', []],
  ])('%s', (_, search, expected) => {
    expect(visibleBackups(list, search)).toEqual(expected.map((i) => list[i]))
  })

  it('leaves the back end’s list as it was', () => {
    const copy = [...list]
    visibleBackups(list, '')
    expect(list).toEqual(copy)
  })
})

describe('newestBackup', () => {
  it.each([
    ['the last entry', list, list[2]],
    ['an empty list', [], null],
    ['only the placeholder', [backup('', 'placeholder')], null],
  ])('%s', (_, backups, expected) => {
    expect(newestBackup(backups)).toEqual(expected)
  })
})

describe('BackupGuards', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('refuses a second backup within a second, even after the first has finished', () => {
    const guards = new BackupGuards()
    expect(guards.startBackup()).toBeNull()
    guards.finishBackup()
    vi.advanceTimersByTime(999)
    expect(guards.startBackup()).toBe('manage.save_too_fast_error')
    vi.advanceTimersByTime(1)
    expect(guards.startBackup()).toBeNull()
  })

  it('refuses a backup while the previous one is in flight, after the gate has opened', () => {
    const guards = new BackupGuards()
    guards.startBackup()
    vi.advanceTimersByTime(1000)
    expect(guards.startBackup()).toBe('manage.last_backup_unfinished_error')
    guards.finishBackup()
    expect(guards.startBackup()).toBeNull()
  })

  it('keeps backups and restores apart, each naming the one in flight', () => {
    const guards = new BackupGuards()
    expect(guards.startRestore()).toBeNull()
    expect(guards.startBackup()).toBe('manage.last_overwrite_unfinished_error')
    expect(guards.startRestore()).toBe('manage.last_overwrite_unfinished_error')
    guards.finishRestore()
    expect(guards.startBackup()).toBeNull()
    expect(guards.startRestore()).toBe('manage.last_backup_unfinished_error')
  })

  it('has no rate gate for restores', () => {
    const guards = new BackupGuards()
    expect(guards.startRestore()).toBeNull()
    guards.finishRestore()
    expect(guards.startRestore()).toBeNull()
  })

  it('a refused backup does not close the gate again', () => {
    const guards = new BackupGuards()
    guards.startRestore()
    expect(guards.startBackup()).toBe('manage.last_overwrite_unfinished_error')
    guards.finishRestore()
    expect(guards.startBackup()).toBeNull()
  })
})
