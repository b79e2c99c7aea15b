import { describe, expect, it } from 'vitest'
import { header, memoryStorage, recordingFetch } from '../test/fakeHost'
import { chooseTransport, type HostWindow } from './choice'
import { EventHub } from './hub'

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

  it('the bridge gets the token of the address', async () => {
    const { fetch, requests } = recordingFetch([() => new Response('null', { status: 200 })])
    const location = { search: '?token=T9', pathname: '/', hash: '' }
    await chooseTransport(host({ location, fetch }), new EventHub()).invoke('apply_all', {})
    expect(header(requests[0], 'X-Quillfen-Token')).toBe('T9')
  })
})
