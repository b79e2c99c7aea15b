// Progress of the back end's long work, from its "Progress" events: one entry per running
// operation, shown by the view where the user waits and dropped when the operation ends.
import { reactive } from 'vue'
import { listen, type Unlisten } from './ipc'

export interface Progress {
  id: string
  operation: string
  game: string | null
  step: string
  files_done: number
  files_total: number | null
  bytes_done: number | null
  bytes_total: number | null
  done: boolean
}

// Running operations by id.
const running = reactive(new Map<string, Progress>())
// Operations already ended; an event of theirs arriving late must not bring a bar back.
const ended = new Set<string>()

const count = (value: unknown) => typeof value === 'number' && Number.isFinite(value) && value >= 0
const countOrNull = (value: unknown) => value === null || count(value)
const textOrNull = (value: unknown) => value === null || typeof value === 'string'

// Whether an event payload has the form of a progress report; anything else is ignored.
export function isProgress(payload: unknown): payload is Progress {
  if (typeof payload !== 'object' || payload === null) return false
  const p = payload as Record<string, unknown>
  return (
    typeof p.id === 'string' &&
    typeof p.operation === 'string' &&
    textOrNull(p.game) &&
    typeof p.step === 'string' &&
    count(p.files_done) &&
    countOrNull(p.files_total) &&
    countOrNull(p.bytes_done) &&
    countOrNull(p.bytes_total) &&
    typeof p.done === 'boolean'
  )
}

export function applyProgress(payload: unknown): void {
  if (!isProgress(payload) || ended.has(payload.id)) return
  if (payload.done) {
    ended.add(payload.id)
    running.delete(payload.id)
  } else {
    running.set(payload.id, { ...payload })
  }
}

// Subscribes the whole page, once, at start.
export function listenForProgress(): Unlisten {
  return listen('Progress', applyProgress)
}

// The newest running operation that `matches` picks, if any.
export function findProgress(matches: (progress: Progress) => boolean): Progress | undefined {
  return [...running.values()].reverse().find(matches)
}

// Drops the operations `matches` picks: a view calls it when its own command has answered, so a
// lost last event cannot leave a bar behind.
export function clearProgress(matches: (progress: Progress) => boolean): void {
  for (const [id, progress] of running) {
    if (matches(progress)) {
      ended.add(id)
      running.delete(id)
    }
  }
}

const stepNames: Record<string, string> = {
  packing: '打包',
  safety_backup: '额外备份',
  restoring: '恢复',
  uploading: '上传',
  downloading: '下载',
  reading: '读取',
  verifying: '校验',
}

// A size for people: bytes below 1 KiB, else one decimal in KiB, MiB, GiB or TiB.
export function formatBytes(bytes: number): string {
  const units = ['KiB', 'MiB', 'GiB', 'TiB']
  if (bytes < 1024) return `${bytes} B`
  let value = bytes / 1024
  let unit = 0
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024
    unit += 1
  }
  return `${value.toFixed(1)} ${units[unit]}`
}

// How far the operation is, 0 to 100: by bytes where their total is known, else by files.
export function percentOf(progress: Progress): number {
  const ratio =
    progress.bytes_total && progress.bytes_done !== null
      ? progress.bytes_done / progress.bytes_total
      : progress.files_total
        ? progress.files_done / progress.files_total
        : 0
  return Math.min(100, Math.max(0, Math.floor(ratio * 100)))
}

// The line under the bar: the step, the game, and the amounts known so far.
export function describeProgress(progress: Progress): string {
  const parts = [stepNames[progress.step] ?? progress.step]
  if (progress.game) parts.push(progress.game)
  if (progress.bytes_done !== null) {
    parts.push(
      progress.bytes_total !== null
        ? `${formatBytes(progress.bytes_done)} / ${formatBytes(progress.bytes_total)}`
        : formatBytes(progress.bytes_done),
    )
  }
  parts.push(
    progress.files_total !== null
      ? `${progress.files_done} / ${progress.files_total} 个文件`
      : `${progress.files_done} 个文件`,
  )
  return parts.join(' · ')
}
