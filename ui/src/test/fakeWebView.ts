// A stand-in for the desktop app's web view in Vitest: it receives the page's command messages
// through the same script-message handler and answers them through the same callbacks the back end
// evaluates, so the page's real transport is exercised.
import type { AnswerOf, ArgsOf, CommandName } from '../ipc/commands'

export type Answer<T = unknown> = { ok: true; value: T } | { ok: false; value: string }

// The fake back end's commands; each answer has the type the command map gives the command.
export interface FakeCommands {
  set<N extends CommandName>(name: N, command: (args: ArgsOf<N>) => Answer<AnswerOf<N>>): void
}

export interface FakeWebView {
  sent: { id: number; name: string; args: Record<string, unknown> }[]
  commands: FakeCommands
  // Answers the call with `id` now (the fake answers nothing by itself when `manual` is set).
  answer(id: number, answer: Answer): void
}

export function installFakeWebView(options: { manual?: boolean } = {}): FakeWebView {
  const commands = new Map<string, (args: never) => Answer>()
  const fake: FakeWebView = {
    sent: [],
    commands: {
      set(name, command) {
        commands.set(name, command)
      },
    },
    answer(id, { ok, value }) {
      window.__quillfen.resolve(id, ok, value)
    },
  }
  window.webkit = {
    messageHandlers: {
      quillfen: {
        postMessage(message: string) {
          const call = JSON.parse(message)
          fake.sent.push(call)
          if (options.manual) return
          const command = commands.get(call.name)
          const answer: Answer = command
            ? command(call.args as never)
            : { ok: false, value: `command ${call.name} not found` }
          // The app answers later, never inside postMessage.
          setTimeout(() => fake.answer(call.id, answer), 0)
        },
      },
    },
  }
  return fake
}

export function flush(): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, 0))
}
