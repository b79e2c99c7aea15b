// Opens the log file of the data folder with the system's viewer: the place the error toasts
// mean by "检查日志".
import { i18n } from './i18n'
import { runCommand } from './runCommand'

export async function openLog(): Promise<void> {
  await runCommand('open_log', {}, { failure: i18n.global.t('error.open_log_failed') })
}
