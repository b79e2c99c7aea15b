import { createRouter, createWebHashHistory, type RouteRecordRaw } from 'vue-router'
import Home from './views/Home.vue'
import About from './views/About.vue'
import AddGame from './views/AddGame.vue'
import GameManage from './views/GameManage.vue'
import Settings from './views/Settings.vue'
import SyncSettings from './views/SyncSettings.vue'
import { useConfigStore } from './stores/config'
import type { Game } from './types'

// Where a navigation to a game's management view may go: the view needs a registered game, and
// the store is read as it is now, so a path opened before the configuration has loaded goes home.
export function managementTarget(name: unknown, games: readonly Game[]): true | string {
  if (typeof name !== 'string' || name === '') return '/home'
  return games.some((game) => game.name === name) ? true : '/home'
}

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
