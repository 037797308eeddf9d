// Where a device's WebDAV root lies, the time limit on metadata requests, and
// the launch of a TV's file app when its service is not up yet.
import { invoke } from '../../shell/core'
import { errorText } from '../log'
import type { DavClient } from './davClient'

export const TV_WEBDAV_PORT = 5990
export const TV_ROOT = '/nv_files'
export const METADATA_TIMEOUT_MS = 8000
export const WAKE_PROBE_INTERVAL_MS = 1000
export const WAKE_MAX_WAIT_MS = 8000
export const WAKE_MAX_ATTEMPTS = Math.max(1, Math.ceil(WAKE_MAX_WAIT_MS / WAKE_PROBE_INTERVAL_MS))
export const TV_COMMAND_PORTS = [52358, 52359]
export const TV_FILE_APP = 'nv.tv.brellin.myfiles'

export interface WebdavDeviceInfo {
  name?: string
  ip?: string
  port?: number
  deviceType?: 'tv' | 'pc' | string
  serviceRole?: 'share' | 'file_transfer' | string | null
}

export interface WebdavProbeResult {
  connected: boolean
  targetRootPath: string
  tvWakeAttempted: boolean
  /** Why the last probe failed, when it did. */
  error?: unknown
}

export type LogLevel = 'info' | 'warn' | 'error'

export function logWebdav(level: LogLevel, text: string, detail?: unknown): void {
  const line = `[WebDAV] ${text}${detail === undefined ? '' : ` ${safeJson(detail)}`}`
  if (level === 'error') console.error(line)
  else if (level === 'warn') console.warn(line)
  else console.log(line)
  invoke('log_message', { msg: line, level }).catch(() => undefined)
}

export function safeJson(value: unknown): string {
  try {
    return JSON.stringify(value) ?? 'null'
  } catch {
    return String(value)
  }
}

export class WebdavTimeoutError extends Error {
  timeoutMs: number
  constructor(operation: string, timeoutMs: number) {
    super(`${operation}超时，请确认目标设备在线且文件服务可访问`)
    this.name = 'WebdavTimeoutError'
    this.timeoutMs = timeoutMs
  }
}

export function withMetadataTimeout<T>(
  operation: string,
  run: () => Promise<T>,
  detail?: unknown,
  timeoutMs = METADATA_TIMEOUT_MS,
): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    let settled = false
    const timer = setTimeout(() => {
      if (settled) return
      settled = true
      logWebdav('warn', '[Connect] Metadata operation timed out', { operation, timeoutMs, detail: detail ?? null })
      reject(new WebdavTimeoutError(operation, timeoutMs))
    }, timeoutMs)
    run().then(
      (v) => {
        if (settled) return
        settled = true
        clearTimeout(timer)
        resolve(v)
      },
      (e) => {
        if (settled) return
        settled = true
        clearTimeout(timer)
        reject(e)
      },
    )
  })
}

export function isTvWebdavDevice(device?: WebdavDeviceInfo | null): boolean {
  return !!device && device.deviceType === 'tv' && (device.port ?? TV_WEBDAV_PORT) === TV_WEBDAV_PORT
}

const info = (d?: WebdavDeviceInfo | null) => d ?? null

export async function probeWebdavRoot(
  client: DavClient,
  device?: WebdavDeviceInfo | null,
): Promise<{ connected: boolean; targetRootPath: string; error?: unknown }> {
  const deviceInfo = info(device)
  const hasOtherPort = device?.port !== undefined && device?.port !== null && device.port !== TV_WEBDAV_PORT
  if (device?.deviceType === 'pc' || hasOtherPort) {
    logWebdav('info', '[Connect] Root-first probe start', { deviceInfo, probePath: '/' })
    try {
      await withMetadataTimeout('连接文件服务', () => client.getDirectoryContents('/'), { deviceInfo, probePath: '/' })
      logWebdav('info', '[Connect] Root-first probe succeeded', { deviceInfo, targetRootPath: '/' })
      return { connected: true, targetRootPath: '/' }
    } catch (error) {
      logWebdav('warn', '[Connect] Root-first probe failed', { deviceInfo, error: errorText(error) })
      return { connected: false, targetRootPath: '', error }
    }
  }
  logWebdav('info', '[Connect] TV root probe start', { deviceInfo, probePath: TV_ROOT })
  try {
    await withMetadataTimeout('检查电视文件服务', () => client.getDirectoryContents(TV_ROOT), { deviceInfo, probePath: TV_ROOT })
    logWebdav('info', '[Connect] TV root probe succeeded', { deviceInfo, targetRootPath: TV_ROOT })
    return { connected: true, targetRootPath: TV_ROOT }
  } catch (error) {
    logWebdav('warn', '[Connect] TV root probe failed', { deviceInfo, probePath: TV_ROOT, error: errorText(error) })
  }
  logWebdav('info', '[Connect] Falling back to root probe', { deviceInfo, probePath: '/' })
  try {
    await withMetadataTimeout('连接文件服务', () => client.getDirectoryContents('/'), { deviceInfo, probePath: '/' })
    logWebdav('info', '[Connect] Root fallback probe succeeded', { deviceInfo, targetRootPath: '/' })
    return { connected: true, targetRootPath: '/' }
  } catch (error) {
    logWebdav('error', '[Connect] Root fallback probe failed', { deviceInfo, error: errorText(error) })
    return { connected: false, targetRootPath: '', error }
  }
}

/** The ports a launch goes to: the device's own, then the two command ports, each once. */
export function launchPorts(device: WebdavDeviceInfo): number[] {
  const ports: number[] = []
  for (const p of [device.port, ...TV_COMMAND_PORTS]) {
    if (p === undefined || p === null) continue
    const n = Number(p)
    if (Number.isFinite(n) && !ports.includes(n)) ports.push(n)
  }
  return ports
}

export async function launchTvFileApp(device?: WebdavDeviceInfo | null): Promise<boolean> {
  if (!device || !isTvWebdavDevice(device) || !device.ip) return false
  const ip = device.ip
  const ports = launchPorts(device)
  const eventData = { action: 'start_nv', pkg: TV_FILE_APP, from: 'tessaly_desktop', splash: -1 }
  logWebdav('info', '[TVWake] Trying to launch TV quick app for WebDAV', { deviceIp: device.ip, ports, packageName: TV_FILE_APP })
  const results = await Promise.all(
    ports.map(async (port) => {
      const params = { device_ip: ip, device_port: port, event_name: 'start_nv', event_data: eventData }
      logWebdav('info', '[TVWake] Sending quick app launch command', params)
      try {
        await invoke('send_command', { params })
        return true
      } catch (error) {
        logWebdav('warn', '[TVWake] Failed to send quick app launch command', {
          deviceIp: device.ip,
          port,
          packageName: TV_FILE_APP,
          message: errorText(error),
        })
        return false
      }
    }),
  )
  return results.some(Boolean)
}

const pause = (ms: number) => new Promise((r) => setTimeout(r, ms))

export async function waitForTvWebdav(
  client: DavClient,
  device: WebdavDeviceInfo,
): Promise<{ connected: boolean; targetRootPath: string; error?: unknown }> {
  let last: unknown
  for (let attempt = 1; attempt <= WAKE_MAX_ATTEMPTS; attempt++) {
    logWebdav('info', '[TVWake] Probing WebDAV after quick app launch', {
      deviceIp: device.ip,
      attempt,
      maxAttempts: WAKE_MAX_ATTEMPTS,
      intervalMs: WAKE_PROBE_INTERVAL_MS,
    })
    await pause(WAKE_PROBE_INTERVAL_MS)
    const r = await probeWebdavRoot(client, device)
    if (r.connected) {
      logWebdav('info', '[TVWake] WebDAV is ready after quick app launch', { deviceIp: device.ip, attempt })
      return r
    }
    last = r.error
  }
  return { connected: false, targetRootPath: '', error: last }
}

export async function connectWithTvWake(
  client: DavClient,
  device?: WebdavDeviceInfo | null,
  onStatus?: (text: string) => void,
): Promise<WebdavProbeResult> {
  const tv = isTvWebdavDevice(device)
  onStatus?.(tv ? '正在检查电视文件服务...' : '正在连接文件服务...')
  const probe = await probeWebdavRoot(client, device)
  if (probe.connected || !tv) return { ...probe, tvWakeAttempted: false }
  onStatus?.('正在唤起电视端“我的文件”...')
  const sent = await launchTvFileApp(device)
  if (!sent) return { connected: false, targetRootPath: '', tvWakeAttempted: false, error: probe.error }
  onStatus?.('正在等待电视端文件服务启动...')
  logWebdav('info', '[TVWake] Launch command sent, waiting for TV WebDAV readiness', {
    deviceIp: device!.ip,
    pollIntervalMs: WAKE_PROBE_INTERVAL_MS,
    maxWaitMs: WAKE_MAX_WAIT_MS,
  })
  return { ...(await waitForTvWebdav(client, device!)), tvWakeAttempted: true }
}

/**
 * Whether a server whose WebDAV requests failed without any answer is up all
 * the same: a plain request that needs no cross-origin permission reaches it.
 * Then it is the cross-origin check (the preflight of PROPFIND) that it refuses.
 */
export async function answersPlainRequest(url: string, timeoutMs = 3000): Promise<boolean> {
  const ctrl = new AbortController()
  const timer = setTimeout(() => ctrl.abort(), timeoutMs)
  try {
    await fetch(url, { method: 'GET', mode: 'no-cors', cache: 'no-store', credentials: 'omit', signal: ctrl.signal })
    return true
  } catch {
    return false
  } finally {
    clearTimeout(timer)
  }
}

/** A failure without an HTTP answer (refused, unreachable, blocked by the cross-origin check). */
export function failedWithoutAnswer(error: unknown): boolean {
  return error instanceof TypeError
}
