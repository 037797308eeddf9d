// The file manager's device page: names and kinds of WebDAV devices found on the
// LAN, their order, the filter, and the history of opened devices, whose
// passwords live in the secret store rather than in store.json.
import type { KeyValueStore } from './plugins'
import { deletePassword, getPassword, setPassword } from '../shell/credential'

export const DEFAULT_WEBDAV_PORT = 5990
export const HISTORY_KEY = 'webdav_history'
export const LAST_SCAN_KEY = 'webdav_last_scan'
export const HISTORY_LIMIT = 10

export type DeviceKind = 'tv' | 'pc' | 'phone' | 'nas' | 'other'

export interface WebDavDevice {
  id: string
  name: string
  ip: string
  port?: number
  type: string
  device_type?: string | null
  username?: string
  password?: string
  lastSeen: string
  totalSize: string
  usedSize: string
  stats?: { videos: number; music: number; images: number; documents: number }
}

export interface SearchedDevice {
  id?: string | null
  name?: string
  ip: string
  port?: number | null
  model?: string | null
  device_type?: string | null
}

const lower = (v: unknown) => String(v ?? '').toLowerCase()

export function kindOf(d: SearchedDevice): string {
  if (d.device_type) return d.device_type
  return lower(d.model).includes('tv') ? 'tv' : 'other'
}

export function listName(d: SearchedDevice, type: string): string {
  const parts = String(d.ip ?? '').split('.')
  if (parts.length !== 4) return d.name || `Device ${d.ip}`
  const octet = parts[3]
  const model = lower(d.model)
  const name = lower(d.name)
  if (type === 'tv') return `青禾投屏_${octet}`
  if (model.includes('mac') || name.includes('mac')) return `MAC_${octet}`
  if (type === 'pc' || model.includes('windows') || model.includes('pc') || name.includes('pc') || name.includes('windows')) {
    return `PC_${octet}`
  }
  return `Device_${octet}`
}

/** The address as a 32-bit number for ordering; parts that are not numbers count 0. */
export function addressValue(ip: string): number {
  return String(ip ?? '')
    .split(':')[0]
    .split('.')
    .slice(0, 4)
    .reduce((acc, part) => acc * 256 + (/^\d+$/.test(part) ? Number(part) : 0), 0)
}

export function scanRecords(found: SearchedDevice[], connected: { ip?: string; name?: string } | null): WebDavDevice[] {
  const connectedHost = String(connected?.ip ?? '').split(':')[0]
  const out = (Array.isArray(found) ? found : [])
    .filter((d) => d && typeof d.ip === 'string')
    .map((d, i): WebDavDevice => {
      const type = kindOf(d)
      let name = listName(d, type)
      if (
        connected?.name &&
        (d.ip.split(':')[0] === connectedHost || d.name === 'Known Device' || d.name === 'Current Device')
      ) {
        name = connected.name
      }
      return {
        id: d.id || `scanned-${i}`,
        name,
        ip: d.ip,
        port: d.port || DEFAULT_WEBDAV_PORT,
        type,
        device_type: d.device_type,
        lastSeen: '刚刚',
        totalSize: 'Unknown',
        usedSize: 'Unknown',
        stats: { videos: 0, music: 0, images: 0, documents: 0 },
      }
    })
  return out.sort((a, b) => addressValue(a.ip) - addressValue(b.ip))
}

export function filterList(list: WebDavDevice[], text: string, type: string): WebDavDevice[] {
  const q = lower(text)
  return list.filter((d) => (lower(d.name).includes(q) || lower(d.ip).includes(q)) && (type === 'all' || d.type === type))
}

export interface ManualForm {
  name: string
  ip: string
  port: string
  username: string
  password: string
}

export const emptyForm = (ip = ''): ManualForm => ({ name: '', ip, port: String(DEFAULT_WEBDAV_PORT), username: '', password: '' })

/** "192.168.1." from the Mac's address, or "" without a four-part one. */
export function ipPrefill(localIp: unknown): string {
  const parts = String(localIp ?? '').split('.')
  return parts.length === 4 && parts.every((p) => /^\d{1,3}$/.test(p)) ? `${parts.slice(0, 3).join('.')}.` : ''
}

export function manualDevice(form: ManualForm, nowMs: number): WebDavDevice | { error: string } {
  if (!form.ip || !form.port) return { error: '请填写IP地址和端口' }
  const digits = /^\d+/.exec(form.port)
  const device: WebDavDevice = {
    id: `manual-${nowMs}`,
    name: form.name || `Device ${form.ip}`,
    ip: form.ip,
    type: 'other',
    username: form.username,
    password: form.password,
    lastSeen: '刚刚',
    totalSize: '-',
    usedSize: '-',
  }
  if (digits) device.port = Number.parseInt(digits[0], 10)
  return device
}

// ---- history and its passwords ----

export interface SecretStore {
  get(account: string): Promise<string | null>
  set(account: string, password: string): Promise<void>
  remove(account: string): Promise<void>
}

const SERVICE = 'tv.brellin.quorvane.webdav'
/** The keychain account of a history entry: the list's name and the entry's address. */
export const historyAccount = (ip: string) => `${HISTORY_KEY}:${ip}`

export const systemSecrets: SecretStore = {
  get: (account) => getPassword({ service: SERVICE, account }),
  set: (account, password) => setPassword({ service: SERVICE, account }, password),
  remove: async (account) => void (await deletePassword({ service: SERVICE, account })),
}

const withoutPassword = (d: WebDavDevice): WebDavDevice => {
  const { password: _dropped, ...rest } = d
  return rest
}

/**
 * The stored history. Entries still carrying a password have it moved to the
 * secret store and the list is written back without it; when the move fails the
 * entry keeps its password in memory and the file is left as it was.
 */
export async function readHistory(store: KeyValueStore, secrets: SecretStore): Promise<WebDavDevice[]> {
  const raw = await store.get<WebDavDevice[]>(HISTORY_KEY)
  const list = Array.isArray(raw) ? raw.filter((d) => d && typeof d.ip === 'string') : []
  let moved = false
  let failed = false
  for (const d of list) {
    if (typeof d.password !== 'string' || !d.password) continue
    try {
      await secrets.set(historyAccount(d.ip), d.password)
      moved = true
    } catch (error) {
      failed = true
      console.warn('moving a WebDAV password to the secret store failed:', error)
    }
  }
  if (moved && !failed) {
    await store.set(HISTORY_KEY, list.map(withoutPassword))
    await store.save()
  }
  return list.map(withoutPassword)
}

/** The entry with its password from the secret store, for handing to the file manager. */
export async function withSecret(d: WebDavDevice, secrets: SecretStore): Promise<WebDavDevice> {
  if (d.password) return d
  try {
    const password = await secrets.get(historyAccount(d.ip))
    return password ? { ...d, password } : d
  } catch (error) {
    console.warn('reading a WebDAV password failed:', error)
    return d
  }
}

/** Puts the device first, one entry per address, at most ten; the password goes to the secret store. */
// The history's read-modify-writes one after another: a save that waits on the
// secret store must not write its list over one saved meanwhile.
let historyTurn: Promise<unknown> = Promise.resolve()
function inTurn<T>(change: () => Promise<T>): Promise<T> {
  const run = historyTurn.then(change, change)
  historyTurn = run.catch(() => undefined)
  return run
}

export function saveToHistory(store: KeyValueStore, secrets: SecretStore, device: WebDavDevice): Promise<WebDavDevice[]> {
  return inTurn(() => saveNow(store, secrets, device))
}

async function saveNow(store: KeyValueStore, secrets: SecretStore, device: WebDavDevice): Promise<WebDavDevice[]> {
  const current = await readHistory(store, secrets)
  const entry = { ...device, lastSeen: '刚刚' }
  const list = [entry, ...current.filter((d) => d.ip !== device.ip)]
  const kept = list.slice(0, HISTORY_LIMIT)
  if (device.password) {
    // Without a secret store the password is kept for this session only, never in the file.
    await secrets.set(historyAccount(device.ip), device.password).catch((error) => {
      console.warn('keeping a WebDAV password in the secret store failed:', error)
    })
  }
  for (const dropped of list.slice(HISTORY_LIMIT)) {
    await secrets.remove(historyAccount(dropped.ip)).catch(() => undefined)
  }
  const stored = kept.map(withoutPassword)
  await store.set(HISTORY_KEY, stored)
  await store.save()
  return stored
}

export function removeFromHistory(store: KeyValueStore, secrets: SecretStore, device: WebDavDevice): Promise<WebDavDevice[]> {
  return inTurn(() => removeNow(store, secrets, device))
}

async function removeNow(store: KeyValueStore, secrets: SecretStore, device: WebDavDevice): Promise<WebDavDevice[]> {
  const current = await readHistory(store, secrets)
  const kept = current.filter((d) => d.id !== device.id)
  if (!kept.some((d) => d.ip === device.ip)) await secrets.remove(historyAccount(device.ip)).catch(() => undefined)
  await store.set(HISTORY_KEY, kept)
  await store.save()
  return kept
}

/** The cached online list, with the default port where it has none. */
export function cachedScan(raw: unknown): WebDavDevice[] {
  if (!Array.isArray(raw)) return []
  return raw.filter((d) => d && typeof d.ip === 'string').map((d) => ({ ...d, port: d.port || DEFAULT_WEBDAV_PORT }))
}
