// The rules of adding a game from the launchers' libraries that do not depend on the page: which
// games a search shows, which are registered already, and what a chosen game puts in the form.
import { hasPath } from './gameEditor'
import type { Game, InstalledGame, SaveUnit } from './types'

// A launcher's name as a game name: a game name is one folder name, so the separators "/" and
// "\" (and NUL) become spaces; a name left empty, "." or ".." gives an empty field to fill.
export function gameNameOf(name: string): string {
  // eslint-disable-next-line no-control-regex
  const cleaned = name.replace(/[/\\\u0000]/g, ' ').replace(/\s+/g, ' ').trim()
  return cleaned === '.' || cleaned === '..' ? '' : cleaned
}

// Registered: a game of the configuration has its name or starts through its launch address.
export function isRegistered(game: InstalledGame, games: readonly Game[]): boolean {
  const name = gameNameOf(game.name)
  return games.some((known) => known.name === name || known.game_path === game.launch)
}

// A game matches when every word of the query is part of its name, its launcher or its id,
// ignoring case.
export function matchesSearch(game: InstalledGame, query: string): boolean {
  const haystack = `${game.name} ${game.launcher} ${game.id}`.toLocaleLowerCase()
  return query
    .toLocaleLowerCase()
    .split(/\s+/)
    .filter((word) => word !== '')
    .every((word) => haystack.includes(word))
}

// The form after choosing `game`: its name and launch address, and its save folders added after
// the locations already there (each path once).
export function formFromLibrary(
  game: InstalledGame,
  locations: readonly SaveUnit[],
): { name: string; launch: string; locations: SaveUnit[] } {
  const merged = locations.map((location) => ({ ...location }))
  for (const path of game.save_folders) {
    if (!hasPath(merged, path)) merged.push({ unit_type: 'Folder', path })
  }
  return { name: gameNameOf(game.name), launch: game.launch, locations: merged }
}

// Whether `path` is a save location already, or inside a save folder, so packing takes it in.
export function isCovered(locations: readonly SaveUnit[], path: string): boolean {
  return locations.some(
    (location) =>
      location.path === path ||
      (location.unit_type === 'Folder' && path.startsWith(location.path.replace(/\/+$/, '') + '/')),
  )
}
