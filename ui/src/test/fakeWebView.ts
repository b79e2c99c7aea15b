// A stand-in for the desktop app's web view in Vitest: it receives the page's command messages
// through the same script-message handler and answers them through the same callbacks the back end
// evaluates, so the page's real transport is exercised.

export type Answer = { ok: true; value: unknown } | { ok: false; value: string }
export type Command = (args: Record<string, unknown>) => Answer

export interface FakeWebView {
  sent: { id: number; name: string; args: Record<string, unknown> }[]
  commands: Map<string, Command>
  // Answers the call with `id` now (the fake answers nothing by itself when `manual` is set).
  answer(id: number, answer: Answer): void
}

export function installFakeWebView(options: { manual?: boolean } = {}): FakeWebView {
  const fake: FakeWebView = {
    sent: [],
    commands: new Map(),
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
          const command = fake.commands.get(call.name)
          const answer: Answer = command
            ? command(call.args)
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
