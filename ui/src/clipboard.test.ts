import { afterEach, describe, expect, it, vi } from 'vitest'
import { copyText } from './clipboard'

const path = '/home/me/.local/share/Celeste/Saves'

afterEach(() => {
  vi.unstubAllGlobals()
  document.body.innerHTML = ''
})

describe('copyText', () => {
  it('uses the asynchronous clipboard where there is one', async () => {
    const writeText = vi.fn(async () => {})
    vi.stubGlobal('navigator', { clipboard: { writeText } })
    await copyText(path)
    expect(writeText).toHaveBeenCalledWith(path)
  })

  it('falls back to the copy command on a hidden field, which it removes again', async () => {
    vi.stubGlobal('navigator', {})
    let copied = ''
    document.execCommand = vi.fn(() => {
      const field = document.querySelector('textarea')!
      copied = field.value.slice(field.selectionStart, field.selectionEnd)
      return true
    })
    await copyText(path)
    expect(copied).toBe(path)
    expect(document.querySelector('textarea')).toBeNull()
  })

  it('fails when the copy command is refused', async () => {
    vi.stubGlobal('navigator', {})
    document.execCommand = vi.fn(() => false)
    await expect(copyText(path)).rejects.toThrow()
    expect(document.querySelector('textarea')).toBeNull()
  })
})
