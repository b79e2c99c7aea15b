// The records the browser tests store and send, in the form the back end writes them: save
// locations, games, a WebDAV back end and a whole configuration file. A test names only what is
// its own, so a field the back end adds or renames is changed here once.

export const fileUnit = (path) => ({ unit_type: 'File', path })
export const folderUnit = (path) => ({ unit_type: 'Folder', path })

// A game saved in `units` (fileUnit/folderUnit), with the launch file `gamePath`: null when none
// was ever chosen, '' as the page stores a cleared one.
export function gameRecord(name, units, gamePath = null) {
  return { name, save_paths: units, game_path: gamePath }
}

export function webdavBackend(endpoint, username, password) {
  return { type: 'WebDAV', endpoint, username, password }
}

// A configuration file's contents: the back end's defaults (those of a fresh start), with the
// given games, settings and cloud settings over them.
export function configRecord({ games = [], settings = {}, cloud = {} } = {}) {
  return {
    version: '1.0.0',
    backup_path: './save_data',
    games,
    settings: {
      prompt_when_not_described: false,
      extra_backup_when_apply: true,
      show_edit_button: false,
      prompt_when_auto_backup: true,
      exit_to_tray: true,
      ...settings,
      cloud_settings: {
        always_sync: false,
        auto_sync_interval: 0,
        backend: { type: 'Disabled' },
        ...cloud,
      },
    },
  }
}
