// The game editor and the management view walked as a user does, through the real bridge.
import assert from 'node:assert/strict'
import { existsSync, readFileSync } from 'node:fs'
import { chmod, mkdir, writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { fileUnit, folderUnit, gameRecord } from './fixtures.mjs'
import { eventually, launchBrowser } from './harness.mjs'
import {
  answerBox,
  button,
  cells,
  clickUnderToasts,
  confirmPop,
  hashPath,
  seeToast,
  setUp,
  sideEntry,
  toast,
} from './page.mjs'

let browser
before(async () => {
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
})

test('register a game, back it up, restore, describe, search and delete it', async (t) => {
  const { bridge, page } = await setUp(t, browser, async (dir) => {
    await mkdir(join(dir, 'saves'))
    await writeFile(join(dir, 'saves/slot.sav'), 'v1')
    await writeFile(join(dir, 'profile.cfg'), 'volume=3')
  })
  const slot = join(bridge.dir, 'saves/slot.sav')
  await page.goto(bridge.pageUrl('/home'))
  await page.getByRole('heading', { name: '你好 世界' }).waitFor()
  await page.locator('.el-menu-item', { hasText: '添加游戏' }).click()

  await page.getByPlaceholder('请输入游戏名（必须）').fill('Celeste')
  await bridge.pick(join(bridge.dir, 'saves'))
  await button(page, '添加存档文件夹').click()
  await bridge.pick(join(bridge.dir, 'profile.cfg'))
  await button(page, '添加存档文件').click()
  const locations = page.locator('.locations .el-table__body tr')
  await eventually(async () => (await locations.count()) === 2, 'two save locations')
  assert.deepEqual(await cells(locations, 1), ['Folder', 'File'])
  assert.deepEqual(await cells(locations, 3), [join(bridge.dir, 'saves'), join(bridge.dir, 'profile.cfg')])
  await button(page, '保存当前编辑的配置').click()
  await seeToast(page, '添加成功')
  assert.equal(await page.getByPlaceholder('请输入游戏名（必须）').inputValue(), '')
  assert.equal(await locations.count(), 0)
  await sideEntry(page, 'Celeste').click()

  await eventually(() => hashPath(page) === '#/management/Celeste', 'the management path')
  await page.getByText('Celeste的新存档:').waitFor()
  const rows = page.locator('.backups .el-table__body tr')
  await page.locator('.backups').getByText('No Data').waitFor()

  const description = page.getByPlaceholder('请输入新存档描述信息')
  await description.fill('first')
  await button(page, '创建新存档').click()
  assert.equal(await description.inputValue(), '')
  await button(page, '创建新存档').click()
  // The success toast shows for a second only: look for it first.
  await seeToast(page, '备份成功')
  await seeToast(page, '无法在一秒内进行多次存档')
  assert.deepEqual(await cells(rows, 2), ['first'])

  await writeFile(slot, 'v2')
  // The gate has long opened once the first toast was seen and closed.
  await page.waitForTimeout(1000)
  await description.fill('second')
  await button(page, '创建新存档').click()
  await seeToast(page, '备份成功')
  await eventually(async () => (await rows.count()) === 2, 'two backups')
  assert.deepEqual(await cells(rows, 2), ['second', 'first'])
  const dates = await cells(rows, 1)
  assert.ok(dates[0] > dates[1], `newest first: ${dates}`)

  // The older backup over a changed save.
  await writeFile(slot, 'changed')
  await rows.nth(1).getByRole('button', { name: '应用' }).click()
  await confirmPop(page)
  await seeToast(page, '恢复成功')
  assert.equal(readFileSync(slot, 'utf8'), 'v1')

  await writeFile(slot, 'changed again')
  await button(page, '用最新存档覆盖').click()
  await seeToast(page, '恢复成功')
  assert.equal(readFileSync(slot, 'utf8'), 'v2')

  await rows.nth(0).getByRole('button', { name: '修改' }).click()
  const box = page.locator('.el-message-box')
  assert.equal(await box.locator('input').inputValue(), 'second')
  await answerBox(page, 'after the boss')
  await seeToast(page, '修改成功')
  await eventually(async () => (await cells(rows, 2))[0] === 'after the boss', 'new description')

  const search = page.getByPlaceholder('输入以搜索描述')
  await search.fill('first')
  assert.deepEqual(await cells(rows, 2), ['first'])
  await search.fill(dates[0].slice(-8))
  assert.deepEqual(await cells(rows, 2), ['after the boss'])
  await search.fill('')
  assert.deepEqual(await cells(rows, 2), ['after the boss', 'first'])

  await rows.nth(1).getByRole('button', { name: '删除' }).click()
  await confirmPop(page)
  await seeToast(page, '删除成功')
  await eventually(async () => (await rows.count()) === 1, 'one backup left')
  assert.equal(existsSync(join(bridge.dir, 'save_data/Celeste', dates[1] + '.zip')), false)

  await clickUnderToasts(page, '删除该存档管理')
  await answerBox(page, 'no')
  await page.locator('.el-message-box').getByText('无效的输入').waitFor()
  await answerBox(page, 'oh yes')
  await eventually(() => hashPath(page) === '#/add-game', 'back to the previous path')
  await sideEntry(page, 'Celeste').waitFor({ state: 'detached' })
  await eventually(() => !existsSync(join(bridge.dir, 'save_data/Celeste')), 'the game folder gone')
  const config = JSON.parse(readFileSync(join(bridge.dir, 'Quillfen.config.json'), 'utf8'))
  assert.deepEqual(config.games, [])
})

test('the editor refuses what it cannot store and keeps the form', async (t) => {
  const { bridge, page } = await setUp(t, browser, (dir) => mkdir(join(dir, 'saves')))
  await page.goto(bridge.pageUrl('/add-game'))
  const name = page.getByPlaceholder('请输入游戏名（必须）')
  const launch = page.getByPlaceholder('请选择游戏启动文件（非必须）')
  const locations = page.locator('.locations .el-table__body tr')

  await name.fill('Hades')
  await button(page, '保存当前编辑的配置').click()
  await seeToast(page, '请至少输入游戏名和一个存档路径')

  // Nothing queued: the picker is cancelled.
  await button(page, '添加存档文件夹').click()
  await seeToast(page, '选择存档文件夹时发生错误')
  await button(page, '添加存档文件').click()
  await seeToast(page, '选择存档文件时发生错误')
  assert.equal(await locations.count(), 0)

  for (let i = 0; i < 2; i++) {
    await bridge.pick(join(bridge.dir, 'saves'))
    await button(page, '添加存档文件夹').click()
  }
  await seeToast(page, '该软件暂不支持同名文件/文件夹出现')
  assert.equal(await locations.count(), 1)
  await locations.first().getByRole('button', { name: '移除' }).click()
  assert.equal(await locations.count(), 0)

  await launch.fill('steam://rungameid/1145360')
  await page.locator('.choose-launch').click()
  await seeToast(page, '选择可执行文件时发生错误')
  assert.equal(await launch.inputValue(), 'steam://rungameid/1145360')

  await name.fill('')
  await bridge.pick(join(bridge.dir, 'saves'))
  await button(page, '添加存档文件夹').click()
  await eventually(async () => (await locations.count()) === 1, 'one location')
  await button(page, '保存当前编辑的配置').click()
  await seeToast(page, '请至少输入游戏名和一个存档路径')

  await button(page, '自动识别本地游戏').click()
  await seeToast(page, '--WIP-- 这个功能尚未完成')
  await button(page, '重置当前配置').click()
  await seeToast(page, '重置成功')
  assert.equal(await launch.inputValue(), '')
  assert.equal(await locations.count(), 0)
  const config = JSON.parse(readFileSync(join(bridge.dir, 'Quillfen.config.json'), 'utf8'))
  assert.deepEqual(config.games, [])
})

test('editing a game: the typed confirmation, the filled form, and an unknown name', async (t) => {
  const { bridge, page } = await setUp(t, browser)
  assert.equal((await bridge.invoke('local_config_check')).status, 200)
  const game = gameRecord('Celeste', [folderUnit(join(bridge.dir, 'saves'))])
  await bridge.invoke('add_game', { game })
  const { body: config } = await bridge.invoke('get_local_config')
  config.settings.show_edit_button = true
  assert.equal((await bridge.invoke('set_config', { config })).status, 200)

  await page.goto(bridge.pageUrl('/home'))
  await sideEntry(page, 'Celeste').click()
  await button(page, '修改备份').click()
  await page.locator('.el-message-box').getByRole('button', { name: '取消' }).click()
  await seeToast(page, '您取消了这次操作')
  await button(page, '修改备份').click()
  await answerBox(page, 'yes')

  await eventually(() => hashPath(page) === '#/edit-game/Celeste', 'the editor path')
  assert.equal(await page.getByPlaceholder('请输入游戏名（必须）').inputValue(), 'Celeste')
  assert.equal(await page.getByPlaceholder('请选择游戏启动文件（非必须）').inputValue(), '')
  await page.getByPlaceholder('请选择游戏启动文件（非必须）').fill('/opt/celeste/Celeste')
  await button(page, '保存当前编辑的配置').click()
  await seeToast(page, '游戏配置修改成功')
  await eventually(() => hashPath(page) === '#/management/Celeste', 'back to the game')
  const stored = JSON.parse(readFileSync(join(bridge.dir, 'Quillfen.config.json'), 'utf8'))
  assert.deepEqual(stored.games, [{ ...game, game_path: '/opt/celeste/Celeste' }])

  await page.evaluate(() => (location.hash = '#/edit-game/Nope'))
  await seeToast(page, '要修改的游戏不存在：Nope')
  await eventually(() => hashPath(page) === '#/management/Celeste', 'back again')
})

test('management edge cases: no backups, no launch file, quick target, copying a path', async (t) => {
  const { bridge, page } = await setUp(t, browser)
  assert.equal((await bridge.invoke('local_config_check')).status, 200)
  const saves = join(bridge.dir, 'saves with spaces', '存档')
  await bridge.invoke('add_game', {
    game: gameRecord('Hades', [folderUnit(saves)], ''),
  })
  await page.goto(bridge.pageUrl('/home'))
  await sideEntry(page, 'Hades').click()
  await page.locator('.backups').getByText('No Data').waitFor()

  await button(page, '用最新存档覆盖').click()
  await seeToast(page, '发生了错误，可能您没有任何存档')
  await button(page, '启动游戏').click()
  await seeToast(page, '您并没有储存过该游戏的启动方式')
  await clickUnderToasts(page, '删除该存档管理')
  await page.locator('.el-message-box').getByRole('button', { name: '取消' }).click()
  await seeToast(page, '您取消了这次操作')
  await clickUnderToasts(page, '启用快捷备份')
  await seeToast(page, '设置成功，可以用快捷键或托盘图标快捷操作')

  await button(page, '查看受管理文件').click()
  const drawer = page.locator('.el-drawer')
  await drawer.getByText('以下是受管理文件列表').waitFor()
  await drawer.getByText(saves).click()
  await seeToast(page, '成功')
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), saves)
  await page.keyboard.press('Escape')
  await drawer.waitFor({ state: 'hidden' })
  // "closed" reset the flag: the button opens it again.
  await button(page, '查看受管理文件').click()
  await drawer.waitFor()
})

test('"启动游戏" starts a launch file that is a program, in its own folder', async (t) => {
  const { bridge, page } = await setUp(t, browser, async (dir) => {
    await mkdir(join(dir, 'game'))
    await writeFile(join(dir, 'game/start.sh'), '#!/bin/sh\necho started > launched\n', {
      mode: 0o755,
    })
  })
  assert.equal((await bridge.invoke('local_config_check')).status, 200)
  const game = gameRecord('Celeste', [folderUnit(join(bridge.dir, 'saves'))], join(bridge.dir, 'game/start.sh'))
  await bridge.invoke('add_game', { game })
  await page.goto(bridge.pageUrl('/home'))
  await sideEntry(page, 'Celeste').click()
  await button(page, '启动游戏').click()
  await eventually(() => existsSync(join(bridge.dir, 'game/launched')), 'the program to run')
  assert.equal(await toast(page, '无法打开链接').count(), 0)
})

test('with the backup on exit, a game launched from the view is backed up once it has ended', async (t) => {
  const { bridge, page } = await setUp(t, browser, async (dir) => {
    await writeFile(join(dir, 'slot.sav'), 'before playing')
    // The game saves, hands on to a child that saves again a moment later, and ends first.
    await writeFile(
      join(dir, 'game.sh'),
      `#!/bin/sh\necho playing > "${join(dir, 'slot.sav')}"\n` +
        `( (sleep 1; echo "after the game" > "${join(dir, 'slot.sav')}") & )\n`,
    )
    await chmod(join(dir, 'game.sh'), 0o755)
  })
  assert.equal((await bridge.invoke('local_config_check')).status, 200)
  const game = gameRecord('Hades', [fileUnit(join(bridge.dir, 'slot.sav'))], join(bridge.dir, 'game.sh'))
  assert.equal((await bridge.invoke('add_game', { game })).status, 200)
  const settings = { auto_backup_keep: null, skip_unchanged_auto_backups: false, backup_on_exit: true }
  assert.equal((await bridge.invoke('set_local_settings', { settings })).status, 200)

  await page.goto(bridge.pageUrl('/home'))
  await sideEntry(page, 'Hades').click()
  await page.getByText('Hades的新存档:').waitFor()
  const rows = page.locator('.backups .el-table__body tr')
  await page.locator('.backups').getByText('No Data').waitFor()
  await clickUnderToasts(page, '启动游戏')
  await page.getByText('游戏运行中，已运行 0 分钟').waitFor()
  await seeToast(page, '游戏已退出，已自动备份')
  await eventually(async () => (await rows.count()) === 1, 'the backup made on exit listed')
  assert.deepEqual(await cells(rows, 2), ['Auto Backup on Exit'])
  assert.equal(await page.getByText('游戏运行中').count(), 0)
  const { body: listed } = await bridge.invoke('get_backup_list_info', { game })
  assert.equal(listed.backups.length, 1)
  assert.equal(readFileSync(join(bridge.dir, 'slot.sav'), 'utf8'), 'after the game\n')
})
