import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { installFakeWebView, type FakeWebView } from './test/fakeWebView'

let toast: typeof import('./toast')
let fake: FakeWebView

beforeAll(async () => {
  fake = installFakeWebView()
  toast = await import('./toast')
  await import('./notifications').then((module) => module.listenForNotifications())
})

beforeEach(() => {
  document.body.innerHTML = ''
  vi.useFakeTimers()
})

afterEach(() => vi.useRealTimers())

function cards() {
  return [...document.querySelectorAll<HTMLElement>('.el-notification')].map((el) => ({
    el,
    title: el.querySelector('.el-notification__title')?.textContent,
    message: el.querySelector('.el-notification__content')?.textContent,
    kind: /el-notification--(\w+)/.exec(
      el.querySelector('.el-notification__icon')?.className ?? '',
    )?.[1],
    right: el.classList.contains('right'),
  }))
}

// A card has started to close once it leaves or is hidden.
function closing(el: HTMLElement) {
  return el.style.display === 'none' || /leave/.test(el.className)
}

describe('toast helpers', () => {
  it.each([
    ['showError', 'error', '错误', 3000],
    ['showWarning', 'warning', '警告', 3000],
    ['showSuccess', 'success', '成功', 1000],
    ['showInfo', 'info', '信息提示', 3000],
  ] as const)('%s: %s card titled %s for %i ms', async (helper, kind, title, duration) => {
    toast[helper]('消息')
    await nextTick()
    const [card] = cards()
    expect(card).toMatchObject({ kind, title, message: '消息', right: true })
    expect(card.el.style.top).not.toBe('')
    await vi.advanceTimersByTimeAsync(duration - 50)
    expect(closing(card.el)).toBe(false)
    await vi.advanceTimersByTimeAsync(100)
    expect(closing(card.el)).toBe(true)
  })

  // The catalogue's failures that say "检查日志" come with a way to open it; others stay plain.
  it.each([
    ['备份失败，检查日志以获取更多信息', true],
    ['删除备份失败，检查日志以获取更多信息', true],
    ['添加游戏失败', false],
  ])('%s offers the log: %s', async (message, offered) => {
    fake.commands.set('open_log', () => ({ ok: true, value: null }))
    fake.sent.length = 0
    toast.showError(message)
    await nextTick()
    const [card] = cards()
    const link = card.el.querySelector<HTMLAnchorElement>('a.open-log')
    expect(card.message).toBe(offered ? `${message} 打开日志` : message)
    expect(link !== null).toBe(offered)
    link?.click()
    await vi.advanceTimersByTimeAsync(10)
    expect(fake.sent.map((call) => call.name)).toEqual(offered ? ['open_log'] : [])
  })

  // jsdom lays nothing out, so each displayed card gets a height from its message; a hidden one
  // has none, as in a browser.
  function giveCardsHeights() {
    return vi
      .spyOn(HTMLElement.prototype, 'offsetHeight', 'get')
      .mockImplementation(function (this: HTMLElement) {
        if (!this.classList.contains('el-notification') || this.style.display === 'none') return 0
        return 40 + 10 * (this.querySelector('.el-notification__content')?.textContent?.length ?? 0)
      })
  }

  it.each([
    ['in one piece', false],
    ['one at a time', true],
  ])('stacks cards that arrive %s, each below the previous one', async (_, apart) => {
    const heights = giveCardsHeights()
    try {
      for (const message of ['一', '二二', '三三三']) {
        window.__quillfen.emit('Notification', { level: 'error', title: '文件不存在', msg: message })
        if (apart) await nextTick()
      }
      await nextTick()
      await nextTick()
      const boxes = cards().map(({ el }) => ({ top: parseInt(el.style.top), height: el.offsetHeight }))
      expect(boxes.map(({ height }) => height)).toEqual([50, 60, 70])
      for (let i = 1; i < boxes.length; i++) {
        expect(boxes[i].top).toBe(boxes[i - 1].top + boxes[i - 1].height + 16)
      }
    } finally {
      heights.mockRestore()
    }
  })

  it('takes a title of the caller and stacks several cards', async () => {
    toast.showWarning('一', '自定义')
    toast.showWarning('二')
    await nextTick()
    expect(cards().map(({ title, message }) => [title, message])).toEqual([
      ['自定义', '一'],
      ['警告', '二'],
    ])
  })
})

describe('notification events', () => {
  it.each([
    ['error', 'error'],
    ['warning', 'warning'],
    ['info', 'info'],
  ])('level %s shows a %s card with the event’s own title and message for 3000 ms', async (level, kind) => {
    window.__quillfen.emit('Notification', { level, title: '文件不存在', msg: '文件 "/a" 不存在' })
    await nextTick()
    const [card] = cards()
    expect(card).toMatchObject({ kind, title: '文件不存在', message: '文件 "/a" 不存在' })
    await vi.advanceTimersByTimeAsync(2950)
    expect(closing(card.el)).toBe(false)
    await vi.advanceTimersByTimeAsync(100)
    expect(closing(card.el)).toBe(true)
  })

  it.each([
    ['another level', { level: 'success', title: 't', msg: 'm' }],
    ['a level in capitals', { level: 'ERROR', title: 't', msg: 'm' }],
    ['a name of the object prototype', { level: 'toString', title: 't', msg: 'm' }],
    ['no payload', null],
  ])('%s is ignored', async (_, payload) => {
    window.__quillfen.emit('Notification', payload)
    await nextTick()
    expect(cards()).toHaveLength(0)
  })

  it('shows message text as text, never as markup', async () => {
    window.__quillfen.emit('Notification', { level: 'error', title: 'x', msg: '<b id="m">bold</b>' })
    await nextTick()
    expect(cards()[0].message).toBe('<b id="m">bold</b>')
    expect(document.getElementById('m')).toBeNull()
  })
})
