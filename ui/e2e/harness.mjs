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

// Starts the bridge in a new temporary folder; `prepare(dir)` may put files there first, and
// `environment(dir)` may give variables to set for the bridge (a home made in the folder).
export async function startBridge(prepare, environment) {
  for (const [what, path] of [
    ['bridge', bridgeBinary],
    ['built page', join(pageDir, 'index.html')],
  ]) {
    if (!existsSync(path)) throw new Error(`${what} missing at ${path}: run scripts/build.sh`)
  }
  const token = randomBytes(16).toString('hex')
  // Test files run side by side: another one may take the free port before the bridge binds it.
  // Each attempt gets a fresh folder, since a bridge may write there before it listens.
  let dir
  let started
  for (let attempt = 1; !started; attempt++) {
    dir = await mkdtemp(join(tmpdir(), 'quillfen-page-'))
    if (prepare) await prepare(dir)
    const env = { ...process.env, ...(environment ? environment(dir) : {}) }
    started = await spawnBridge(dir, token, await freePort(), env).catch(async (error) => {
      await rm(dir, { recursive: true, force: true })
      if (attempt < 5 && /cannot listen/.test(error.message)) return null
      throw error
    })
  }
  const { child, port, exited } = started
  let output = started.output
  child.stdout.on('data', (chunk) => (output += chunk))
  child.stderr.on('data', (chunk) => (output += chunk))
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
    // A tray event, {menu: identifier} or {click: 'left'}; answered once its handler is done.
    async tray(event) {
      const response = await fetch(`${origin}/api/test/tray`, {
        method: 'POST',
        headers: { 'X-Quillfen-Token': token, 'Content-Type': 'application/json' },
        body: JSON.stringify(event),
      })
      if (!response.ok) throw new Error(`tray answered ${response.status}`)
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

// Starts the bridge on `port` and waits until it says it listens; fails with its output when it
// exits first or says it cannot listen (it may linger after saying so: it is stopped then).
function spawnBridge(dir, token, port, env) {
  const child = spawn(
    bridgeBinary,
    ['--port', String(port), '--token', token, '--ui', pageDir],
    { cwd: dir, env, stdio: ['ignore', 'pipe', 'pipe'] },
  )
  const exited = new Promise((done) => child.once('exit', done))
  return new Promise((done, fail) => {
    let output = ''
    const onStdout = (chunk) => {
      output += chunk
      if (!output.includes('Quillfen bridge: open')) return
      child.stdout.off('data', onStdout)
      child.stderr.off('data', onStderr)
      child.off('exit', onExit)
      done({ child, port, exited, output })
    }
    const onStderr = (chunk) => {
      output += chunk
      if (!output.includes('cannot listen')) return
      child.off('exit', onExit)
      child.kill('SIGKILL')
      exited.then(() => fail(new Error(`bridge could not start: ${output}`)))
    }
    const onExit = (code) => fail(new Error(`bridge exited with ${code}: ${output}`))
    child.stdout.on('data', onStdout)
    child.stderr.on('data', onStderr)
    child.once('exit', onExit)
  })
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
