import { describe, expect, expectTypeOf, it } from 'vitest'
import { backEndCommandNames, commandTableNames } from '../test/backEndCommands'
import type { BackupCounts, Config, Game } from '../types'
import { commandNames, type AnswerOf, type ArgsOf } from './commands'

type Invoke = typeof import('./index').invoke

// Never called: vue-tsc checks these calls and types against the map, and an @ts-expect-error
// that no longer meets an error fails it.
export function typedCalls(invoke: Invoke, game: Game, config: Config) {
  void invoke('get_local_config')
  void invoke('get_local_config', {})
  void invoke('backup_save', { game, describe: '' })
  void invoke('set_config', { config })
  // @ts-expect-error an unknown command
  void invoke('get_config')
  // @ts-expect-error a command that reads arguments called without them
  void invoke('open_url')
  // @ts-expect-error a missing member
  void invoke('apply_backup', { game })
  // @ts-expect-error a member of the wrong type
  void invoke('open_url', { url: 1 })
  // @ts-expect-error a member the command does not read
  void invoke('delete_game', { game, date: '2026-01-01_00-00-00' })
  // @ts-expect-error arguments for a command that reads none
  void invoke('backup_all', { game })
  // @ts-expect-error a game without its save locations
  void invoke('add_game', { game: { name: 'A', game_path: null } })

  expectTypeOf<AnswerOf<'get_local_config'>>().toEqualTypeOf<Config>()
  expectTypeOf<AnswerOf<'cloud_compare'>>().toEqualTypeOf<BackupCounts>()
  expectTypeOf<AnswerOf<'get_last_sync_time'>>().toEqualTypeOf<string | null>()
  expectTypeOf<AnswerOf<'backup_save'>>().toEqualTypeOf<null>()
  expectTypeOf<ArgsOf<'set_backup_describe'>>().toEqualTypeOf<{
    game: Game
    date: string
    describe: string
  }>()
}

describe('command map', () => {
  it('names exactly the commands of the back end’s table', () => {
    const backEnd = backEndCommandNames()
    const page: string[] = commandNames
    expect({
      missingInPage: backEnd.filter((name) => !page.includes(name)),
      unknownToBackEnd: page.filter((name) => !backEnd.includes(name)),
    }).toEqual({ missingInPage: [], unknownToBackEnd: [] })
    expect(new Set(backEnd).size).toBe(backEnd.length)
  })
})

describe('reading the back end’s table', () => {
  const table = (rows: string, size = 2) => `
    // {"commented_out", x},
    constexpr std::array<Row, ${size}> kTable = {{
        {"first", first_command},  // {"in_comment", y},
        /* {"in_block", z}, */
        ${rows}
    }};
    constexpr std::array<std::string_view, 2> kNames = {"not_a_row", "either"};`

  it('takes the rows’ names in order and nothing outside the table or in comments', () => {
    expect(commandTableNames(table('{"second", second_command},'))).toEqual(['first', 'second'])
  })

  it.each([
    ['a row the pattern misses', table('{ second_command, "second" },')],
    ['no table at all', 'constexpr std::array<Row, 0> kRows = {{}};'],
    ['a table without its end', 'constexpr std::array<Row, 1> kTable = {{ {"a", b},'],
  ])('fails on %s', (_, source) => {
    expect(() => commandTableNames(source)).toThrow()
  })
})
