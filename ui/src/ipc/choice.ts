// Inside the desktop app the web view's message handler exists; anywhere else the page talks to
// the bridge that served it.
import { bridgeToken, createBridgeTransport, type BridgeTransport, type TokenHost } from './bridge'
import type { EventHub } from './hub'
import { createWebViewTransport, type MessageHandler, type WebViewTransport } from './webView'

// What the choice needs of the window, so that tests can hand in their own.
export interface HostWindow extends TokenHost {
  webkit?: { messageHandlers?: { quillfen?: MessageHandler } }
  fetch: typeof fetch
}

export function chooseTransport(host: HostWindow, hub: EventHub): WebViewTransport | BridgeTransport {
  const handler = host.webkit?.messageHandlers?.quillfen
  if (handler) return createWebViewTransport(handler)
  return createBridgeTransport(
    { base: '', token: bridgeToken(host), fetch: host.fetch.bind(host) },
    hub,
  )
}
