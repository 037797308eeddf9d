// Thin clients of the shell's plug-in commands that the interface's frame uses
// (key-value store, app, OS, HTTP client, dialogs, opener, launch at login, window).
import { invoke } from '../shell/core'

export interface KeyValueStore {
  get<T = unknown>(key: string): Promise<T | undefined>
  set(key: string, value: unknown): Promise<void>
  delete(key: string): Promise<boolean>
  save(): Promise<void>
}

/** Loads a store by path; the shell keeps one open instance per path. */
export async function loadStore(path = 'store.json'): Promise<KeyValueStore> {
  const rid = await invoke<number>('plugin:store|load', { path })
  return {
    async get<T>(key: string) {
      const [value, exists] = await invoke<[unknown, boolean]>('plugin:store|get', { rid, key })
      return exists ? (value as T) : undefined
    },
    async set(key, value) {
      await invoke('plugin:store|set', { rid, key, value })
    },
    async delete(key) {
      return Boolean(await invoke('plugin:store|delete', { rid, key }))
    },
    async save() {
      await invoke('plugin:store|save', { rid })
    },
  }
}

export const getAppVersion = () => invoke<string>('plugin:app|version')

export interface OsFacts {
  osType: string
  version: string
  arch: string
}
export async function getOsFacts(): Promise<OsFacts> {
  const [osType, version, arch] = await Promise.all([
    invoke<string>('plugin:os|os_type'),
    invoke<string>('plugin:os|version'),
    invoke<string>('plugin:os|arch'),
  ])
  return { osType, version, arch }
}
export const getOsType = () => invoke<string>('plugin:os|os_type')

// Bodies cross the bridge as base64 of their bytes.
export function utf8ToBase64(text: string): string {
  let binary = ''
  for (const b of new TextEncoder().encode(text)) binary += String.fromCharCode(b)
  return btoa(binary)
}
export function base64ToUtf8(data: string): string {
  const binary = atob(data)
  const bytes = new Uint8Array(binary.length)
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i)
  return new TextDecoder().decode(bytes)
}

export interface ShellHttpResponse {
  status: number
  ok: boolean
  text: string
}
export interface ShellHttpRequest {
  method?: string
  headers?: Record<string, string>
  body?: string
  connectTimeout?: number
}

/** One request through the shell's HTTP client (not the web view's own fetch). */
export async function shellFetch(url: string, init: ShellHttpRequest = {}): Promise<ShellHttpResponse> {
  const clientConfig: Record<string, unknown> = {
    url,
    method: init.method ?? 'GET',
    headers: Object.entries(init.headers ?? {}),
  }
  if (init.body !== undefined) clientConfig.data = utf8ToBase64(init.body)
  if (init.connectTimeout !== undefined) clientConfig.connectTimeout = init.connectTimeout
  const rid = await invoke<number>('plugin:http|fetch', { clientConfig })
  const head = await invoke<{ status: number; rid: number }>('plugin:http|fetch_send', { rid })
  const body = await invoke<string>('plugin:http|fetch_read_body', { rid: head.rid ?? rid })
  return { status: head.status, ok: head.status >= 200 && head.status < 300, text: base64ToUtf8(body ?? '') }
}

export interface SaveDialogOptions {
  title?: string
  defaultPath?: string
  filters?: Array<{ name: string; extensions: string[] }>
}
/** The save-file dialog; resolves to the chosen path or null when cancelled. */
export const saveDialog = (options: SaveDialogOptions) => invoke<string | null>('plugin:dialog|save', { options })

/** Opens a web address in the default browser. */
export const openUrl = (url: string) => invoke<void>('plugin:shell|open', { path: url })

export const autostart = {
  isEnabled: () => invoke<boolean>('plugin:autostart|is_enabled'),
  enable: () => invoke<void>('plugin:autostart|enable'),
  disable: () => invoke<void>('plugin:autostart|disable'),
}

export interface WindowInfo {
  label: string
}
export const windowApi = {
  all: () => invoke<Array<string | WindowInfo>>('plugin:window|get_all_windows'),
  setFocus: (label: string) => invoke<void>('plugin:window|set_focus', { label }),
  minimize: (label: string) => invoke<void>('plugin:window|minimize', { label }),
  maximize: (label: string) => invoke<void>('plugin:window|maximize', { label }),
  unmaximize: (label: string) => invoke<void>('plugin:window|unmaximize', { label }),
  isMaximized: (label: string) => invoke<boolean>('plugin:window|is_maximized', { label }),
  close: (label: string) => invoke<void>('plugin:window|close', { label }),
}
