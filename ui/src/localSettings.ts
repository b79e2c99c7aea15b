// This machine's own settings as the settings view edits them: the count of automatic backups a
// game keeps, switched off (keep them all) or set from 1 to 999, whether unchanged saves are
// backed up automatically again, the backup when a game ends and the synchronisation around play.
import { ref } from 'vue'
import { i18n } from './i18n'
import { runCommand } from './runCommand'

// The count shown when the limit is first switched on.
export const defaultKeepCount = 30

export function useLocalSettings() {
  const keepOn = ref(false)
  const keepCount = ref(defaultKeepCount)
  const skipUnchanged = ref(false)
  const backupOnExit = ref(false)
  const syncAroundPlay = ref(false)
  const { t } = i18n.global

  async function load(): Promise<boolean> {
    const loaded = await runCommand('get_local_settings', {}, { failure: t('retention.load_failed') })
    if (!loaded.ok) return false
    const keep = loaded.value.auto_backup_keep
    keepOn.value = keep !== null
    if (keep !== null) keepCount.value = keep
    skipUnchanged.value = loaded.value.skip_unchanged_auto_backups
    backupOnExit.value = loaded.value.backup_on_exit
    syncAroundPlay.value = loaded.value.sync_around_play
    return true
  }

  async function save(): Promise<boolean> {
    const count = Math.min(999, Math.max(1, Math.round(keepCount.value || defaultKeepCount)))
    const saved = await runCommand(
      'set_local_settings',
      {
        settings: {
          auto_backup_keep: keepOn.value ? count : null,
          skip_unchanged_auto_backups: skipUnchanged.value,
          backup_on_exit: backupOnExit.value,
          sync_around_play: syncAroundPlay.value,
        },
      },
      { failure: t('retention.save_failed') },
    )
    return saved.ok
  }

  return { keepOn, keepCount, skipUnchanged, backupOnExit, syncAroundPlay, load, save }
}
