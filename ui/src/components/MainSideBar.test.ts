import { mount } from '@vue/test-utils'
import ElementPlus from 'element-plus'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { i18n } from '../i18n'
import { createAppRouter } from '../router'
import { useConfigStore } from '../stores/config'
import { gameNamed as game } from '../test/configFixtures.mjs'
import MainSideBar from './MainSideBar.vue'

const { config } = useConfigStore()

async function mountSideBar(path = '/home') {
  const router = createAppRouter()
  await router.push(path)
  const wrapper = mount(MainSideBar, { global: { plugins: [ElementPlus, i18n, router] } })
  await nextTick()
  return { router, wrapper }
}

function labels(wrapper: Awaited<ReturnType<typeof mountSideBar>>['wrapper']) {
  return wrapper.findAll('.el-menu-item').map((item) => item.text())
}

// The hash is reset before the next test's router listens: a late change would navigate it home
// in the middle of a view that is still loading.
afterEach(async () => {
  config.games = []
  if (window.location.hash === '') return
  const changed = new Promise((resolve) => window.addEventListener('hashchange', resolve, { once: true }))
  window.location.hash = ''
  await changed
})

describe('MainSideBar', () => {
  // The entry of the first view turns active only after the router's first navigation; a colour
  // fade then would only hold back the menu's final look at start, so fades wait for that.
  it('starts without fades and has them once the entry of the first view is marked', async () => {
    const router = createAppRouter()
    const wrapper = mount(MainSideBar, { global: { plugins: [ElementPlus, i18n, router] } })
    expect(wrapper.find('.side-bar').classes()).toContain('starting')
    await router.push('/home')
    await nextTick()
    expect(wrapper.find('.el-menu-item.is-active').text()).toBe('欢迎界面')
    expect(wrapper.find('.side-bar').classes()).toContain('starting')
    await vi.waitFor(() => expect(wrapper.find('.side-bar').classes()).not.toContain('starting'))
    wrapper.unmount()
  })

  it('lists the store’s games in order, then the five entries, and follows the store live', async () => {
    config.games = [game('Celeste'), game('Hades')]
    const { wrapper } = await mountSideBar()
    expect(wrapper.find('.el-sub-menu__title').text()).toBe('存档管理')
    expect(labels(wrapper)).toEqual(['Celeste', 'Hades', '欢迎界面', '添加游戏', '同步', '设置', '关于'])

    config.games.push(game('星露谷物语'))
    config.games.reverse()
    await nextTick()
    expect(labels(wrapper).slice(0, 3)).toEqual(['星露谷物语', 'Hades', 'Celeste'])
    config.games.splice(1, 1)
    await nextTick()
    expect(labels(wrapper).slice(0, 2)).toEqual(['星露谷物语', 'Celeste'])
    wrapper.unmount()
  })

  it('logs and navigates on selection, and marks the entry of the current path', async () => {
    config.games = [game('星露谷物语')]
    const { router, wrapper } = await mountSideBar()
    const log = vi.spyOn(console, 'log').mockImplementation(() => {})
    const active = () => wrapper.findAll('.el-menu-item.is-active').map((item) => item.text())
    expect(active()).toEqual(['欢迎界面'])

    await wrapper.findAll('.el-menu-item').find((item) => item.text() === '设置')!.trigger('click')
    // The views load on first use; on a busy machine that takes a while.
    await vi.waitFor(() => expect(router.currentRoute.value.fullPath).toBe('/settings'), {
      timeout: 15_000,
    })
    await wrapper.findAll('.el-menu-item').find((item) => item.text() === '星露谷物语')!.trigger('click')
    await vi.waitFor(() => expect(router.currentRoute.value.params.name).toBe('星露谷物语'), {
      timeout: 15_000,
    })
    await nextTick()
    expect(active()).toEqual(['星露谷物语'])
    expect(log.mock.calls).toEqual([
      ['导航至', '/settings'],
      ['导航至', '/management/星露谷物语'],
    ])
    log.mockRestore()
    wrapper.unmount()
  }, 30_000)
})

describe('MainSideBar by keyboard', () => {
  it('every entry is a tab stop chosen by Enter or Space, the group title too', async () => {
    config.games = [game('Celeste')]
    const { router, wrapper } = await mountSideBar()
    const entry = (text: string) => wrapper.findAll('.el-menu-item').find((item) => item.text() === text)!
    for (const item of wrapper.findAll('.el-menu-item')) expect(item.attributes('tabindex')).toBe('0')
    const title = wrapper.find('.el-sub-menu__title')
    expect(title.attributes('tabindex')).toBe('0')

    await entry('设置').trigger('keydown', { key: 'Enter' })
    // The views load on first use; on a busy machine that takes a while.
    await vi.waitFor(() => expect(router.currentRoute.value.fullPath).toBe('/settings'), {
      timeout: 15_000,
    })
    await entry('Celeste').trigger('keydown', { key: ' ' })
    await vi.waitFor(() => expect(router.currentRoute.value.params.name).toBe('Celeste'))

    expect(wrapper.find('.el-sub-menu').classes()).toContain('is-opened')
    await title.trigger('keydown', { key: 'Enter' })
    await vi.waitFor(() => expect(wrapper.find('.el-sub-menu').classes()).not.toContain('is-opened'))
    wrapper.unmount()
  })

  it('an empty group tells a first-time user where games come from', async () => {
    const { wrapper } = await mountSideBar()
    expect(wrapper.find('.no-games').text()).toBe(
      '还没有游戏。用下方的“添加游戏”登记一个，它就会出现在这里',
    )
    config.games = [game('Celeste')]
    await nextTick()
    expect(wrapper.find('.no-games').exists()).toBe(false)
    wrapper.unmount()
  })
})
