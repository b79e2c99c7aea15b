import { describe, expect, it } from 'vitest'
import {
  backendToSave,
  chooseWebDavRecord,
  overwriteWarning,
  saveProblem,
  syncTexts,
  trimEndpoint,
  type WebDavRecord,
} from './syncSettings'
import { settingsWith, webDavBackend } from './test/configFixtures.mjs'
import type { Backend } from './types'

const record = (endpoint = ''): WebDavRecord => webDavBackend(endpoint)

const cloudWith = (backend: Backend) => settingsWith({ cloud_settings: { backend } }).cloud_settings

describe('sync settings', () => {
  it.each([
    ['https://dav.example/a/', 'https://dav.example/a'],
    ['https://dav.example/a//', 'https://dav.example/a/'],
    ['https://dav.example/a', 'https://dav.example/a'],
    ['/', ''],
    ['', ''],
  ])('trims %j to %j', (endpoint, expected) => {
    const edited = record(endpoint)
    trimEndpoint(edited)
    expect(edited.endpoint).toBe(expected)
  })

  it('edits the stored WebDAV back end itself, so the selector changes its type', () => {
    const stored = webDavBackend('e')
    const cloud = cloudWith(stored)
    const chosen = chooseWebDavRecord(cloud)
    expect(chosen).toBe(stored)
    cloud.backend.type = 'Disabled'
    expect(chosen.type).toBe('Disabled')
  })

  it('starts an empty WebDAV record when WebDAV is not stored', () => {
    const cloud = cloudWith({ type: 'Disabled' })
    const chosen = chooseWebDavRecord(cloud)
    expect(chosen).toEqual({ type: 'WebDAV', endpoint: '', username: '', password: '' })
    expect(chosen).not.toBe(cloud.backend)
  })

  it.each([
    ['Disabled', { type: 'Disabled' }],
    ['WebDAV', { type: 'WebDAV', endpoint: 'x/', username: 'u', password: 'p' }],
    ['FTP', null],
  ])('a save with %s selected stores %j', (selected, expected) => {
    expect(backendToSave(selected, record('x//'))).toEqual(expected)
  })

  it('a save with WebDAV selected stores the record itself, typed WebDAV again', () => {
    // The stored record whose type the selector set to "Disabled" before a reload detached it.
    const edited = { ...record('x/'), type: 'Disabled' as const }
    const saved = backendToSave('WebDAV', edited)
    expect(saved).toBe(edited)
    expect(edited).toEqual({ ...record('x'), type: 'WebDAV' })
  })

})

describe('overwrite warning', () => {
  it.each([
    ['upload', { only_local: 3, only_remote: 2 }, '云端有 2 个备份是本机没有的，上传后云端的存档列表将不再列出它们。'],
    ['upload', { only_local: 3, only_remote: 0 }, ''],
    ['download', { only_local: 3, only_remote: 2 }, '本机有 3 个备份是云端没有的，下载后本机的存档列表将不再列出它们。'],
    ['download', { only_local: 0, only_remote: 2 }, ''],
    ['upload', null, syncTexts.compareFailed],
    ['download', null, syncTexts.compareFailed],
  ] as const)('%s with %j', (command, counts, expected) => {
    expect(overwriteWarning(command, counts)).toBe(expected)
  })
})

describe('what a save of the sync settings needs', () => {
  it.each([
    ['https://dav.example/remote.php/dav', null],
    ['http://127.0.0.1:8080', null],
    ['http://[::1]:8080/dav', null],
    ['', 'notices.endpoint_empty'],
    ['   ', 'notices.endpoint_empty'],
    ['dav.example/dav', 'notices.endpoint_malformed'],
    ['http://', 'notices.endpoint_malformed'],
    ['https://dav example', 'notices.endpoint_malformed'],
    [' https://dav.example', 'notices.endpoint_malformed'],
    ['ftp://dav.example', 'notices.endpoint_scheme'],
    ['file:///home/me', 'notices.endpoint_scheme'],
  ])('WebDAV at %j: %s', (endpoint, problem) => {
    expect(saveProblem('WebDAV', false, record(endpoint))).toBe(problem)
    expect(saveProblem('WebDAV', true, record(endpoint))).toBe(problem)
  })

  it('"随时同步" needs WebDAV; sync off needs nothing', () => {
    expect(saveProblem('Disabled', true, record(''))).toBe('notices.always_sync_without_webdav')
    expect(saveProblem('Disabled', false, record(''))).toBeNull()
  })
})
