// The modal boxes the views share. Each completes with the user's answer instead of failing, so
// that a view's cancellation path is an ordinary branch. Escape, the close button, a click on the
// shaded area and a change of the page's path all count as cancelling.
import { ElMessageBox, type ElMessageBoxOptions } from 'element-plus'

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

// Asks for a text, starting from `initial`; the entered text, or null when cancelled.
export async function textPrompt(texts: BoxTexts & { initial: string }): Promise<string | null> {
  try {
    const { value } = await ElMessageBox.prompt(texts.message, texts.title, {
      ...dismissible,
      confirmButtonText: texts.confirmText,
      cancelButtonText: texts.cancelText,
      inputValue: texts.initial,
    })
    return value
  } catch {
    return null
  }
}
