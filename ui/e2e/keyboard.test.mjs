// The page by keyboard alone, through the real bridge: Tab and Shift+Tab reach every control,
// Enter and Space use it, Escape closes what opened, and the focused control is always marked.
import assert from 'node:assert/strict'
import { readFile, mkdir, writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { fileUnit, gameRecord } from './fixtures.mjs'
import { eventually, launchBrowser } from './harness.mjs'
import { recordToasts, seeToast, setUp } from './page.mjs'

let browser
before(async () => {
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
})

// What the focused element is: its accessible text, and whether it is drawn with a visible mark
// (an outline, or a box shadow as Element Plus draws the focus of its fields).
const focused = (page) =>
  page.evaluate(() => {
    const element = document.activeElement
    if (!element || element === document.body) return null
    const style = getComputedStyle(element)
    const marked =
      (style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0) ||
      style.boxShadow !== 'none' ||
      (element.closest('.el-input__wrapper') &&
        getComputedStyle(element.closest('.el-input__wrapper')).boxShadow !== 'none')
    return {
      text: (element.getAttribute('aria-label') || element.textContent || '').trim(),
      placeholder: element.getAttribute('placeholder'),
      marked: Boolean(marked),
    }
  })

// Presses `key` (Tab or Shift+Tab) until the focused element matches `wanted`; every element on
// the way must show that it has the focus.
async function tabTo(page, wanted, key = 'Tab', limit = 60) {
  for (let step = 0; step < limit; step++) {
    await page.keyboard.press(key)
    const now = await focused(page)
    if (!now) continue
    assert.ok(now.marked, `the focus on ${JSON.stringify(now)} is not visible`)
    if (wanted(now)) return now
  }
  throw new Error(`${key} never reached the wanted control`)
}
const named = (text) => (now) => now.text === text

test('a whole backup and restore by keyboard alone', async (t) => {
  const { bridge, page } = await setUp(t, browser, async (dir) => {
    await mkdir(join(dir, 'saves'))
    await writeFile(join(dir, 'saves/slot.sav'), 'v1')
  })
  const slot = join(bridge.dir, 'saves/slot.sav')
  await bridge.invoke('local_config_check')
  await bridge.invoke('add_game', { game: gameRecord('Celeste', [fileUnit(slot)], '') })
  await page.goto(bridge.pageUrl('/home'))
  await page.getByRole('heading', { name: '你好 世界' }).waitFor()
  await page.locator('.el-notification__closeBtn').click()
  const saw = await recordToasts(page)

  // The side bar: to the game, and Enter opens its view.
  await tabTo(page, named('Celeste'))
  await page.keyboard.press('Enter')
  await page.getByText('Celeste的新存档:').waitFor()

  // The description, then back to "创建新存档".
  await tabTo(page, (now) => now.placeholder === '请输入新存档描述信息')
  await page.keyboard.type('by keyboard')
  await tabTo(page, named('创建新存档'), 'Shift+Tab')
  await page.keyboard.press('Enter')
  const rows = page.locator('.backups .el-table__body tr')
  await rows.getByText('by keyboard').waitFor()

  // The drawer opens by Space and closes by Escape.
  await tabTo(page, named('查看受管理文件'))
  await page.keyboard.press(' ')
  const drawer = page.locator('.el-drawer')
  await drawer.waitFor()
  await tabTo(page, named(slot))
  await page.keyboard.press('Enter')
  await saw('成功')
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), slot)
  await page.keyboard.press('Escape')
  await drawer.waitFor({ state: 'hidden' })

  // A typed confirmation closes by Escape and says that nothing was done.
  await tabTo(page, named('删除该存档管理'))
  await page.keyboard.press('Enter')
  const box = page.locator('.el-message-box')
  await box.waitFor()
  await page.keyboard.press('Escape')
  await seeToast(page, '您取消了这次操作')

  // The row's "应用" asks in a small question: Escape closes it, Enter on "Yes" restores.
  await writeFile(slot, 'v2')
  await tabTo(page, named('应用'))
  await page.keyboard.press('Enter')
  const question = page.locator('.el-popconfirm:visible')
  await question.waitFor()
  await page.keyboard.press('Escape')
  await question.waitFor({ state: 'hidden' })
  await page.keyboard.press('Enter')
  await question.waitFor()
  await tabTo(page, named('Yes'))
  await page.keyboard.press('Enter')
  await saw('恢复成功')
  assert.equal(await readFile(slot, 'utf8'), 'v1')
  await eventually(async () => (await question.count()) === 0, 'the question closed')
})
