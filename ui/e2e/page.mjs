// What the view tests share: a fresh bridge with a page of the shared browser, and the ways a
// user finds and answers what the page shows.
import assert from 'node:assert/strict'
import { eventually, startBridge } from './harness.mjs'

// What the page threw while the test ran is its fault; what it throws once the test is over is
// not: the page closes before its bridge stops (a page still fetching a lazy part of itself from
// a stopped bridge would report the failed fetch), and errors are taken as they stood when the
// test ended.
export async function setUp(t, browser, prepare, environment) {
  const bridge = await startBridge(prepare, environment)
  let page
  const errors = []
  t.after(async () => {
    const thrown = [...errors]
    await page?.close()
    await bridge.stop()
    assert.deepEqual(thrown, [], 'uncaught errors in the page')
  })
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], {
    origin: bridge.origin,
  })
  page = await browser.newPage()
  page.on('pageerror', (error) => errors.push(error))
  return { bridge, page }
}

export const toast = (page, text) => page.locator('.el-notification', { hasText: text })
export const hashPath = (page) => decodeURIComponent(new URL(page.url()).hash)
export const button = (page, name) => page.getByRole('button', { name, exact: true })
// Clicks a button in the management view's top row, whose right end lies under the toasts. The
// pointer first leaves the toasts (one under the pointer never closes by itself) and the click
// waits until none is left, as a user waits to see the button.
// A toast closes three seconds after it shows, but a loaded machine can stretch its timers; a
// toast still there after half a minute is a fault, named by its text.
// A card that appears under a resting pointer, or slides under it as the stack moves, counts as
// hovered, and the browser may never tell it the pointer left when the pointer then jumps away:
// so the pointer passes over each card still shown after a while, and leaves it, as a user's does.
export async function clickUnderToasts(page, name) {
  await page.mouse.move(1, 1)
  const cards = page.locator('.el-notification')
  const none = async () => (await cards.count()) === 0
  await eventually(none, 'no toast', 5000).catch(async () => {
    for (const card of await cards.all()) {
      await card.hover({ timeout: 2000 }).catch(() => {})
      await page.mouse.move(1, 1)
    }
    await eventually(none, 'no toast', 30000).catch(async () => {
      throw new Error(`toasts that do not close: ${JSON.stringify(await cards.allTextContents())}`)
    })
  })
  await button(page, name).click()
}
export const sideEntry = (page, name) => page.locator('.el-sub-menu .el-menu-item', { hasText: name })

// Waits for a toast and closes it, so that the same text can be awaited again later. The close
// button gets its click event directly: a pointer click waits for the card to stop moving and for
// any dialog's mask to clear, and when that takes longer than the card's own time on screen the
// test would wait for it to close by itself. A success toast may also be gone before the click.
export async function seeToast(page, text) {
  const card = toast(page, text).first()
  await card.waitFor()
  await card
    .locator('.el-notification__closeBtn')
    .dispatchEvent('click', undefined, { timeout: 1000 })
    .catch(() => {})
  await card.waitFor({ state: 'detached' })
}

export async function cells(rows, column) {
  return rows.locator(`td:nth-child(${column})`).allTextContents()
}

export async function confirmPop(page) {
  await page.locator('.el-popconfirm:visible').getByRole('button', { name: 'Yes' }).click()
}

// The percentages the bar shows until `done()` holds.
export async function watchBar(page, done) {
  const seen = []
  await eventually(async () => {
    const bar = page.locator('.progress-line .el-progress')
    if (await bar.count()) {
      const value = await bar.getAttribute('aria-valuenow').catch(() => null)
      if (value !== null && seen.at(-1) !== Number(value)) seen.push(Number(value))
    }
    return done()
  }, 'the operation to end', 120000)
  return seen
}

// Becomes true once the page's call of `command` has been answered.
export function answerOf(page, command) {
  const state = { answered: false }
  page
    .waitForResponse((response) => response.url().includes(`/api/invoke/${command}`), { timeout: 0 })
    .then(() => (state.answered = true))
  return state
}

// Records the text of every toast the page shows, however briefly.
export async function recordToasts(page) {
  await page.evaluate(() => {
    window.__toasts = []
    new MutationObserver(() => {
      for (const card of document.querySelectorAll('.el-notification')) {
        if (!window.__toasts.includes(card.textContent)) window.__toasts.push(card.textContent)
      }
    }).observe(document.body, { childList: true, subtree: true })
  })
  return (text) =>
    eventually(
      () => page.evaluate((wanted) => window.__toasts.some((seen) => seen.includes(wanted)), text),
      `the toast ${text}`,
    )
}

export async function answerBox(page, text, confirm = '确定') {
  const box = page.locator('.el-message-box')
  await box.locator('input').fill(text)
  await box.getByRole('button', { name: confirm }).click()
}
