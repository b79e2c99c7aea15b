import { beforeEach, describe, expect, it } from 'vitest'
import {
  applyProgress,
  clearProgress,
  describeProgress,
  findProgress,
  formatBytes,
  isProgress,
  percentOf,
  type Progress,
} from './progress'

let next = 0
function event(changes: Partial<Progress> = {}): Progress {
  return {
    id: 'p',
    operation: 'backup_save',
    game: 'Celeste',
    step: 'packing',
    files_done: 3,
    files_total: 10,
    bytes_done: 1536,
    bytes_total: 4096,
    done: false,
    ...changes,
  }
}

const all = () => true

beforeEach(() => {
  clearProgress(all)
  next += 1
})

describe('progress', () => {
  it('keeps the newest report of a running operation and drops it on the last one', () => {
    const id = `run-${next}`
    applyProgress(event({ id, files_done: 1 }))
    applyProgress(event({ id, files_done: 2 }))
    expect(findProgress(all)?.files_done).toBe(2)
    applyProgress(event({ id, done: true }))
    expect(findProgress(all)).toBeUndefined()
    // A report arriving after the end does not bring the operation back.
    applyProgress(event({ id, files_done: 3 }))
    expect(findProgress(all)).toBeUndefined()
  })

  it('an operation cleared by its view stays gone', () => {
    const id = `cleared-${next}`
    applyProgress(event({ id }))
    applyProgress(event({ id: `other-${next}`, operation: 'apply_all', game: null }))
    clearProgress((progress) => progress.operation === 'backup_save')
    expect(findProgress(all)?.operation).toBe('apply_all')
    applyProgress(event({ id }))
    expect(findProgress((progress) => progress.operation === 'backup_save')).toBeUndefined()
  })

  it.each([
    ['no object', null],
    ['a text', 'Progress'],
    ['no id', { ...event(), id: undefined }],
    ['a negative count', { ...event(), files_done: -1 }],
    ['a text count', { ...event(), bytes_done: '12' }],
    ['no done flag', { ...event(), done: undefined }],
    ['a numeric game', { ...event(), game: 7 }],
  ])('ignores a payload with %s', (_, payload) => {
    expect(isProgress(payload)).toBe(false)
    applyProgress(payload)
    expect(findProgress(all)).toBeUndefined()
  })

  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KiB'],
    [1536, '1.5 KiB'],
    [50 * 1024 * 1024, '50.0 MiB'],
    [3 * 1024 ** 3 + 1024 ** 3 / 2, '3.5 GiB'],
    [2 * 1024 ** 4, '2.0 TiB'],
    [2048 * 1024 ** 4, '2048.0 TiB'],
  ])('formats %d bytes as %s', (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text)
  })

  it.each([
    ['bytes when their total is known', event(), 37],
    ['files when the bytes are unknown', event({ bytes_done: null, bytes_total: null }), 30],
    ['zero when nothing is known', event({ bytes_total: null, files_total: null }), 0],
    ['at most 100', event({ bytes_done: 5000 }), 100],
    ['zero for an empty total', event({ bytes_total: 0, files_total: 0 }), 0],
  ])('percent by %s', (_, progress, expected) => {
    expect(percentOf(progress)).toBe(expected)
  })

  it.each([
    [event(), '打包 · Celeste · 1.5 KiB / 4.0 KiB · 3 / 10 个文件'],
    [
      event({ step: 'uploading', game: null, bytes_total: null, files_total: null }),
      '上传 · 1.5 KiB · 3 个文件',
    ],
    [event({ step: 'merging', bytes_done: null }), 'merging · Celeste · 3 / 10 个文件'],
  ])('describes %j', (progress, text) => {
    expect(describeProgress(progress)).toBe(text)
  })
})
