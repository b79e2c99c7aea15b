// The bridge's events as a server-sent-event stream: read it, hand each event's JSON payload to
// the hub, and open it again when it breaks.
import type { EventHub } from './hub'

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

export interface StreamOptions {
  url: string
  headers: Record<string, string>
  fetch: typeof fetch
  // Wait before the stream is opened again after it broke.
  retryMs?: number
}

async function readStream(body: ReadableStream<Uint8Array>, hub: EventHub): Promise<void> {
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

// Runs for the life of the page, unless the bridge refuses the token.
export async function pumpEvents(options: StreamOptions, hub: EventHub): Promise<void> {
  for (;;) {
    try {
      const response = await options.fetch(options.url, {
        headers: { ...options.headers, Accept: 'text/event-stream' },
        cache: 'no-store',
      })
      if (response.status === 403) {
        // A wrong or missing token stays wrong; asking again only floods the bridge.
        console.error('The bridge refused the event stream: open the address it printed.')
        return
      }
      if (!response.ok || !response.body) throw new Error(`bridge answered ${response.status}`)
      await readStream(response.body, hub)
    } catch (error) {
      console.warn('Event stream broke:', error)
    }
    await new Promise((resolve) => setTimeout(resolve, options.retryMs ?? 1000))
  }
}
