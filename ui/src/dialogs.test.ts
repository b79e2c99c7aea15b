import { afterEach, describe, expect, it } from 'vitest'
import { nextTick } from 'vue'
import { confirmBox, confirmByTypingYes, containsYes, textPrompt, typedConfirm } from './dialogs'

describe('the "yes" rule', () => {
  it.each([
    ['yes', true],
    ['oh yes', true],
    ['yesterday', true],
    ['eyes', true],
    ['YES', false],
    ['Yes', false],
    ['y e s', false],
    ['ye', false],
    ['', false],
    ['是', false],
  ])('%j passes: %s', (text, passes) => {
    expect(containsYes(text)).toBe(passes)
  })
})

const texts = { title: '提示', message: '请输入yes', confirmText: '确定', cancelText: '取消' }

async function settle() {
  for (let i = 0; i < 5; i++) {
    await nextTick()
    await new Promise((resolve) => setTimeout(resolve, 0))
  }
}

// The newest box: one that is closing may still be in the document before it.
function box() {
  const boxes = document.querySelectorAll<HTMLElement>('.el-message-box')
  return boxes[boxes.length - 1]
}

function input() {
  return box()!.querySelector<HTMLInputElement>('input')!
}

async function type(text: string) {
  input().value = text
  input().dispatchEvent(new Event('input'))
  await settle()
}

function button(text: string) {
  return [...box()!.querySelectorAll<HTMLButtonElement>('button')].find(
    (b) => b.textContent?.trim() === text,
  )!
}

function errorText() {
  const el = box()!.querySelector<HTMLElement>('.el-message-box__errormsg')
  return el && el.style.visibility !== 'hidden' ? el.textContent : null
}

// Settles a promise-valued result without awaiting it forever.
function track<T>(promise: Promise<T>) {
  const state: { done: boolean; value?: T } = { done: false }
  void promise.then((value) => Object.assign(state, { done: true, value }))
  return state
}

afterEach(async () => {
  document.body.innerHTML = ''
  await settle()
})

describe('typed confirmation', () => {
  it('stays open on YES in capitals with the invalid-input message, then takes oh yes', async () => {
    const answer = track(typedConfirm({ ...texts, invalidMessage: '无效的输入' }))
    await settle()
    expect(input().value).toBe('')
    await type('YES')
    expect(errorText()).toBe('无效的输入')
    button('确定').click()
    await settle()
    expect(answer.done).toBe(false)
    await type('oh yes')
    expect(errorText()).toBeNull()
    button('确定').click()
    await settle()
    expect(answer).toEqual({ done: true, value: true })
  })

  it('the Enter key in the field confirms a passing text', async () => {
    const answer = track(typedConfirm({ ...texts, invalidMessage: '无效的输入' }))
    await settle()
    await type('yesterday')
    input().dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', code: 'Enter', bubbles: true }))
    await settle()
    expect(answer).toEqual({ done: true, value: true })
  })

  it('cancelling answers false', async () => {
    const answer = track(typedConfirm({ ...texts, invalidMessage: '无效的输入' }))
    await settle()
    await type('yes')
    button('取消').click()
    await settle()
    expect(answer).toEqual({ done: true, value: false })
  })
})

describe('typed confirmation of a view', () => {
  const toastTexts = () =>
    [...document.querySelectorAll('.el-notification__content')].map((el) => el.textContent)

  it.each([
    ['manage', '您取消了这次操作'],
    ['settings', '您取消了这次操作'],
    ['sync_settings', '取消动作'],
  ] as const)('%s: its own buttons and texts; a cancel says %s', async (view, canceled) => {
    const cancelled = track(confirmByTypingYes(view, '提示', '请输入yes'))
    await settle()
    expect(box()!.querySelector('.el-message-box__title')?.textContent).toBe('提示')
    expect(box()!.querySelector('.el-message-box__message')?.textContent).toBe('请输入yes')
    await type('YES')
    expect(errorText()).toBe('无效的输入')
    button('取消').click()
    await settle()
    expect(cancelled).toEqual({ done: true, value: false })
    expect(toastTexts()).toEqual([canceled])

    document.body.innerHTML = ''
    const confirmed = track(confirmByTypingYes(view, '提示', '请输入yes'))
    await settle()
    await type('yes')
    button('确定').click()
    await settle()
    expect(confirmed).toEqual({ done: true, value: true })
    expect(toastTexts()).toEqual([])
  })
})

describe('confirmation box and text prompt', () => {
  it('the confirmation box answers true on confirm and false on cancel', async () => {
    const yes = track(confirmBox({ ...texts, confirmText: '坚持保存' }))
    await settle()
    expect(box()!.querySelector('.el-message-box__status')?.className).toContain('warning')
    button('坚持保存').click()
    await settle()
    expect(yes).toEqual({ done: true, value: true })

    const no = track(confirmBox(texts))
    await settle()
    button('取消').click()
    await settle()
    expect(no).toEqual({ done: true, value: false })
  })

  it('the text prompt starts from its initial value and takes any text', async () => {
    const answer = track(textPrompt({ ...texts, initial: '旧描述' }))
    await settle()
    expect(input().value).toBe('旧描述')
    await type('')
    button('确定').click()
    await settle()
    expect(answer).toEqual({ done: true, value: '' })
  })
})
