import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

describe('module', () => {
  beforeEach(() => vi.resetModules())
  afterEach(() => {
    delete window.webkit
  })

  it('defines the host callbacks at load; emit reaches listeners, resolve settles calls', async () => {
    const posted: string[] = []
    window.webkit = { messageHandlers: { quillfen: { postMessage: (text) => void posted.push(text) } } }
    const ipc = await import('.')
    expect(ipc.transportKind).toBe('webview')

    const got: unknown[] = []
    const unlisten = ipc.listen('Notification', (payload) => got.push(payload))
    window.__quillfen.emit('Notification', { level: 'info', title: 'a', msg: 'b' })
    window.__quillfen.emit('Other', 1)
    unlisten()
    window.__quillfen.emit('Notification', { level: 'info', title: 'c', msg: 'd' })
    expect(got).toEqual([{ level: 'info', title: 'a', msg: 'b' }])

    const call = ipc.invoke('choose_save_dir')
    const { id, name, args } = JSON.parse(posted[0])
    expect([name, args]).toEqual(['choose_save_dir', {}])
    window.__quillfen.resolve(id, false, 'Failed to open dialog.')
    await expect(call).rejects.toBe('Failed to open dialog.')
  })
})
