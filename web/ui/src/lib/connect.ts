// The device connect dialog's rules: generated names, the manual address check,
// the records it hands to the host, the list order and filter, and the scan loop
// that keeps searching while the dialog is open.
import type { ConnectedDevice } from './device'

export const MANUAL_PORT = 52358
export const LAST_MANUAL_IP_KEY = 'last_manual_ip'
export const LAN_MODEL = '局域网设备'

// As the search replies (absent fields are null) or as a test writes it.
export interface FoundDevice {
  id?: string | null
  name?: string
  ip: string
  port?: number | null
  model?: string | null
  [key: string]: unknown
}

/** "青禾投屏_<last octet>" for a four-part address; otherwise the fallback. */
export function generatedName(address: string, fallback: string): string {
  const parts = String(address ?? '').split(':')[0].split('.')
  return parts.length === 4 ? `青禾投屏_${parts[3]}` : fallback
}

/**
 * The canonical dotted form of an IPv4 text, or null when it is not one.
 * Groups may carry leading zeros ("192.168.001.010"); they are read as decimal
 * and dropped, because tools such as ping read a leading zero as octal and would
 * reach a different host.
 */
export function canonicalIpv4(text: string): string | null {
  const groups = String(text ?? '').split('.')
  if (groups.length !== 4) return null
  const out: number[] = []
  for (const g of groups) {
    if (!/^\d{1,3}$/.test(g)) return null
    const n = Number.parseInt(g, 10)
    if (n > 255) return null
    out.push(n)
  }
  return out.join('.')
}

export function foundRecord(device: FoundDevice): ConnectedDevice {
  const address = device.port ? `${device.ip}:${device.port}` : device.ip
  return {
    id: `remote-${address}`,
    name: generatedName(address, device.name || '未知设备'),
    ip: address,
    model: device.model || LAN_MODEL,
    status: 'online',
    raw: device,
  }
}

export function manualRecord(ip: string): ConnectedDevice {
  const address = `${ip}:${MANUAL_PORT}`
  return {
    id: `remote-${address}`,
    name: generatedName(address, '手动添加设备'),
    ip: address,
    model: LAN_MODEL,
    status: 'connected',
    raw: { ip, port: MANUAL_PORT, manual: true },
  }
}

/** The model line of a card: the search reports UDP-only TVs as "Unknown". */
export const modelLine = (model: string | undefined) => (model === 'Unknown' ? 'TV' : model || LAN_MODEL)

function sortKey(ip: string): number[] {
  const [address, port] = String(ip ?? '').split(':')
  const octets = address.split('.')
  const num = (t: string | undefined) => {
    const n = /^\d+$/.test(t ?? '') ? Number(t) : NaN
    return Number.isFinite(n) ? n : 0
  }
  return [num(octets[0]), num(octets[1]), num(octets[2]), num(octets[3]), num(port)]
}

/** Numeric octets, then the port; equal keys fall back to the text in locale order. */
export function compareDevices(a: ConnectedDevice, b: ConnectedDevice): number {
  const ka = sortKey(a.ip)
  const kb = sortKey(b.ip)
  for (let i = 0; i < ka.length; i++) if (ka[i] !== kb[i]) return ka[i] - kb[i]
  return a.ip.localeCompare(b.ip)
}

export function filterDevices(list: ConnectedDevice[], filter: string): ConnectedDevice[] {
  const q = String(filter ?? '').trim().toLowerCase()
  if (!q) return list
  return list.filter((d) => [d.ip, d.name, d.model].some((f) => String(f ?? '').toLowerCase().includes(q)))
}

/** One pass's list: a record per id (the later wins), sorted, and the ids that are new. */
export function passList(devices: FoundDevice[], previous: ConnectedDevice[]): { list: ConnectedDevice[]; added: ConnectedDevice[] } {
  const byId = new Map<string, ConnectedDevice>()
  for (const d of Array.isArray(devices) ? devices : []) {
    if (!d || typeof d.ip !== 'string') continue
    const r = foundRecord(d)
    byId.set(r.id, r)
  }
  const known = new Set(previous.map((d) => d.id))
  const list = [...byId.values()].sort(compareDevices)
  return { list, added: list.filter((d) => !known.has(d.id)) }
}

export interface ScanHost {
  isOpen(): boolean
  search(): Promise<FoundDevice[]>
  log(msg: string, level?: 'info' | 'warn' | 'error'): void
  sleep(ms: number): Promise<void>
}

/**
 * The dialog's scanning state. A run keeps searching while the dialog is open and
 * its number is current; closing bumps the number, so a pass still in flight is
 * dropped when it returns.
 */
export class ScanLoop {
  scanning = false
  runs = 0
  list: ConnectedDevice[] = []
  /** Set once a run has ended, for the "nothing found" view. */
  ended = false

  constructor(private readonly host: ScanHost, private readonly changed: () => void = () => undefined) {}

  private live(run: number) {
    return this.host.isOpen() && this.scanning && this.runs === run
  }

  async run(): Promise<void> {
    if (this.scanning) return
    const run = ++this.runs
    this.scanning = true
    this.ended = false
    this.list = []
    this.changed()
    this.host.log(`[DeviceConnectModal] Started scanning round (session ${run})`)
    while (this.live(run)) {
      this.host.log('[DeviceConnectModal] Fetching devices from backend...')
      let found: FoundDevice[]
      try {
        found = await this.host.search()
      } catch (error) {
        this.host.log(`[DeviceConnectModal] Search failed: ${String(error)}`, 'error')
        break
      }
      if (!this.live(run)) break
      const { list, added } = passList(found, this.list)
      for (const d of added) this.host.log(`[DeviceConnectModal] Discovered new device: ${d.name} (${d.ip})`)
      this.list = list
      this.changed()
      for (let i = 0; i < 15 && this.live(run); i++) await this.host.sleep(100)
    }
    if (this.runs === run) {
      this.host.log(`[DeviceConnectModal] Scanning session ${run} ended`)
      this.scanning = false
      this.ended = true
      this.changed()
    }
  }

  /** The dialog closed: whatever is in flight is discarded. */
  close(): void {
    this.runs++
    this.scanning = false
    this.ended = false
    this.list = []
    this.changed()
  }
}

export type ManualOutcome =
  | { ok: true; ip: string; device: ConnectedDevice }
  | { ok: false; error: string }

/** The manual entry: address check, reachability, and the record on success. */
export async function manualConnect(
  text: string,
  reachable: (ip: string) => Promise<boolean>,
  log: ScanHost['log'],
): Promise<ManualOutcome> {
  log(`[DeviceConnectModal] Attempting manual connection to IP: ${text}`)
  const trimmed = String(text ?? '').trim()
  if (!trimmed) return { ok: false, error: '请输入IP地址' }
  const ip = canonicalIpv4(trimmed)
  if (!ip) return { ok: false, error: 'IP地址格式不正确' }
  try {
    if (!(await reachable(ip))) {
      log(`[DeviceConnectModal] Manual connect failed: Host unreachable ${ip}`, 'warn')
      return { ok: false, error: '设备 IP 不可达，请确认电视与电脑在同一网络' }
    }
  } catch (error) {
    log(`[DeviceConnectModal] Manual connect error: ${String(error)}`, 'error')
    return { ok: false, error: '连接失败，请检查网络后重试' }
  }
  log(`[DeviceConnectModal] Manual connect reachable check passed for ${ip}`)
  return { ok: true, ip, device: manualRecord(ip) }
}
