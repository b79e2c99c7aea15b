// The page's start: the back end's configuration check, then the first load of the store. When
// the configuration cannot be used, the page keeps why (the file, the place of the fault) and
// offers three ways on: open the folder that holds the file, start from the defaults (the back
// end keeps the damaged file under a dated name first) or check again after a repair by hand.
import { reactive } from 'vue'
import { invoke, takeStartAnswers } from './ipc'
import { i18n } from './i18n'
import { runCommand } from './runCommand'
import { useConfigStore } from './stores/config'
import { showSuccess } from './toast'
import type { ConfigProblem } from './types'

export interface Startup {
  phase: 'checking' | 'ready' | 'failed'
  // Why the configuration cannot be used; null when the back end could not say.
  problem: ConfigProblem | null
  // The check's own failure text, for when there is no problem to show.
  error: string
}

const startup = reactive<Startup>({ phase: 'checking', problem: null, error: '' })

// "第 3 行第 18 列" for a fault with a place in the text, '' for one without (a read error).
export function placeOf(problem: ConfigProblem): string {
  if (problem.line === null) return ''
  return i18n.global.t('config_problem.place', [problem.line, problem.column])
}

// Runs the start-up check; on success loads the store, else records the problem. At the page's
// start the desktop app may already have answered both (see takeStartAnswers): the store is then
// filled before the first view is drawn, with no round trip.
export async function checkConfig(): Promise<void> {
  const given = takeStartAnswers()
  if (given) {
    startup.problem = null
    startup.error = ''
    startup.phase = 'ready'
    useConfigStore().accept(given.config)
    return
  }
  startup.phase = 'checking'
  const checked = await runCommand(
    'local_config_check',
    {},
    { failure: i18n.global.t('error.config_load_failed') },
  )
  if (!checked.ok) {
    startup.error = String(checked.error)
    // Only a help for the error view: without it the view shows the check's own failure.
    startup.problem = await invoke('get_config_problem').catch(() => null)
    startup.phase = 'failed'
    return
  }
  startup.problem = null
  startup.error = ''
  startup.phase = 'ready'
  useConfigStore().refresh()
}

// Replaces the damaged file with the defaults (the back end keeps it first), then starts again.
export async function startFromDefaults(): Promise<void> {
  const started = await runCommand(
    'start_from_defaults',
    {},
    { failure: i18n.global.t('config_problem.defaults_failed') },
  )
  if (!started.ok) return
  if (started.value.kept) showSuccess(i18n.global.t('config_problem.kept', [started.value.kept]))
  await checkConfig()
}

export async function openConfigFolder(): Promise<void> {
  await runCommand('open_config_folder', {}, { failure: i18n.global.t('error.open_url_failed') })
}

export function useStartup() {
  return { startup, checkConfig, startFromDefaults, openConfigFolder }
}
