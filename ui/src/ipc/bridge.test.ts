import { describe, expect, it, vi } from 'vitest'
import { header, memoryStorage, recordingFetch } from '../test/fakeHost'
import { bridgeToken, createBridgeTransport } from './bridge'
import { EventHub } from './hub'

describe('bridge transport', () => {
  it('posts the arguments with the token and answers 200 with the result', async () => {
    const { fetch, requests } = recordingFetch([
      () => new Response('{"version":"1.0.0"}', { status: 200 }),
    ])
    const transport = createBridgeTransport({ base: '', token: 'T0', fetch }, new EventHub())
    await expect(transport.invoke('set_config', { config: { a: 1 } })).resolves.toEqual({
      version: '1.0.0',
    })
    expect(requests).toHaveLength(1)
    expect(requests[0].url).toBe('/api/invoke/set_config')
    expect(requests[0].init.method).toBe('POST')
    expect(header(requests[0], 'X-Quillfen-Token')).toBe('T0')
    expect(JSON.parse(requests[0].init.body as string)).toEqual({ config: { a: 1 } })
  })

  it.each([
    [422, '"No backups available"', 'No backups available'],
    [403, '"forbidden"', 'bridge answered 403: "forbidden"'],
    [500, 'oops', 'bridge answered 500: oops'],
  ])('status %i fails the call with %s', async (status, body, failure) => {
    const { fetch } = recordingFetch([() => new Response(body, { status })])
    const transport = createBridgeTransport({ base: '', token: 'T', fetch }, new EventHub())
    await expect(transport.invoke('apply_all', {})).rejects.toBe(failure)
  })

  it('opens the event stream once, with the token, and hands its payloads to the hub', async () => {
    const text = 'event: Notification\ndata: {"level":"error","title":"t","msg":"m"}\n\n'
    const { fetch, requests } = recordingFetch([() => new Response(text, { status: 200 })])
    const hub = new EventHub()
    const received: unknown[] = []
    hub.on('Notification', (payload) => received.push(payload))
    const transport = createBridgeTransport({ base: 'http://h', token: 'T1', fetch, retryMs: 1 }, hub)
    transport.startEvents()
    transport.startEvents()
    await vi.waitFor(() => expect(received).toHaveLength(1))
    expect(received[0]).toEqual({ level: 'error', title: 't', msg: 'm' })
    expect(requests[0].url).toBe('http://h/api/events')
    expect(header(requests[0], 'X-Quillfen-Token')).toBe('T1')
    // After the stream ended it is opened again, once.
    await vi.waitFor(() => expect(requests).toHaveLength(2))
  })
})

describe('bridge token', () => {
  it('takes the token from the address, keeps it for the session and removes it from view', () => {
    const storage = memoryStorage()
    const replaced: string[] = []
    const history = { replaceState: (_: unknown, __: string, url?: string) => void replaced.push(url!) }
    const first = { search: '?token=abc&x=1', pathname: '/', hash: '#/about' }
    expect(bridgeToken({ location: first, history, sessionStorage: storage })).toBe('abc')
    expect(replaced).toEqual(['/?x=1#/about'])
    // A reload or a navigation without the query keeps using it.
    const later = { search: '', pathname: '/', hash: '#/home' }
    expect(bridgeToken({ location: later, history, sessionStorage: storage })).toBe('abc')
    expect(replaced).toHaveLength(1)
    // A new address with another token replaces it.
    const other = { search: '?token=def', pathname: '/', hash: '' }
    expect(bridgeToken({ location: other, history, sessionStorage: storage })).toBe('def')
    expect(replaced[1]).toBe('/')
  })

  it('is empty when neither the address nor the session has one', () => {
    const location = { search: '', pathname: '/', hash: '' }
    expect(bridgeToken({ location, sessionStorage: memoryStorage() })).toBe('')
  })
})
