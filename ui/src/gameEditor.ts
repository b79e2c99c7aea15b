// The game editor's rules that do not depend on the page: which game a route edits, and which
// save locations may be added.
import type { Game, SaveUnit } from './types'

export type EditorEntry =
  | { kind: 'keep' }
  | { kind: 'edit'; game: Game }
  | { kind: 'unknown'; name: string }

// What entering the editor at a route with `name` does: a route without a name changes nothing,
// a registered name fills the form, any other name is refused.
export function editorEntry(name: unknown, games: readonly Game[]): EditorEntry {
  if (typeof name !== 'string' || name === '') return { kind: 'keep' }
  const game = games.find((candidate) => candidate.name === name)
  return game ? { kind: 'edit', game } : { kind: 'unknown', name }
}

// Only the identical path text counts as a duplicate; two paths ending in the same name do not.
export function hasPath(locations: readonly SaveUnit[], path: string): boolean {
  return locations.some((location) => location.path === path)
}
