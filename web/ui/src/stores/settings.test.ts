import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { useSettingsStore } from './settings'
import { installMockShell, type MockShellOptions } from '../testing/mockShell'

// The web view's colour-scheme query and root element, enough for the theme.
function installPage(dark: boolean) {
  const listeners = new Set<() => void>()
  const query = {
    get matches() {
      return dark
    },
    addEventListener: (_type: string, fn: () => void) => void listeners.add(fn),
    removeEventListener: (_type: string, fn: () => void) => void listeners.delete(fn),
  }
  const classes = new Set<string>()
  const classList = {
    toggle: (name: string, on: boolean) => void (on ? classes.add(name) : classes.delete(name)),
    remove: (name: string) => void classes.delete(name),
  }
  Object.assign(globalThis, { window: { matchMedia: () => query }, document: { documentElement: { classList } } })
  return {
    isLight: () => classes.has('light'),
    setSystemDark(now: boolean) {
      dark = now
      for (const fn of listeners) fn()
    },
  }
}

// No settings dialog anywhere in these cases: only the store runs.
describe('settings store without the settings dialog', () => {
  beforeEach(() => setActivePinia(createPinia()))
  afterEach(() => {
    delete globalThis.__CORVEL_INTERNALS__
    delete (globalThis as { window?: unknown }).window
    delete (globalThis as { document?: unknown }).document
  })

  const started = async (options: MockShellOptions, systemDark = false) => {
    const shell = installMockShell(options)
    const page = installPage(systemDark)
    const prefs = useSettingsStore()
    await Promise.all([prefs.start(), prefs.start()])
    return { shell, page, prefs }
  }

  it.each([
    ['system', true],
    ['dark', false],
    ['light', false],
  ] as const)('a %s theme follows the system scheme: %s', async (themeMode, follows) => {
    const { page } = await started({ store: { settings: { themeMode } } })
    const before = page.isLight()
    page.setSystemDark(true)
    expect(page.isLight()).toBe(follows ? false : before)
    page.setSystemDark(false)
    expect(page.isLight()).toBe(follows ? true : before)
  })

  it('the tray item switches launch at login and its own check mark', async () => {
    const { shell, prefs } = await started({ autostartEnabled: true, store: { settings: { themeMode: 'dark' } } })
    expect(prefs.settings.autoStart).toBe(true)
    expect(shell.callsOf('plugin:autostart|disable')).toEqual([])
    shell.emit('autostart-changed', false)
    await vi.waitFor(() => expect(shell.callsOf('set_tray_autostart').at(-1)).toEqual({ enabled: false }))
    expect(shell.callsOf('plugin:autostart|disable')).toHaveLength(1)
    expect(prefs.settings.autoStart).toBe(false)
  })

  it('a first start writes the defaults once, and a change after loading is saved', async () => {
    const { shell, prefs } = await started({})
    expect(shell.storeFile.settings).toMatchObject({ themeMode: 'system', autoConnect: true, receiveFileTransfers: true })
    expect(shell.callsOf('plugin:store|save')).toHaveLength(1)
    prefs.settings.autoConnect = false
    await vi.waitFor(() => expect(shell.storeFile.settings).toMatchObject({ autoConnect: false }))
  })
})
