// Progress of a long backup and restore through the real bridge: the bar shows at once, moves,
// and goes with the operation.
import assert from 'node:assert/strict'
import { randomBytes } from 'node:crypto'
import { open, mkdir } from 'node:fs/promises'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { folderUnit, gameRecord } from './fixtures.mjs'
import { launchBrowser } from './harness.mjs'
import {
  answerOf,
  button,
  confirmPop,
  recordToasts,
  setUp,
  sideEntry,
  watchBar,
} from './page.mjs'

let browser
before(async () => {
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
})

// A save of `mebibytes` MiB in four files of data that does not compress, so that packing takes
// a while on any machine.
async function writeSave(folder, mebibytes) {
  await mkdir(folder)
  for (let file = 0; file < 4; file++) {
    const handle = await open(join(folder, `slot${file}.sav`), 'w')
    for (let written = 0; written < mebibytes / 4; written += 4) {
      await handle.write(randomBytes(4 << 20))
    }
    await handle.close()
  }
}

test('a long backup and restore show a moving bar, then the toast', async (t) => {
  const { bridge, page } = await setUp(t, browser, (dir) => writeSave(join(dir, 'World'), 320))
  assert.equal((await bridge.invoke('local_config_check')).status, 200)
  const game = gameRecord('World', [folderUnit(join(bridge.dir, 'World'))])
  assert.equal((await bridge.invoke('add_game', { game })).status, 200)
  await page.goto(bridge.pageUrl('/home'))
  await sideEntry(page, 'World').click()
  await page.getByText('World的新存档:').waitFor()
  const sawToast = await recordToasts(page)

  let shot = false
  const backup = answerOf(page, 'backup_save')
  await button(page, '创建新存档').click()
  const seen = await watchBar(page, async () => {
    if (!shot && (await page.locator('.progress-line').count())) {
      shot = true
      await page.screenshot({ path: join(process.env.QUILLFEN_SHOTS ?? bridge.dir, 'progress.png') })
    }
    return backup.answered
  })
  assert.ok(seen.length >= 2, `the bar moved: ${seen}`)
  assert.deepEqual(seen, [...seen].sort((a, b) => a - b), 'it never goes back')
  await sawToast('备份成功')
  await page.locator('.progress-line').waitFor({ state: 'detached' })

  const rows = page.locator('.backups .el-table__body tr')
  await rows.first().waitFor()
  const restore = answerOf(page, 'apply_backup')
  await rows.first().getByRole('button', { name: '应用' }).click()
  await confirmPop(page)
  const restored = await watchBar(page, async () => restore.answered)
  assert.ok(restored.length >= 2, `the restore bar moved: ${restored}`)
  await sawToast('恢复成功')
  await page.locator('.progress-line').waitFor({ state: 'detached' })
})
