// The page's only way to the back end: named commands with a JSON object of arguments, and the
// events the back end pushes. Loading this module is the one thing that touches the window: it
// chooses the transport once and defines the callbacks the desktop app's back end evaluates.
import { chooseTransport, type HostWindow } from './choice'
import type { AnswerOf, ArgsParam, CommandName } from './commands'
import { EventHub, type Listener, type Unlisten } from './hub'

export type { AnswerOf, ArgsOf, ArgsParam, CommandName } from './commands'
export type { Unlisten }

// The callbacks the desktop app's back end evaluates in the page.
export interface HostCallbacks {
  resolve(id: number, ok: boolean, value: unknown): void
  emit(event: string, payload: unknown): void
}

declare global {
  interface Window {
    __quillfen: HostCallbacks
    // What the desktop app's back end answers before the page asks (see takeStartAnswers).
    __quillfenStart?: unknown
  }
}

const hub = new EventHub()
const transport = chooseTransport(window as unknown as HostWindow, hub)

window.__quillfen = {
  resolve(id, ok, value) {
    if (transport.kind === 'webview') transport.resolve(id, ok, value)
  },
  emit(event, payload) {
    hub.emit(event, payload)
  },
}

export const transportKind = transport.kind

// Calls the command `name`; completes with its result or fails with its failure value. The
// arguments and the result have the types commands.ts gives the command.
export function invoke<N extends CommandName>(name: N, ...[args]: ArgsParam<N>): Promise<AnswerOf<N>> {
  return transport.invoke(name, args ?? {}) as Promise<AnswerOf<N>>
}

// Calls `handler` with the payload of every event named `event` until the returned function is
// called.
export function listen<T = unknown>(event: string, handler: (payload: T) => void): Unlisten {
  const unlisten = hub.on(event, handler as Listener)
  transport.startEvents()
  return unlisten
}

// The answers of the start's first calls that the desktop app hands over before the page's script
// runs: `config` is what get_local_config would answer, given only when local_config_check would
// pass. Taken once: they describe the file as it was when the window opened, so any later read
// asks through the commands. Null when none were given (the browser, a damaged or missing file,
// a page loaded again) or they are not of that shape.
export function takeStartAnswers(): { config: AnswerOf<'get_local_config'> } | null {
  const given = window.__quillfenStart
  delete window.__quillfenStart
  if (typeof given !== 'object' || given === null) return null
  const config = (given as { config?: unknown }).config
  if (typeof config !== 'object' || config === null || Array.isArray(config)) return null
  return { config: config as AnswerOf<'get_local_config'> }
}
