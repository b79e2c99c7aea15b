// What an unlucky or hurried user meets, through the real bridge: names the editor cannot store,
// a game named like another, double clicks, and sync settings that cannot work.
import assert from 'node:assert/strict'
import { mkdir, writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { configRecord, fileUnit, gameRecord } from './fixtures.mjs'
import { eventually, launchBrowser } from './harness.mjs'
import { button, seeToast, setUp, sideEntry, toast } from './page.mjs'

let browser
before(async () => {
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
})

// Counts the page's calls of each command.
function countCalls(page) {
  const calls = {}
  page.on('request', (request) => {
    const found = /\/api\/invoke\/([a-z_]+)/.exec(request.url())
    if (found) calls[found[1]] = (calls[found[1]] ?? 0) + 1
  })
  return calls
}

const withGame = (name) => async (dir) => {
  await mkdir(join(dir, 'saves'))
  await writeFile(join(dir, 'saves/slot.sav'), 'v1')
  const game = gameRecord(name, [fileUnit(join(dir, 'saves/slot.sav'))])
  await writeFile(join(dir, 'Quillfen.config.json'), JSON.stringify(configRecord({ games: [game] })))
}

test('the editor says why a name is refused, asks before replacing a game, and adds once', async (t) => {
  const { bridge, page } = await setUp(t, browser, withGame('Celeste'))
  const calls = countCalls(page)
  await page.goto(bridge.pageUrl('/add-game'))
  const name = page.getByPlaceholder('请输入游戏名（必须）')
  await name.waitFor()
  await bridge.pick(join(bridge.dir, 'saves'))
  await button(page, '添加存档文件夹').click()
  await page.locator('.locations .el-table__body tr').first().waitFor()
  const save = page.getByRole('button', { name: '保存当前编辑的配置' })

  for (const [typed, why] of [
    ['   ', '游戏名不能为空，也不能只有空格'],
    ['a/b', '游戏名不能包含“/”或“\\”'],
    ['..', '游戏名不能是“.”或“..”'],
    ['名'.repeat(86), '游戏名太长：最多 255 字节（约 85 个汉字）'],
  ]) {
    await name.fill(typed)
    await save.click()
    await seeToast(page, why)
  }
  assert.equal(calls.add_game, undefined)

  await name.fill('Celeste')
  await save.click()
  const box = page.locator('.el-message-box')
  await box.getByText('它的存档位置和启动文件将被这里的替换').waitFor()
  await box.getByRole('button', { name: '取消' }).click()
  await box.waitFor({ state: 'hidden' })
  assert.equal(calls.add_game, undefined)

  await name.fill('Hades')
  // Two clicks before the first one's command has answered.
  await save.evaluate((button) => {
    button.click()
    button.click()
  })
  await seeToast(page, '添加成功')
  await sideEntry(page, 'Hades').waitFor()
  await page.waitForTimeout(500)
  assert.equal(calls.add_game, 1)
  assert.equal(await toast(page, '添加成功').count(), 0)
})

test('a double click on the overwriting upload asks once; sync settings that cannot work are refused', async (t) => {
  const { bridge, page } = await setUp(t, browser)
  const calls = countCalls(page)
  await page.goto(bridge.pageUrl('/sync-settings'))
  await page.getByRole('heading', { name: '同步设置' }).waitFor()

  // Two clicks before the first one's comparison has answered, as on a slow server (a pointer's
  // double click may land its second click on the question's shaded area and close it).
  await button(page, '覆盖性上传').evaluate((upload) => {
    upload.click()
    upload.click()
  })
  const box = page.locator('.el-message-box')
  await box.waitFor()
  await page.waitForTimeout(500)
  assert.equal(await box.count(), 1)
  assert.equal(calls.cloud_compare, 1)
  await box.getByRole('button', { name: '取消' }).click()
  await box.waitFor({ state: 'detached' })

  await page.locator('.el-form-item', { hasText: '随时同步' }).locator('.el-switch').click()
  await button(page, '保存设置').click()
  await seeToast(page, '随时同步需要先选择 WebDAV 并填写可用的地址，否则每次备份都会上传失败')
  await page.locator('.el-select').click()
  await page.getByRole('option', { name: 'WebDAV' }).click()
  await page.locator('.el-form-item', { hasText: 'WebDAV地址' }).locator('input').fill('dav.example')
  await button(page, '保存设置').click()
  await seeToast(page, 'WebDAV地址无效：应是 http:// 或 https:// 开头、带有主机名的地址')
  assert.equal(calls.set_config, undefined)
  const stored = await bridge.invoke('get_local_config')
  assert.equal(stored.body.settings.cloud_settings.always_sync, false)
  await eventually(async () => (await toast(page, '保存修改成功').count()) === 0, 'no success toast')
})

test('a name of 255 bytes leaves every field usable and shows whole in a tooltip', async (t) => {
  const longName = 'Celeste-' + 'FarewellChapter'.repeat(16) + 'X'.repeat(7)
  assert.equal(Buffer.byteLength(longName), 255)
  const { bridge, page } = await setUp(t, browser, withGame(longName))
  await page.goto(bridge.pageUrl('/home'))
  const entry = sideEntry(page, 'Celeste-')
  await entry.click()
  assert.equal(await entry.getAttribute('title'), longName)
  const label = page.locator('.new-save-of')
  await label.waitFor()
  assert.equal(await label.getAttribute('title'), `${longName}的新存档:`)
  const field = await page.getByPlaceholder('请输入新存档描述信息').boundingBox()
  assert.ok(field.width >= 200, `the description field is ${field.width} px wide`)

  await page.goto(bridge.pageUrl('/settings'))
  await page.getByText('调整游戏展示顺序（需要保存设置）').click()
  const row = page.locator('.order .el-table__body tr').first()
  await row.waitFor()
  const { height } = await row.boundingBox()
  assert.ok(height < 60, `the game order's row is ${height} px high`)
  await row.locator('td').first().hover()
  await page.locator('.el-popper:visible', { hasText: longName }).waitFor()
})
