// Usage analytics: a MAC-derived device identity and one JSON POST per event.
import { invoke } from '../shell/core'
import { getDeploymentSettings } from './deployment'
import { errorText, logMessage } from './log'
import { md5Hex } from './md5'
import { getAppVersion, getOsFacts } from './plugins'
import { firstMacOfType, usableMac } from './platform'

export const PACKAGE_NAME = 'tv.brellin.tessaly.cast.pc'
export const TRACK_PATH = '/api/v2/zero/event/track'

export interface DeviceIdentity {
  mac: string
  nvMac: string
  nvWifiMac: string
  dnum: string
  clientType: string
  channel: string
}

function randomHex12(): string {
  const uuid = globalThis.crypto?.randomUUID?.()
  if (uuid) return uuid.replace(/-/g, '').slice(0, 12).toLowerCase()
  let out = ''
  while (out.length < 12) out += Math.floor(Math.random() * 2 ** 32).toString(16)
  return out.slice(0, 12)
}

export async function computeDeviceIdentity(): Promise<DeviceIdentity> {
  let wired = ''
  let wifi = ''
  let primary = ''
  try {
    const adapters = (await invoke('get_network_adapters')) ?? []
    wired = firstMacOfType(adapters, 'ethernet')
    wifi = firstMacOfType(adapters, 'wifi')
    primary = wired || wifi || adapters.find((a) => usableMac(a.mac))?.mac || ''
    if (!primary) primary = await invoke('get_local_mac_address').then((m) => m || '', () => '')
  } catch (error) {
    console.warn('[Tracker] Failed to get adapters:', error)
  }
  if (!primary) {
    let stored = localStorage.getItem('device_uuid')
    if (!stored) {
      stored = randomHex12()
      localStorage.setItem('device_uuid', stored)
    }
    primary = stored
  }
  const mac = primary.toLowerCase()
  const nvMac = wired ? wired.toLowerCase() : mac
  const nvWifiMac = wifi ? wifi.toLowerCase() : mac
  let anchor = localStorage.getItem('stable_mac_anchor')
  if (!anchor) {
    anchor = nvMac.replace(/[:.-]/g, '').toLowerCase()
    localStorage.setItem('stable_mac_anchor', anchor)
  }
  let clientType = 'Desktop_'
  try {
    const os = await getOsFacts()
    clientType = `Desktop_${os.osType}_${os.version}_${os.arch}`
  } catch (error) {
    console.warn('[Tracker] OS facts unavailable:', error)
  }
  return { mac, nvMac, nvWifiMac, dnum: md5Hex(anchor).toUpperCase(), clientType, channel: 'official' }
}

let identity: Promise<DeviceIdentity> | undefined
export function getDeviceIdentity(): Promise<DeviceIdentity> {
  identity ??= computeDeviceIdentity().catch((error) => {
    identity = undefined
    throw error
  })
  return identity
}
export function resetDeviceIdentity() {
  identity = undefined
}

export function normalizeEventId(id: string | undefined): string {
  const up = String(id ?? '').trim().toUpperCase()
  if (!up) return 'TESSALY_PC'
  return up.startsWith('TESSALY_PC_') ? up : `TESSALY_PC_${up}`
}

export interface AnalyticsRecordInput {
  id?: string
  name?: string
  pageId?: string
  pageName?: string
  contentId?: string
  contentName?: string
  pageSourceId?: string
  pageSourceName?: string
  extra?: Record<string, unknown>
}

export function analyticsEventRecord(r: AnalyticsRecordInput): Record<string, unknown> {
  return {
    id: normalizeEventId(r.id),
    name: r.name ?? '',
    page_id: r.pageId ?? '',
    page_name: r.pageName ?? '',
    content_id: r.contentId ?? '',
    content_name: r.contentName ?? '',
    page_source_id: r.pageSourceId ?? '',
    page_source_name: r.pageSourceName ?? '',
    ...(r.extra ?? {}),
  }
}

export async function trackEvent(action: string, data: Record<string, unknown> = {}): Promise<void> {
  try {
    const id = await getDeviceIdentity()
    const payload: Record<string, unknown> = { ...data }
    if (action === 'nv_open' || action === 'nv_active') {
      const fill: Record<string, string> = {
        nv_mac: id.nvMac,
        nv_wifimac: id.nvWifiMac,
        nv_dnum: id.dnum,
        nv_nvpkg: PACKAGE_NAME,
        nv_chcode: id.channel,
      }
      for (const [k, v] of Object.entries(fill)) if (!(k in payload)) payload[k] = v
    }
    const settings = await getDeploymentSettings()
    const rest = {
      user: {},
      device: { mac: id.mac, nvMac: id.nvMac, nvWifiMac: id.nvWifiMac, dnum: id.dnum, clientType: id.clientType },
      param: { channelCode: id.channel },
      data: payload,
    }
    const body = {
      action,
      developer: { apikey: settings.tracking_api_key, secretkey: settings.tracking_secret_key, packagename: PACKAGE_NAME },
      ...rest,
    }
    // Credentials stay out of the log.
    await logMessage(`[Tracker] Sending ${action}: ${JSON.stringify({ action, ...rest })}`)
    if (!settings.tracking_service_host) {
      console.warn(`[Tracker] tracking service not configured; ${action} not sent`)
      return
    }
    const res = await fetch(`https://${settings.tracking_service_host}${TRACK_PATH}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    })
    if (!res.ok) {
      await logMessage(`[Tracker] Failed ${action}: ${res.status}`)
      return
    }
    const reply = await res.json()
    if (reply && reply.code === 0) await logMessage(`[Tracker] Success ${action}: ${JSON.stringify(reply)}`)
    else await logMessage(`[Tracker] Failed ${action} (Backend Error): ${JSON.stringify(reply)}`)
  } catch (error) {
    await logMessage(`[Tracker] Exception sending ${action}: ${errorText(error)}`, 'error')
  }
}

export const trackClick = (r: AnalyticsRecordInput) => trackEvent('common_click', analyticsEventRecord(r))
export const trackPageExposure = (r: AnalyticsRecordInput) =>
  trackEvent('common_page_exposure', analyticsEventRecord(r))

/**
 * The local date as the daily-active check remembers it, "2026/1/5" (the
 * zh-CN date string). Built by hand: the first locale-aware call makes the
 * page load several MB of locale data at start.
 */
export function localDateText(d: Date): string {
  return `${d.getFullYear()}/${d.getMonth() + 1}/${d.getDate()}`
}

export function trackActive(): Promise<void> {
  return trackEvent('nv_active', { channel_id: 'official', channel_name: 'Official', nv_pkg: PACKAGE_NAME })
}

export async function trackOpen(): Promise<void> {
  let version: string
  let os: { osType: string; version: string; arch: string }
  try {
    ;[version, os] = await Promise.all([getAppVersion(), getOsFacts()])
  } catch (error) {
    console.warn('[Tracker] nv_open skipped, version or OS unavailable:', error)
    return
  }
  const brand = os.osType === 'macos' ? 'Apple' : 'PC'
  await trackEvent('nv_open', {
    nv_appid: PACKAGE_NAME,
    nv_pkg: PACKAGE_NAME,
    nv_ver: version,
    nv_client_type: `Desktop_${os.osType}`,
    nv_model: `${os.osType} ${os.arch}`,
    nv_brand: brand,
    nv_manufacturer: brand,
    nv_os_version: os.version,
    nv_android_version: os.version,
    nv_time: Date.now(),
    nv_msg: 'App Launched',
  })
}
