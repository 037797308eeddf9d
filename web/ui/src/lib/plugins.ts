// The frame's view of the shell's plug-ins, over the shell clients in ../shell.
import * as app from '../shell/app'
import * as autostartClient from '../shell/autostart'
import * as dialog from '../shell/dialog'
import * as http from '../shell/http'
import * as opener from '../shell/opener'
import * as os from '../shell/os'
import { osLabel } from './platform'
import { Store } from '../shell/store'
import { getAllWindows, WindowHandle } from '../shell/windowControl'

export interface KeyValueStore {
  get<T = unknown>(key: string): Promise<T | undefined>
  set(key: string, value: unknown): Promise<void>
  delete(key: string): Promise<boolean>
  save(): Promise<void>
}

/** Loads a store by path; the shell keeps one open instance per path. */
export const loadStore = (path = 'store.json'): Promise<KeyValueStore> => Store.load(path)

export const getAppVersion = () => app.getVersion()

export interface OsFacts {
  osType: string
  version: string
  arch: string
}
export async function getOsFacts(): Promise<OsFacts> {
  const [osType, version, arch] = await Promise.all([os.type(), os.version(), os.arch()])
  return { osType, version, arch }
}
export const getOsType = () => os.type()

/**
 * The system and web engine as shown to a person (the banner, the feedback
 * dialog): the real ones where the shell can tell them, otherwise the facts
 * the code paths use.
 */
export async function getShownSystem(fallbackEngine: string): Promise<{ os: string; engine: string }> {
  try {
    const h = await os.hostSystem()
    const name = [h.name, h.kernel].filter(Boolean).join(' · ')
    if (name) return { os: name, engine: h.engine || fallbackEngine }
  } catch {
    // an older shell without the command: fall through
  }
  const facts = await getOsFacts().catch(() => null)
  return { os: facts ? osLabel(facts.osType, facts.version) : '', engine: fallbackEngine }
}

export interface ShellHttpResponse {
  status: number
  ok: boolean
  text: string
}

/** One request through the shell's HTTP client (not the web view's own fetch). */
export async function shellFetch(url: string, init: http.ShellRequestInit = {}): Promise<ShellHttpResponse> {
  const res = await http.fetch(url, init)
  return { status: res.status, ok: res.ok, text: res.text() }
}

/** The save-file dialog; resolves to the chosen path or null when cancelled. */
export const saveDialog = (options: dialog.SaveDialogOptions) => dialog.save(options)

/** Opens a web address in the default browser. */
export const openUrl = (url: string) => opener.openUrl(url)

export const autostart = {
  isEnabled: () => autostartClient.isEnabled(),
  enable: () => autostartClient.enable(),
  disable: () => autostartClient.disable(),
}

export const windowApi = {
  all: () => getAllWindows(),
  setFocus: (label: string) => new WindowHandle(label).setFocus(),
  minimize: (label: string) => new WindowHandle(label).minimize(),
  maximize: (label: string) => new WindowHandle(label).maximize(),
  unmaximize: (label: string) => new WindowHandle(label).unmaximize(),
  isMaximized: (label: string) => new WindowHandle(label).isMaximized(),
  close: (label: string) => new WindowHandle(label).close(),
}
