// Starts the real bridge in a fresh working folder and a headless Debian chromium for the page
// tests. Nothing here is downloaded: the browser is the system's.
import { spawn } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import { existsSync } from 'node:fs'
import { mkdtemp, rm } from 'node:fs/promises'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { chromium } from 'playwright-core'

const root = resolve(import.meta.dirname, '../..')
export const bridgeBinary = process.env.QUILLFEN_BRIDGE_BIN ?? join(root, 'build/quillfen-bridge')
export const pageDir = join(root, 'ui/dist')
export const chromiumPath = process.env.QUILLFEN_CHROMIUM ?? '/usr/bin/chromium'

export function freePort() {
  return new Promise((done, fail) => {
    const server = createServer()
    server.unref()
    server.on('error', fail)
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address()
      server.close(() => done(port))
    })
  })
}

// Starts the bridge in a new temporary folder; `prepare(dir)` may put files there first.
export async function startBridge(prepare) {
  for (const [what, path] of [
    ['bridge', bridgeBinary],
    ['built page', join(pageDir, 'index.html')],
  ]) {
    if (!existsSync(path)) throw new Error(`${what} missing at ${path}: run scripts/build.sh`)
  }
  const dir = await mkdtemp(join(tmpdir(), 'quillfen-page-'))
  if (prepare) await prepare(dir)
  const token = randomBytes(16).toString('hex')
  const port = await freePort()
  const child = spawn(
    bridgeBinary,
    ['--port', String(port), '--token', token, '--ui', pageDir],
    { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] },
  )
  let output = ''
  const exited = new Promise((done) => child.once('exit', done))
  await new Promise((done, fail) => {
    const onData = (chunk) => {
      output += chunk
      if (output.includes('Quillfen bridge: open')) done()
    }
    child.stdout.on('data', onData)
    child.stderr.on('data', (chunk) => (output += chunk))
    child.once('exit', (code) => fail(new Error(`bridge exited with ${code}: ${output}`)))
  })
  const origin = `http://127.0.0.1:${port}`
  return {
    dir,
    port,
    token,
    origin,
    // The address the bridge prints, optionally with a route.
    pageUrl: (route = '') => `${origin}/?token=${token}${route ? '#' + route : ''}`,
    output: () => output,
    async invoke(name, args = {}) {
      const response = await fetch(`${origin}/api/invoke/${name}`, {
        method: 'POST',
        headers: { 'X-Quillfen-Token': token, 'Content-Type': 'application/json' },
        body: JSON.stringify(args),
      })
      return { status: response.status, body: await response.json() }
    },
    // Queues the answer of the next file or folder picker: a path, or null for a cancel.
    async pick(path) {
      const response = await fetch(`${origin}/api/test/pick`, {
        method: 'POST',
        headers: { 'X-Quillfen-Token': token, 'Content-Type': 'application/json' },
        body: JSON.stringify(path === null ? { cancel: true } : { path }),
      })
      if (!response.ok) throw new Error(`pick answered ${response.status}`)
    },
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM')
        const timer = setTimeout(() => child.kill('SIGKILL'), 3000)
        await exited
        clearTimeout(timer)
      }
      await rm(dir, { recursive: true, force: true })
    },
  }
}

// A headless chromium with a user-data folder of its own, removed on close.
export async function launchBrowser() {
  const profile = await mkdtemp(join(tmpdir(), 'quillfen-chromium-'))
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    viewport: { width: 1280, height: 720 },
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  })
  return {
    context,
    newPage: () => context.newPage(),
    async close() {
      await context.close()
      await rm(profile, { recursive: true, force: true })
    },
  }
}

// Polls `check` until it returns a true value or `ms` have passed.
export async function eventually(check, what, ms = 10000) {
  const end = Date.now() + ms
  for (;;) {
    const value = await check()
    if (value) return value
    if (Date.now() > end) throw new Error(`gave up waiting: ${what}`)
    await new Promise((done) => setTimeout(done, 50))
  }
}
