import { mount } from '@vue/test-utils'
import ElementPlus from 'element-plus'
import { beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { fileAt, folderAt, gameNamed } from '../test/configFixtures.mjs'
import { flush, installFakeWebView, type FakeWebView } from '../test/fakeWebView'

let fake: FakeWebView
let modules: {
  view: typeof import('./AddGame.vue')
  router: typeof import('../router')
  store: typeof import('../stores/config')
  i18n: typeof import('../i18n')
}

// The transport is chosen when the ipc module loads, so the fake web view comes first.
beforeAll(async () => {
  fake = installFakeWebView()
  fake.commands.set('add_game', () => ({ ok: true, value: null }))
  modules = {
    view: await import('./AddGame.vue'),
    router: await import('../router'),
    store: await import('../stores/config'),
    i18n: await import('../i18n'),
  }
})

// A game with a save folder and a save file, so that the form's table has two rows.
const game = (name: string, launch: string | null) =>
  gameNamed(name, {
    save_paths: [folderAt(`/saves/${name}`), fileAt(`/saves/${name}.cfg`)],
    game_path: launch,
  })

beforeEach(() => {
  document.body.innerHTML = ''
  fake.sent.length = 0
  modules.store.useConfigStore().config.games = [game('One', '/opt/one/run'), game('Two', null)]
})

async function mountAt(path: string) {
  const router = modules.router.createAppRouter()
  await router.push(path)
  const wrapper = mount(modules.view.default, {
    global: { plugins: [ElementPlus, modules.i18n.i18n, router] },
    attachTo: document.body,
  })
  await flush()
  const value = (placeholder: string) =>
    (wrapper.find(`input[placeholder="${placeholder}"]`).element as HTMLInputElement).value
  const form = () => ({
    name: value('请输入游戏名（必须）'),
    launch: value('请选择游戏启动文件（非必须）'),
    paths: wrapper.findAll('.locations .el-table__body tr').map((row) => row.text()),
  })
  return { router, wrapper, form }
}

const toastTexts = () =>
  [...document.querySelectorAll('.el-notification__content')].map((el) => el.textContent)

describe('AddGame across its two paths', () => {
  it('fills from the stored game, keeps it on "/add-game" and refills for another name', async () => {
    const { router, wrapper, form } = await mountAt('/edit-game/One')
    const filled = {
      name: 'One',
      launch: '/opt/one/run',
      paths: ['Folder移除/saves/One', 'File移除/saves/One.cfg'],
    }
    expect(form()).toEqual(filled)

    await router.push('/add-game')
    await flush()
    expect(form()).toEqual(filled)

    await router.push('/edit-game/Two')
    await flush()
    expect(form()).toEqual({
      name: 'Two',
      launch: '',
      paths: ['Folder移除/saves/Two', 'File移除/saves/Two.cfg'],
    })
    wrapper.unmount()
  })

  it('a save after moving to "/add-game" is still one of edit mode', async () => {
    const { router, wrapper, form } = await mountAt('/edit-game/One')
    await router.push('/add-game')
    await flush()
    await wrapper.find('button[aria-label="保存当前编辑的配置"]').trigger('click')
    await flush()
    expect(fake.sent.find((call) => call.name === 'add_game')?.args).toEqual({
      game: { ...game('One', '/opt/one/run') },
    })
    expect(toastTexts()).toContain('游戏配置修改成功')
    expect(toastTexts()).not.toContain('添加成功')
    expect(form()).toEqual({ name: '', launch: '', paths: [] })
    wrapper.unmount()
  })

  it('an edit never changes the store’s game before it is saved', async () => {
    const { wrapper } = await mountAt('/edit-game/One')
    await wrapper.findAll('.locations button')[0].trigger('click')
    expect(modules.store.useConfigStore().config.games[0]).toEqual(game('One', '/opt/one/run'))
    wrapper.unmount()
  })
})
