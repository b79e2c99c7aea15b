import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { gameNamed } from './test/configFixtures.mjs'
import { flush, installFakeWebView, type FakeWebView } from './test/fakeWebView'

let fake: FakeWebView
let runCommand: typeof import('./runCommand').runCommand

// The transport is chosen when the ipc module loads, so the fake web view comes first.
beforeAll(async () => {
  fake = installFakeWebView()
  runCommand = (await import('./runCommand')).runCommand
})

const toasts = () =>
  [...document.querySelectorAll('.el-notification')].map((toast) => ({
    type: toast.querySelector('.el-notification__icon')?.className.match(/--(\w+)/)?.[1],
    title: toast.querySelector('.el-notification__title')?.textContent,
    message: toast.querySelector('.el-notification__content')?.textContent,
  }))

let log: ReturnType<typeof vi.spyOn>
let error: ReturnType<typeof vi.spyOn>
beforeEach(() => {
  document.body.innerHTML = ''
  fake.sent.length = 0
  log = vi.spyOn(console, 'log').mockImplementation(() => {})
  error = vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => vi.restoreAllMocks())

describe('runCommand', () => {
  it('answers the value, shows the success toast and logs the answer when asked', async () => {
    fake.commands.set('get_last_sync_time', () => ({ ok: true, value: '2026-12-16 01:00:00' }))
    const outcome = await runCommand(
      'get_last_sync_time',
      {},
      { success: '好了', failure: '不行', logAnswer: 'Last sync:' },
    )
    await flush()
    expect(outcome).toEqual({ ok: true, value: '2026-12-16 01:00:00' })
    expect(toasts()).toEqual([{ type: 'success', title: '成功', message: '好了' }])
    expect(log.mock.calls).toEqual([['Last sync:', '2026-12-16 01:00:00']])
    expect(error).not.toHaveBeenCalled()
  })

  it('answers the failure, shows the error toast and logs the failure with its label', async () => {
    fake.commands.set('open_url', () => ({ ok: false, value: 'No application knows the address' }))
    const outcome = await runCommand(
      'open_url',
      { url: 'x' },
      { success: '好了', failure: '无法打开链接', errorLabel: 'Open error:', logAnswer: true },
    )
    await flush()
    expect(outcome).toEqual({ ok: false, error: 'No application knows the address' })
    expect(toasts()).toEqual([{ type: 'error', title: '错误', message: '无法打开链接' }])
    expect(error.mock.calls).toEqual([['Open error:', 'No application knows the address']])
    expect(log).not.toHaveBeenCalled()
  })

  it.each([
    ['a success', { ok: true as const, value: null }, [[null]], []],
    ['a failure', { ok: false as const, value: 'gone' }, [], [['gone']]],
  ])('without toast texts %s is only logged', async (_, answer, logged, errors) => {
    fake.commands.set('reset_settings', () => answer)
    const outcome = await runCommand('reset_settings', {}, { logAnswer: true })
    await flush()
    expect(outcome.ok).toBe(answer.ok)
    expect(toasts()).toEqual([])
    expect(log.mock.calls).toEqual(logged)
    expect(error.mock.calls).toEqual(errors)
  })

  it('has sent the call when it returns, so the caller may change its own state at once', async () => {
    fake.commands.set('backup_save', () => ({ ok: true, value: null }))
    const args = { game: gameNamed('A'), describe: 'before' }
    const call = runCommand('backup_save', args)
    args.describe = ''
    expect(fake.sent.map(({ name, args }) => [name, args.describe])).toEqual([
      ['backup_save', 'before'],
    ])
    await expect(call).resolves.toEqual({ ok: true, value: null })
  })
})
