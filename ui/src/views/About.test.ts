import { mount } from '@vue/test-utils'
import ElementPlus from 'element-plus'
import { readFileSync } from 'node:fs'
import { beforeAll, describe, expect, it } from 'vitest'
import { i18n } from '../i18n'
import { links } from '../links'
import { flush, installFakeWebView, type FakeWebView } from '../test/fakeWebView'

let fake: FakeWebView
let About: typeof import('./About.vue').default

beforeAll(async () => {
  // The transport is chosen when it is first loaded, so the fake host comes first.
  fake = installFakeWebView()
  About = (await import('./About.vue')).default
})

function mountAbout() {
  return mount(About, { global: { plugins: [ElementPlus, i18n] } })
}

function timeline(wrapper: ReturnType<typeof mountAbout>, heading: string) {
  const column = wrapper.findAll('.column').find((el) => el.find('h1').text() === heading)!
  return column.findAll('.el-timeline-item').map((item) => ({
    name: item.find('.el-timeline-item__content').text(),
    caption: item.find('.el-timeline-item__timestamp').text(),
  }))
}

describe('About', () => {
  it('credits the project’s contributors as a whole and names the frameworks it runs on', () => {
    const wrapper = mountAbout()
    expect(timeline(wrapper, '感谢名单')).toEqual([
      { name: 'Quillfen 的全体贡献者', caption: '项目开发者、早期测试者' },
    ])
    expect(timeline(wrapper, '使用框架').map(({ name }) => name)).toEqual([
      'Vue.js',
      'WebKitGTK',
      'Element Plus',
    ])
  })

  it('links only to the documentation and the licence shipped with the program', () => {
    const footer = mountAbout().find('footer')
    const anchors = footer.findAll('a').map((a) => [a.text(), a.attributes('href')])
    expect(anchors).toEqual([
      ['帮助文档', links.help],
      ['开源地址', links.licence],
    ])
    expect(footer.find('.version').text()).toBe('版本号: 1.0.0 alpha')
  })

  // The text asks the reader to click "开源地址": the page behind it holds the licence as the
  // checkout's LICENSE says it, word for word.
  it('the source link leads to the licence the project ships', () => {
    const page = readFileSync(`public/${links.licence}`, 'utf8')
    const shown = /<pre class="licence">([\s\S]*?)<\/pre>/.exec(page)?.[1] ?? ''
    const unescaped = shown
      .replaceAll('&quot;', '"')
      .replaceAll('&lt;', '<')
      .replaceAll('&amp;', '&')
    expect(unescaped.trim()).toBe(readFileSync('../LICENSE', 'utf8').trim())
    expect(unescaped).toContain('Copyright (c) The Quillfen developers')
  })

  it('opens the log, and says so when it cannot', async () => {
    let opened = 0
    fake.commands.set('open_log', () =>
      ++opened === 1 ? { ok: true, value: null } : { ok: false, value: 'xdg-open failed' },
    )
    const wrapper = mountAbout()
    const button = wrapper.find('footer button.open-log')
    expect(button.text()).toBe('打开日志')
    await button.trigger('click')
    await flush()
    expect(fake.sent.filter((call) => call.name === 'open_log')).toHaveLength(1)
    expect(document.body.textContent).not.toContain('无法打开日志')
    await button.trigger('click')
    await flush()
    await flush()
    expect(fake.sent.filter((call) => call.name === 'open_log')).toHaveLength(2)
    expect(document.body.textContent).toContain('无法打开日志')
  })
})
