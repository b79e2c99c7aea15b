// The page's only way to the back end: named commands with a JSON object of arguments, and the
// events the back end pushes. Two transports carry them:
//
// - the desktop app's web view, which exposes a script-message handler; the back end answers by
//   evaluating `window.__quillfen.resolve(id, ok, value)` and pushes events by evaluating
//   `window.__quillfen.emit(event, payload)`;
// - the loopback bridge (tools/bridge), for a page opened in an ordinary browser: HTTP for the
//   commands and a server-sent-event stream for the events, each request carrying the bridge's
//   per-run token in a header.
//
// The transport is chosen once, when this module loads.

export type Args = Record<string, unknown>
export type Listener = (payload: unknown) => void
export type Unlisten = () => void

export interface Transport {
  readonly kind: 'webview' | 'bridge'
  // Completes with the command's JSON result, or fails with its failure value (a text).
  invoke(name: string, args: Args): Promise<unknown>
  // Makes sure that events reach the hub; called when the first listener is added.
  startEvents(): void
}

export interface MessageHandler {
  postMessage(message: string): void
}

// What the transports need of the window, so that tests can hand in their own.
export interface HostWindow {
  webkit?: { messageHandlers?: { quillfen?: MessageHandler } }
  location: { search: string; pathname: string; hash: string }
  history?: { replaceState(data: unknown, unused: string, url?: string): void }
  sessionStorage: Pick<Storage, 'getItem' | 'setItem'>
  fetch: typeof fetch
}

// The callbacks the desktop app's back end evaluates in the page.
export interface HostCallbacks {
  resolve(id: number, ok: boolean, value: unknown): void
  emit(event: string, payload: unknown): void
}

declare global {
  interface Window {
    __quillfen: HostCallbacks
    webkit?: { messageHandlers?: { quillfen?: MessageHandler } }
  }
}

export class EventHub {
  private readonly listeners = new Map<string, Set<Listener>>()

  on(event: string, listener: Listener): Unlisten {
    let set = this.listeners.get(event)
    if (!set) {
      set = new Set()
      this.listeners.set(event, set)
    }
    set.add(listener)
    return () => {
      set.delete(listener)
    }
  }

  emit(event: string, payload: unknown): void {
    for (const listener of [...(this.listeners.get(event) ?? [])]) {
      try {
        listener(payload)
      } catch (error) {
        // One broken listener must not keep the event from the others.
        console.error('Event listener failed:', event, error)
      }
    }
  }
}

// ---- Web view ----------------------------------------------------------------------------------

export interface WebViewTransport extends Transport {
  resolve(id: number, ok: boolean, value: unknown): void
}

export function createWebViewTransport(handler: MessageHandler): WebViewTransport {
  const pending = new Map<number, { resolve(value: unknown): void; reject(reason: unknown): void }>()
  let nextId = 1
  return {
    kind: 'webview',
    invoke(name, args) {
      return new Promise((resolve, reject) => {
        const id = nextId++
        pending.set(id, { resolve, reject })
        try {
          handler.postMessage(JSON.stringify({ id, name, args }))
        } catch (error) {
          pending.delete(id)
          reject(String(error))
        }
      })
    },
    resolve(id, ok, value) {
      const call = pending.get(id)
      // An id that is unknown or already answered is ignored: every call is answered once.
      if (!call) return
      pending.delete(id)
      if (ok) call.resolve(value)
      else call.reject(value)
    },
    // The app pushes events through the host callbacks; there is nothing to open.
    startEvents() {},
  }
}

// ---- Bridge ------------------------------------------------------------------------------------

const TOKEN_KEY = 'quillfen-bridge-token'
const TOKEN_HEADER = 'X-Quillfen-Token'

// The bridge prints the page's address with `?token=...`. The token is kept for the tab's
// session so that reloads keep working once it has been removed from the visible address.
export function bridgeToken(host: Pick<HostWindow, 'location' | 'history' | 'sessionStorage'>): string {
  const params = new URLSearchParams(host.location.search)
  const fromAddress = params.get('token')
  if (fromAddress) {
    host.sessionStorage.setItem(TOKEN_KEY, fromAddress)
    params.delete('token')
    const query = params.toString()
    host.history?.replaceState(
      null,
      '',
      host.location.pathname + (query ? '?' + query : '') + host.location.hash,
    )
    return fromAddress
  }
  return host.sessionStorage.getItem(TOKEN_KEY) ?? ''
}

export interface StreamEvent {
  event: string
  data: string
}

// Splits a server-sent-event stream into events; text arrives in arbitrary pieces.
export class EventStreamParser {
  private buffer = ''
  private event = ''
  private data: string[] = []

  feed(text: string): StreamEvent[] {
    this.buffer += text
    const out: StreamEvent[] = []
    for (;;) {
      const end = this.buffer.search(/\r\n|\r|\n/)
      if (end < 0) break
      const breakLength = this.buffer.startsWith('\r\n', end) ? 2 : 1
      // A lone CR at the end of a piece may be the first half of a CRLF.
      if (this.buffer[end] === '\r' && end + 1 === this.buffer.length) break
      const line = this.buffer.slice(0, end)
      this.buffer = this.buffer.slice(end + breakLength)
      this.takeLine(line, out)
    }
    return out
  }

  private takeLine(line: string, out: StreamEvent[]): void {
    if (line === '') {
      if (this.data.length > 0) {
        out.push({ event: this.event || 'message', data: this.data.join('\n') })
      }
      this.event = ''
      this.data = []
      return
    }
    if (line.startsWith(':')) return
    const colon = line.indexOf(':')
    const field = colon < 0 ? line : line.slice(0, colon)
    let value = colon < 0 ? '' : line.slice(colon + 1)
    if (value.startsWith(' ')) value = value.slice(1)
    if (field === 'event') this.event = value
    else if (field === 'data') this.data.push(value)
  }
}

export interface BridgeOptions {
  base: string
  token: string
  fetch: typeof fetch
  // Wait before the event stream is opened again after it broke.
  retryMs?: number
}

async function failureOf(response: Response): Promise<unknown> {
  const text = await response.text()
  if (response.status === 422) {
    try {
      return JSON.parse(text)
    } catch {
      return text
    }
  }
  return `bridge answered ${response.status}: ${text}`
}

export function createBridgeTransport(options: BridgeOptions, hub: EventHub): Transport {
  const headers = { [TOKEN_HEADER]: options.token }
  let eventsStarted = false

  async function readStream(body: ReadableStream<Uint8Array>): Promise<void> {
    const parser = new EventStreamParser()
    const decoder = new TextDecoder()
    const reader = body.getReader()
    for (;;) {
      const { done, value } = await reader.read()
      if (done) return
      for (const { event, data } of parser.feed(decoder.decode(value, { stream: true }))) {
        let payload: unknown
        try {
          payload = JSON.parse(data)
        } catch {
          console.error('Event with unreadable data:', event, data)
          continue
        }
        hub.emit(event, payload)
      }
    }
  }

  async function pumpEvents(): Promise<void> {
    for (;;) {
      try {
        const response = await options.fetch(`${options.base}/api/events`, {
          headers: { ...headers, Accept: 'text/event-stream' },
          cache: 'no-store',
        })
        if (response.status === 403) {
          // A wrong or missing token stays wrong; asking again only floods the bridge.
          console.error('The bridge refused the event stream: open the address it printed.')
          return
        }
        if (!response.ok || !response.body) throw new Error(`bridge answered ${response.status}`)
        await readStream(response.body)
      } catch (error) {
        console.warn('Event stream broke:', error)
      }
      await new Promise((resolve) => setTimeout(resolve, options.retryMs ?? 1000))
    }
  }

  return {
    kind: 'bridge',
    async invoke(name, args) {
      const response = await options.fetch(
        `${options.base}/api/invoke/${encodeURIComponent(name)}`,
        {
          method: 'POST',
          headers: { ...headers, 'Content-Type': 'application/json' },
          body: JSON.stringify(args),
        },
      )
      if (response.status === 200) return response.json()
      throw await failureOf(response)
    },
    startEvents() {
      if (eventsStarted) return
      eventsStarted = true
      void pumpEvents()
    },
  }
}

// ---- Choice ------------------------------------------------------------------------------------

export function chooseTransport(host: HostWindow, hub: EventHub): Transport {
  const handler = host.webkit?.messageHandlers?.quillfen
  if (handler) return createWebViewTransport(handler)
  return createBridgeTransport(
    { base: '', token: bridgeToken(host), fetch: host.fetch.bind(host) },
    hub,
  )
}

const hub = new EventHub()
const transport = chooseTransport(window as unknown as HostWindow, hub)

window.__quillfen = {
  resolve(id, ok, value) {
    if (transport.kind === 'webview') (transport as WebViewTransport).resolve(id, ok, value)
  },
  emit(event, payload) {
    hub.emit(event, payload)
  },
}

export const transportKind = transport.kind

// Calls the command `name`; completes with its result or fails with its failure value.
export function invoke<T = unknown>(name: string, args: Args = {}): Promise<T> {
  return transport.invoke(name, args) as Promise<T>
}

// Calls `handler` with the payload of every event named `event` until the returned function is
// called.
export function listen<T = unknown>(event: string, handler: (payload: T) => void): Unlisten {
  const unlisten = hub.on(event, handler as Listener)
  transport.startEvents()
  return unlisten
}
