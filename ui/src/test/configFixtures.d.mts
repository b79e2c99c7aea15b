import type { Backend, CloudSettings, Config, Game, SaveUnit, Settings } from '../types'

export type WebDavBackend = Extract<Backend, { type: 'WebDAV' }>

export type SettingsChanges = Partial<Omit<Settings, 'cloud_settings'>> & {
  cloud_settings?: Partial<CloudSettings>
}

export type ConfigChanges = Partial<Omit<Config, 'settings'>> & { settings?: SettingsChanges }

export function folderAt(path: string): SaveUnit
export function fileAt(path: string): SaveUnit
export function gameNamed(name: string, changes?: Partial<Omit<Game, 'name'>>): Game
export function webDavBackend(endpoint: string, username?: string, password?: string): WebDavBackend
export function settingsWith(changes?: SettingsChanges): Settings
export function configWith(changes?: ConfigChanges): Config
