import { mount } from '@vue/test-utils'
import ElementPlus from 'element-plus'
import { beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { configWith, webDavBackend } from '../test/configFixtures.mjs'
import { flush, installFakeWebView, type FakeWebView } from '../test/fakeWebView'
import type { Config } from '../types'

let fake: FakeWebView
let modules: {
  view: typeof import('./SyncSettings.vue')
  i18n: typeof import('../i18n')
  store: typeof import('../stores/config')
}

// The transport is chosen when the ipc module loads, so the fake web view comes first.
beforeAll(async () => {
  fake = installFakeWebView({ manual: true })
  modules = {
    view: await import('./SyncSettings.vue'),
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

async function settle() {
  for (let i = 0; i < 5; i++) await flush()
}

// The view over a loaded store holding `config`.
async function mountWith(config: Config) {
  modules.store.useConfigStore().refresh()
  fake.answer(sent('get_local_config').at(-1)!.id, { ok: true, value: config })
  await flush()
  const wrapper = mount(modules.view.default, {
    global: { plugins: [ElementPlus, modules.i18n.i18n] },
    attachTo: document.body,
  })
  await flush()
  const buttonOf = (text: string) => wrapper.findAll('button').find((b) => b.text() === text)!
  return { wrapper, buttonOf }
}

const withCloud = (always_sync: boolean, endpoint: string | null) =>
  configWith({
    settings: {
      cloud_settings: {
        always_sync,
        backend: endpoint === null ? { type: 'Disabled' } : webDavBackend(endpoint, 'me', 'pw'),
      },
    },
  })

// The first mount loads Element Plus's select and form; a busy machine needs more than the default.
describe('SyncSettings', { timeout: 20000 }, () => {
  it('a double click on the overwriting upload asks once', async () => {
    const { wrapper, buttonOf } = await mountWith(withCloud(false, 'http://127.0.0.1:1/dav'))
    void buttonOf('覆盖性上传').trigger('click')
    void buttonOf('覆盖性上传').trigger('click')
    await flush()
    expect(sent('cloud_compare')).toHaveLength(1)
    fake.answer(sent('cloud_compare')[0].id, { ok: true, value: { only_local: 0, only_remote: 0 } })
    await settle()
    expect(document.querySelectorAll('.el-message-box')).toHaveLength(1)
    wrapper.unmount()
  })

  it.each([
    ['"随时同步" without WebDAV', withCloud(true, null), '随时同步需要先选择 WebDAV'],
    ['an empty address', withCloud(false, ''), 'WebDAV地址不能为空'],
    ['an address without a scheme', withCloud(true, 'dav.example/dav'), 'WebDAV地址无效'],
    ['an address of another scheme', withCloud(false, 'ftp://dav.example'), 'WebDAV地址必须以'],
  ])('refuses to save %s, saying why', async (_label, config, why) => {
    const { wrapper, buttonOf } = await mountWith(config)
    await buttonOf('保存设置').trigger('click')
    await settle()
    expect(sent('set_config')).toEqual([])
    expect(toastTexts()).toEqual([expect.stringContaining(why)])
    wrapper.unmount()
  })

  // The line stands beside the password field, so it is read where the password is typed.
  it('says beside the password field that the password stays on this machine', async () => {
    const { wrapper } = await mountWith(withCloud(false, 'https://dav.example/dav'))
    const field = wrapper.find('input[type="password"]').element.closest('.el-form-item')!
    expect(field.querySelector('.el-form-item__label')!.textContent).toBe('密码')
    expect(field.querySelector('.field-hint')!.textContent).toBe(
      '密码只保存在本机的配置文件中（仅你可读），不会上传到服务器',
    )
    wrapper.unmount()
  })

  it('says so where the Secret Service keeps the password', async () => {
    const { wrapper } = await mountWith(withCloud(false, 'https://dav.example/dav'))
    fake.answer(sent('get_password_place')[0].id, { ok: true, value: 'secret_service' })
    await settle()
    const field = wrapper.find('input[type="password"]').element.closest('.el-form-item')!
    expect(field.querySelector('.field-hint')!.textContent).toBe(
      '密码保存在系统的密钥环中，不写入配置文件，也不会上传到服务器',
    )
    wrapper.unmount()
  })

  it('saves a usable WebDAV address with "随时同步"', async () => {
    const { wrapper, buttonOf } = await mountWith(withCloud(true, 'https://dav.example/dav/'))
    await buttonOf('保存设置').trigger('click')
    await settle()
    const saved = sent('set_config').map((call) => (call.args.config as Config).settings)
    expect(saved.map((settings) => settings.cloud_settings.backend)).toEqual([
      webDavBackend('https://dav.example/dav', 'me', 'pw'),
    ])
    wrapper.unmount()
  })
})
