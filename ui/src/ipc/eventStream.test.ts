import { describe, expect, it, vi } from 'vitest'
import { recordingFetch } from '../test/fakeHost'
import { EventStreamParser, pumpEvents } from './eventStream'
import { EventHub } from './hub'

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

describe('event stream', () => {
  function streamOf(pieces: string[]) {
    const encoder = new TextEncoder()
    return new ReadableStream<Uint8Array>({
      start(controller) {
        for (const piece of pieces) controller.enqueue(encoder.encode(piece))
        controller.close()
      },
    })
  }

  it('hands each readable payload to the hub, skipping unreadable ones, and reopens', async () => {
    const text =
      ': open\n\nevent: Notification\ndata: {"level":"info"}\n\n' +
      'event: Notification\ndata: {broken\n\nevent: Other\ndata: 2\n\n'
    // Split inside a line, as the network may.
    const { fetch, requests } = recordingFetch([
      () => new Response(streamOf([text.slice(0, 30), text.slice(30)]), { status: 200 }),
    ])
    const hub = new EventHub()
    const received: unknown[] = []
    hub.on('Notification', (payload) => received.push(payload))
    hub.on('Other', (payload) => received.push(payload))
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    void pumpEvents({ url: '/api/events', headers: { H: 'v' }, fetch, retryMs: 1 }, hub)
    await vi.waitFor(() => expect(requests).toHaveLength(2))
    expect(received).toEqual([{ level: 'info' }, 2])
    expect(requests[0].init.headers).toEqual({ H: 'v', Accept: 'text/event-stream' })
    expect(errors).toHaveBeenCalledTimes(1)
    errors.mockRestore()
  })

  it('stops asking when the bridge refuses the token', async () => {
    const { fetch, requests } = recordingFetch([() => new Response('"forbidden"', { status: 403 })])
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    await pumpEvents({ url: '/api/events', headers: {}, fetch, retryMs: 1 }, new EventHub())
    expect(requests).toHaveLength(1)
    expect(errors).toHaveBeenCalled()
    errors.mockRestore()
  })
})
