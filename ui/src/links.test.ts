import { existsSync, readFileSync, readdirSync, statSync } from 'node:fs'
import { join, relative } from 'node:path'
import { describe, expect, it } from 'vitest'
import { links } from './links'

const ui = join(__dirname, '..')

function files(dir: string, pattern: RegExp): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name)
    if (statSync(path).isDirectory()) return files(path, pattern)
    return pattern.test(name) && !name.endsWith('.test.ts') ? [path] : []
  })
}

describe('links', () => {
  it.each(Object.entries(links))('%s opens a page shipped with the program', (_, address) => {
    // No scheme and no host: the address stays on the page's own origin.
    expect(address).not.toMatch(/^([a-z][a-z0-9+.-]*:|\/)/i)
    const [file, anchor] = address.split('#')
    const page = join(ui, 'public', file)
    expect(existsSync(page), page).toBe(true)
    if (anchor) expect(readFileSync(page, 'utf8')).toContain(`id="${anchor}"`)
  })

  it('is the only module of the page that may hold an outside address', () => {
    const sources = [
      ...files(join(ui, 'src'), /\.(ts|vue)$/),
      ...files(join(ui, 'public', 'docs'), /\.html$/),
      join(ui, 'index.html'),
    ].filter((path) => path !== join(ui, 'src', 'links.ts'))
    const found = sources.flatMap((path) =>
      [...readFileSync(path, 'utf8').matchAll(/\b(?:https?|ftp):\/\/[^\s'"`<>)]+|\bwww\.[a-z0-9-]+\.[a-z]+/gi)].map(
        ([address]) => `${relative(ui, path)}: ${address}`,
      ),
    )
    expect(found).toEqual([])
  })
})

describe('the shipped documentation', () => {
  it.each(files(join(ui, 'public', 'docs'), /\.html$/).map((path) => [relative(ui, path), path]))(
    '%s refers only to files that are shipped',
    (_, path) => {
      const text = readFileSync(path, 'utf8')
      const targets = [...text.matchAll(/\b(?:href|src)="([^"#]+)(?:#[^"]*)?"/g)].map(([, target]) => target)
      expect(targets.length).toBeGreaterThan(0)
      for (const target of targets) {
        // The page's own entry is built from ui/index.html into the same folder as public/.
        const shipped = relative(join(ui, 'public'), join(path, '..', target))
        const source = shipped === 'index.html' ? join(ui, shipped) : join(ui, 'public', shipped)
        expect(existsSync(source), `${target} from ${relative(ui, path)}`).toBe(true)
      }
    },
  )
})
