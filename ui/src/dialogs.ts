// The modal boxes the views share. Each completes with the user's answer instead of failing, so
// that a view's cancellation path is an ordinary branch. Escape, the close button, a click on the
// shaded area and a change of the page's path all count as cancelling.
import { ElMessageBox, type ElMessageBoxOptions } from 'element-plus'
import { i18n } from './i18n'
import { showInfo } from './toast'

export interface BoxTexts {
  title: string
  message: string
  confirmText: string
  cancelText: string
}

const dismissible: ElMessageBoxOptions = {
  closeOnClickModal: true,
  closeOnPressEscape: true,
  closeOnHashChange: true,
  showClose: true,
}

// The rule of the typed confirmation: the lower-case letters "yes" somewhere in the text.
export function containsYes(text: string): boolean {
  return text.includes('yes')
}

// A question with a warning icon; true when the user confirmed.
export async function confirmBox(texts: BoxTexts): Promise<boolean> {
  try {
    await ElMessageBox.confirm(texts.message, texts.title, {
      ...dismissible,
      type: 'warning',
      confirmButtonText: texts.confirmText,
      cancelButtonText: texts.cancelText,
    })
    return true
  } catch {
    return false
  }
}

// Asks the user to type yes; confirming stays impossible until the text passes the rule, and
// `invalidMessage` shows under the field meanwhile. True when the user confirmed.
export async function typedConfirm(texts: BoxTexts & { invalidMessage: string }): Promise<boolean> {
  try {
    await ElMessageBox.prompt(texts.message, texts.title, {
      ...dismissible,
      confirmButtonText: texts.confirmText,
      cancelButtonText: texts.cancelText,
      inputValue: '',
      inputValidator: containsYes,
      inputErrorMessage: texts.invalidMessage,
    })
    return true
  } catch {
    return false
  }
}

// The catalogue texts of each view's typed confirmation.
const typedYesTexts = {
  manage: {
    confirm: 'manage.confirm',
    cancel: 'manage.cancel',
    invalid: 'manage.invalid_input_error',
    canceled: 'manage.operation_canceled',
  },
  settings: {
    confirm: 'settings.confirm',
    cancel: 'settings.cancel',
    invalid: 'settings.invalid_input_error',
    canceled: 'settings.operation_canceled',
  },
  sync_settings: {
    confirm: 'sync_settings.confirm',
    cancel: 'sync_settings.cancel',
    invalid: 'sync_settings.invalid_input_error',
    canceled: 'sync_settings.canceled',
  },
}

export type TypedYesView = keyof typeof typedYesTexts

// The typed confirmation of the dangerous actions, with the buttons and messages of `view`'s
// catalogue section; cancelling tells the user that nothing was done. True when confirmed.
export async function confirmByTypingYes(
  view: TypedYesView,
  title: string,
  message: string,
): Promise<boolean> {
  const keys = typedYesTexts[view]
  const t = i18n.global.t
  const confirmed = await typedConfirm({
    title,
    message,
    confirmText: t(keys.confirm),
    cancelText: t(keys.cancel),
    invalidMessage: t(keys.invalid),
  })
  if (!confirmed) showInfo(t(keys.canceled))
  return confirmed
}

// A bound on the prompt's text: longer texts cannot be confirmed, and `message` says why.
export interface TextLimit {
  maxLength: number
  message: string
}

// Asks for a text, starting from `initial`; the entered text, or null when cancelled. With a
// `limit`, confirming stays impossible while the text is longer.
export async function textPrompt(
  texts: BoxTexts & { initial: string; limit?: TextLimit },
): Promise<string | null> {
  const limit = texts.limit
  try {
    const { value } = await ElMessageBox.prompt(texts.message, texts.title, {
      ...dismissible,
      confirmButtonText: texts.confirmText,
      cancelButtonText: texts.cancelText,
      inputValue: texts.initial,
      ...(limit && {
        inputValidator: (text: string) => text.length <= limit.maxLength,
        inputErrorMessage: limit.message,
      }),
    })
    return value
  } catch {
    return null
  }
}
