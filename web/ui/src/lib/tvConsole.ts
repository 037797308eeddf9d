import type { DeviceDetails } from '../shell/contract'
export type { DeviceDetails }
// The TV console's rules that do not need a window: the adb argument lists,
// the app list read from the TV's own output, sizes of the storage bar and the
// connect form's parsing.


export interface DeviceRecord extends DeviceDetails {
  ip: string
  port: number
  isConnected: boolean
}

export const DETAIL_KEYS: Array<keyof DeviceDetails> = [
  'model', 'android_version', 'sdk_version', 'serial', 'resolution', 'density', 'ram_total', 'ram_used',
  'ram_free', 'storage_total', 'storage_used', 'storage_free', 'cpu_hardware', 'cpu_cores', 'cpu_arch',
  'gpu_renderer', 'opengl_version', 'uptime', 'network_type', 'network_ip', 'mac_wlan0', 'mac_eth0',
  'wifi_ssid', 'wifi_rssi', 'bluetooth_name', 'bluetooth_mac', 'bluetooth_enabled',
]

export function emptyDevice(): DeviceRecord {
  const d: Record<string, unknown> = { ip: '', port: 5555, isConnected: false }
  for (const k of DETAIL_KEYS) d[k] = ''
  d.cpu_cores = 0
  d.bluetooth_enabled = false
  return d as unknown as DeviceRecord
}

export const deviceId = (d: { ip: string; port: number }) => `${d.ip}:${d.port}`

/** "32G" -> bytes (powers of 1024); no letter is bytes; anything else is 0. */
export function parseSize(text: string): number {
  const m = /^\s*(\d+(?:\.\d+)?|\.\d+)\s*([KMGT])?/i.exec(text ?? '')
  if (!m) return 0
  const power = m[2] ? 'KMGT'.indexOf(m[2].toUpperCase()) + 1 : 0
  return Number(m[1]) * 1024 ** power
}

/** The storage bar's fill with one decimal ("26.6%", "50.0%"), or "0%" without both texts or a total. */
export function storageFill(used: string, total: string): string {
  if (!used || !total) return '0%'
  const t = parseSize(total)
  if (t === 0) return '0%'
  const pct = Math.min(100, (parseSize(used) / t) * 100)
  return `${pct.toFixed(1)}%`
}

/** The port a manual entry connects to: its leading integer, 5555 for none or 0. */
export function manualPort(text: string): number {
  const m = /^\d+/.exec(text ?? '')
  const n = m ? Number.parseInt(m[0], 10) : 0
  return n > 0 ? n : 5555
}

export interface ScannedDevice {
  ip: string
  port: number
  name: string
  model: string
}

export function scannedDevice(raw: { ip: string; port: number; name?: string | null; model?: string | null }): ScannedDevice {
  return {
    ip: raw.ip,
    port: raw.port,
    name: raw.name || `Android Device (${raw.ip})`,
    model: raw.model || 'Unknown Model',
  }
}

export const shownModel = (model: string) => (model === 'Unknown Model' ? '' : model)

/** The connect dialog's list: the last device first, then filtered by the search text. */
export function visibleScan(list: ScannedDevice[], lastIp: string, search: string): ScannedDevice[] {
  const first = list.filter((d) => lastIp && d.ip === lastIp)
  const ordered = [...first, ...list.filter((d) => !(lastIp && d.ip === lastIp))]
  const q = search.trim().toLowerCase()
  if (!q) return ordered
  return ordered.filter(
    (d) => d.ip.includes(q) || d.name.toLowerCase().includes(q) || shownModel(d.model).toLowerCase().includes(q),
  )
}

// ---- apps ----

/**
 * Android's package-name shape. Names come from the TV's output and go back
 * into adb argument lists: anything else (an option, a shell word) is dropped.
 */
const PACKAGE_NAME = /^[A-Za-z][A-Za-z0-9_]*(\.[A-Za-z][A-Za-z0-9_]*)+$/
export const isPackageName = (name: string) => PACKAGE_NAME.test(name)

export const BUILTIN_APP_NAMES: Record<string, string> = {
  'com.bilibili.tv': '哔哩哔哩TV版',
  'tv.danmaku.bili': '哔哩哔哩',
  'com.ktcp.video': '云视听极光',
  'com.tencent.video': '腾讯视频',
  'com.gitvvideo': '银河奇异果',
  'com.qiyi.video': '爱奇艺',
  'com.cibn.tv': 'CIBN酷喵',
  'com.youku.tv': '优酷',
  'com.mgtv.tv': '芒果TV',
  'com.hunantv.license': '芒果TV',
  'com.dangbei.tvlauncher': '当贝桌面',
  'com.dangbei.market': '当贝市场',
  'com.shafa.market': '沙发管家',
  'com.google.android.youtube.tv': 'YouTube',
  'com.netflix.ninja': 'Netflix',
  'org.xbmc.kodi': 'Kodi',
  'com.plexapp.android': 'Plex',
  'com.android.settings': '设置',
  'com.android.vending': 'Google Play Store',
  'com.android.systemui': '系统界面',
  'com.newtv.cbo': 'CCTV.NewTV(未来电视)',
  'com.ktcp.cctv': 'CCTV.新视听',
  'cn.cctv.cctv5smart': 'CCTV-5',
  'com.cctv4g.cctvmobiletv': 'CCTV手机电视',
  'com.wasu.tv': '华数TV',
  'com.wasu.wasumedia': '华数传媒',
  'com.wasu.bussiness': '华数互联网电视',
  'com.wasu.xianshiguang': '华数鲜时光',
  'com.bestv.ott': '百视通TV',
  'com.bestv.app': '百视通',
  'com.bestv.orange': 'BesTV 橙子视频',
  'com.migu.tv.video': '咪咕视频TV版',
  'com.migu.video': '咪咕视频',
  'com.cmcc.cmvideo': '和视频',
  'com.android.tv.settings': '设置(TV)',
  'com.google.android.leanbacklauncher': 'Android TV 桌面',
  'com.dangbei.screencast': '当贝投屏',
  'tv.brellin.quorvane': '青禾投屏',
  'tv.brellin.tessaly.cast.pc': '青禾投屏(PC)',
  'com.xiaomi.mitv.tvhome': '小米电视桌面',
  'com.duokan.videodailymotion': '小米视频',
}

export function appDisplayName(pkg: string, custom: Record<string, string>): string {
  if (Object.prototype.hasOwnProperty.call(custom, pkg) && custom[pkg]) return custom[pkg]
  if (Object.prototype.hasOwnProperty.call(BUILTIN_APP_NAMES, pkg)) return BUILTIN_APP_NAMES[pkg]
  const last = pkg.split('.').pop() ?? ''
  return last ? last[0].toUpperCase() + last.slice(1) : pkg
}

export interface AppEntry {
  id: string
  packageName: string
  appName: string
  version: string
  size: string
  isSystemApp: boolean
  isRunning: boolean
}

/** Package names of `pm list packages` output, in order; malformed names are left out. */
export function parsePackages(output: string): string[] {
  const out: string[] = []
  for (const raw of (output ?? '').split('\n')) {
    const line = raw.trim()
    if (!line.startsWith('package:')) continue
    const name = line.slice('package:'.length).trim()
    if (isPackageName(name)) out.push(name)
  }
  return out
}

/** Running package names of a `ps` listing: the last column of lines wider than 8 columns. */
export function parseRunning(output: string): Set<string> {
  const running = new Set<string>()
  for (const raw of (output ?? '').split('\n')) {
    const cols = raw.trim().split(/\s+/)
    if (cols.length > 8) {
      const last = cols[cols.length - 1]
      if (last.includes('.')) running.add(last)
    }
  }
  return running
}

export const needsPlainPs = (output: string) => !output || output.split('\n').length < 5

export const SYSTEM_APP_LIMIT = 50

export function buildAppList(
  userOut: string,
  systemOut: string,
  running: Set<string>,
  custom: Record<string, string>,
): AppEntry[] {
  const entry = (pkg: string, i: number, sys: boolean): AppEntry => ({
    id: `${sys ? 'sys' : 'user'}-${i}-${pkg}`,
    packageName: pkg,
    appName: appDisplayName(pkg, custom),
    version: '-',
    size: '-',
    isSystemApp: sys,
    isRunning: running.has(pkg),
  })
  const list = [
    ...parsePackages(userOut).map((p, i) => entry(p, i, false)),
    ...parsePackages(systemOut).slice(0, SYSTEM_APP_LIMIT).map((p, i) => entry(p, i, true)),
  ]
  return [...list.filter((a) => a.isRunning), ...list.filter((a) => !a.isRunning)]
}

export type AppFilter = 'all' | 'user' | 'system' | 'running'

export function filterApps(list: AppEntry[], filter: AppFilter, search: string): AppEntry[] {
  const q = search.trim().toLowerCase()
  return list.filter((a) => {
    if (filter === 'user' && a.isSystemApp) return false
    if (filter === 'system' && !a.isSystemApp) return false
    if (filter === 'running' && !a.isRunning) return false
    return !q || a.appName.toLowerCase().includes(q) || a.packageName.toLowerCase().includes(q)
  })
}

export const adbArgs = {
  psAll: (id: string) => ['-s', id, 'shell', 'ps', '-A'],
  ps: (id: string) => ['-s', id, 'shell', 'ps'],
  userPackages: (id: string) => ['-s', id, 'shell', 'pm', 'list', 'packages', '-3'],
  systemPackages: (id: string) => ['-s', id, 'shell', 'pm', 'list', 'packages', '-s'],
  launch: (id: string, pkg: string) => ['-s', id, 'shell', 'monkey', '-p', pkg, '-c', 'android.intent.category.LAUNCHER', '1'],
  stop: (id: string, pkg: string) => ['-s', id, 'shell', 'am', 'force-stop', pkg],
  uninstall: (id: string, pkg: string) => ['-s', id, 'uninstall', pkg],
  disconnect: (id: string) => ['disconnect', id],
}

/** The part after the last path separator ("/" on macOS, "\" elsewhere), or "Unknown App". */
export function apkDisplayName(path: string, mac: boolean): string {
  const sep = mac ? '/' : '\\'
  const name = path.split(sep).pop() ?? ''
  return name || 'Unknown App'
}

/** Elapsed recording time as mm:ss. */
export function clock(seconds: number): string {
  const two = (n: number) => String(n).padStart(2, '0')
  return `${two(Math.floor(seconds / 60))}:${two(seconds % 60)}`
}

/** A local-storage JSON value, or the fallback when absent or unreadable. */
export function readStoredJson<T>(key: string, fallback: T): T {
  const text = localStorage.getItem(key)
  if (text === null) return fallback
  try {
    return JSON.parse(text) as T
  } catch (error) {
    console.warn(`stored ${key} is not JSON:`, error)
    return fallback
  }
}

export function readStoredInt(key: string, fallback: number): number {
  const text = localStorage.getItem(key)
  if (text === null) return fallback
  const n = Number.parseInt(text, 10)
  return Number.isFinite(n) ? n : fallback
}

export const TUTORIAL_URL = `https://www.baidu.com/s?wd=${encodeURIComponent('如何打开电视adb')}`
