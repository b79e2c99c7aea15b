import { mount } from '@vue/test-utils'
import ElementPlus from 'element-plus'
import { describe, expect, it } from 'vitest'
import { i18n } from '../i18n'
import { links } from '../links'
import About from './About.vue'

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

  it('links only to the documentation shipped with the program', () => {
    const footer = mountAbout().find('footer')
    const anchors = footer.findAll('a').map((a) => [a.text(), a.attributes('href')])
    expect(anchors).toEqual([['帮助文档', links.help]])
    expect(footer.find('.version').text()).toBe('版本号: 1.0.0 alpha')
  })
})
