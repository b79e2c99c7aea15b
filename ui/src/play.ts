// The games being played through Quillfen, as the management view shows them: started watched
// by "启动游戏" while the setting asks for a backup when a game ends, until "PlayEnded" says the
// game has ended and how its backup went.
import { reactive } from 'vue'
import { i18n } from './i18n'
import { listen, type Unlisten } from './ipc'
import { runCommand } from './runCommand'
import { showError, showInfo, showSuccess } from './toast'
import type { Game } from './types'

// When each game being played was started, in milliseconds since 1970, by name.
export const playing = reactive(new Map<string, number>())

// The games whose launch no watch can follow have been told so once already.
const toldUnwatched = new Set<string>()

export async function refreshPlaying(): Promise<void> {
  const answer = await runCommand('get_playing_games', {})
  if (!answer.ok) return
  playing.clear()
  for (const { game, started } of answer.value) playing.set(game, started * 1000)
}

// Starts `game` watched; a launch no watch can follow is only opened, and said so once.
export async function play(game: Game): Promise<void> {
  const { t } = i18n.global
  const started = await runCommand(
    'play_game',
    { game },
    { failure: t('error.open_url_failed'), logAnswer: true },
  )
  if (!started.ok) return
  if (started.value.watched) {
    playing.set(game.name, Date.now())
  } else if (!toldUnwatched.has(game.name)) {
    toldUnwatched.add(game.name)
    showInfo(t('play.unwatched'))
  }
}

export function listenForPlayEnded(): Unlisten {
  const { t } = i18n.global
  return listen<{ game: string; error: string | null }>('PlayEnded', ({ game, error }) => {
    playing.delete(game)
    if (error === null) {
      showSuccess(t('play.ended'), game)
    } else {
      console.error(error)
      showError(t('play.ended_failed'), game)
    }
  })
}

// A total time played, in seconds, as whole hours and minutes ("2 小时 5 分钟", "40 分钟").
export function playedFor(totalSeconds: number): string {
  const { t } = i18n.global
  const minutes = Math.floor(Math.max(0, totalSeconds) / 60)
  const hours = Math.floor(minutes / 60)
  return hours > 0
    ? t('play.hours_minutes', [hours, minutes % 60])
    : t('play.minutes', [minutes])
}

// When the game was last played and for how long in all, as the management view says it; null
// when it was never played through Quillfen or the time cannot be read.
export async function playTimeLine(game: Game): Promise<string | null> {
  const { t } = i18n.global
  const time = await runCommand('get_play_time', { game })
  if (!time.ok || time.value.last_played === null) return null
  const when = new Date(time.value.last_played * 1000).toLocaleString('zh-CN', { hour12: false })
  return t('play.last_played', [when, playedFor(time.value.total_seconds)])
}

// Whole minutes between `started` and `now`, both in milliseconds.
export function minutesPlayed(started: number, now: number): number {
  return Math.max(0, Math.floor((now - started) / 60_000))
}
