import { createI18n } from 'vue-i18n'
import cn from './locales/cn'

export const i18n = createI18n({
  legacy: false,
  locale: 'cn',
  fallbackLocale: 'cn',
  messages: { cn },
})
