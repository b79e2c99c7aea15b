// Every text of every view, in both themes, against what it is drawn on: WCAG AA, 4.5:1 (3:1
// for large text), computed from the colours the browser renders. Disabled controls are exempt,
// as WCAG has them.
import assert from 'node:assert/strict'
import { mkdir, writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { fileUnit, folderUnit, gameRecord } from './fixtures.mjs'
import { launchBrowser } from './harness.mjs'
import { setUp } from './page.mjs'

let browser
before(async () => {
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
})

// Runs in the page: the texts below the wanted ratio, as "ratio text (colour on background)".
function lowContrastTexts() {
  const parse = (text) => {
    const found = /rgba?\(([^)]+)\)/.exec(text)
    if (!found) return null
    const [r, g, b, a = 1] = found[1].split(/[ ,/]+/).filter(Boolean).map(Number)
    return [r, g, b, a]
  }
  // `top` laid over `bottom` (opaque).
  const over = (top, bottom) => [0, 1, 2].map((i) => top[i] * top[3] + bottom[i] * (1 - top[3]))
  const luminance = (rgb) => {
    const [r, g, b] = rgb.map((v) => {
      const c = v / 255
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4
    })
    return 0.2126 * r + 0.7152 * g + 0.0722 * b
  }
  const ratio = (a, b) => {
    const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x)
    return (hi + 0.05) / (lo + 0.05)
  }
  // The opaque colour behind `element`: its own background and its ancestors', laid over one
  // another down to the first opaque one (the page's canvas is white below everything).
  const backgroundOf = (element) => {
    const layers = []
    for (let at = element; at; at = at.parentElement) {
      const colour = parse(getComputedStyle(at).backgroundColor)
      if (colour && colour[3] > 0) {
        layers.push(colour)
        if (colour[3] === 1) break
      }
    }
    return layers.reduceRight((below, layer) => over(layer, below), [255, 255, 255])
  }
  const visible = (element) => {
    const box = element.getBoundingClientRect()
    if (box.width === 0 || box.height === 0) return false
    for (let at = element; at; at = at.parentElement) {
      const style = getComputedStyle(at)
      if (style.visibility === 'hidden' || style.display === 'none' || Number(style.opacity) === 0) {
        return false
      }
    }
    return true
  }
  const disabled = (element) =>
    Boolean(element.closest('.is-disabled, [disabled], [aria-disabled="true"]'))
  const checks = []
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT)
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const element = node.parentElement
    if (!node.textContent.trim() || !element || !visible(element) || disabled(element)) continue
    checks.push({ element, text: node.textContent.trim(), style: getComputedStyle(element) })
  }
  for (const field of document.querySelectorAll('input[placeholder], textarea[placeholder]')) {
    if (field.value !== '' || !visible(field) || disabled(field)) continue
    checks.push({
      element: field,
      text: field.placeholder,
      style: getComputedStyle(field, '::placeholder'),
    })
  }
  const low = []
  for (const { element, text, style } of checks) {
    const colour = parse(style.color)
    const background = backgroundOf(element)
    const value = ratio(over(colour, background), background)
    const size = parseFloat(style.fontSize)
    const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700)
    if (value < (large ? 3 : 4.5)) {
      low.push(`${value.toFixed(2)} ${JSON.stringify(text.slice(0, 40))} (${style.color} on rgb(${background.map(Math.round)}))`)
    }
  }
  return [...new Set(low)]
}

test('every text of every view reaches AA contrast in both themes', async (t) => {
  const { bridge, page } = await setUp(t, browser, async (dir) => {
    await mkdir(join(dir, 'saves'))
    await writeFile(join(dir, 'saves/slot.sav'), 'v1')
  })
  const game = gameRecord('Celeste', [folderUnit(join(bridge.dir, 'saves'))], '')
  await bridge.invoke('local_config_check')
  await bridge.invoke('add_game', { game })
  await bridge.invoke('backup_save', { game, describe: '第一章' })
  await bridge.invoke('set_backup_kept', { game, date: (await bridge.invoke('get_backup_list_info', { game })).body.backups[0].date, kept: true })
  await bridge.invoke('add_game', { game: gameRecord('Hades', [fileUnit(join(bridge.dir, 'saves/slot.sav'))], '') })

  const views = [
    ['home', '/home', () => page.getByRole('heading', { name: '你好 世界' }).waitFor()],
    ['editor', '/add-game', () => page.getByPlaceholder('请输入游戏名（必须）').waitFor()],
    [
      'management',
      '/home',
      async () => {
        await page.locator('.el-menu-item', { hasText: 'Celeste' }).click()
        await page.locator('.backups .el-table__body tr', { hasText: '第一章' }).waitFor()
      },
    ],
    [
      'drawer',
      '/home',
      async () => {
        await page.locator('.el-menu-item', { hasText: 'Celeste' }).click()
        await page.getByRole('button', { name: '查看受管理文件' }).click()
        await page.locator('.el-drawer .path').waitFor()
      },
    ],
    [
      'typed confirmation',
      '/home',
      async () => {
        await page.locator('.el-menu-item', { hasText: 'Celeste' }).click()
        await page.getByRole('button', { name: '删除该存档管理' }).click()
        await page.locator('.el-message-box').waitFor()
      },
    ],
    [
      'row question',
      '/home',
      async () => {
        await page.locator('.el-menu-item', { hasText: 'Celeste' }).click()
        await page.getByRole('button', { name: '删除', exact: true }).click()
        await page.locator('.el-popconfirm:visible').waitFor()
      },
    ],
    [
      'settings',
      '/settings',
      async () => {
        await page.getByText('调整游戏展示顺序（需要保存设置）').click()
        await page.locator('.order .el-table__body tr').nth(1).waitFor()
      },
    ],
    [
      'sync',
      '/sync-settings',
      async () => {
        await page.locator('.backend').click()
        await page.locator('.el-select-dropdown__item:visible', { hasText: 'WebDAV' }).click()
      },
    ],
    ['about', '/about', () => page.locator('.el-menu-item.is-active', { hasText: '关于' }).waitFor()],
  ]
  const found = []
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme })
    for (const [name, route, ready] of views) {
      await page.goto(bridge.pageUrl(route))
      await page.locator('.el-menu-item', { hasText: 'Celeste' }).waitFor()
      await ready()
      // Transitions and the toasts' entrance settle first.
      await page.waitForTimeout(700)
      for (const low of await page.evaluate(lowContrastTexts)) found.push(`${scheme} ${name}: ${low}`)
    }
  }
  assert.deepEqual(found, [], `texts below AA:\n${found.join('\n')}`)
})
