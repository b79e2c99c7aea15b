// The desktop app's web view exposes the script-message handler `quillfen`: the page posts
// `{id, name, args}` to it, and the back end answers by evaluating
// `window.__quillfen.resolve(id, ok, value)` (index.ts defines it). Events arrive through
// `window.__quillfen.emit`, so there is no stream to open.
import type { Transport } from './transport'

export interface MessageHandler {
  postMessage(message: string): void
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { quillfen?: MessageHandler } }
  }
}

export interface WebViewTransport extends Transport {
  readonly kind: 'webview'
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
    startEvents() {},
  }
}
