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
  fake.commands.set('choose_save_dir', () => ({ ok: true, value: '/saves/picked' }))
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

// Fills the name and picks one save folder, as a user does before saving.
async function fillForm(wrapper: Awaited<ReturnType<typeof mountAt>>['wrapper'], name: string) {
  await wrapper.find('input[placeholder="请输入游戏名（必须）"]').setValue(name)
  const addFolder = wrapper.findAll('.add-buttons button')[0]
  await addFolder.trigger('click')
  await flush()
}

const saveButton = (wrapper: Awaited<ReturnType<typeof mountAt>>['wrapper']) =>
  wrapper.find('button[aria-label="保存当前编辑的配置"]')
const addGameCalls = () => fake.sent.filter((call) => call.name === 'add_game')

// The newest message box's button with `text`.
function boxButton(text: string) {
  const boxes = document.querySelectorAll<HTMLElement>('.el-message-box')
  const box = boxes[boxes.length - 1]
  return [...box.querySelectorAll<HTMLButtonElement>('button')].find(
    (b) => b.textContent?.trim() === text,
  )!
}

async function settle() {
  for (let i = 0; i < 5; i++) await flush()
}

describe('AddGame refuses names the back end cannot store, saying why', () => {
  it.each([
    ['spaces only', '   ', '游戏名不能为空，也不能只有空格'],
    ['a tab', '\t', '游戏名不能为空，也不能只有空格'],
    ['one dot', '.', '游戏名不能是“.”或“..”'],
    ['two dots', '..', '游戏名不能是“.”或“..”'],
    ['a slash', 'a/b', '游戏名不能包含“/”或“\\”'],
    ['a backslash', 'a\\b', '游戏名不能包含“/”或“\\”'],
    ['256 letters', 'x'.repeat(256), '游戏名太长：最多 255 字节（约 85 个汉字）'],
    ['86 CJK characters', '游'.repeat(86), '游戏名太长：最多 255 字节（约 85 个汉字）'],
  ])('%s', async (_label, name, why) => {
    const { wrapper } = await mountAt('/add-game')
    await fillForm(wrapper, name)
    await saveButton(wrapper).trigger('click')
    await settle()
    expect(addGameCalls()).toEqual([])
    expect(toastTexts()).toContain(why)
    wrapper.unmount()
  })

  it.each([
    ['255 letters', 'x'.repeat(255)],
    ['85 CJK characters (255 bytes)', '游'.repeat(85)],
    ['dots and a letter', '..a'],
    ['spaces around a name', ' 前后有空格 '],
  ])('sends %s', async (_label, name) => {
    const { wrapper } = await mountAt('/add-game')
    await fillForm(wrapper, name)
    await saveButton(wrapper).trigger('click')
    await settle()
    expect(addGameCalls().map((call) => (call.args.game as { name: string }).name)).toEqual([
      name,
    ])
    wrapper.unmount()
  })
})

describe('AddGame asks before replacing another game', () => {
  it('a new game named like a stored one is sent only once the replacement is confirmed', async () => {
    const { wrapper } = await mountAt('/add-game')
    await fillForm(wrapper, 'Two')
    await saveButton(wrapper).trigger('click')
    await settle()
    expect(document.querySelector('.el-message-box')?.textContent).toContain(
      '它的存档位置和启动文件将被这里的替换',
    )
    boxButton('取消').click()
    await settle()
    expect(addGameCalls()).toEqual([])

    await saveButton(wrapper).trigger('click')
    await settle()
    boxButton('替换').click()
    await settle()
    expect(addGameCalls().map((call) => call.args.game)).toEqual([
      { name: 'Two', save_paths: [folderAt('/saves/picked')], game_path: '' },
    ])
    wrapper.unmount()
  })

  it('saving the edited game under its own name asks nothing', async () => {
    const { wrapper } = await mountAt('/edit-game/One')
    await saveButton(wrapper).trigger('click')
    await settle()
    expect(document.querySelector('.el-message-box')).toBeNull()
    expect(addGameCalls()).toHaveLength(1)
    wrapper.unmount()
  })
})

describe('AddGame sends one save per click while its command runs', () => {
  it('a double click adds the game once and says so once', async () => {
    const { wrapper } = await mountAt('/add-game')
    await fillForm(wrapper, 'Three')
    void saveButton(wrapper).trigger('click')
    void saveButton(wrapper).trigger('click')
    await settle()
    expect(addGameCalls()).toHaveLength(1)
    expect(toastTexts().filter((text) => text === '添加成功')).toHaveLength(1)
    await saveButton(wrapper).trigger('click')
    await settle()
    expect(toastTexts()).toContain('请至少输入游戏名和一个存档路径')
    wrapper.unmount()
  })
})

describe('AddGame from the launchers’ libraries', () => {
  const library = {
    games: [
      {
        launcher: 'Steam',
        name: 'Half-Life',
        id: '70',
        install_folder: '/steam/steamapps/common/Half-Life',
        prefix: null,
        save_folders: [],
        launch: 'steam://rungameid/70',
      },
      {
        launcher: 'Steam (Flatpak)',
        name: 'Hollow Knight',
        id: '367520',
        install_folder: '/flatpak/steamapps/common/Hollow Knight',
        prefix: '/flatpak/steamapps/compatdata/367520/pfx',
        save_folders: [
          '/flatpak/userdata/1/367520/remote',
          '/pfx/LocalLow/Team Cherry/Hollow Knight',
        ],
        launch: 'steam://rungameid/367520',
      },
      {
        launcher: 'Lutris',
        name: 'One',
        id: '3',
        install_folder: '/games/one',
        prefix: null,
        save_folders: [],
        launch: 'lutris:rungameid/3',
      },
    ],
    problems: [
      {
        launcher: 'Steam (Snap)',
        message: '/snap/libraryfolders.vdf, line 5: a block is not closed',
      },
    ],
  }

  const rows = () =>
    [...document.querySelectorAll('.library-games .el-table__body tr')].map((row) =>
      [...row.querySelectorAll('td')].map((cell) => cell.textContent?.trim()),
    )

  it('lists the games with the registered one marked, searches, and fills the form', async () => {
    fake.commands.set('list_installed_games', () => ({ ok: true, value: library }))
    // The routers of the tests share the window's address: start from the home view.
    window.location.hash = '#/'
    const { wrapper, form } = await mountAt('/add-game')
    await wrapper.find('button.from-library').trigger('click')
    await flush()
    expect(fake.sent.filter((call) => call.name === 'list_installed_games')).toHaveLength(1)
    expect(rows()).toEqual([
      ['Half-Life', 'Steam', '0', '选择'],
      ['Hollow Knight', 'Steam (Flatpak)', '2', '选择'],
      ['One已添加', 'Lutris', '0', '选择'],
    ])
    expect(document.querySelector('.library-problems')?.textContent).toContain(
      'Steam (Snap): /snap/libraryfolders.vdf, line 5: a block is not closed',
    )

    const search = document.querySelector('.library-search input') as HTMLInputElement
    search.value = 'knight'
    search.dispatchEvent(new Event('input'))
    await flush()
    expect(rows().map((row) => row[0])).toEqual(['Hollow Knight'])

    ;(document.querySelector('.library-choose') as HTMLElement).click()
    await flush()
    expect(form()).toEqual({
      name: 'Hollow Knight',
      launch: 'steam://rungameid/367520',
      paths: [
        'Folder移除/flatpak/userdata/1/367520/remote',
        'Folder移除/pfx/LocalLow/Team Cherry/Hollow Knight',
      ],
    })
    // The suggestions are ordinary locations: one removed, the rest saved.
    await wrapper.findAll('.locations button')[0].trigger('click')
    await wrapper.find('button[aria-label="保存当前编辑的配置"]').trigger('click')
    await flush()
    expect(fake.sent.find((call) => call.name === 'add_game')?.args).toEqual({
      game: {
        name: 'Hollow Knight',
        save_paths: [folderAt('/pfx/LocalLow/Team Cherry/Hollow Knight')],
        game_path: 'steam://rungameid/367520',
      },
    })
    wrapper.unmount()
  })

  it('a game being edited keeps its name and gains the launch entry and the folders', async () => {
    fake.commands.set('list_installed_games', () => ({ ok: true, value: library }))
    const { wrapper, form } = await mountAt('/edit-game/Two')
    await wrapper.find('button.from-library').trigger('click')
    await flush()
    ;(document.querySelectorAll('.library-choose')[1] as HTMLElement).click()
    await flush()
    expect(form()).toEqual({
      name: 'Two',
      launch: 'steam://rungameid/367520',
      paths: [
        'Folder移除/saves/Two',
        'File移除/saves/Two.cfg',
        'Folder移除/flatpak/userdata/1/367520/remote',
        'Folder移除/pfx/LocalLow/Team Cherry/Hollow Knight',
      ],
    })
    wrapper.unmount()
  })
})
