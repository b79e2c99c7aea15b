// The catalogue of locale "cn", one file per section, sections in catalogue order.
import settings from './settings'
import home from './home'
import manage from './manage'
import addgame from './addgame'
import app from './app'
import about from './about'
import misc from './misc'
import sidebar from './sidebar'
import save_location_drawer from './save_location_drawer'
import sync_settings from './sync_settings'
import error from './error'
import config_problem from './config_problem'
import retention from './retention'
import play from './play'
import notices from './notices'
import library from './library'

export default {
  settings,
  home,
  manage,
  addgame,
  app,
  about,
  misc,
  sidebar,
  save_location_drawer,
  sync_settings,
  error,
  config_problem,
  retention,
  play,
  notices,
  library,
}
