// The four toasts every view uses: a card in the top-right corner with the kind's icon, a title
// and the message, closing by itself.
import { h, nextTick, type VNode } from 'vue'
import { ElNotification, type NotificationProps } from 'element-plus'
import { i18n } from './i18n'
import { openLog } from './openLog'

type Kind = 'error' | 'warning' | 'success' | 'info'

const defaults: Record<Kind, { titleKey: string; duration: number }> = {
  error: { titleKey: 'misc.error', duration: 3000 },
  warning: { titleKey: 'misc.warning', duration: 3000 },
  success: { titleKey: 'misc.success', duration: 1000 },
  info: { titleKey: 'misc.info', duration: 3000 },
}

const position: NotificationProps['position'] = 'top-right'

// The failure texts that send the user to the log ("…，检查日志以获取更多信息") get a link that
// opens it right beside them, so the advice leads somewhere.
const logAdvice = '检查日志'

function withLogLink(message: string): string | VNode {
  if (!message.includes(logAdvice)) return message
  const link = h(
    'a',
    {
      class: 'open-log',
      href: '#',
      onClick: (event: Event) => {
        event.preventDefault()
        void openLog()
      },
    },
    i18n.global.t('misc.open_log'),
  )
  return h('span', [message, ' ', link])
}

function show(kind: Kind, message: string, title?: string) {
  const { titleKey, duration } = defaults[kind]
  const handle = ElNotification({
    type: kind,
    title: title ?? i18n.global.t(titleKey),
    message: withLogLink(message),
    duration,
    position,
    showClose: true,
  })
  // A new card is placed below the cards already shown by their heights, but a card is displayed
  // only when Vue next renders: cards created together (several events in one piece) would each
  // measure the others as zero-high and cover one another. Once this card is displayed, lay the
  // whole stack out again from the real heights.
  void nextTick(() => ElNotification.updateOffsets(position))
  return handle
}

export function showError(message: string, title?: string) {
  return show('error', message, title)
}

export function showWarning(message: string, title?: string) {
  return show('warning', message, title)
}

export function showSuccess(message: string, title?: string) {
  return show('success', message, title)
}

export function showInfo(message: string, title?: string) {
  return show('info', message, title)
}
