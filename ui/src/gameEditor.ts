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

// The longest name a folder may have on the file systems the backups live on, in bytes.
export const NAME_MAX_BYTES = 255

// Why the back end would refuse `name` as a game's name (its backups live in a folder of that
// name), as the catalogue key of a short explanation; null when the name can be sent. A name of
// spaces only is refused too: the side bar would show it as an empty entry.
export function nameProblem(name: string): string | null {
  if (name.trim() === '') return 'notices.name_blank'
  if (name === '.' || name === '..') return 'notices.name_dots'
  if (/[/\\\0]/.test(name)) return 'notices.name_separator'
  if (new TextEncoder().encode(name).length > NAME_MAX_BYTES) return 'notices.name_too_long'
  return null
}

// Whether saving `name` replaces another registered game's save locations: a game of that name
// exists and is not the one being edited (`editing`, the name the editor was opened with).
export function replacesAnotherGame(
  name: string,
  games: readonly Game[],
  editing: string | null,
): boolean {
  return name !== editing && games.some((game) => game.name === name)
}
