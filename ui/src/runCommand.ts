// How the views run a command: call it, log a failure, and tell the user with the toasts the view
// names. The outcome is a value, so that a view's failure path is an ordinary branch.
import { invoke, type AnswerOf, type ArgsOf, type ArgsParam, type CommandName } from './ipc'
import { showError, showSuccess } from './toast'

export type Outcome<T> = { ok: true; value: T } | { ok: false; error: unknown }

export interface CommandTexts {
  // The error toast's message when the command fails; without it a failure is only logged.
  failure?: string
  // The success toast's message when it succeeds.
  success?: string
  // Put before the failure in the console line.
  errorLabel?: string
  // Whether the answer goes to the console too, with this label when it is a text. Never for an
  // answer that holds the WebDAV password.
  logAnswer?: boolean | string
}

// Calls `name` with `args`. The call is sent before the first await, so a caller may change what
// it sent once this returns. Never rejects.
export async function runCommand<N extends CommandName>(
  name: N,
  args: ArgsOf<N>,
  texts: CommandTexts = {},
): Promise<Outcome<AnswerOf<N>>> {
  let value: AnswerOf<N>
  try {
    value = await invoke(name, ...([args] as ArgsParam<N>))
  } catch (error) {
    if (texts.errorLabel) console.error(texts.errorLabel, error)
    else console.error(error)
    if (texts.failure !== undefined) showError(texts.failure)
    return { ok: false, error }
  }
  if (typeof texts.logAnswer === 'string') console.log(texts.logAnswer, value)
  else if (texts.logAnswer) console.log(value)
  if (texts.success !== undefined) showSuccess(texts.success)
  return { ok: true, value }
}
