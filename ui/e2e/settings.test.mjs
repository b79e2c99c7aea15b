// The settings view through the real bridge: switches, save, discard, reset, the game order, and
// backing up and restoring every game at once.
import assert from 'node:assert/strict'
import { readdirSync, readFileSync } from 'node:fs'
import { mkdir, rm, writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { fileUnit, gameRecord } from './fixtures.mjs'
import { eventually, launchBrowser } from './harness.mjs'
import { answerBox, button, cells, confirmPop, seeToast, setUp, sideEntry, toast } from './page.mjs'

let browser
before(async () => {
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
})

const readConfig = (bridge) =>
  JSON.parse(readFileSync(join(bridge.dir, 'Quillfen.config.json'), 'utf8'))
const switchOf = (page, label) =>
  page.locator('.switch', { hasText: label }).locator('.el-switch')
const isOn = async (page, label) =>
  (await switchOf(page, label).getAttribute('class')).includes('is-checked')

// Registers games whose only save location is the file "<name>.sav" in the working folder.
async function addGames(bridge, names) {
  // The page's start-up check creates the configuration file the games are added to.
  assert.equal((await bridge.invoke('local_config_check')).status, 200)
  for (const name of names) {
    const save = join(bridge.dir, `${name}.sav`)
    await writeFile(save, `${name} v1`)
    const game = gameRecord(name, [fileUnit(save)], `/games/${name}`)
    assert.equal((await bridge.invoke('add_game', { game })).status, 200)
  }
}

async function openSettings(t, names = []) {
  const { bridge, page } = await setUp(t, browser)
  await addGames(bridge, names)
  await page.goto(bridge.pageUrl('/settings'))
  await page.getByRole('heading', { name: '个性化设置' }).waitFor()
  for (const name of names) await sideEntry(page, name).waitFor()
  return { bridge, page }
}

test('switches reach the file only through save; discard and reset bring back what is stored', async (t) => {
  const { bridge, page } = await openSettings(t)
  const stored = readConfig(bridge)

  await switchOf(page, '退出到托盘').click()
  await switchOf(page, '在存档管理界面显示修改按钮').click()
  assert.deepEqual(readConfig(bridge), stored, 'nothing written before the save')
  await button(page, '保存修改').click()
  await seeToast(page, '保存修改成功')
  const saved = readConfig(bridge)
  assert.deepEqual(saved, {
    ...stored,
    settings: { ...stored.settings, exit_to_tray: false, show_edit_button: true },
  })

  await switchOf(page, '当未描述存档时，弹出提示').click()
  assert.equal(await isOn(page, '当未描述存档时，弹出提示'), true)
  await button(page, '放弃修改').click()
  await seeToast(page, '重置成功')
  await eventually(async () => !(await isOn(page, '当未描述存档时，弹出提示')), 'the stored value back')
  assert.equal(await isOn(page, '退出到托盘'), false)
  assert.deepEqual(readConfig(bridge), saved)

  await button(page, '恢复默认配置').click()
  await confirmPop(page)
  await seeToast(page, '重置成功')
  assert.deepEqual(readConfig(bridge).settings, stored.settings)
  await eventually(async () => await isOn(page, '退出到托盘'), 'the default shown again')
  assert.equal(await isOn(page, '在存档管理界面显示修改按钮'), false)
})

test('a failed save says so, keeps the edits and leaves the switches operable', async (t) => {
  const { bridge, page } = await openSettings(t)
  const file = join(bridge.dir, 'Quillfen.config.json')
  const stored = readConfig(bridge)
  // A folder where the file should be: the replacement cannot be renamed over it.
  await rm(file)
  await mkdir(file)
  await switchOf(page, '在应用存档时进行额外备份').click()
  await button(page, '保存修改').click()
  await seeToast(page, '设置配置失败')
  const extra = switchOf(page, '在应用存档时进行额外备份')
  assert.equal(await extra.getAttribute('class').then((c) => c.includes('is-disabled')), false)
  assert.equal(await isOn(page, '在应用存档时进行额外备份'), false)

  await rm(file, { recursive: true })
  await button(page, '保存修改').click()
  await seeToast(page, '保存修改成功')
  assert.deepEqual(readConfig(bridge), {
    ...stored,
    settings: { ...stored.settings, extra_backup_when_apply: false },
  })
})

test('dark mode is the page\'s own preference and flips at once', async (t) => {
  const { bridge, page } = await openSettings(t)
  const stored = readConfig(bridge)
  const dark = () => page.evaluate(() => document.documentElement.classList.contains('dark'))
  const before = await dark()
  await switchOf(page, '启用夜间模式').click()
  assert.equal(await dark(), !before)
  assert.equal(await isOn(page, '启用夜间模式'), !before)
  await button(page, '保存修改').click()
  await seeToast(page, '保存修改成功')
  assert.deepEqual(readConfig(bridge), stored)
})

test('moving games changes the side bar at once and the file on save', async (t) => {
  const { bridge, page } = await openSettings(t, ['Hades', 'Celeste', 'Tunic'])
  const side = page.locator('.el-sub-menu .el-menu-item')
  const sideNames = async () => (await side.allTextContents()).map((text) => text.trim())
  const rows = page.locator('.order .el-table__body-wrapper tr')
  assert.equal(await rows.first().isVisible(), false, 'the order table starts closed')
  await page.getByText('调整游戏展示顺序（需要保存设置）').click()
  await rows.first().waitFor()
  assert.deepEqual(await cells(rows, 1), ['Hades', 'Celeste', 'Tunic'])
  assert.deepEqual(await cells(rows, 2), ['/games/Hades', '/games/Celeste', '/games/Tunic'])

  const move = (row, label) => rows.nth(row).getByRole('button', { name: label }).click()
  await move(0, '上移')
  await move(2, '下移')
  assert.deepEqual(await cells(rows, 1), ['Hades', 'Celeste', 'Tunic'])
  await move(1, '上移')
  assert.deepEqual(await cells(rows, 1), ['Celeste', 'Hades', 'Tunic'])
  await move(1, '下移')
  assert.deepEqual(await cells(rows, 1), ['Celeste', 'Tunic', 'Hades'])
  assert.deepEqual(await sideNames(), ['Celeste', 'Tunic', 'Hades'])
  const names = () => readConfig(bridge).games.map((game) => game.name)
  assert.deepEqual(names(), ['Hades', 'Celeste', 'Tunic'])

  await button(page, '保存修改').click()
  await seeToast(page, '保存修改成功')
  assert.deepEqual(names(), ['Celeste', 'Tunic', 'Hades'])
})

test('back up all and restore all behind a typed yes', async (t) => {
  const { bridge, page } = await openSettings(t, ['Hades', 'Celeste'])
  const archives = (name) =>
    readdirSync(join(bridge.dir, 'save_data', name)).filter((file) => file.endsWith('.zip'))
  const save = (name) => join(bridge.dir, `${name}.sav`)

  await button(page, '备份所有存档').click()
  await page.locator('.el-message-box').getByText('这个操作会备份所有游戏的存档').waitFor()
  await page.locator('.el-message-box').getByRole('button', { name: '取消' }).click()
  await seeToast(page, '您取消了这次操作')
  assert.deepEqual([archives('Hades'), archives('Celeste')], [[], []])

  await button(page, '备份所有存档').click()
  await answerBox(page, 'no')
  await page.locator('.el-message-box').getByText('无效的输入').waitFor()
  await answerBox(page, 'yes')
  await seeToast(page, '操作成功')
  assert.equal(archives('Hades').length, 1)
  assert.equal(archives('Celeste').length, 1)

  await writeFile(save('Hades'), 'Hades lost')
  await writeFile(save('Celeste'), 'Celeste lost')
  await button(page, '应用所有存档').click()
  await page.locator('.el-message-box').getByText('这是一个高危动作').waitFor()
  await page.keyboard.press('Escape')
  await seeToast(page, '您取消了这次操作')
  assert.equal(readFileSync(save('Hades'), 'utf8'), 'Hades lost')

  await button(page, '应用所有存档').click()
  await answerBox(page, 'yes')
  await seeToast(page, '操作成功')
  assert.equal(readFileSync(save('Hades'), 'utf8'), 'Hades v1')
  assert.equal(readFileSync(save('Celeste'), 'utf8'), 'Celeste v1')

  // A catalogue that cannot be read fails the whole call.
  await writeFile(join(bridge.dir, 'save_data/Celeste/Backups.json'), 'not a catalogue')
  await button(page, '备份所有存档').click()
  await answerBox(page, 'yes')
  await seeToast(page, '操作失败')
  assert.equal(await toast(page, '操作成功').count(), 0)
})

test('automatic backups beyond the count go at the next one; those made by hand or kept stay', async (t) => {
  const { bridge, page } = await openSettings(t, ['Hades'])
  const local = () => JSON.parse(readFileSync(join(bridge.dir, 'Quillfen.local.json'), 'utf8'))
  const count = page.getByRole('spinbutton', { name: '自动备份保留数量' })
  assert.equal(await count.isDisabled(), true, 'the count waits for its switch')
  await switchOf(page, '自动备份保留数量').click()
  await count.fill('1')
  await count.press('Tab')
  await button(page, '保存修改').click()
  await seeToast(page, '保存修改成功')
  assert.equal(local().auto_backup_keep, 1)

  const game = readConfig(bridge).games[0]
  assert.equal((await bridge.invoke('backup_save', { game, describe: 'by hand' })).status, 200)
  assert.equal((await bridge.invoke('set_quick_backup_game', { game })).status, 200)
  await bridge.tray({ menu: 'backup' })
  await sideEntry(page, 'Hades').click()
  await page.getByText('Hades的新存档:').waitFor()
  const rows = page.locator('.backups .el-table__body tr')
  await eventually(async () => (await rows.count()) === 2, 'both backups listed')
  const firstQuick = (await cells(rows, 1))[0]
  await rows.first().getByRole('button', { name: '永久保留' }).click()
  await seeToast(page, '已设为永久保留')
  await eventually(
    async () => (await rows.first().getByRole('button', { name: '永久保留' }).getAttribute('aria-pressed')) === 'true',
    'the mark shown',
  )

  await bridge.tray({ menu: 'backup' })
  await bridge.tray({ menu: 'backup' })
  // A fresh page starts at home.
  await page.reload()
  await sideEntry(page, 'Hades').click()
  await eventually(async () => (await rows.count()) === 3, 'three backups left')
  const dates = await cells(rows, 1)
  assert.deepEqual(await cells(rows, 2), ['Quick Backup', 'Quick Backup', 'by hand'])
  assert.equal(dates[1], firstQuick, 'the kept backup survived')
  const pressed = await rows.getByRole('button', { name: '永久保留' }).evaluateAll((pins) =>
    pins.map((pin) => pin.getAttribute('aria-pressed')),
  )
  assert.deepEqual(pressed, ['false', 'true', 'false'])
  const archives = readdirSync(join(bridge.dir, 'save_data/Hades')).filter((f) => f.endsWith('.zip'))
  assert.equal(archives.length, 3)
})
