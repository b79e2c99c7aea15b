// The sync view's rules that do not depend on the page: which WebDAV record the view edits, the
// trim of the endpoint, and what a save stores as the back end.
import type { Backend, BackupCounts, CloudSettings } from './types'

// The record behind the three WebDAV fields. Its `type` is either kind: while it is the stored
// back end, the selector writes its choice into it, and the record goes to the commands as it is.
export interface WebDavRecord {
  type: Backend['type']
  endpoint: string
  username: string
  password: string
}

// The stored back end itself when it is WebDAV, so that the selector and the fields edit one
// record; otherwise a new, empty WebDAV record.
export function chooseWebDavRecord(cloud: CloudSettings): WebDavRecord {
  if (cloud.backend.type === 'WebDAV') return cloud.backend as WebDavRecord
  return { type: 'WebDAV', endpoint: '', username: '', password: '' }
}

// Removes one final "/" from the endpoint, in the record itself.
export function trimEndpoint(record: WebDavRecord): void {
  if (record.endpoint.endsWith('/')) record.endpoint = record.endpoint.slice(0, -1)
}

// Readies the record for use as the selected WebDAV back end: trimmed, and typed "WebDAV" even if
// an earlier choice of the selector was written into it while it was the stored back end.
export function asSelectedWebDav(record: WebDavRecord): Backend {
  record.type = 'WebDAV'
  trimEndpoint(record)
  return record as Backend
}

// The back end a save stores for the selected type: only the type when sync is off, the WebDAV
// record when WebDAV is chosen, nothing for a type the page does not know.
export function backendToSave(selected: string, record: WebDavRecord): Backend | null {
  if (selected === 'Disabled') return { type: 'Disabled' }
  if (selected === 'WebDAV') return asSelectedWebDav(record)
  return null
}

// Texts of the two-way sync and of the overwrite warnings, beside the catalogue's own.
export const syncTexts = {
  neverSynced: '从未同步',
  compareFailed: '无法读取云端的存档列表，不知道覆盖会让哪些备份从列表中消失。',
}

// What an overwriting transfer would drop from the catalogues of the side it overwrites, told
// before the user confirms it; nothing when it drops nothing. `counts` is null when they could
// not be read.
export function overwriteWarning(command: 'upload' | 'download', counts: BackupCounts | null): string {
  if (!counts) return syncTexts.compareFailed
  if (command === 'upload') {
    return counts.only_remote > 0
      ? `云端有 ${counts.only_remote} 个备份是本机没有的，上传后云端的存档列表将不再列出它们。`
      : ''
  }
  return counts.only_local > 0
    ? `本机有 ${counts.only_local} 个备份是云端没有的，下载后本机的存档列表将不再列出它们。`
    : ''
}

// Why `endpoint` cannot be a WebDAV address, as a catalogue key: it must be an http or https
// address with a host, as typed (the back end sends it unchanged, spaces included). Null when
// it may be stored.
export function endpointProblem(endpoint: string): string | null {
  if (endpoint.trim() === '') return 'notices.endpoint_empty'
  let address: URL
  try {
    address = new URL(endpoint)
  } catch {
    return 'notices.endpoint_malformed'
  }
  if (address.protocol !== 'http:' && address.protocol !== 'https:') {
    return 'notices.endpoint_scheme'
  }
  if (address.hostname === '' || endpoint !== endpoint.trim()) return 'notices.endpoint_malformed'
  return null
}

// Why the sync settings cannot be saved as they stand, as a catalogue key, or null: a WebDAV
// back end needs a usable address, and "随时同步" needs WebDAV, since without it every backup
// would fail at its upload.
export function saveProblem(selected: string, alwaysSync: boolean, record: WebDavRecord): string | null {
  if (selected === 'WebDAV') return endpointProblem(record.endpoint)
  if (alwaysSync) return 'notices.always_sync_without_webdav'
  return null
}
