// The application settings record of store.json and what it drives while the
// settings dialog is closed: launch at login following the tray's item, the
// theme following the system's colour scheme. The dialog is only its view, so
// it can be built at its first opening.
import { defineStore } from 'pinia'
import { reactive, ref, watch } from 'vue'
import { invoke } from '../shell/core'
import { listen } from '../shell/event'
import {
  defaultSettings,
  normalizeMirrorProtocol,
  settingsFromStored,
  type AppSettings,
} from '../lib/appSettings'
import { applyTheme } from '../lib/theme'
import { autostart, loadStore, type KeyValueStore } from '../lib/plugins'
import { isMacUserAgent } from '../lib/platform'

export const useSettingsStore = defineStore('settings', () => {
  const mac = isMacUserAgent()
  const settings = reactive<AppSettings>(defaultSettings())
  const loaded = ref(false)
  let store: KeyValueStore | null = null
  let started: Promise<void> | undefined

  async function readAutostart() {
    try {
      settings.autoStart = await autostart.isEnabled()
    } catch (error) {
      console.warn('reading launch at login failed:', error)
    }
  }

  async function write() {
    if (!store) return
    try {
      const protocol = normalizeMirrorProtocol(settings.mirrorProtocol, mac)
      if (protocol !== settings.mirrorProtocol) settings.mirrorProtocol = protocol
      const record: AppSettings = JSON.parse(JSON.stringify(settings))
      await store.set('settings', record)
      await store.save()
    } catch (error) {
      console.warn('saving settings failed:', error)
    }
  }

  /** Reads the record (writing the defaults when there is none yet). */
  async function load() {
    loaded.value = false
    try {
      store = await loadStore()
      const stored = await store.get<Partial<Record<keyof AppSettings, unknown>>>('settings')
      const legacy = await store.get<string>('mirror_protocol')
      const backendReceive = await invoke('get_transfer_receive_enabled').then(
        (v) => v !== false,
        () => true,
      )
      if (stored && typeof stored === 'object') {
        Object.assign(settings, settingsFromStored(stored, legacy, backendReceive, settings.autoStart, mac))
        await readAutostart()
        applyTheme(settings.themeMode)
      } else {
        // autoStart keeps its value: the shell's state is read next, and a passing
        // default would switch launch at login off through the watcher.
        Object.assign(settings, defaultSettings(mac), {
          autoStart: settings.autoStart,
          autoConnect: true,
          receiveFileTransfers: backendReceive,
          mirrorProtocol: normalizeMirrorProtocol(legacy, mac),
          debugForceHighRiskMac: false,
        })
        await readAutostart()
        await write()
      }
    } catch (error) {
      console.warn('loading settings failed:', error)
    }
    loaded.value = true
  }

  const save = () => {
    if (loaded.value) void write()
  }

  // Saved fields: every change once loaded (the theme and the protocol are saved
  // by their own handlers).
  watch(
    () => [
      settings.language,
      settings.autoConnect,
      settings.receiveFileTransfers,
      settings.connectionTimeout,
      settings.defaultQuality,
      settings.autoFullscreen,
      settings.hardwareAcceleration,
      settings.frameRateLimit,
      settings.bufferSize,
      settings.debugForceHighRiskMac,
      settings.notifications.connection,
      settings.notifications.casting,
      settings.notifications.errors,
    ],
    save,
    { flush: 'sync' },
  )

  // The tray's check mark changes only when told, so every change of the
  // state (loaded, switched, or the tray's item used) goes to both.
  watch(
    () => settings.autoStart,
    async (enabled) => {
      try {
        if (enabled) await autostart.enable()
        else await autostart.disable()
      } catch (error) {
        console.warn('switching launch at login failed:', error)
      }
      try {
        await invoke('set_tray_autostart', { enabled })
      } catch (error) {
        console.warn('set_tray_autostart failed:', error)
      }
    },
    { flush: 'sync' },
  )

  const onSystemScheme = () => {
    if (settings.themeMode === 'system') applyTheme('system')
  }

  async function begin() {
    const loading = load()
    const media = typeof window !== 'undefined' ? window.matchMedia?.('(prefers-color-scheme: dark)') : undefined
    media?.addEventListener?.('change', onSystemScheme)
    try {
      await listen('autostart-changed', (e) => {
        settings.autoStart = !!e.payload
      })
    } catch (error) {
      console.warn('subscribing to autostart-changed failed:', error)
    }
    await loading
  }

  /** Loads the record and follows the shell from then on; once per page. */
  function start(): Promise<void> {
    started ??= begin()
    return started
  }

  return { settings, loaded, load, save, start }
})
