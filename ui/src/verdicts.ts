// What the views make of the back end's verdicts on archives: the mark of a backup row and the
// counts a summary tells.
import type { BackupVerdict, GameVerdicts } from './types'

// The problem a verdict gives for a listed backup whose archive is not there.
export const MISSING = 'missing'

export interface RowMark {
  ok: boolean
  // The tooltip: the problem in plain words, or the catalogue key of a fixed text.
  tip: string
  tipIsKey: boolean
}

// The marks of the listed backups by date; archives no entry lists have no row to mark.
export function marksByDate(verdicts: readonly BackupVerdict[]): Record<string, RowMark> {
  const marks: Record<string, RowMark> = {}
  for (const verdict of verdicts) {
    if (!verdict.listed) continue
    if (verdict.ok) marks[verdict.date] = { ok: true, tip: 'manage.verify_ok', tipIsKey: true }
    else if (verdict.problem === MISSING)
      marks[verdict.date] = { ok: false, tip: 'manage.verify_missing', tipIsKey: true }
    else marks[verdict.date] = { ok: false, tip: verdict.problem ?? '', tipIsKey: false }
  }
  return marks
}

export interface VerdictCounts {
  // Archives checked or found missing, listed or not.
  archives: number
  // Of those, the ones that cannot be restored.
  damaged: number
  // Archives in a game's folder that no entry lists.
  unlisted: number
  // Games whose backups could not be verified at all.
  failedGames: string[]
}

export function countVerdicts(games: readonly GameVerdicts[]): VerdictCounts {
  const counts: VerdictCounts = { archives: 0, damaged: 0, unlisted: 0, failedGames: [] }
  for (const game of games) {
    if (game.problem !== null) counts.failedGames.push(game.game)
    for (const verdict of game.backups) {
      counts.archives += 1
      if (!verdict.ok) counts.damaged += 1
      if (!verdict.listed) counts.unlisted += 1
    }
  }
  return counts
}
