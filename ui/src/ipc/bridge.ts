// The loopback bridge (tools/bridge), for a page opened in an ordinary browser: HTTP for the
// commands and a server-sent-event stream for the events, each request carrying the bridge's
// per-run token in a header.
import { pumpEvents } from './eventStream'
import type { EventHub } from './hub'
import type { Transport } from './transport'

const TOKEN_KEY = 'quillfen-bridge-token'
const TOKEN_HEADER = 'X-Quillfen-Token'

// What taking the token needs of the window, so that tests can hand in their own.
export interface TokenHost {
  location: { search: string; pathname: string; hash: string }
  history?: { replaceState(data: unknown, unused: string, url?: string): void }
  sessionStorage: Pick<Storage, 'getItem' | 'setItem'>
}

// The bridge prints the page's address with `?token=...`. The token is kept for the tab's
// session so that reloads keep working once it has been removed from the visible address.
export function bridgeToken(host: TokenHost): string {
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

export interface BridgeTransport extends Transport {
  readonly kind: 'bridge'
}

export function createBridgeTransport(options: BridgeOptions, hub: EventHub): BridgeTransport {
  const headers = { [TOKEN_HEADER]: options.token }
  let eventsStarted = false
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
      const url = `${options.base}/api/events`
      void pumpEvents({ url, headers, fetch: options.fetch, retryMs: options.retryMs }, hub)
    },
  }
}
