// The rows of the management view's backup table, and the guards that keep the view's own
// backups and restores apart.
import type { Backup } from './types'

// The rows for `search`: entries whose description or date holds it (case-sensitive), newest
// first; the back end lists the newest last.
export function visibleBackups(backups: readonly Backup[], search: string): Backup[] {
  const matching =
    search === ''
      ? backups
      : backups.filter((backup) => backup.describe.includes(search) || backup.date.includes(search))
  return [...matching].reverse()
}

// The backup a restore of the newest one restores, or null when there is none (an empty list,
// or only the placeholder shown before the first load).
export function newestBackup(backups: readonly Backup[]): Backup | null {
  const last = backups.at(-1)
  return last && last.date !== '' ? last : null
}

export const RATE_GATE_MS = 1000

// The longest description the view lets the user write, in characters: a note, short enough for
// a table row and far below what the transport carries.
export const DESCRIPTION_MAX = 500

// At most one backup or one restore of the view in flight, and backups at least a second apart.
// Each start answers the catalogue key of its refusal, or null when it may go on.
export class BackupGuards {
  private rateGateOpen = true
  private backupIdle = true
  private restoreIdle = true

  startBackup(): string | null {
    if (!this.rateGateOpen) return 'manage.save_too_fast_error'
    if (!this.backupIdle) return 'manage.last_backup_unfinished_error'
    if (!this.restoreIdle) return 'manage.last_overwrite_unfinished_error'
    this.rateGateOpen = false
    this.backupIdle = false
    setTimeout(() => (this.rateGateOpen = true), RATE_GATE_MS)
    return null
  }

  finishBackup(): void {
    this.backupIdle = true
  }

  startRestore(): string | null {
    if (!this.restoreIdle) return 'manage.last_overwrite_unfinished_error'
    if (!this.backupIdle) return 'manage.last_backup_unfinished_error'
    this.restoreIdle = false
    return null
  }

  finishRestore(): void {
    this.restoreIdle = true
  }
}
