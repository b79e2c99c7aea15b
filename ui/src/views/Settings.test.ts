import { mount } from '@vue/test-utils'
import ElementPlus from 'element-plus'
import { beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { configWith } from '../test/configFixtures.mjs'
import { flush, installFakeWebView, type FakeWebView } from '../test/fakeWebView'

let fake: FakeWebView
let modules: {
  view: typeof import('./Settings.vue')
  i18n: typeof import('../i18n')
  store: typeof import('../stores/config')
}

// The transport is chosen when the ipc module loads, so the fake web view comes first.
beforeAll(async () => {
  fake = installFakeWebView({ manual: true })
  modules = {
    view: await import('./Settings.vue'),
    i18n: await import('../i18n'),
    store: await import('../stores/config'),
  }
})

beforeEach(() => {
  document.body.innerHTML = ''
  fake.sent.length = 0
})

const sent = (name: string) => fake.sent.filter((call) => call.name === name)
const toastTexts = () =>
  [...document.querySelectorAll('.el-notification__content')].map((el) => el.textContent)

async function verifyAllAnswering(value: unknown) {
  const wrapper = mount(modules.view.default, {
    global: { plugins: [ElementPlus, modules.i18n.i18n] },
    attachTo: document.body,
  })
  await flush()
  await wrapper.findAll('button').find((b) => b.text() === '校验所有存档')!.trigger('click')
  expect(sent('verify_all')).toHaveLength(1)
  fake.answer(sent('verify_all')[0].id, { ok: true, value })
  for (let i = 0; i < 3; i++) await flush()
  wrapper.unmount()
}

const sound = (date: string) => ({ date, ok: true, problem: null, listed: true })

describe('Settings', () => {
  it('sums up a verification of every game in one toast', async () => {
    await verifyAllAnswering([
      { game: 'One', problem: null, backups: [sound('a'), sound('b')] },
      { game: 'Two', problem: null, backups: [sound('c')] },
    ])
    expect(toastTexts()).toEqual(['共校验 3 个存档，全部可以恢复'])
  })

  it('counts what cannot be restored and names the games that could not be checked', async () => {
    await verifyAllAnswering([
      {
        game: 'One',
        problem: null,
        backups: [sound('a'), { date: 'b', ok: false, problem: 'missing', listed: true }],
      },
      { game: 'Two', problem: 'Backups.json: expected value', backups: [] },
    ])
    expect(toastTexts()).toEqual([
      '共校验 2 个存档，其中 1 个无法恢复，请到各游戏的存档管理中查看',
      '以下游戏的存档无法校验：Two',
    ])
  })

  it('a double click saves once and asks once for every game', async () => {
    modules.store.useConfigStore().refresh()
    fake.answer(sent('get_local_config')[0].id, { ok: true, value: configWith() })
    await flush()
    const wrapper = mount(modules.view.default, {
      global: { plugins: [ElementPlus, modules.i18n.i18n] },
      attachTo: document.body,
    })
    await flush()
    const buttonOf = (text: string) => wrapper.findAll('button').find((b) => b.text() === text)!
    void buttonOf('保存修改').trigger('click')
    void buttonOf('保存修改').trigger('click')
    for (let i = 0; i < 3; i++) await flush()
    expect(sent('set_config')).toHaveLength(1)

    void buttonOf('备份所有存档').trigger('click')
    void buttonOf('备份所有存档').trigger('click')
    for (let i = 0; i < 5; i++) await flush()
    expect(document.querySelectorAll('.el-message-box')).toHaveLength(1)
    wrapper.unmount()
  })
})
