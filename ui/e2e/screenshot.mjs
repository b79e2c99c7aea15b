// Takes screenshots of the page through the bridge, for a look by eye:
//   node e2e/screenshot.mjs OUT_DIR
import { mkdir, writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import { launchBrowser, startBridge } from './harness.mjs'

const out = process.argv[2] ?? '.'
await mkdir(out, { recursive: true })
const bridge = await startBridge()
const browser = await launchBrowser()
try {
  await bridge.invoke('local_config_check')
  for (const name of ['Hollow Knight', '星露谷物语', 'Celeste']) {
    await bridge.invoke('add_game', {
      game: { name, save_paths: [{ unit_type: 'Folder', path: join(bridge.dir, name) }], game_path: '' },
    })
  }
  const page = await browser.newPage()
  for (const [scheme, route] of [
    ['light', '/home'],
    ['dark', '/home'],
    ['light', '/about'],
    ['dark', '/about'],
  ]) {
    await page.emulateMedia({ colorScheme: scheme })
    await page.goto(bridge.pageUrl(route))
    await page.locator('.el-menu-item', { hasText: 'Celeste' }).waitFor()
    await page.waitForTimeout(600)
    const file = join(out, `${route.slice(1)}-${scheme}.png`)
    await writeFile(file, await page.screenshot())
    console.log(file)
  }
} finally {
  await browser.close()
  await bridge.stop()
}
