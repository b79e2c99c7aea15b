// Every command of the back end with the arguments it reads and the answer it gives, so that a
// call with a wrong name or argument shape fails to compile. The back end's own table of names is
// in the C++ dispatcher; commands.test.ts keeps the two lists equal.
import type {
  Backend,
  BackupCounts,
  BackupListInfo,
  Config,
  ConfigProblem,
  Game,
  BackupVerdict,
  GameVerdicts,
  InstalledGames,
  LocalSettings,
  PasswordPlace,
  SessionFindings,
} from '../types'

// A command's two types. The fields are never set: the value only carries the types.
export interface Signature<A, R> {
  readonly args?: A
  readonly answer?: R
}

// The arguments of a command that reads none: an empty object, and no member may be added.
export type NoArgs = Record<string, never>

function command<A, R>(): Signature<A, R> {
  return {}
}

export const commands = {
  local_config_check: command<NoArgs, null>(),
  open_url: command<{ url: string }, null>(),
  // The picked path, or '' when the user closed the picker.
  choose_save_file: command<NoArgs, string>(),
  choose_save_dir: command<NoArgs, string>(),
  get_local_config: command<NoArgs, Config>(),
  add_game: command<{ game: Game }, null>(),
  apply_backup: command<{ game: Game; date: string }, null>(),
  delete_backup: command<{ game: Game; date: string }, null>(),
  delete_game: command<{ game: Game }, null>(),
  get_backup_list_info: command<{ game: Game }, BackupListInfo>(),
  set_config: command<{ config: Config }, null>(),
  reset_settings: command<NoArgs, null>(),
  backup_save: command<{ game: Game; describe: string }, null>(),
  // Whether the folder existed to be opened.
  open_backup_folder: command<{ game: Game }, boolean>(),
  check_cloud_backend: command<{ backend: Backend }, null>(),
  cloud_upload_all: command<{ backend: Backend }, null>(),
  cloud_download_all: command<{ backend: Backend }, null>(),
  set_backup_describe: command<{ game: Game; date: string; describe: string }, null>(),
  backup_all: command<NoArgs, null>(),
  apply_all: command<NoArgs, null>(),
  set_quick_backup_game: command<{ game: Game }, null>(),
  cloud_sync: command<{ backend: Backend }, null>(),
  cloud_compare: command<{ backend: Backend }, BackupCounts>(),
  // "YYYY-MM-DD HH:MM:SS" in local time, or null before the first successful sync.
  get_last_sync_time: command<NoArgs, string | null>(),
  // Where this machine keeps the WebDAV password.
  get_password_place: command<NoArgs, PasswordPlace>(),
  get_config_problem: command<NoArgs, ConfigProblem | null>(),
  // The name of the damaged file's dated copy, or null when there was no file to keep.
  start_from_defaults: command<NoArgs, { kept: string | null }>(),
  open_config_folder: command<NoArgs, null>(),
  // Whether the game's saves equal its latest backup, file for file by content.
  saves_unchanged: command<{ game: Game }, boolean>(),
  // This machine's own settings, which never travel: null keeps every automatic backup.
  get_local_settings: command<NoArgs, LocalSettings>(),
  set_local_settings: command<{ settings: LocalSettings }, null>(),
  // The dates of the game's backups kept for good.
  get_kept_backups: command<{ game: Game }, string[]>(),
  set_backup_kept: command<{ game: Game; date: string; kept: boolean }, null>(),
  // Starts the launch file watched (answered once it runs); "PlayEnded" follows the backup made
  // when it has ended. A target no watch can follow is only opened: watched false.
  play_game: command<{ game: Game }, { watched: boolean }>(),
  // The games being played, with their start in seconds since 1970.
  get_playing_games: command<NoArgs, { game: string; started: number }[]>(),
  // When the game's last session ended (seconds since 1970, null if never) and its total time.
  get_play_time: command<{ game: Game }, { last_played: number | null; total_seconds: number }>(),
  // Each catalogue entry's verdict, then archives that no entry lists (listed: false).
  verify_backups: command<{ game: Game }, BackupVerdict[]>(),
  verify_all: command<NoArgs, GameVerdicts[]>(),
  // The verdicts remembered for archives unchanged since they were checked.
  get_verify_marks: command<{ game: Game }, BackupVerdict[]>(),
  // The games installed through Steam and Lutris, with their likely save folders, and the
  // launchers that could not be read.
  list_installed_games: command<NoArgs, InstalledGames>(),
  // The folders the game's last watched session changed, most files first; null before any.
  get_changed_folders: command<{ game: Game }, SessionFindings | null>(),
  open_log: command<NoArgs, null>(),
}

export type Commands = typeof commands
export type CommandName = keyof Commands
export type ArgsOf<N extends CommandName> = Commands[N] extends Signature<infer A, unknown> ? A : never
export type AnswerOf<N extends CommandName> =
  Commands[N] extends Signature<unknown, infer R> ? R : never

// The rest parameters of a call: the arguments may be left out for a command that reads none.
export type ArgsParam<N extends CommandName> = NoArgs extends ArgsOf<N>
  ? [args?: ArgsOf<N>]
  : [args: ArgsOf<N>]

export const commandNames = Object.keys(commands) as CommandName[]
