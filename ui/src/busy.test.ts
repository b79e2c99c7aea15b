import { describe, expect, it } from 'vitest'
import { useBusy } from './busy'

// A promise the test settles by hand.
function pending() {
  let settle!: (ok: boolean) => void
  const promise = new Promise<string>((resolve, reject) => {
    settle = (ok) => (ok ? resolve('done') : reject(new Error('failed')))
  })
  return { promise, settle }
}

describe('useBusy', () => {
  it('drops a second run of a key while the first runs, and takes it again once it ended', async () => {
    const busy = useBusy()
    const first = pending()
    let runs = 0
    const start = () =>
      busy.run('save', () => {
        runs++
        return first.promise
      })
    const one = start()
    expect(busy.has('save')).toBe(true)
    expect(await start()).toBeUndefined()
    expect(runs).toBe(1)
    first.settle(true)
    expect(await one).toBe('done')
    expect(busy.has('save')).toBe(false)
    await busy.run('save', async () => runs++)
    expect(runs).toBe(2)
  })

  it('keys run independently, and a failure clears its mark', async () => {
    const busy = useBusy()
    const a = pending()
    const runA = busy.run('delete:a', () => a.promise)
    let ranB = false
    await busy.run('delete:b', async () => (ranB = true))
    expect(ranB).toBe(true)
    a.settle(false)
    await expect(runA).rejects.toThrow('failed')
    expect(busy.has('delete:a')).toBe(false)
  })
})
