import { describe, expect, it } from 'vitest'
import { countVerdicts, marksByDate } from './verdicts'

describe('verdicts', () => {
  it('marks listed rows: sound, missing, damaged with its problem; unlisted archives have none', () => {
    expect(
      marksByDate([
        { date: 'a', ok: true, problem: null, listed: true },
        { date: 'b', ok: false, problem: 'missing', listed: true },
        { date: 'c', ok: false, problem: 'entry "x": Invalid checksum', listed: true },
        { date: 'd', ok: false, problem: 'Invalid zip header', listed: false },
      ]),
    ).toEqual({
      a: { ok: true, tip: 'manage.verify_ok', tipIsKey: true },
      b: { ok: false, tip: 'manage.verify_missing', tipIsKey: true },
      c: { ok: false, tip: 'entry "x": Invalid checksum', tipIsKey: false },
    })
  })

  it('counts archives, damaged and unlisted ones, and games that could not be verified', () => {
    expect(
      countVerdicts([
        {
          game: 'One',
          problem: null,
          backups: [
            { date: 'a', ok: true, problem: null, listed: true },
            { date: 'b', ok: false, problem: 'missing', listed: true },
            { date: 'c', ok: true, problem: null, listed: false },
          ],
        },
        { game: 'Two', problem: 'Backups.json: expected value', backups: [] },
        { game: 'Three', problem: null, backups: [] },
      ]),
    ).toEqual({ archives: 3, damaged: 1, unlisted: 1, failedGames: ['Two'] })
  })
})
