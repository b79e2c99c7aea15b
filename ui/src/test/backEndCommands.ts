// The back end's command names, read from the dispatcher's C++ source (its table of names and
// command bodies) so that the page's tests can compare them without a build.
import { readdirSync, readFileSync } from 'node:fs'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'

const SOURCE_NAME = 'ipc_handler.cpp'
const sourceRoot = resolve(dirname(fileURLToPath(import.meta.url)), '../../../src')

// The one dispatcher source under the back end's source folder, wherever its layer keeps it.
export function dispatcherSource(root = sourceRoot): string {
  const found = readdirSync(root, { recursive: true, encoding: 'utf8' }).filter(
    (path) => path === SOURCE_NAME || path.endsWith('/' + SOURCE_NAME),
  )
  if (found.length !== 1) {
    throw new Error(`expected one ${SOURCE_NAME} under ${root}, found ${JSON.stringify(found)}`)
  }
  return join(root, found[0])
}

function withoutComments(source: string): string {
  return source.replace(/\/\*[\s\S]*?\*\//g, '').replace(/\/\/[^\n]*/g, '')
}

// The text between the brace that opens the initializer of `kTable` and the brace that closes it.
function tableInitializer(source: string): string {
  const declaration = /\bkTable\s*=\s*\{/.exec(source)
  if (!declaration) throw new Error('no `kTable = {` in the dispatcher source')
  const start = declaration.index + declaration[0].length - 1
  let depth = 0
  for (let i = start; i < source.length; i++) {
    if (source[i] === '{') depth++
    else if (source[i] === '}' && --depth === 0) return source.slice(start, i + 1)
  }
  throw new Error('the initializer of `kTable` does not end')
}

// The names of the table's rows `{"name", body}`, in order. Where the table declares its size
// (`std::array<Row, 27>`), the count must match it, so that a row the pattern misses cannot pass
// unnoticed.
export function commandTableNames(cppSource: string): string[] {
  const source = withoutComments(cppSource)
  const names = [...tableInitializer(source).matchAll(/\{\s*"([^"\\]*)"\s*,/g)].map((m) => m[1])
  const declaredSize = /std::array<\s*Row\s*,\s*(\d+)\s*>\s*kTable\b/.exec(source)
  if (declaredSize && Number(declaredSize[1]) !== names.length) {
    throw new Error(`kTable declares ${declaredSize[1]} rows, the parser found ${names.length}`)
  }
  return names
}

export function backEndCommandNames(): string[] {
  return commandTableNames(readFileSync(dispatcherSource(), 'utf8'))
}
