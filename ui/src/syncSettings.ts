// The sync view's rules that do not depend on the page: which WebDAV record the view edits, the
// trim of the endpoint, and what a save stores as the back end.
import type { Backend, CloudSettings } from './types'

// The record behind the three WebDAV fields. Its `type` is loose: while it is the stored back end,
// the selector writes any choice into it.
export interface WebDavRecord {
  type: string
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
