// Keeps an action from running twice at once: a second click while the command of the first is
// still out is dropped, so one click sends one command and opens at most one question. Buttons
// read `has` to show that their action runs (and so stay inert until it ends).
import { reactive } from 'vue'

export interface Busy {
  // Whether the action under `key` runs now.
  has(key: string): boolean
  // Runs `action` unless the action under `key` still runs; then it does nothing and answers
  // undefined. The mark goes when the action settles, whether it succeeded or threw.
  run<T>(key: string, action: () => Promise<T>): Promise<T | undefined>
}

export function useBusy(): Busy {
  const running = reactive(new Set<string>())
  return {
    has: (key) => running.has(key),
    async run(key, action) {
      if (running.has(key)) return undefined
      running.add(key)
      try {
        return await action()
      } finally {
        running.delete(key)
      }
    },
  }
}
