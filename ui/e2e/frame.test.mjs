// The page frame through the real bridge in headless chromium: start-up, routes, notifications.
import assert from 'node:assert/strict'
import { existsSync, readFileSync } from 'node:fs'
import { writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { fileUnit, gameRecord } from './fixtures.mjs'
import { eventually, launchBrowser } from './harness.mjs'
import { hashPath, setUp, toast as toasts } from './page.mjs'

const EARLY_ACCESS = '这是一个早期测试版本，不能保证稳定性，请谨慎使用'
const LOAD_FAILED = '配置文件加载失败，可能是因为配置文件损坏或者不存在'

let browser
before(async () => {
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
})

async function toastParts(toast) {
  return {
    title: await toast.locator('.el-notification__title').textContent(),
    message: await toast.locator('.el-notification__content').textContent(),
    icon: await toast.locator('.el-notification__icon').getAttribute('class'),
  }
}

function game(name, paths) {
  return gameRecord(name, paths.map(fileUnit), '')
}


test('start-up on an empty folder creates the configuration and warns of early access', async (t) => {
  const { bridge, page } = await setUp(t, browser)
  const configFile = join(bridge.dir, 'Quillfen.config.json')
  assert.equal(existsSync(configFile), false)
  await page.goto(bridge.pageUrl())

  const warning = toasts(page, EARLY_ACCESS)
  await warning.waitFor()
  const parts = await toastParts(warning)
  assert.equal(parts.title, '警告')
  assert.match(parts.icon, /el-notification--warning/)
  await eventually(() => existsSync(configFile), 'the configuration file')
  const config = JSON.parse(readFileSync(configFile, 'utf8'))
  assert.deepEqual(config.games, [])
  assert.equal(await toasts(page, LOAD_FAILED).count(), 0)
})

test('"/" lands on the welcome view at "/home"', async (t) => {
  const { bridge, page } = await setUp(t, browser)
  await page.goto(bridge.pageUrl('/'))
  await page.waitForURL(/#\/home$/)
  await page.getByRole('heading', { name: '你好 世界' }).waitFor()
  // The entry of the current path is the active one.
  const active = page.locator('.el-menu-item.is-active')
  await eventually(async () => (await active.textContent())?.includes('欢迎界面'), 'active entry')
})

test('the token survives reloads and leaves the visible address', async (t) => {
  const { bridge, page } = await setUp(t, browser)
  await page.goto(bridge.pageUrl('/about'))
  await page.locator('.el-menu-item', { hasText: '关于' }).waitFor()
  await eventually(() => !page.url().includes(bridge.token), 'token removed from the address')
  assert.equal(hashPath(page), '#/about')
  // The game added now shows only if the reloaded page can still reach the bridge.
  await bridge.invoke('add_game', { game: game('Celeste', [join(bridge.dir, 'save.dat')]) })
  await page.reload()
  await page.locator('.el-menu-item', { hasText: 'Celeste' }).waitFor()
})

test('a management path opened directly or changed to an unknown game goes home', async (t) => {
  const { bridge, page } = await setUp(t, browser)
  assert.equal((await bridge.invoke('local_config_check')).status, 200)
  const name = '星露谷物语'
  const added = await bridge.invoke('add_game', { game: game(name, [join(bridge.dir, 's.dat')]) })
  assert.equal(added.status, 200)

  await page.goto(bridge.pageUrl('/management/' + encodeURIComponent(name)))
  await page.getByRole('heading', { name: '你好 世界' }).waitFor()
  assert.equal(hashPath(page), '#/home')

  const entry = page.locator('.el-sub-menu .el-menu-item', { hasText: name })
  await entry.click()
  await eventually(() => hashPath(page) === '#/management/' + name, 'management path')
  await page.getByText(name + '的新存档:').waitFor()
  await eventually(async () => (await entry.getAttribute('class')).includes('is-active'), 'active')

  // A name typed into the address while the view is shown is guarded too.
  await page.evaluate(() => (location.hash = '#/management/Nope'))
  await eventually(() => hashPath(page) === '#/home', 'redirected home')
  await page.getByRole('heading', { name: '你好 世界' }).waitFor()
})

test('missing save files show their "Notification"s as error toasts stacked on any view', async (t) => {
  const { bridge, page } = await setUp(t, browser)
  const stream = page.waitForResponse((response) => response.url().endsWith('/api/events'))
  await page.goto(bridge.pageUrl('/about'))
  assert.equal((await stream).status(), 200)
  await page.getByRole('heading', { name: '感谢名单' }).waitFor()
  // Only the toasts of the backup stay for measuring.
  await toasts(page, EARLY_ACCESS).locator('.el-notification__closeBtn').click()
  await eventually(async () => (await page.locator('.el-notification').count()) === 0, 'no toast')

  const missing = ['slot "1".dat', 'slot2.dat', 'a-much-longer-name-for-the-third-slot.dat'].map(
    (name) => join(bridge.dir, 'saves', name),
  )
  assert.equal((await bridge.invoke('local_config_check')).status, 200)
  assert.equal((await bridge.invoke('add_game', { game: game('Hades', missing) })).status, 200)
  // One backup, so the bridge sends the three events together.
  const backup = await bridge.invoke('backup_save', { game: game('Hades', missing), describe: '' })
  assert.equal(backup.status, 422)
  assert.match(backup.body, /^Backup file error: NotExists/)

  const quoted = (path) => JSON.stringify(path)
  const cards = toasts(page, '文件不存在')
  await eventually(async () => (await cards.count()) === 3, 'three notification toasts')
  // One toast per missing path, in the order of the game's save paths.
  for (const [index, path] of missing.entries()) {
    const { title, message, icon } = await toastParts(cards.nth(index))
    assert.equal(title, '文件不存在')
    assert.equal(message, `文件 ${quoted(path)} 不存在，无法进行备份或恢复`)
    assert.match(icon, /el-notification--error/)
  }
  assert.equal(hashPath(page), '#/about')

  // Every toast stands on its own: once they have moved in, no two boxes overlap.
  const all = page.locator('.el-notification')
  await eventually(
    () => all.evaluateAll((els) => els.every((el) => el.getAnimations().length === 0)),
    'the toasts to settle',
  )
  const boxes = await all.evaluateAll((els) =>
    els.map((el) => {
      const { top, bottom } = el.getBoundingClientRect()
      return { top, bottom, text: el.textContent }
    }),
  )
  assert.equal(boxes.length, 3)
  boxes.sort((a, b) => a.top - b.top)
  for (let i = 1; i < boxes.length; i++) {
    assert.ok(boxes[i].top >= boxes[i - 1].bottom, `toast ${i} overlaps: ${JSON.stringify(boxes)}`)
  }
})

test('a configuration that cannot be loaded leaves the games empty and shows the error once', async (t) => {
  const { bridge, page } = await setUp(t, browser, (dir) =>
    writeFile(join(dir, 'Quillfen.config.json'), '{"version": "1.0.0", "games": [{"name": "Celeste"'),
  )
  let pending = 0
  let finished = 0
  const isCommand = (request) => request.url().includes('/api/invoke/')
  page.on('request', (request) => isCommand(request) && pending++)
  for (const name of ['requestfinished', 'requestfailed']) {
    page.on(name, (request) => isCommand(request) && (pending--, finished++))
  }
  await page.goto(bridge.pageUrl())

  await toasts(page, LOAD_FAILED).first().waitFor()
  await toasts(page, EARLY_ACCESS).waitFor()
  await eventually(() => finished > 0 && pending === 0, 'the start-up commands to finish')
  // Answers are handled before the next animation frame; let one pass.
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 50))))
  assert.equal(await toasts(page, LOAD_FAILED).count(), 1)
  assert.equal((await toastParts(toasts(page, LOAD_FAILED))).title, '错误')
  assert.equal(await page.locator('.el-sub-menu .el-menu-item').count(), 0)
  await page.locator('.el-sub-menu', { hasText: '存档管理' }).waitFor()
})

test('auto dark mode follows the system colour scheme', async (t) => {
  const { bridge, page } = await setUp(t, browser)
  await page.emulateMedia({ colorScheme: 'light' })
  await page.goto(bridge.pageUrl())
  await page.getByRole('heading', { name: '你好 世界' }).waitFor()
  const rootClass = () => page.evaluate(() => document.documentElement.className)
  assert.equal(await rootClass(), '')
  await page.emulateMedia({ colorScheme: 'dark' })
  await eventually(async () => (await rootClass()) === 'dark', 'dark class')
  await page.emulateMedia({ colorScheme: 'light' })
  await eventually(async () => (await rootClass()) === '', 'no class')
})

test('the welcome view’s buttons: hints stay on the view, "跳转" opens the game editor', async (t) => {
  const { bridge, page } = await setUp(t, browser)
  await page.goto(bridge.pageUrl('/home'))
  const panel = (title) => page.locator('.panel', { hasText: title })

  await panel('进入存档管理').getByRole('button', { name: '提示' }).click()
  const hint = toasts(page, '请单击左侧"存档管理"')
  await hint.waitFor()
  assert.equal((await toastParts(hint)).title, '信息提示')
  assert.match((await toastParts(hint)).icon, /el-notification--info/)
  await panel('开始备份！').getByRole('button', { name: '提示' }).click()
  await toasts(page, '请在"存档管理"栏目下单击游戏名，在新界面中进行存档管理').waitFor()
  assert.equal(hashPath(page), '#/home')

  await panel('导入游戏').getByRole('button', { name: '跳转' }).click()
  await eventually(() => hashPath(page) === '#/add-game', 'the editor path')
})

test('the help link opens the documentation shipped with the program and leads back', async (t) => {
  const { bridge, page } = await setUp(t, browser)
  const elsewhere = []
  page.on('request', (request) => {
    if (new URL(request.url()).origin !== bridge.origin) elsewhere.push(request.url())
  })
  assert.equal((await bridge.invoke('local_config_check')).status, 200)
  await bridge.invoke('add_game', { game: game('Celeste', [join(bridge.dir, 'save.dat')]) })
  await page.goto(bridge.pageUrl('/about'))
  await page.locator('.el-menu-item', { hasText: 'Celeste' }).waitFor()

  await page.locator('footer').getByText('帮助文档').click()
  await page.getByRole('heading', { name: 'Quillfen 帮助文档' }).waitFor()
  assert.equal(new URL(page.url()).pathname, '/docs/index.html')
  for (const section of ['添加游戏', '备份', '恢复', '云同步（WebDAV）']) {
    await page.getByRole('heading', { name: section, exact: true }).waitFor()
  }

  // Back in the program, which still reaches the bridge.
  await page.getByRole('link', { name: '← 返回 Quillfen' }).click()
  await page.getByRole('heading', { name: '感谢名单' }).waitFor()
  assert.equal(hashPath(page), '#/about')
  await page.locator('.el-menu-item', { hasText: 'Celeste' }).waitFor()
  assert.deepEqual(elsewhere, [])
})
