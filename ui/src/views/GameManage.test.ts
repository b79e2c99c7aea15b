import { mount } from '@vue/test-utils'
import ElementPlus from 'element-plus'
import { beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { gameNamed as game } from '../test/configFixtures.mjs'
import { flush, installFakeWebView, type FakeWebView } from '../test/fakeWebView'

let fake: FakeWebView
let modules: {
  view: typeof import('./GameManage.vue')
  router: typeof import('../router')
  store: typeof import('../stores/config')
  i18n: typeof import('../i18n')
  progress: typeof import('../progress')
  play: typeof import('../play')
}

// The transport is chosen when the ipc module loads, so the fake web view comes first.
beforeAll(async () => {
  fake = installFakeWebView({ manual: true })
  modules = {
    view: await import('./GameManage.vue'),
    router: await import('../router'),
    store: await import('../stores/config'),
    i18n: await import('../i18n'),
    progress: await import('../progress'),
    play: await import('../play'),
  }
  modules.progress.listenForProgress()
  modules.play.listenForPlayEnded()
})

beforeEach(() => {
  document.body.innerHTML = ''
  fake.sent.length = 0
  const { config } = modules.store.useConfigStore()
  config.games = [game('One'), game('Two')]
  config.settings.prompt_when_not_described = false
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
const buttonOf = (wrapper: Awaited<ReturnType<typeof mountAt>>['wrapper'], text: string) =>
  wrapper.findAll('button').find((b) => b.text() === text)!

// Waits until the message box shows, then fills its field (when it has one) and presses `button`.
async function answerBox(button: string, text?: string) {
  let box: Element | undefined
  for (let i = 0; i < 100 && !box; i++) {
    await flush()
    // A box being closed may linger; the newest is the last.
    box = [...document.querySelectorAll('.el-message-box')].at(-1)
  }
  if (text !== undefined) {
    const input = box!.querySelector('input')!
    input.value = text
    input.dispatchEvent(new Event('input'))
    await flush()
  }
  const buttons = [...box!.querySelectorAll('button')]
  buttons.find((b) => b.textContent?.trim() === button)!.click()
  for (let i = 0; i < 5; i++) await flush()
}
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

  it('asks before a backup without description, reading the setting at the click', async () => {
    const { wrapper } = await mountAt('/management/One')
    modules.store.useConfigStore().config.settings.prompt_when_not_described = true
    await buttonOf(wrapper, '创建新存档').trigger('click')
    await answerBox('取消')
    expect(sent('backup_save')).toEqual([])
    expect(toastTexts()).toEqual([])

    await buttonOf(wrapper, '创建新存档').trigger('click')
    await answerBox('坚持保存')
    expect(sent('backup_save').map((call) => call.args.describe)).toEqual([''])
    wrapper.unmount()
  })

  it('marks a backup kept for good and clears the mark', async () => {
    const { wrapper } = await mountAt('/management/One')
    const older = { date: '2026-01-01_00-00-00', describe: 'older', path: '' }
    const newer = { date: '2026-01-02_00-00-00', describe: 'newer', path: '' }
    fake.answer(sent('get_backup_list_info')[0].id, {
      ok: true,
      value: { name: 'One', backups: [older, newer] },
    })
    await flush()
    fake.answer(sent('get_kept_backups')[0].id, { ok: true, value: [older.date] })
    await flush()
    const pinOf = (date: string) =>
      wrapper
        .findAll('.el-table__body tr')
        .find((row) => row.text().includes(date))!
        .find('button.keep')
    expect(pinOf(older.date).attributes('aria-pressed')).toBe('true')
    expect(pinOf(newer.date).attributes('aria-pressed')).toBe('false')

    await pinOf(newer.date).trigger('click')
    await pinOf(older.date).trigger('click')
    expect(sent('set_backup_kept').map((call) => call.args)).toEqual([
      { game: game('One'), date: newer.date, kept: true },
      { game: game('One'), date: older.date, kept: false },
    ])
    fake.answer(sent('set_backup_kept')[0].id, { ok: true, value: null })
    fake.answer(sent('set_backup_kept')[1].id, { ok: false, value: 'disk full' })
    await flush()
    expect(toastTexts()).toEqual(expect.arrayContaining(['已设为永久保留', '设置永久保留失败']))
    // Only the change that was saved reloads the list and its marks.
    expect(sent('get_backup_list_info')).toHaveLength(2)
    wrapper.unmount()
  })

  it('with the backup on exit, launching plays the game and shows it running until it ends', async () => {
    const { config } = modules.store.useConfigStore()
    config.games = [game('One', { game_path: '/games/one' })]
    const { wrapper } = await mountAt('/management/One')
    fake.answer(sent('get_local_settings')[0].id, {
      ok: true,
      value: { auto_backup_keep: null, skip_unchanged_auto_backups: false, backup_on_exit: true },
    })
    await flush()
    await buttonOf(wrapper, '启动游戏').trigger('click')
    expect(sent('open_url')).toEqual([])
    expect(sent('play_game').map((call) => call.args)).toEqual([
      { game: game('One', { game_path: '/games/one' }) },
    ])
    fake.answer(sent('play_game')[0].id, { ok: true, value: { watched: true } })
    await flush()
    expect(wrapper.find('.running').text()).toBe('游戏运行中，已运行 0 分钟')

    const loads = sent('get_backup_list_info').length
    window.__quillfen.emit('PlayEnded', { game: 'One', error: null })
    await flush()
    expect(wrapper.find('.running').exists()).toBe(false)
    // The backup made on exit is listed at once.
    expect(sent('get_backup_list_info')).toHaveLength(loads + 1)
    wrapper.unmount()
  })

  it('the answer of a backup is still shown after the view has been left', async () => {
    const { wrapper } = await mountAt('/management/One')
    await buttonOf(wrapper, '创建新存档').trigger('click')
    wrapper.unmount()
    fake.answer(sent('backup_save')[0].id, { ok: true, value: null })
    await flush()
    expect(toastTexts()).toContain('备份成功')
  })

  it('deleting the game reloads the configuration and goes back even when it fails', async () => {
    const { router, wrapper } = await mountAt('/home')
    await router.push('/management/One')
    await flush()
    await buttonOf(wrapper, '删除该存档管理').trigger('click')
    await answerBox('确定', 'YES')
    expect(document.querySelector('.el-message-box')?.textContent).toContain('无效的输入')
    expect(sent('delete_game')).toEqual([])
    await answerBox('确定', 'yes')
    expect(sent('delete_game').map((call) => call.args.game)).toEqual([game('One')])
    fake.answer(sent('delete_game')[0].id, { ok: false, value: 'Backup error' })
    // The view leaves after a short pause, and going back completes on the history's own event.
    const settled = { timeout: 10000 }
    await vi.waitFor(() => expect(router.currentRoute.value.fullPath).toBe('/home'), settled)
    expect(toastTexts()).toContain('删除游戏失败')
    // Reloaded once when the deletion answered and once on leaving.
    await vi.waitFor(() => expect(sent('get_local_config')).toHaveLength(2), settled)
    wrapper.unmount()
  })

  it('shows the progress of its own game until its backup answers', async () => {
    const { wrapper } = await mountAt('/management/One')
    const report = (game: string, id: string) =>
      window.__quillfen.emit('Progress', {
        id,
        operation: 'backup_save',
        game,
        step: 'packing',
        files_done: 1,
        files_total: 4,
        bytes_done: 2048,
        bytes_total: 8192,
        done: false,
      })
    const line = () => wrapper.find('.progress-line')
    report('Two', 'two-1')
    await flush()
    expect(line().exists()).toBe(false)

    await wrapper.findAll('button').find((b) => b.text() === '创建新存档')!.trigger('click')
    report('One', 'one-1')
    await flush()
    expect(line().text()).toContain('打包 · One · 2.0 KiB / 8.0 KiB · 1 / 4 个文件')
    expect(line().find('.el-progress').attributes('aria-valuenow')).toBe('25')

    // The answer ends the bar even if the last report was lost.
    fake.answer(sent('backup_save')[0].id, { ok: true, value: null })
    for (let i = 0; i < 3; i++) await flush()
    expect(line().exists()).toBe(false)
    wrapper.unmount()
  })
  it('marks each row with its verdict, the problem in its tooltip, and keeps remembered marks', async () => {
    const { wrapper } = await mountAt('/management/One')
    const backups = [
      { date: '2024-01-01_00-00-00', describe: 'first', path: '' },
      { date: '2024-01-02_00-00-00', describe: 'second', path: '' },
      { date: '2024-01-03_00-00-00', describe: 'third', path: '' },
    ]
    fake.answer(sent('get_backup_list_info')[0].id, {
      ok: true,
      value: { name: 'One', backups },
    })
    await flush()
    // One remembered mark from an earlier check.
    expect(sent('get_verify_marks').map((call) => call.args.game)).toEqual([game('One')])
    fake.answer(sent('get_verify_marks')[0].id, {
      ok: true,
      value: [{ date: '2024-01-01_00-00-00', ok: true, problem: null, listed: true }],
    })
    await flush()
    const marksByRow = () =>
      wrapper.findAll('.el-table__body tr').map((row) => {
        const icon = row.find('.verdict')
        return icon.exists() ? [icon.classes('sound'), icon.attributes('aria-label')] : null
      })
    // Newest first.
    expect(marksByRow()).toEqual([null, null, [true, '存档完好，可以恢复']])

    await buttonOf(wrapper, '校验存档').trigger('click')
    expect(sent('verify_backups').map((call) => call.args.game)).toEqual([game('One')])
    fake.answer(sent('verify_backups')[0].id, {
      ok: true,
      value: [
        { date: '2024-01-01_00-00-00', ok: true, problem: null, listed: true },
        { date: '2024-01-02_00-00-00', ok: false, problem: 'missing', listed: true },
        {
          date: '2024-01-03_00-00-00',
          ok: false,
          problem: 'entry "saves/a.sav": Invalid checksum',
          listed: true,
        },
        { date: '2023-12-01_00-00-00', ok: true, problem: null, listed: false },
      ],
    })
    for (let i = 0; i < 3; i++) await flush()
    expect(marksByRow()).toEqual([
      [false, 'entry "saves/a.sav": Invalid checksum'],
      [false, '存档文件不存在'],
      [true, '存档完好，可以恢复'],
    ])
    expect(toastTexts()).toContain('校验完成，2 个存档无法恢复')
    expect(toastTexts()).toContain('存档文件夹中有 1 个不在列表中的存档')

    // The tooltip holds the problem.
    await wrapper.find('.verdict.damaged').trigger('mouseenter')
    await vi.waitFor(() =>
      expect(document.body.textContent).toContain('entry "saves/a.sav": Invalid checksum'),
    )
    wrapper.unmount()
  })

  it('the placeholder row offers no action', async () => {
    const { wrapper } = await mountAt('/management/One')
    const row = wrapper.find('.el-table__body tr')
    expect(row.text()).toContain('这是一条错误信息，正常情况不会出现')
    expect(row.findAll('button')).toEqual([])
    wrapper.unmount()
  })

  it.each([
    ['启动游戏', 'open_url'],
    ['打开备份文件夹', 'open_backup_folder'],
    ['启用快捷备份', 'set_quick_backup_game'],
    ['校验存档', 'verify_backups'],
  ] as const)('"%s" sends one %s while its command runs', async (label, command) => {
    modules.store.useConfigStore().config.games = [game('One', { game_path: '/games/one' })]
    const { wrapper } = await mountAt('/management/One')
    fake.answer(sent('get_local_settings')[0].id, {
      ok: true,
      value: { auto_backup_keep: null, skip_unchanged_auto_backups: false, backup_on_exit: false },
    })
    await flush()
    void buttonOf(wrapper, label).trigger('click')
    void buttonOf(wrapper, label).trigger('click')
    await flush()
    expect(sent(command)).toHaveLength(1)
    fake.answer(sent(command)[0].id, { ok: false, value: 'failed' })
    for (let i = 0; i < 3; i++) await flush()
    await buttonOf(wrapper, label).trigger('click')
    expect(sent(command)).toHaveLength(2)
    wrapper.unmount()
  })

  it('row actions and questions open once however often they are clicked', async () => {
    const { wrapper } = await mountAt('/management/One')
    const backup = { date: '2026-01-01_00-00-00', describe: 'old', path: '' }
    fake.answer(sent('get_backup_list_info')[0].id, {
      ok: true,
      value: { name: 'One', backups: [backup] },
    })
    await flush()
    const boxes = () => document.querySelectorAll('.el-message-box').length

    void buttonOf(wrapper, '修改').trigger('click')
    void buttonOf(wrapper, '修改').trigger('click')
    for (let i = 0; i < 5; i++) await flush()
    expect(boxes()).toBe(1)
    await answerBox('确定', 'new')
    void buttonOf(wrapper, '修改').trigger('click')
    await flush()
    expect(sent('set_backup_describe')).toHaveLength(1)

    modules.store.useConfigStore().config.settings.prompt_when_not_described = true
    void buttonOf(wrapper, '创建新存档').trigger('click')
    void buttonOf(wrapper, '创建新存档').trigger('click')
    for (let i = 0; i < 5; i++) await flush()
    expect([...document.querySelectorAll('.el-message-box')].filter((box) =>
      box.textContent?.includes('你没有给这个存档提供描述'),
    )).toHaveLength(1)
    wrapper.unmount()
  })

  it('limits a description with a counter and gives the text back when the backup fails', async () => {
    const { wrapper } = await mountAt('/management/One')
    const description = wrapper.find('.description input')
    expect(description.attributes('maxlength')).toBe('500')
    await description.setValue('before the boss')
    expect(wrapper.find('.description').text()).toContain('15 / 500')

    await buttonOf(wrapper, '创建新存档').trigger('click')
    expect((description.element as HTMLInputElement).value).toBe('')
    fake.answer(sent('backup_save')[0].id, { ok: false, value: 'Backend error: Disabled' })
    for (let i = 0; i < 3; i++) await flush()
    expect((description.element as HTMLInputElement).value).toBe('before the boss')
    wrapper.unmount()
  })

  it('keeps a changed description the back end refused for the next try, and refuses a long one', async () => {
    const { wrapper } = await mountAt('/management/One')
    const backup = { date: '2026-01-01_00-00-00', describe: 'old', path: '' }
    fake.answer(sent('get_backup_list_info')[0].id, {
      ok: true,
      value: { name: 'One', backups: [backup] },
    })
    await flush()
    await buttonOf(wrapper, '修改').trigger('click')
    await answerBox('确定', 'x'.repeat(501))
    expect(document.querySelector('.el-message-box')?.textContent).toContain('描述最多 500 个字')
    expect(sent('set_backup_describe')).toEqual([])
    await answerBox('确定', 'typed with care')
    fake.answer(sent('set_backup_describe')[0].id, { ok: false, value: 'IO error' })
    for (let i = 0; i < 3; i++) await flush()
    expect(toastTexts()).toContain('修改失败')

    await buttonOf(wrapper, '修改').trigger('click')
    let input: HTMLInputElement | null = null
    for (let i = 0; i < 100 && !input; i++) {
      await flush()
      input = [...document.querySelectorAll('.el-message-box')].at(-1)?.querySelector('input') ?? null
    }
    expect(input!.value).toBe('typed with care')
    wrapper.unmount()
  })
})

describe('GameManage: the folders the last session changed', () => {
  it('lists them, marks those already saved, and adds one as a save location', async () => {
    const { wrapper } = await mountAt('/management/One')
    const panel = () => wrapper.find('.changed-folders')
    expect(sent('get_changed_folders').map((call) => call.args)).toEqual([{ game: game('One') }])
    expect(panel().exists()).toBe(false)
    fake.answer(sent('get_changed_folders')[0].id, {
      ok: true,
      value: {
        ended: 1_700_000_000,
        folders: [
          { path: '/saves/One/slots', files: 3 },
          { path: '/home/u/.config/one', files: 1 },
        ],
      },
    })
    await flush()
    expect(panel().text()).toContain('本次游玩中改动过的文件夹')
    const rows = () => panel().findAll('.el-table__body tr').map((row) => row.text())
    expect(rows()).toEqual([
      '/saves/One/slots3 个文件有改动已是存档位置',
      '/home/u/.config/one1 个文件有改动添加为存档位置',
    ])

    await panel().find('button.add-location').trigger('click')
    await flush()
    const changed = {
      ...game('One'),
      save_paths: [...game('One').save_paths, { unit_type: 'Folder', path: '/home/u/.config/one' }],
    }
    expect(sent('add_game').map((call) => call.args)).toEqual([{ game: changed }])
    fake.answer(sent('add_game')[0].id, { ok: true, value: null })
    await flush()
    expect(toastTexts()).toContain('已添加为存档位置')
    expect(rows()[1]).toBe('/home/u/.config/one1 个文件有改动已是存档位置')
    wrapper.unmount()
  })

  it('says when the last session changed nothing, and reads again when one ends', async () => {
    const { wrapper } = await mountAt('/management/One')
    fake.answer(sent('get_changed_folders')[0].id, { ok: true, value: { ended: 1, folders: [] } })
    await flush()
    const panel = wrapper.find('.changed-folders')
    expect(panel.text()).toContain('上次游玩中没有发现改动过的文件夹')
    modules.play.playing.set('One', Date.now())
    await flush()
    modules.play.playing.delete('One')
    await flush()
    expect(sent('get_changed_folders')).toHaveLength(2)
    wrapper.unmount()
  })
})
