import { describe, expect, it } from 'vitest'
import { createWebViewTransport } from './webView'

describe('web view transport', () => {
  it('posts {id, name, args} and settles each call by its own id, in any order', async () => {
    const posted: string[] = []
    const transport = createWebViewTransport({ postMessage: (text) => void posted.push(text) })
    const first = transport.invoke('get_local_config', {})
    const second = transport.invoke('backup_save', { game: { name: 'A' }, describe: 'x' })
    const calls = posted.map((text) => JSON.parse(text))
    expect(calls.map(({ name, args }) => [name, args])).toEqual([
      ['get_local_config', {}],
      ['backup_save', { game: { name: 'A' }, describe: 'x' }],
    ])
    expect(typeof calls[0].id).toBe('number')
    expect(calls[0].id).not.toBe(calls[1].id)

    transport.resolve(calls[1].id, false, 'No backups available')
    transport.resolve(calls[0].id, true, { games: [] })
    // A second answer to the same call, or one to no call, changes nothing.
    transport.resolve(calls[0].id, false, 'late')
    transport.resolve(9999, true, null)
    await expect(first).resolves.toEqual({ games: [] })
    await expect(second).rejects.toBe('No backups available')
  })

  it('fails the call when the message cannot be posted', async () => {
    const transport = createWebViewTransport({
      postMessage() {
        throw new Error('handler gone')
      },
    })
    await expect(transport.invoke('open_url', { url: 'x' })).rejects.toContain('handler gone')
  })
})
