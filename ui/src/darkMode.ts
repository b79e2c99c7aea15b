// The dark-mode preference: a choice of this page alone, kept in local storage as "auto", "light"
// or "dark". Auto follows the system's colour scheme as it changes. While the effective scheme is
// dark the root element carries the class "dark", which switches Element Plus to its dark palette.
import { useDark, useToggle } from '@vueuse/core'
import type { Ref, WritableComputedRef } from 'vue'

export const DARK_MODE_KEY = 'quillfen-color-scheme'

export interface DarkMode {
  // Whether the effective scheme is dark; writing it stores the new scheme.
  isDark: WritableComputedRef<boolean>
  // Flips the effective scheme. The new scheme is stored as "auto" when it equals the system's
  // current one, so the page follows the system again from then on.
  toggle: (value?: boolean) => boolean
}

let instance: DarkMode | null = null

// The one preference of the page, applied on first use.
export function useDarkMode(): DarkMode {
  if (!instance) instance = createDarkMode()
  return instance
}

export function createDarkMode(): DarkMode {
  const isDark = useDark({
    storageKey: DARK_MODE_KEY,
    valueDark: 'dark',
    valueLight: '',
    initialValue: 'auto',
    // Colours switch at once instead of fading through every component's transition.
    disableTransition: true,
  })
  const toggle = useToggle(isDark as unknown as Ref<boolean>)
  return { isDark, toggle }
}
