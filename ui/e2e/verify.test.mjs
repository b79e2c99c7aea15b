// Checking a game's backups from the management view, through the real bridge: a damaged archive
// gets its row marked, with the problem in the tooltip, and the mark is still there after a reload.
import assert from 'node:assert/strict'
import { mkdir, readFile, truncate, writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { folderUnit, gameRecord } from './fixtures.mjs'
import { eventually, launchBrowser } from './harness.mjs'
import { cells, clickUnderToasts, seeToast, setUp, sideEntry } from './page.mjs'

let browser
before(async () => {
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
})

test('"校验存档" marks the row of a damaged backup and the mark outlives a reload', async (t) => {
  const { bridge, page } = await setUp(t, browser, async (dir) => {
    await mkdir(join(dir, 'saves'))
    await writeFile(join(dir, 'saves/slot.sav'), 'chapter 1')
  })
  const game = gameRecord('Celeste', [folderUnit(join(bridge.dir, 'saves'))], '')
  await bridge.invoke('local_config_check')
  assert.equal((await bridge.invoke('add_game', { game })).status, 200)
  for (const describe of ['sound', 'to be damaged']) {
    assert.equal((await bridge.invoke('backup_save', { game, describe })).status, 200)
    await new Promise((done) => setTimeout(done, 1100))
  }
  const listed = (await bridge.invoke('get_backup_list_info', { game })).body
  const damaged = listed.backups.find((backup) => backup.describe === 'to be damaged')
  const archive = join(bridge.dir, 'save_data/Celeste', `${damaged.date}.zip`)
  // What a disk or a cut copy leaves: the archive without its last bytes.
  const size = (await readFile(archive)).length
  await truncate(archive, size - 10)

  // The view finds its game in the configuration the page loads first.
  const openGame = async () => {
    await page.goto(bridge.pageUrl('/home'))
    await sideEntry(page, 'Celeste').click()
  }
  await openGame()
  const rows = page.locator('.backups .el-table__body tr')
  await eventually(async () => (await rows.count()) === 2, 'two backups')
  assert.deepEqual(await cells(rows, 2), ['to be damaged', 'sound'])
  assert.equal(await page.locator('.verdict').count(), 0)

  await clickUnderToasts(page, '校验存档')
  await seeToast(page, '校验完成，1 个存档无法恢复')
  const damagedMark = rows.nth(0).locator('.verdict.damaged')
  await damagedMark.waitFor()
  await rows.nth(1).locator('.verdict.sound').waitFor()
  await damagedMark.hover()
  await page.locator('.el-popper:visible', { hasText: 'Could not find central directory end' }).waitFor()

  // Remembered beside the configuration: a reload shows the same marks without a new check.
  await page.reload()
  await openGame()
  await rows.nth(0).locator('.verdict.damaged').waitFor()
  await rows.nth(1).locator('.verdict.sound').waitFor()
  // A restore from the damaged backup changes nothing.
  await writeFile(join(bridge.dir, 'saves/slot.sav'), 'chapter 2')
  const restored = await bridge.invoke('apply_backup', { game, date: damaged.date })
  assert.notEqual(restored.status, 200)
  assert.equal(await readFile(join(bridge.dir, 'saves/slot.sav'), 'utf8'), 'chapter 2')
})
