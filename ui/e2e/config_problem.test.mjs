// A configuration file that cannot be used, through the real bridge: the page names the file and
// the place of the fault, never writes its placeholder over the file, and the three ways on work.
import assert from 'node:assert/strict'
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs'
import { chmod, mkdtemp, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { configRecord, folderUnit, gameRecord, webdavBackend } from './fixtures.mjs'
import { eventually, launchBrowser } from './harness.mjs'
import { button, confirmPop, seeToast, setUp, sideEntry } from './page.mjs'

const CONFIG = 'Quillfen.config.json'
const REFUSED = '配置文件尚未成功加载，为避免覆盖原有配置，本次没有保存'

// A configuration with a game and a WebDAV password, cut off in the middle of its third line.
const GOOD = JSON.stringify(
  configRecord({
    games: [gameRecord('Celeste', [folderUnit('/saves/celeste')])],
    cloud: { backend: webdavBackend('http://127.0.0.1:9', 'u', 'secret') },
  }),
  null,
  2,
)
const lines = GOOD.split('\n')
const TRUNCATED = lines.slice(0, 2).join('\n') + '\n' + lines[2].slice(0, 10)

let browser
before(async () => {
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
})

const damagedCopies = (dir) => readdirSync(dir).filter((name) => name.startsWith(`${CONFIG}.damaged-`))

async function openDamaged(t, route = '') {
  // Left readable by others, as an older version or a copy by hand would leave it.
  const { bridge, page } = await setUp(t, browser, (dir) =>
    writeFile(join(dir, CONFIG), TRUNCATED, { mode: 0o644 }).then(() => chmod(join(dir, CONFIG), 0o644)),
  )
  await page.goto(bridge.pageUrl(route))
  const problem = page.locator('.config-problem')
  await problem.waitFor()
  return { bridge, page, problem }
}

test('the start-up error names the file and the line and column of the fault', async (t) => {
  const { bridge, problem } = await openDamaged(t)
  // The bridge narrowed the file, which holds the password, to its owner when it started.
  assert.equal(statSync(join(bridge.dir, CONFIG)).mode & 0o777, 0o600)
  const text = await problem.textContent()
  assert.match(text, /配置文件无法使用/)
  assert.ok(text.includes(join(bridge.dir, CONFIG)), text)
  // The text ends inside the third line, after its ten characters.
  assert.ok(text.includes('第 3 行第 11 列'), text)
  assert.match(text, /EOF while parsing/)
  for (const name of ['打开所在文件夹', '使用默认配置启动', '重试']) {
    assert.equal(await problem.getByRole('button', { name, exact: true }).count(), 1, name)
  }
})

test('the settings and sync views refuse to save the placeholder; the file stays as it was', async (t) => {
  const { bridge, page } = await openDamaged(t, '/settings')
  await page.getByRole('heading', { name: '个性化设置' }).waitFor()
  await button(page, '保存修改').click()
  await seeToast(page, REFUSED)
  await page.goto(bridge.pageUrl('/sync-settings'))
  await page.locator('.config-problem').waitFor()
  await button(page, '保存设置').click()
  await seeToast(page, REFUSED)
  assert.equal(readFileSync(join(bridge.dir, CONFIG), 'utf8'), TRUNCATED)
  assert.deepEqual(damagedCopies(bridge.dir), [])
})

test('starting from the defaults keeps the damaged file under a dated owner-only name', async (t) => {
  const { bridge, page, problem } = await openDamaged(t)
  await problem.getByRole('button', { name: '使用默认配置启动', exact: true }).click()
  await confirmPop(page)
  await problem.waitFor({ state: 'detached' })
  const copies = damagedCopies(bridge.dir)
  assert.equal(copies.length, 1)
  assert.match(copies[0], /^Quillfen\.config\.json\.damaged-\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d$/)
  await seeToast(page, `原配置文件已另存为 ${copies[0]}`)
  const kept = join(bridge.dir, copies[0])
  assert.equal(readFileSync(kept, 'utf8'), TRUNCATED)
  assert.equal(statSync(kept).mode & 0o777, 0o600)
  const config = JSON.parse(readFileSync(join(bridge.dir, CONFIG), 'utf8'))
  assert.equal(config.version, '1.0.0')
  assert.deepEqual(config.games, [])

  // The store loaded the new file, so a save goes through again.
  await page.goto(bridge.pageUrl('/settings'))
  await page.getByRole('heading', { name: '个性化设置' }).waitFor()
  await button(page, '保存修改').click()
  await seeToast(page, '保存修改成功')
})

test('retry after a repair by hand loads the repaired file', async (t) => {
  const { bridge, page, problem } = await openDamaged(t)
  await writeFile(join(bridge.dir, CONFIG), GOOD)
  await problem.getByRole('button', { name: '重试', exact: true }).click()
  await problem.waitFor({ state: 'detached' })
  await sideEntry(page, 'Celeste').waitFor()
  assert.deepEqual(damagedCopies(bridge.dir), [])
})

test('"打开所在文件夹" hands the folder of the file to xdg-open', async (t) => {
  // A stand-in xdg-open on the PATH the bridge inherits records what it was given.
  const tools = await mkdtemp(join(tmpdir(), 'quillfen-opener-'))
  const record = join(tools, 'opened')
  await writeFile(join(tools, 'xdg-open'), `#!/bin/sh\nprintf '%s' "$1" > '${record}'\n`, { mode: 0o755 })
  const path = process.env.PATH
  process.env.PATH = `${tools}:${path}`
  t.after(() => {
    process.env.PATH = path
    return rm(tools, { recursive: true, force: true })
  })
  const { bridge, problem } = await openDamaged(t)
  await problem.getByRole('button', { name: '打开所在文件夹', exact: true }).click()
  await eventually(() => existsSync(record), 'the opener to run')
  assert.equal(readFileSync(record, 'utf8'), bridge.dir)
  assert.equal(readFileSync(join(bridge.dir, CONFIG), 'utf8'), TRUNCATED)
})
