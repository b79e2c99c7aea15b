// The back end's "Notification" events, shown as toasts with the event's own title and message.
import { listen, type Unlisten } from './ipc'
import { showError, showInfo, showWarning } from './toast'
import type { IpcNotification } from './types'

const byLevel: Record<string, (message: string, title?: string) => unknown> = {
  info: showInfo,
  warning: showWarning,
  error: showError,
}

export function showNotification(payload: unknown): void {
  const { level, title, msg } = (payload ?? {}) as Partial<IpcNotification>
  // Levels other than the three are ignored.
  if (typeof level !== 'string' || !Object.hasOwn(byLevel, level)) return
  byLevel[level](String(msg ?? ''), String(title ?? ''))
}

// Subscribes the whole page, once, at start.
export function listenForNotifications(): Unlisten {
  return listen('Notification', showNotification)
}
