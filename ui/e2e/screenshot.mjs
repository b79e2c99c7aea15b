// Takes screenshots of the page through the bridge, for a look by eye:
//   node e2e/screenshot.mjs OUT_DIR
// Each view in light and dark: home, about, the shipped documentation, and a stack of toasts
// from a backup whose three save files are missing.
import { mkdir, writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import { launchBrowser, startBridge } from './harness.mjs'

const out = process.argv[2] ?? '.'
await mkdir(out, { recursive: true })
const bridge = await startBridge()
const browser = await launchBrowser()
const folder = (name) => [{ unit_type: 'Folder', path: join(bridge.dir, name) }]
const missing = {
  name: 'Hades',
  save_paths: ['slot1.sav', 'slot2.sav', 'profile.sav'].map((name) => ({
    unit_type: 'File',
    path: join(bridge.dir, 'missing', name),
  })),
  game_path: '',
}
try {
  await bridge.invoke('local_config_check')
  for (const name of ['Hollow Knight', '星露谷物语', 'Celeste']) {
    await bridge.invoke('add_game', { game: { name, save_paths: folder(name), game_path: '' } })
  }
  await bridge.invoke('add_game', { game: missing })
  const page = await browser.newPage()
  const inPage = async () => page.locator('.el-menu-item', { hasText: 'Celeste' }).waitFor()
  const shots = [
    ['home', bridge.pageUrl('/home'), inPage],
    ['about', bridge.pageUrl('/about'), inPage],
    ['docs', `${bridge.origin}/docs/index.html`, () => page.getByRole('heading').first().waitFor()],
    [
      'toasts',
      bridge.pageUrl('/about'),
      async () => {
        await inPage()
        await page.locator('.el-notification__closeBtn').click()
        await bridge.invoke('backup_save', { game: missing, describe: '' })
        await page.locator('.el-notification').nth(2).waitFor()
      },
    ],
  ]
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme })
    for (const [name, url, ready] of shots) {
      await page.goto(url)
      await ready()
      await page.waitForTimeout(600)
      const file = join(out, `${name}-${scheme}.png`)
      await writeFile(file, await page.screenshot())
      console.log(file)
    }
  }
} finally {
  await browser.close()
  await bridge.stop()
}
