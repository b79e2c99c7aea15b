import { mount } from '@vue/test-utils'
import ElementPlus from 'element-plus'
import { beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { flush, installFakeWebView, type FakeWebView } from '../test/fakeWebView'
import type { Game } from '../types'

let fake: FakeWebView
let modules: {
  view: typeof import('./GameManage.vue')
  router: typeof import('../router')
  store: typeof import('../stores/config')
  i18n: typeof import('../i18n')
}

// The transport is chosen when the ipc module loads, so the fake web view comes first.
beforeAll(async () => {
  fake = installFakeWebView({ manual: true })
  modules = {
    view: await import('./GameManage.vue'),
    router: await import('../router'),
    store: await import('../stores/config'),
    i18n: await import('../i18n'),
  }
})

const game = (name: string): Game => ({
  name,
  save_paths: [{ unit_type: 'Folder', path: '/saves/' + name }],
  game_path: '',
})

beforeEach(() => {
  document.body.innerHTML = ''
  fake.sent.length = 0
  modules.store.useConfigStore().config.games = [game('One'), game('Two')]
})

async function mountAt(path: string) {
  const router = modules.router.createAppRouter()
  await router.push(path)
  const wrapper = mount(modules.view.default, {
    global: { plugins: [ElementPlus, modules.i18n.i18n, router] },
    attachTo: document.body,
  })
  await flush()
  return { router, wrapper }
}

const sent = (name: string) => fake.sent.filter((call) => call.name === name)
const toastTexts = () =>
  [...document.querySelectorAll('.el-notification__content')].map((el) => el.textContent)

describe('GameManage', () => {
  it('shows the placeholder row until a load succeeds', async () => {
    const { wrapper } = await mountAt('/management/One')
    const rowTexts = () => wrapper.findAll('.el-table__body tr').map((row) => row.text())
    expect(rowTexts()).toEqual([expect.stringContaining('这是一条错误信息，正常情况不会出现')])

    fake.answer(sent('get_backup_list_info')[0].id, { ok: false, value: 'Backup error' })
    await flush()
    expect(rowTexts()).toEqual([expect.stringContaining('这是一条错误信息，正常情况不会出现')])
    expect(toastTexts()).toContain('获取备份信息失败')
    wrapper.unmount()
  })

  it('a change of game loads its list and keeps the description and the guards', async () => {
    const { router, wrapper } = await mountAt('/management/One')
    expect(sent('get_backup_list_info').map((call) => call.args.game)).toEqual([game('One')])
    const description = wrapper.find('.description input')
    const create = wrapper.findAll('button').find((b) => b.text() === '创建新存档')!

    await description.setValue('before the boss')
    await create.trigger('click')
    expect(sent('backup_save').map((call) => call.args)).toEqual([
      { game: game('One'), describe: 'before the boss' },
    ])
    expect((description.element as HTMLInputElement).value).toBe('')

    await description.setValue('typed meanwhile')
    await router.push('/management/Two')
    await flush()
    expect(sent('get_backup_list_info').map((call) => call.args.game)).toEqual([
      game('One'),
      game('Two'),
    ])
    expect(wrapper.text()).toContain('Two的新存档:')
    expect((description.element as HTMLInputElement).value).toBe('typed meanwhile')

    // The backup of One is still in flight and the gate still closed.
    await create.trigger('click')
    expect(sent('backup_save')).toHaveLength(1)
    expect(toastTexts()).toContain('无法在一秒内进行多次存档')
    wrapper.unmount()
  })
})
