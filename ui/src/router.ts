import { createRouter, createWebHashHistory, type RouteRecordRaw } from 'vue-router'
import Home from './views/Home.vue'
import { loadRestOfElementPlus } from './elementPlus'
import { useConfigStore } from './stores/config'
import type { Game } from './types'

// Where a navigation to a game's management view may go: the view needs a registered game, and
// the store is read as it is now, so a path opened before the configuration has loaded goes home.
export function managementTarget(name: unknown, games: readonly Game[]): true | string {
  if (typeof name !== 'string' || name === '') return '/home'
  return games.some((game) => game.name === name) ? true : '/home'
}

// A view other than the welcome view loads with the components it needs, so the start does not
// wait for either.
const later = (view: () => Promise<unknown>) => () =>
  loadRestOfElementPlus().then(view) as Promise<{ default: never }>
const About = later(() => import('./views/About.vue'))
const AddGame = later(() => import('./views/AddGame.vue'))
const GameManage = later(() => import('./views/GameManage.vue'))
const Settings = later(() => import('./views/Settings.vue'))
const SyncSettings = later(() => import('./views/SyncSettings.vue'))

export const routes: RouteRecordRaw[] = [
  { path: '/', redirect: '/home' },
  { path: '/home', name: 'home', component: Home },
  { path: '/add-game', name: 'add-game', component: AddGame },
  { path: '/edit-game/:name', name: 'edit-game', component: AddGame },
  { path: '/management/:name', name: 'management', component: GameManage },
  { path: '/sync-settings', name: 'sync-settings', component: SyncSettings },
  { path: '/settings', name: 'settings', component: Settings },
  { path: '/about', name: 'about', component: About },
]

export function createAppRouter() {
  const router = createRouter({ history: createWebHashHistory(), routes })
  // A guard of the route itself would run only on entering it; going from one game's path to
  // another's keeps the view, and the new name must name a game too.
  router.beforeEach((to) =>
    to.name === 'management' ? managementTarget(to.params.name, useConfigStore().config.games) : true,
  )
  return router
}
