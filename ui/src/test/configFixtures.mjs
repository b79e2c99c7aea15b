// Configuration records for the page's tests, in the form the commands carry and the
// configuration file stores. Plain JavaScript, so that the browser tests, which Node runs without
// a build step, can import the same builders as the Vitest files (configFixtures.d.mts types them).

export function folderAt(path) {
  return { unit_type: 'Folder', path }
}

export function fileAt(path) {
  return { unit_type: 'File', path }
}

// A game with one save folder, /saves/<name>, and no launch file, unless `changes` sets them.
export function gameNamed(name, changes = {}) {
  return { name, save_paths: [folderAt(`/saves/${name}`)], game_path: null, ...changes }
}

export function webDavBackend(endpoint, username = 'u', password = 'p') {
  return { type: 'WebDAV', endpoint, username, password }
}

// The settings of a new configuration file with `changes`; the members of
// `changes.cloud_settings` replace only themselves.
export function settingsWith(changes = {}) {
  const { cloud_settings: cloud = {}, ...switches } = changes
  return {
    prompt_when_not_described: false,
    extra_backup_when_apply: true,
    exit_to_tray: true,
    show_edit_button: false,
    prompt_when_auto_backup: false,
    ...switches,
    cloud_settings: {
      always_sync: false,
      auto_sync_interval: 0,
      backend: { type: 'Disabled' },
      ...cloud,
    },
  }
}

// A whole configuration as the back end answers it: version 1.0.0, backups in ./save_data, no
// games and the settings of a new file, each unless `changes` says otherwise.
export function configWith(changes = {}) {
  const { settings = {}, ...fields } = changes
  return {
    version: '1.0.0',
    backup_path: './save_data',
    games: [],
    ...fields,
    settings: settingsWith(settings),
  }
}
