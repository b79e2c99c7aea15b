// Moving a game within the configured list. Only the store's list changes; the order reaches the
// configuration file when the settings are saved.
import type { Game } from './types'

// Swaps the first game named `name` with the one before it; the first game stays where it is.
export function moveUp(games: Game[], name: string): void {
  const index = games.findIndex((game) => game.name === name)
  if (index > 0) swap(games, index - 1, index)
}

// Swaps the first game named `name` with the one after it; the last game stays where it is.
export function moveDown(games: Game[], name: string): void {
  const index = games.findIndex((game) => game.name === name)
  if (index >= 0 && index < games.length - 1) swap(games, index, index + 1)
}

function swap(games: Game[], first: number, second: number): void {
  ;[games[first], games[second]] = [games[second], games[first]]
}
