// The page's working copy of the configuration. Views read it, some edit it in place, and send it
// back whole with `save`; `refresh` replaces it with what the back end holds.
//
// Until a load has succeeded the store holds only the placeholder below, and after a failed load it
// may no longer match the file: `save` refuses then, since writing it would replace the user's
// games and password with whatever the page happened to hold.
import { reactive, ref } from 'vue'
import { i18n } from '../i18n'
import { runCommand } from '../runCommand'
import { showError } from '../toast'
import type { Config } from '../types'

// What the page shows until the first successful load.
export function defaultConfig(): Config {
  return {
    version: '1.0.0 alpha',
    backup_path: './save_data',
    games: [],
    settings: {
      prompt_when_not_described: false,
      extra_backup_when_apply: true,
      exit_to_tray: true,
      show_edit_button: false,
      prompt_when_auto_backup: false,
      cloud_settings: {
        always_sync: false,
        auto_sync_interval: 0,
        backend: { type: 'Disabled' },
      },
    },
  }
}

const config = reactive<Config>(defaultConfig())
// Whether the latest load succeeded, so the store is the configuration the back end holds.
const loaded = ref(false)

// Replaces every top-level field, so that views holding `config` itself see the new value.
function replaceConfig(next: Config): void {
  const target = config as unknown as Record<string, unknown>
  for (const key of Object.keys(target)) {
    if (!(key in next)) delete target[key]
  }
  Object.assign(target, next)
}

// The configuration as it may be logged: the WebDAV password masked.
function withoutPassword(loaded: Config): Config {
  const backend = loaded.settings?.cloud_settings?.backend
  if (backend?.type !== 'WebDAV') return loaded
  const cloud = { ...loaded.settings.cloud_settings, backend: { ...backend, password: '***' } }
  return { ...loaded, settings: { ...loaded.settings, cloud_settings: cloud } }
}

// Asks for the configuration; a failure is told and leaves the store not loaded.
async function load(): Promise<Config | null> {
  const answer = await runCommand(
    'get_local_config',
    {},
    { failure: i18n.global.t('error.config_load_failed') },
  )
  if (answer.ok) return answer.value
  loaded.value = false
  return null
}

// Takes `next`, an answer of get_local_config, as the configuration the back end holds.
function accept(next: Config): void {
  console.log('Get local config:', withoutPassword(next))
  replaceConfig(next)
  loaded.value = true
}

// Reloads the configuration. It does not tell its caller when it is done: two overlapping
// refreshes are not ordered, and the later answer wins.
function refresh(): void {
  void load().then((next) => {
    if (next) accept(next)
  })
}

// Reloads only the list of games, keeping unsaved edits of the settings: for work that changes
// the games on disk while a view edits the settings (the two-way sync adds the cloud's games).
function refreshGames(): void {
  void load().then((next) => {
    if (next) config.games = next.games
  })
}

// Sends the store back whole with `set_config`; true when it was stored. While the store did not
// load it sends nothing and says why and what to do; a failed command is told as well.
async function save(): Promise<boolean> {
  if (!loaded.value) {
    showError(i18n.global.t('error.config_not_loaded'))
    return false
  }
  const saved = await runCommand(
    'set_config',
    { config },
    { failure: i18n.global.t('error.set_config_failed') },
  )
  return saved.ok
}

export function useConfigStore() {
  return { config, loaded, accept, refresh, refreshGames, save }
}
