// The configuration records as the commands carry them; the same form as the configuration file.

export type SaveUnitType = 'File' | 'Folder'

export interface SaveUnit {
  unit_type: SaveUnitType
  path: string
}

export interface Game {
  name: string
  save_paths: SaveUnit[]
  game_path: string | null
}

export type Backend =
  | { type: 'Disabled' }
  | { type: 'WebDAV'; endpoint: string; username: string; password: string }

export interface CloudSettings {
  always_sync: boolean
  auto_sync_interval: number
  backend: Backend
}

export interface Settings {
  prompt_when_not_described: boolean
  extra_backup_when_apply: boolean
  exit_to_tray: boolean
  show_edit_button: boolean
  prompt_when_auto_backup: boolean
  cloud_settings: CloudSettings
}

export interface Config {
  version: string
  backup_path: string
  games: Game[]
  settings: Settings
}

export type NotificationLevel = 'info' | 'warning' | 'error'

export interface IpcNotification {
  level: NotificationLevel
  title: string
  msg: string
}

// One backup of a game, and the game's catalogue of them (oldest first).
export interface Backup {
  date: string
  describe: string
  path: string
}

export interface BackupListInfo {
  backups: Backup[]
}

// How many backups each side holds that the other lacks (the answer of `cloud_compare`).
// This machine's own settings (`get_local_settings`): at most this many automatic backups per
// game, or null to keep them all.
export interface LocalSettings {
  auto_backup_keep: number | null
  // Whether an automatic backup of saves equal to the latest backup is skipped.
  skip_unchanged_auto_backups: boolean
  // Whether "启动游戏" starts the game watched, to back it up once it has ended.
  backup_on_exit: boolean
  // Whether playing a game synchronises it with the WebDAV server before and after.
  sync_around_play: boolean
}

// Where this machine keeps the WebDAV password: the desktop session's Secret Service, or the
// owner-only configuration file.
export type PasswordPlace = 'secret_service' | 'config_file'

export interface BackupCounts {
  only_local: number
  only_remote: number
}

// Whether one backup's archive can be restored: problem is null when ok, else the first fault in
// plain words, or "missing" when a listed backup has no archive. listed is false for an archive
// in the game's folder that no catalogue entry lists.
export interface BackupVerdict {
  date: string
  ok: boolean
  problem: string | null
  listed: boolean
}

// One game's verdicts; problem says why the game could not be verified (backups then empty).
export interface GameVerdicts {
  game: string
  problem: string | null
  backups: BackupVerdict[]
}

// Why the configuration cannot be used (the answer of `get_config_problem`): the file, the
// back end's message and the place of the fault, line and column null when it has none.
export interface ConfigProblem {
  path: string
  message: string
  line: number | null
  column: number | null
}

// A game installed through a launcher (the answer of `list_installed_games`): `launch` is the
// launcher's address that starts it, `save_folders` the existing folders likely to hold its
// saves, the best first.
export interface InstalledGame {
  launcher: string
  name: string
  id: string
  install_folder: string
  prefix: string | null
  save_folders: string[]
  launch: string
}

export interface InstalledGames {
  games: InstalledGame[]
  problems: { launcher: string; message: string }[]
}

// The folders a watched play session changed (the answer of `get_changed_folders`): `ended` in
// seconds since 1970, the folders with the most changed files first.
export interface SessionFindings {
  ended: number
  folders: { path: string; files: number }[]
}
