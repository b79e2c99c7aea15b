// Adding a game from the launchers' libraries, through the real bridge with a home made by the
// test: a Steam install with a Proton prefix and a Steam Cloud folder.
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { chmod, mkdir, writeFile } from 'node:fs/promises'
import { dirname, join } from 'node:path'
import { after, before, test } from 'node:test'
import { folderUnit, gameRecord } from './fixtures.mjs'
import { eventually, launchBrowser } from './harness.mjs'
import { button, cells, clickUnderToasts, hashPath, seeToast, setUp, sideEntry } from './page.mjs'

let browser
before(async () => {
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
})

async function put(path, text) {
  await mkdir(dirname(path), { recursive: true })
  await writeFile(path, text)
}

const manifest = (appid, name, installdir) =>
  `"AppState"\n{\n\t"appid"\t\t"${appid}"\n\t"name"\t\t"${name}"\n\t"installdir"\t\t"${installdir}"\n}\n`

// The home of the bridge: Steam with two games, one with its saves in its prefix and the cloud.
async function makeHome(dir) {
  const steam = join(dir, 'home/.local/share/Steam')
  await put(join(steam, 'steamapps/appmanifest_70.acf'), manifest('70', 'Half-Life', 'Half-Life'))
  await put(
    join(steam, 'steamapps/appmanifest_367520.acf'),
    manifest('367520', 'Hollow Knight', 'Hollow Knight'),
  )
  const users = join(steam, 'steamapps/compatdata/367520/pfx/drive_c/users/steamuser')
  await put(join(users, 'AppData/LocalLow/Team Cherry/Hollow Knight/user1.dat'), 'slot one')
  await put(join(steam, 'userdata/4242/367520/remote/user1.dat'), 'cloud slot')
}

const homeOf = (dir) => ({
  HOME: join(dir, 'home'),
  XDG_DATA_HOME: join(dir, 'home/.local/share'),
  XDG_CONFIG_HOME: join(dir, 'home/.config'),
})

test('a game added from the library list is backed up with its suggested folders', async (t) => {
  const { bridge, page } = await setUp(t, browser, makeHome, homeOf)
  const steam = join(bridge.dir, 'home/.local/share/Steam')
  const cloud = join(steam, 'userdata/4242/367520/remote')
  const prefixSaves = join(
    steam,
    'steamapps/compatdata/367520/pfx/drive_c/users/steamuser/AppData/LocalLow/Team Cherry/Hollow Knight',
  )
  await page.goto(bridge.pageUrl('/add-game'))
  await button(page, '从游戏库添加').click()
  const games = page.locator('.library-games .el-table__body tr')
  await eventually(async () => (await games.count()) === 2, 'two installed games')
  assert.deepEqual(await cells(games, 1), ['Half-Life', 'Hollow Knight'])
  assert.deepEqual(await cells(games, 3), ['0', '2'])

  await page.locator('.library-search input').fill('hollow')
  await eventually(async () => (await games.count()) === 1, 'the search leaves one')
  await games.getByRole('button', { name: '选择' }).click()
  await seeToast(page, '已填入游戏信息，请检查存档位置后保存')

  assert.equal(await page.getByPlaceholder('请输入游戏名（必须）').inputValue(), 'Hollow Knight')
  assert.equal(
    await page.getByPlaceholder('请选择游戏启动文件（非必须）').inputValue(),
    'steam://rungameid/367520',
  )
  const locations = page.locator('.locations .el-table__body tr')
  assert.deepEqual(await cells(locations, 3), [cloud, prefixSaves])
  // The cloud copy is not wanted here: removed before the save like any location.
  await locations.first().getByRole('button', { name: '移除' }).click()
  await button(page, '保存当前编辑的配置').click()
  await seeToast(page, '添加成功')
  const config = JSON.parse(readFileSync(join(bridge.dir, 'Quillfen.config.json'), 'utf8'))
  assert.deepEqual(config.games, [
    gameRecord('Hollow Knight', [folderUnit(prefixSaves)], 'steam://rungameid/367520'),
  ])

  // Registered now: the list marks it.
  await button(page, '从游戏库添加').click()
  await eventually(
    async () => (await cells(games, 1)).includes('Hollow Knight已添加'),
    'the registered game marked',
  )
  await page.keyboard.press('Escape')

  await sideEntry(page, 'Hollow Knight').click()
  await eventually(() => hashPath(page) === '#/management/Hollow Knight', 'the management path')
  await button(page, '创建新存档').click()
  await seeToast(page, '备份成功')
  const backups = page.locator('.backups .el-table__body tr')
  await eventually(async () => (await backups.count()) === 1, 'one backup')
  const listed = await bridge.invoke('get_backup_list_info', {
    game: config.games[0],
  })
  assert.equal(listed.status, 200)
  assert.equal(listed.body.backups.length, 1)
})

test('after a watched session, a folder the game changed becomes a save location in one click', async (t) => {
  const { bridge, page } = await setUp(
    t,
    browser,
    async (dir) => {
      await makeHome(dir)
      const data = join(dir, 'home/.local/share')
      // Saves in a folder of its own, a log and a shader cache beside them: only the saves count.
      await put(
        join(dir, 'game/run.sh'),
        `#!/bin/sh\nS="${data}/Lantern Tale"\nmkdir -p "$S/Saves" "$S/shadercache" "$S/logs"\n` +
          'for i in 1 2 3; do echo $i > "$S/Saves/slot$i.sav"; done\n' +
          'for i in 1 2 3 4 5; do echo $i > "$S/shadercache/$i.bin"; done\n' +
          'echo started > "$S/logs/game.txt"\n',
      )
      await chmod(join(dir, 'game/run.sh'), 0o755)
      await put(join(dir, 'game/data.pak'), 'game data')
    },
    homeOf,
  )
  const saves = join(bridge.dir, 'home/.local/share/Lantern Tale/Saves')
  assert.equal((await bridge.invoke('local_config_check')).status, 200)
  const game = gameRecord(
    'Lantern Tale',
    [{ unit_type: 'File', path: join(bridge.dir, 'game/data.pak') }],
    join(bridge.dir, 'game/run.sh'),
  )
  assert.equal((await bridge.invoke('add_game', { game })).status, 200)
  const settings = { auto_backup_keep: null, skip_unchanged_auto_backups: false, backup_on_exit: true }
  assert.equal((await bridge.invoke('set_local_settings', { settings })).status, 200)

  await page.goto(bridge.pageUrl('/home'))
  await sideEntry(page, 'Lantern Tale').click()
  await page.getByText('Lantern Tale的新存档:').waitFor()
  assert.equal(await page.locator('.changed-folders').count(), 0, 'no session yet')
  await clickUnderToasts(page, '启动游戏')
  await seeToast(page, '游戏已退出，已自动备份')
  const panel = page.locator('.changed-folders')
  await panel.getByText('本次游玩中改动过的文件夹').waitFor()
  const rows = panel.locator('.el-table__body tr')
  await eventually(async () => (await rows.count()) === 1, 'one changed folder')
  assert.deepEqual(await cells(rows, 1), [saves])
  assert.deepEqual(await cells(rows, 2), ['3 个文件有改动'])

  await rows.getByRole('button', { name: '添加为存档位置' }).click()
  await seeToast(page, '已添加为存档位置')
  await rows.getByText('已是存档位置').waitFor()
  const config = JSON.parse(readFileSync(join(bridge.dir, 'Quillfen.config.json'), 'utf8'))
  assert.deepEqual(config.games[0].save_paths, [...game.save_paths, folderUnit(saves)])
})
