// The sync settings view through the real bridge against a real WebDAV server (rclone).
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import { existsSync, readdirSync, readFileSync } from 'node:fs'
import { mkdir, mkdtemp, open, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { configRecord, fileUnit, gameRecord, webdavBackend } from './fixtures.mjs'
import { eventually, freePort, launchBrowser } from './harness.mjs'
import {
  answerBox,
  answerOf,
  button,
  recordToasts,
  seeToast,
  setUp,
  sideEntry,
  toast,
  watchBar,
} from './page.mjs'

const USER = 'player'
const PASSWORD = 'pa ss:w0rd'

let browser
let server
before(async () => {
  browser = await launchBrowser()
  server = await startWebDav()
})
after(async () => {
  await browser?.close()
  await server?.stop()
})

// `rclone serve webdav` on loopback, serving a fresh folder behind a user and a password.
async function startWebDav() {
  const dir = await mkdtemp(join(tmpdir(), 'quillfen-dav-'))
  // Test files run side by side: another one may take the free port before rclone binds it.
  let started
  for (let attempt = 1; !started; attempt++) {
    started = await spawnWebDav(dir, await freePort()).catch((error) => {
      if (attempt < 5) return null
      throw error
    })
  }
  const { child, exited, endpoint } = started
  return {
    dir,
    endpoint,
    async stop() {
      child.kill('SIGTERM')
      await exited
      await rm(dir, { recursive: true, force: true })
    },
  }
}

// Starts rclone on `port` and waits until it says it serves; fails when it exits first.
function spawnWebDav(dir, port) {
  const child = spawn(
    'rclone',
    // No listing cache: a test makes folders behind the server's back.
    ['serve', 'webdav', dir, '--addr', `127.0.0.1:${port}`, '--user', USER, '--pass', PASSWORD, '--dir-cache-time', '0s'],
    { stdio: ['ignore', 'ignore', 'pipe'], env: { ...process.env, RCLONE_CONFIG: join(dir, '.none') } },
  )
  const exited = new Promise((done) => child.once('exit', done))
  const endpoint = `http://127.0.0.1:${port}`
  return new Promise((done, fail) => {
    let output = ''
    const onOutput = (chunk) => {
      output += chunk
      if (!output.includes(`Server started on ${endpoint}/`)) return
      child.off('exit', onExit)
      // Read on, so that a full pipe never blocks the server.
      child.stderr.off('data', onOutput).resume()
      done({ child, exited, endpoint })
    }
    const onExit = (code) => fail(new Error(`rclone exited with ${code}: ${output}`))
    child.stderr.on('data', onOutput)
    child.once('exit', onExit)
  })
}

const readConfig = (bridge) =>
  JSON.parse(readFileSync(join(bridge.dir, 'Quillfen.config.json'), 'utf8'))

// Records the arguments of every command the page sends.
function recordCalls(page) {
  const calls = []
  page.on('request', (request) => {
    const match = new URL(request.url()).pathname.match(/^\/api\/invoke\/(.+)$/)
    if (match) calls.push({ name: match[1], args: JSON.parse(request.postData() || '{}') })
  })
  return (name) => calls.filter((call) => call.name === name).map((call) => call.args)
}

async function openSync(t, prepare) {
  const { bridge, page } = await setUp(t, browser, prepare)
  const calls = recordCalls(page)
  await page.goto(bridge.pageUrl('/sync-settings'))
  await page.getByRole('heading', { name: '同步设置' }).waitFor()
  return { bridge, page, calls }
}

// Opens the back-end list and picks `type`. Right after the view is made, a click on the select
// now and then leaves its list closed (seen about once in five runs, the list there but hidden);
// as a user would, the click is made again, a few times at most.
async function chooseBackend(page, type) {
  const item = page.locator('.el-select-dropdown__item:visible', { hasText: type })
  for (let attempt = 0; attempt < 5; attempt += 1) {
    await page.locator('.backend').click()
    const shown = await item.waitFor({ timeout: 2000 }).then(
      () => true,
      () => false,
    )
    if (shown) break
  }
  await item.click()
}

const field = (page, label) => page.locator('.el-form-item', { hasText: label }).locator('input')

test('test and save a WebDAV back end, with the one-slash trim', async (t) => {
  const { bridge, page, calls } = await openSync(t)
  assert.equal(await field(page, 'WebDAV地址').count(), 0, 'no WebDAV fields while sync is off')

  await button(page, '测试可用性').click()
  await seeToast(page, '开始测试，若长时间无响应请检查设置和网络连接')
  await seeToast(page, '测试失败，请检查设置和网络连接')
  assert.deepEqual(calls('check_cloud_backend'), [], 'a disabled back end is not asked')

  await chooseBackend(page, 'WebDAV')
  await field(page, 'WebDAV地址').fill(server.endpoint + '//')
  await field(page, '用户名').fill(USER)
  await field(page, '密码').fill('wrong')
  assert.equal(await field(page, '密码').getAttribute('type'), 'password')
  await button(page, '测试可用性').click()
  await seeToast(page, '测试失败，请检查设置和网络连接')
  assert.equal(await field(page, 'WebDAV地址').inputValue(), server.endpoint + '/')

  await field(page, '密码').fill(PASSWORD)
  await button(page, '测试可用性').click()
  await seeToast(page, '测试通过，该云存档后端可用')
  assert.equal(await field(page, 'WebDAV地址').inputValue(), server.endpoint)
  assert.equal(calls('check_cloud_backend').at(-1).backend.endpoint, server.endpoint)

  await field(page, 'WebDAV地址').fill(server.endpoint + '/')
  await page.locator('.el-form-item', { hasText: '随时同步' }).locator('.el-switch').click()
  await button(page, '保存设置').click()
  await seeToast(page, '保存修改成功')
  assert.deepEqual(readConfig(bridge).settings.cloud_settings, {
    always_sync: true,
    auto_sync_interval: 0,
    backend: { type: 'WebDAV', endpoint: server.endpoint, username: USER, password: PASSWORD },
  })
  // Saving with sync always on uploads the configuration at once.
  await eventually(() => existsSync(join(server.dir, 'quillfen/Quillfen.config.json')), 'uploaded')

  // "Disabled" stores the type alone; the fields come back empty in a new view.
  await page.locator('.el-form-item', { hasText: '随时同步' }).locator('.el-switch').click()
  await chooseBackend(page, 'Disabled')
  await button(page, '保存设置').click()
  await seeToast(page, '保存修改成功')
  assert.deepEqual(readConfig(bridge).settings.cloud_settings.backend, { type: 'Disabled' })
  await page.reload()
  await page.getByRole('heading', { name: '同步设置' }).waitFor()
  await chooseBackend(page, 'WebDAV')
  assert.equal(await field(page, 'WebDAV地址').inputValue(), '')
  await button(page, '放弃更改').click()
  await seeToast(page, '重置成功')
  await field(page, 'WebDAV地址').waitFor({ state: 'detached' })
})

test('overwriting upload and download move the whole set between two folders', async (t) => {
  const first = await openSync(t, (dir) => writeFile(join(dir, 'slot.sav'), 'chapter 3'))
  const save = join(first.bridge.dir, 'slot.sav')
  assert.equal((await first.bridge.invoke('local_config_check')).status, 200)
  const game = gameRecord('Hades', [fileUnit(save)])
  assert.equal((await first.bridge.invoke('add_game', { game })).status, 200)
  assert.equal((await first.bridge.invoke('backup_save', { game, describe: 'boss' })).status, 200)

  await button(first.page, '覆盖性上传').click()
  await first.page.locator('.el-message-box').getByRole('button', { name: '取消' }).click()
  await seeToast(first.page, '取消动作')
  assert.deepEqual(first.calls('cloud_upload_all'), [])

  await chooseBackend(first.page, 'WebDAV')
  await field(first.page, 'WebDAV地址').fill(server.endpoint + '/')
  await field(first.page, '用户名').fill(USER)
  await field(first.page, '密码').fill(PASSWORD)
  await button(first.page, '覆盖性上传').click()
  await answerBox(first.page, 'yes')
  await seeToast(first.page, '上传成功，云端文件已经更新')
  // The record goes as the fields hold it, slash and all.
  assert.equal(first.calls('cloud_upload_all')[0].backend.endpoint, server.endpoint + '/')
  const [backup] = JSON.parse(
    readFileSync(join(server.dir, 'quillfen/save_data/Hades/Backups.json'), 'utf8'),
  ).backups
  assert.equal(backup.describe, 'boss')
  assert.ok(existsSync(join(server.dir, `quillfen/save_data/Hades/${backup.date}.zip`)))

  const second = await openSync(t)
  await chooseBackend(second.page, 'WebDAV')
  await field(second.page, 'WebDAV地址').fill(server.endpoint)
  await field(second.page, '用户名').fill(USER)
  await field(second.page, '密码').fill('wrong')
  await button(second.page, '覆盖性下载').click()
  await answerBox(second.page, 'yes')
  await seeToast(second.page, '下载失败，请检查设置和网络连接')
  await field(second.page, '密码').fill(PASSWORD)
  await button(second.page, '覆盖性下载').click()
  await answerBox(second.page, 'yes')
  await seeToast(second.page, '下载成功，本地文件已经更新')
  assert.ok(existsSync(join(second.bridge.dir, `save_data/Hades/${backup.date}.zip`)))
  assert.deepEqual(readConfig(second.bridge).games, [game])
  // The side bar shows the downloaded game once the page reloads the configuration.
  await second.page.reload()
  await sideEntry(second.page, 'Hades').waitFor()
})

test('one large archive moves the bar by its bytes, up and down', async (t) => {
  // One archive of data that does not compress: counted by files the bar would jump from 0 to
  // 100 at once.
  const first = await openSync(t, async (dir) => {
    const handle = await open(join(dir, 'world.sav'), 'w')
    for (let written = 0; written < 256; written += 4) await handle.write(randomBytes(4 << 20))
    await handle.close()
  })
  assert.equal((await first.bridge.invoke('local_config_check')).status, 200)
  const save = join(first.bridge.dir, 'world.sav')
  const game = gameRecord('World', [fileUnit(save)])
  assert.equal((await first.bridge.invoke('add_game', { game })).status, 200)
  assert.equal((await first.bridge.invoke('backup_save', { game, describe: '' })).status, 200)

  const fill = async (page) => {
    await chooseBackend(page, 'WebDAV')
    await field(page, 'WebDAV地址').fill(server.endpoint)
    await field(page, '用户名').fill(USER)
    await field(page, '密码').fill(PASSWORD)
  }
  // Percentages strictly between the ends: the bar moved within the one archive.
  const within = (seen) => seen.filter((value) => value > 0 && value < 100)

  await fill(first.page)
  // The success toasts may come and go while the bar is watched.
  const sawUpload = await recordToasts(first.page)
  const upload = answerOf(first.page, 'cloud_upload_all')
  await button(first.page, '覆盖性上传').click()
  await answerBox(first.page, 'yes')
  let shot = false
  const up = await watchBar(first.page, async () => {
    const bar = first.page.locator('.progress-line .el-progress')
    const value = await bar.getAttribute('aria-valuenow', { timeout: 100 }).catch(() => null)
    if (!shot && Number(value) > 20) {
      shot = true
      const folder = process.env.QUILLFEN_SHOTS ?? first.bridge.dir
      await first.page.screenshot({ path: join(folder, 'sync-progress.png') })
    }
    return upload.answered
  })
  await sawUpload('上传成功，云端文件已经更新')
  assert.ok(within(up).length >= 1, `the upload bar moved: ${up}`)
  assert.deepEqual(up, [...up].sort((a, b) => a - b), 'it never goes back')

  const second = await openSync(t)
  await fill(second.page)
  const sawDownload = await recordToasts(second.page)
  const download = answerOf(second.page, 'cloud_download_all')
  await button(second.page, '覆盖性下载').click()
  await answerBox(second.page, 'yes')
  const down = await watchBar(second.page, async () => download.answered)
  await sawDownload('下载成功，本地文件已经更新')
  assert.ok(within(down).length >= 1, `the download bar moved: ${down}`)
  await second.page.locator('.progress-line').waitFor({ state: 'detached' })
})

test('with WebDAV stored, choosing "Disabled" changes the record the upload sends', async (t) => {
  const { page, calls } = await openSync(t, (dir) =>
    writeFile(
      join(dir, 'Quillfen.config.json'),
      JSON.stringify(
        configRecord({
          settings: { prompt_when_auto_backup: false },
          cloud: { backend: webdavBackend(server.endpoint, USER, PASSWORD) },
        }),
      ),
    ),
  )
  // The record is chosen when the view is made: make it again now that the stored one is loaded.
  await page.locator('.el-menu-item', { hasText: '欢迎界面' }).click()
  await page.locator('.el-menu-item', { hasText: '同步' }).click()
  await eventually(async () => (await field(page, 'WebDAV地址').inputValue()) === server.endpoint, 'the stored record shown')

  await chooseBackend(page, 'Disabled')
  await button(page, '覆盖性上传').click()
  await answerBox(page, 'yes')
  await seeToast(page, '上传失败，请检查设置和网络连接')
  assert.deepEqual(calls('cloud_upload_all').at(-1).backend, {
    type: 'Disabled',
    endpoint: server.endpoint,
    username: USER,
    password: PASSWORD,
  })
  assert.equal(await toast(page, '上传成功').count(), 0)
})

test('two folders converge through "手动同步"; an overwrite tells what it would drop', async (t) => {
  // A folder of its own on the server, apart from the other tests' files.
  await mkdir(join(server.dir, 'two-way'))
  const endpoint = `${server.endpoint}/two-way`
  const machine = async (prepare) => {
    const opened = await openSync(t, prepare)
    await chooseBackend(opened.page, 'WebDAV')
    await field(opened.page, 'WebDAV地址').fill(endpoint)
    await field(opened.page, '用户名').fill(USER)
    await field(opened.page, '密码').fill(PASSWORD)
    return opened
  }
  const syncNow = async (page) => {
    await button(page, '手动同步').click()
    await seeToast(page, '同步成功')
  }
  const archives = (bridge) =>
    readdirSync(join(bridge.dir, 'save_data/Hades')).filter((name) => name.endsWith('.zip')).sort()

  const a = await machine((dir) => writeFile(join(dir, 'slot.sav'), 'chapter 1'))
  const game = gameRecord('Hades', [fileUnit(join(a.bridge.dir, 'slot.sav'))])
  assert.equal((await a.bridge.invoke('local_config_check')).status, 200)
  assert.equal((await a.bridge.invoke('add_game', { game })).status, 200)
  assert.equal((await a.bridge.invoke('backup_save', { game, describe: 'from A' })).status, 200)
  await a.page.getByText('上次同步时间：从未同步').waitFor()
  await syncNow(a.page)
  await a.page.getByText(/上次同步时间：\d{4}-\d\d-\d\d \d\d:\d\d:\d\d/).waitFor()

  const b = await machine()
  await syncNow(b.page)
  await sideEntry(b.page, 'Hades').waitFor()
  assert.deepEqual(archives(b.bridge), archives(a.bridge))
  // B's backup gets a date of its own even within A's second: the back end waits for the next.
  assert.equal((await b.bridge.invoke('backup_save', { game, describe: 'from B' })).status, 200)
  await syncNow(b.page)

  // A lacks B's backup: the overwriting upload would drop it from the cloud's list.
  await button(a.page, '覆盖性上传').click()
  const box = a.page.locator('.el-message-box')
  await box.getByText('云端有 1 个备份是本机没有的，上传后云端的存档列表将不再列出它们。').waitFor()
  await box.getByRole('button', { name: '取消' }).click()
  await seeToast(a.page, '取消动作')
  assert.deepEqual(a.calls('cloud_upload_all'), [])

  await syncNow(a.page)
  assert.deepEqual(archives(a.bridge), archives(b.bridge))
  assert.equal(archives(a.bridge).length, 2)
  const listed = (bridge) =>
    JSON.parse(readFileSync(join(bridge.dir, 'save_data/Hades/Backups.json'), 'utf8')).backups.map(
      (backup) => backup.describe,
    )
  assert.deepEqual(listed(a.bridge), ['from A', 'from B'])
  assert.deepEqual(listed(b.bridge), ['from A', 'from B'])

  // A wrong password fails the sync and says so.
  await field(a.page, '密码').fill('wrong')
  await button(a.page, '手动同步').click()
  await seeToast(a.page, '同步失败')
})
