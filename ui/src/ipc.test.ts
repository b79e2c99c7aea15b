import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  EventHub,
  EventStreamParser,
  bridgeToken,
  chooseTransport,
  createBridgeTransport,
  createWebViewTransport,
  type HostWindow,
} from './ipc'

type Recorded = { url: string; init: RequestInit }

// A fetch that records its requests and answers each with the next prepared response.
function recordingFetch(answers: (() => Response | Promise<Response>)[]) {
  const requests: Recorded[] = []
  const fetch = (async (url: string, init: RequestInit = {}) => {
    requests.push({ url, init })
    const next = answers.shift()
    if (!next) return new Promise<Response>(() => {})
    return next()
  }) as unknown as typeof globalThis.fetch
  return { fetch, requests }
}

function memoryStorage() {
  const map = new Map<string, string>()
  return {
    getItem: (key: string) => map.get(key) ?? null,
    setItem: (key: string, value: string) => void map.set(key, value),
  }
}

function host(overrides: Partial<HostWindow> = {}): HostWindow {
  return {
    location: { search: '', pathname: '/', hash: '' },
    sessionStorage: memoryStorage(),
    fetch: recordingFetch([]).fetch,
    ...overrides,
  }
}

describe('transport choice', () => {
  it('uses the web view when its message handler exists, else the bridge', () => {
    const withHandler = host({ webkit: { messageHandlers: { quillfen: { postMessage() {} } } } })
    expect(chooseTransport(withHandler, new EventHub()).kind).toBe('webview')
    for (const webkit of [undefined, {}, { messageHandlers: {} }]) {
      expect(chooseTransport(host({ webkit }), new EventHub()).kind).toBe('bridge')
    }
  })
})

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
    expect((requests[0].init.headers as Record<string, string>)['X-Quillfen-Token']).toBe('T0')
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

  it('reads events from the stream with the token and hands their payloads to listeners', async () => {
    const text = ': open\n\nevent: Notification\ndata: {"level":"error","title":"t","msg":"m"}\n\n'
    const encoder = new TextEncoder()
    const body = new ReadableStream<Uint8Array>({
      start(controller) {
        // Split inside a line, as the network may.
        controller.enqueue(encoder.encode(text.slice(0, 30)))
        controller.enqueue(encoder.encode(text.slice(30)))
        controller.close()
      },
    })
    const { fetch, requests } = recordingFetch([() => new Response(body, { status: 200 })])
    const hub = new EventHub()
    const received: unknown[] = []
    hub.on('Notification', (payload) => received.push(payload))
    const transport = createBridgeTransport({ base: 'http://h', token: 'T1', fetch, retryMs: 1 }, hub)
    transport.startEvents()
    transport.startEvents()
    await vi.waitFor(() => expect(received).toHaveLength(1))
    expect(received[0]).toEqual({ level: 'error', title: 't', msg: 'm' })
    expect(requests[0].url).toBe('http://h/api/events')
    expect((requests[0].init.headers as Record<string, string>)['X-Quillfen-Token']).toBe('T1')
    // After the stream ended it is opened again, once.
    await vi.waitFor(() => expect(requests).toHaveLength(2))
  })

  it('stops asking for events when the bridge refuses the token', async () => {
    const { fetch, requests } = recordingFetch([() => new Response('"forbidden"', { status: 403 })])
    const transport = createBridgeTransport({ base: '', token: 'bad', fetch, retryMs: 1 }, new EventHub())
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    transport.startEvents()
    await vi.waitFor(() => expect(errors).toHaveBeenCalled())
    await new Promise((resolve) => setTimeout(resolve, 20))
    expect(requests).toHaveLength(1)
    errors.mockRestore()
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
    expect(bridgeToken({ location: host().location, sessionStorage: memoryStorage() })).toBe('')
  })
})

describe('event stream parser', () => {
  it.each([
    ['one event', ['event: A\ndata: 1\n\n'], [{ event: 'A', data: '1' }]],
    ['CRLF lines', ['event: A\r\ndata: 1\r\n\r\n'], [{ event: 'A', data: '1' }]],
    ['CRLF split between pieces', ['event: A\r', '\ndata: 1\r', '\n\r', '\n'], [{ event: 'A', data: '1' }]],
    ['comments only', [': open\n\n: keep-alive\n\n'], []],
    ['data over lines', ['data: a\ndata: b\n\n'], [{ event: 'message', data: 'a\nb' }]],
    ['no space after colon', ['event:A\ndata:{"x":1}\n\n'], [{ event: 'A', data: '{"x":1}' }]],
    ['unfinished event', ['event: A\ndata: 1\n'], []],
    [
      'two events in pieces',
      ['event: A\nda', 'ta: 1\n\nevent: B\n', 'data: 2\n\n'],
      [
        { event: 'A', data: '1' },
        { event: 'B', data: '2' },
      ],
    ],
  ])('%s', (_, pieces, expected) => {
    const parser = new EventStreamParser()
    expect(pieces.flatMap((piece) => parser.feed(piece))).toEqual(expected)
  })
})

describe('module', () => {
  beforeEach(() => vi.resetModules())
  afterEach(() => {
    delete window.webkit
  })

  it('defines the host callbacks at load; emit reaches listeners, resolve settles calls', async () => {
    const posted: string[] = []
    window.webkit = { messageHandlers: { quillfen: { postMessage: (text) => void posted.push(text) } } }
    const ipc = await import('./ipc')
    expect(ipc.transportKind).toBe('webview')
    expect(typeof window.__quillfen.resolve).toBe('function')
    expect(typeof window.__quillfen.emit).toBe('function')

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
