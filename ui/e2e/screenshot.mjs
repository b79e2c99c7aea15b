// Takes screenshots of the page through the bridge, for a look by eye:
//   node e2e/screenshot.mjs OUT_DIR [--long-name] [NAME...]   (only the shots named, when names
//   are given)
// With --long-name the game shown everywhere has a name of 255 bytes, the longest a folder takes.
// Each view in light and dark: home, about, the game editor, a game with a few backups and its
// save-location drawer, the settings with the game order open and scrolled to their end, the sync settings with WebDAV
// chosen, the shipped documentation and cloud-sync guide, a stack of toasts from a backup whose
// three save files are missing, the start-up error of a configuration file cut short, and the
// game editor's list of the games installed through Steam and Lutris (a home made here), and the
// folders a watched play session changed.
import { chmod, mkdir, readFile, writeFile } from 'node:fs/promises'
import { dirname, join } from 'node:path'
import { fileUnit, folderUnit, gameRecord, webdavBackend } from './fixtures.mjs'
import { launchBrowser, startBridge } from './harness.mjs'

const out = process.argv[2] ?? '.'
const longNamed = process.argv.includes('--long-name')
const longName = 'Celeste-' + 'FarewellChapter'.repeat(16) + 'X'.repeat(7)
const shown = longNamed ? longName : 'Celeste'
if (new TextEncoder().encode(longName).length !== 255) throw new Error('the long name must be 255 bytes')
const only = process.argv.slice(3).filter((argument) => argument !== '--long-name')
await mkdir(out, { recursive: true })
const put = async (path, text) => {
  await mkdir(dirname(path), { recursive: true })
  await writeFile(path, text)
}
const manifest = (appid, name) =>
  `"AppState" { "appid" "${appid}" "name" "${name}" "installdir" "${name}" }`
// Steam's library in the bridge's home: a few games, one with saves in its prefix and the cloud,
// and a Snap install whose library list is cut short.
const makeLibraries = async (dir) => {
  const steam = join(dir, 'home/.local/share/Steam/steamapps')
  const names = { 367520: 'Hollow Knight', 413150: 'Stardew Valley', 1145360: 'Hades', 70: 'Half-Life' }
  for (const [appid, name] of Object.entries(names)) {
    await put(join(steam, `appmanifest_${appid}.acf`), manifest(appid, name))
  }
  await put(
    join(steam, 'compatdata/367520/pfx/drive_c/users/steamuser/AppData/LocalLow/Team Cherry/Hollow Knight/user1.dat'),
    'slot',
  )
  await put(join(dir, 'home/.local/share/Steam/userdata/4242/367520/remote/user1.dat'), 'cloud')
  await put(join(dir, 'home/snap/steam/common/.local/share/Steam/steamapps/libraryfolders.vdf'), '"libraryfolders" {')
}
const bridge = await startBridge(
  async (dir) => {
    await mkdir(join(dir, 'Celeste'))
    await writeFile(join(dir, 'Celeste', 'slot0.celeste'), 'chapter 3')
    await makeLibraries(dir)
  },
  (dir) => ({
    HOME: join(dir, 'home'),
    XDG_DATA_HOME: join(dir, 'home/.local/share'),
    XDG_CONFIG_HOME: join(dir, 'home/.config'),
  }),
)
// A third one, whose one game was played watched and wrote saves, a log and a shader cache, for
// the folders the session changed.
const homeIn = (dir) => ({
  HOME: join(dir, 'home'),
  XDG_DATA_HOME: join(dir, 'home/.local/share'),
  XDG_CONFIG_HOME: join(dir, 'home/.config'),
})
const played = await startBridge(async (dir) => {
  const data = join(dir, 'home/.local/share')
  await put(
    join(dir, 'game/run.sh'),
    `#!/bin/sh\nS="${data}/Lantern Tale"\nmkdir -p "$S/Saves/profile" "$S/shadercache"\n` +
      'for i in 1 2 3; do echo $i > "$S/Saves/slot$i.sav"; done\necho me > "$S/Saves/profile/me"\n' +
      'for i in 1 2 3 4 5; do echo $i > "$S/shadercache/$i.bin"; done\n' +
      `mkdir -p "${dir}/home/.config/lantern"\necho vsync=1 > "${dir}/home/.config/lantern/settings.ini"\n`,
  )
  await chmod(join(dir, 'game/run.sh'), 0o755)
  await put(join(dir, 'game/data.pak'), 'game data')
  for (const folder of ['home/.config', 'home/.local/share']) {
    await mkdir(join(dir, folder), { recursive: true })
  }
}, homeIn)
const lantern = gameRecord(
  'Lantern Tale',
  [fileUnit(join(played.dir, 'game/data.pak'))],
  join(played.dir, 'game/run.sh'),
)
// A second back end whose configuration file was cut off in its fourth line.
const damaged = await startBridge((dir) =>
  writeFile(
    join(dir, 'Quillfen.config.json'),
    '{\n  "version": "1.0.0",\n  "backup_path": "./save_data",\n  "games": [\n    {"name": "Cel',
  ),
)
const browser = await launchBrowser()
const folder = (name) => [folderUnit(join(bridge.dir, name))]
const missing = gameRecord(
  'Hades',
  ['slot1.sav', 'slot2.sav', 'profile.sav'].map((name) => fileUnit(join(bridge.dir, 'missing', name))),
  '',
)
try {
  await bridge.invoke('local_config_check')
  for (const name of ['Hollow Knight', '星露谷物语']) {
    await bridge.invoke('add_game', { game: gameRecord(name, folder(name), '') })
  }
  await bridge.invoke('add_game', { game: gameRecord(shown, folder('Celeste'), '') })
  await bridge.invoke('add_game', { game: missing })
  const celeste = gameRecord(
    shown,
    [...folder('Celeste'), fileUnit(join(bridge.dir, 'settings.celeste'))],
    '/opt/celeste/Celeste',
  )
  await writeFile(join(bridge.dir, 'settings.celeste'), 'fullscreen')
  await bridge.invoke('add_game', { game: celeste })
  for (const describe of ['第一章开始', '', '打败了 Oshiro，准备进入第四章']) {
    await bridge.invoke('backup_save', { game: celeste, describe })
    await new Promise((done) => setTimeout(done, 1100))
  }
  // The first backup kept for good, and at most 20 automatic backups a game.
  const { body: listed } = await bridge.invoke('get_backup_list_info', { game: celeste })
  await bridge.invoke('set_backup_kept', { game: celeste, date: listed.backups[0].date, kept: true })
  await bridge.invoke('set_local_settings', {
    settings: { auto_backup_keep: 20, sync_around_play: true },
  })
  // A server stored (never reached here), so that the settings show the sync around play.
  const { body: stored } = await bridge.invoke('get_local_config')
  stored.settings.cloud_settings.backend = webdavBackend('https://dav.example/quillfen', 'me', 'secret')
  await bridge.invoke('set_config', { config: stored })
  // The middle backup cut short, for the verification's marks.
  const { backups } = (await bridge.invoke('get_backup_list_info', { game: celeste })).body
  const cut = join(bridge.dir, 'save_data', shown, `${backups[1].date}.zip`)
  await writeFile(cut, (await readFile(cut)).subarray(0, 100))
  await played.invoke('local_config_check')
  await played.invoke('add_game', { game: lantern })
  await played.invoke('play_game', { game: lantern })
  for (let i = 0; i < 200; i++) {
    if ((await played.invoke('get_changed_folders', { game: lantern })).body !== null) break
    await new Promise((done) => setTimeout(done, 100))
  }
  const page = await browser.newPage()
  const inPage = async () => page.locator('.el-menu-item', { hasText: 'Celeste' }).waitFor()
  // The early-access warning would cover the right end of the forms.
  const withoutWarning = async () => {
    await inPage()
    await page.locator('.el-notification__closeBtn').click()
    await page.locator('.el-notification').waitFor({ state: 'detached' })
  }
  const shots = [
    ['home', bridge.pageUrl('/home'), inPage],
    ['about', bridge.pageUrl('/about'), inPage],
    [
      'editor',
      bridge.pageUrl('/home'),
      async () => {
        // The editor reads the store when it opens, so it is opened once the store has loaded.
        await withoutWarning()
        await page.evaluate((name) => (location.hash = '#/edit-game/' + encodeURIComponent(name)), shown)
        await page.locator('.locations .el-table__body tr').nth(1).waitFor()
      },
    ],
    [
      'manage',
      bridge.pageUrl('/home'),
      async () => {
        await withoutWarning()
        await page.locator('.el-menu-item', { hasText: 'Celeste' }).click()
        await page.locator('.backups .el-table__body tr').nth(2).waitFor()
      },
    ],
    [
      'manage-verified',
      bridge.pageUrl('/home'),
      async () => {
        await withoutWarning()
        await page.locator('.el-menu-item', { hasText: 'Celeste' }).click()
        await page.locator('.backups .el-table__body tr').nth(2).waitFor()
        await page.getByRole('button', { name: '校验存档', exact: true }).click()
        await page.locator('.backups .verdict').nth(2).waitFor()
        await page.locator('.verdict.damaged').hover()
        await page.locator('.el-popper:visible').waitFor()
      },
    ],
    [
      'settings-verified',
      bridge.pageUrl('/settings'),
      async () => {
        await withoutWarning()
        await page.getByRole('button', { name: '校验所有存档', exact: true }).click()
        await page.locator('.el-notification', { hasText: '共校验' }).waitFor()
      },
    ],
    [
      'drawer',
      bridge.pageUrl('/home'),
      async () => {
        await inPage()
        await page.locator('.el-menu-item', { hasText: 'Celeste' }).click()
        await page.getByRole('button', { name: '查看受管理文件' }).click()
        await page.locator('.el-drawer').waitFor()
      },
    ],
    [
      'settings',
      bridge.pageUrl('/settings'),
      async () => {
        await withoutWarning()
        await page.getByText('调整游戏展示顺序（需要保存设置）').click()
        await page.locator('.order .el-table__body tr').nth(3).waitFor()
      },
    ],
    [
      'settings-retention',
      bridge.pageUrl('/settings'),
      async () => {
        await withoutWarning()
        await page.getByText('自动备份保留数量').scrollIntoViewIfNeeded()
      },
    ],
    [
      'sync',
      bridge.pageUrl('/sync-settings'),
      async () => {
        await withoutWarning()
        await page.locator('.backend').click()
        await page.locator('.el-select-dropdown__item:visible', { hasText: 'WebDAV' }).click()
        await page.locator('.el-form-item', { hasText: 'WebDAV地址' }).locator('input').fill('https://dav.example/quillfen')
        await page.locator('.el-form-item', { hasText: '用户名' }).locator('input').fill('player')
        await page.locator('.el-form-item', { hasText: '密码' }).locator('input').fill('secret')
      },
    ],
    [
      'library',
      bridge.pageUrl('/home'),
      async () => {
        await withoutWarning()
        await page.evaluate(() => (location.hash = '#/add-game'))
        await page.getByRole('button', { name: '从游戏库添加', exact: true }).click()
        await page.locator('.library-games .el-table__body tr').nth(3).waitFor()
      },
    ],
    [
      'changed-folders',
      played.pageUrl('/home'),
      async () => {
        await page.locator('.el-menu-item', { hasText: 'Lantern Tale' }).waitFor()
        await page.locator('.el-notification__closeBtn').click()
        await page.locator('.el-notification').waitFor({ state: 'detached' })
        await page.locator('.el-menu-item', { hasText: 'Lantern Tale' }).click()
        await page.locator('.changed-folders .el-table__body tr').nth(1).waitFor()
      },
    ],
    ['docs', `${bridge.origin}/docs/index.html`, () => page.getByRole('heading').first().waitFor()],
    [
      'cloud-guide',
      `${bridge.origin}/docs/extras/cloud/index.html`,
      () => page.getByRole('heading').first().waitFor(),
    ],
    [
      'toasts',
      bridge.pageUrl('/about'),
      async () => {
        await inPage()
        await page.locator('.el-notification__closeBtn').click()
        await bridge.invoke('backup_save', { game: missing, describe: '' })
        await page.locator('.el-notification').nth(2).waitFor()
      },
    ],
    [
      'damaged-config',
      damaged.pageUrl('/home'),
      async () => {
        await page.locator('.config-problem').waitFor()
        await page.locator('.el-notification').nth(1).waitFor()
        for (const close of await page.locator('.el-notification__closeBtn').all()) await close.click()
        await page.locator('.el-notification').first().waitFor({ state: 'detached' })
      },
    ],
  ]
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme })
    for (const [name, url, ready] of shots) {
      if (only.length > 0 && !only.includes(name)) continue
      await page.goto(url)
      await ready()
      await page.waitForTimeout(600)
      const file = join(out, `${name}-${scheme}.png`)
      await writeFile(file, await page.screenshot())
      console.log(file)
    }
  }
} finally {
  await browser.close()
  await bridge.stop()
  await damaged.stop()
  await played.stop()
}
