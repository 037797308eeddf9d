// Casting parameters, presets by network tier, the room-id rule, source checks and
// the letterbox geometry of a mirroring session.
import { hostOf, type ConnectedDevice } from '../device'
import type { VideoSource } from '../../shell/contract'

export type FitMode = 'contain' | 'cover' | 'fill'
export type CastMode = 'movie' | 'game' | 'office' | 'custom'
export type NetworkTier = 'strong' | 'medium' | 'weak'

export interface CastingParams {
  resolution: string
  fps: number
  bitrateKbps: number
  audio: boolean
  mode: string
  fitMode: string
  encoderPreference: string
}

export interface AppliedParams extends CastingParams {
  protocol: string
  recommendationApplied: boolean
  recommendationReason: string
  networkTier?: string
}

export const DEFAULT_BITRATE_KBPS = 15000

/** The integer at the start of a "<kbps>k" text; anything else counts as 15000. */
export function bitrateKbpsOf(text: string): number {
  const m = /^\d+/.exec(String(text ?? ''))
  const n = m ? Number(m[0]) : 0
  return n > 0 ? n : DEFAULT_BITRATE_KBPS
}

export function contentHintOf(mode: string): 'text' | 'detail' | 'motion' {
  if (mode === 'office') return 'text'
  if (mode === 'movie') return 'detail'
  return 'motion'
}

/** Width and height of "<w>x<h>"; a part that is not a number is the fallback's. */
export function sizeOf(resolution: string, fallback: [number, number] = [1920, 1080]): [number, number] {
  const [w, h] = String(resolution ?? '').split('x').map((p) => Number.parseInt(p, 10))
  return [Number.isFinite(w) && w > 0 ? w : fallback[0], Number.isFinite(h) && h > 0 ? h : fallback[1]]
}

/** The office mode's preset for a tier; other tiers read as "medium". */
export function officePreset(tier: string): { resolution: string; fps: number; bitrateKbps: number } {
  if (tier === 'weak') return { resolution: '1280x720', fps: 20, bitrateKbps: 2000 }
  if (tier === 'strong') return { resolution: '1920x1080', fps: 20, bitrateKbps: 6000 }
  return { resolution: '1920x1080', fps: 20, bitrateKbps: 5000 }
}

export const tierLabel = (tier: string) => (tier === 'strong' ? '强' : tier === 'weak' ? '弱' : '中')

/** The id the device is known by in room ids and launch datagrams. */
export function deviceIdOf(device: ConnectedDevice | null | undefined, last = 'unknown'): string {
  const raw = device?.raw as { id?: unknown } | undefined
  const id = raw && typeof raw === 'object' && raw.id ? String(raw.id) : device?.id ? String(device.id) : ''
  return id || last
}

/** 128 random bits as 32 hex digits. */
export function randomRoomSecret(): string {
  const bytes = new Uint8Array(16)
  globalThis.crypto.getRandomValues(bytes)
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('')
}

/**
 * "<device id>-<secret>-<ms>-<attempt>". The relay is reachable from the LAN and
 * admits any origin, so the room's address itself must not be guessable: 128
 * random bits sit between the readable parts.
 */
export function roomIdFor(deviceId: string, nowMs: number, attempt: number, secret = randomRoomSecret()): string {
  return `${deviceId.replace(/[^A-Za-z0-9_-]/g, '_')}-${secret}-${nowMs}-${attempt}`
}

export type VideoSourceLike = VideoSource

export function isValidSource(source: VideoSourceLike | null | undefined): boolean {
  if (!source) return false
  const { width, height } = source
  if (typeof width !== 'number' || typeof height !== 'number') return false
  if (!Number.isFinite(width) || !Number.isFinite(height) || width <= 0 || height <= 0) return false
  if (source.type === 'window' && (width < 160 || height < 90)) return false
  return true
}

export type ResetPhase = 'idle' | 'stopping' | 'cooldown' | 'source_invalid'

export function blockMessage(phase: ResetPhase, deadlineMs: number, nowMs: number): string {
  if (phase === 'stopping') return '正在等待本地管道和电视端退出，请稍后再重新投屏'
  const left = deadlineMs - nowMs
  if (left > 0) return `正在重置投屏状态，约 ${Math.ceil(left / 1000)} 秒后开始校验投屏源`
  if (phase === 'source_invalid') return '当前投屏源还未恢复稳定，请刷新并重新选择投屏源后再试'
  return ''
}

const PEER_STATE_LABELS: Record<string, string> = {
  new: '等待连接',
  connecting: '正在连接',
  connected: '已连接',
  disconnected: '连接中断',
  failed: '连接失败',
  closed: '连接已关闭',
}

/** The peer connection's state in the interface's words; nothing for no state. */
export function peerStateLabel(state: string | undefined | null): string {
  if (!state) return ''
  return PEER_STATE_LABELS[state] ?? '状态未知'
}

export interface Rect {
  left: number
  top: number
  width: number
  height: number
}

/** Where a video frame lands on the letterbox canvas for a fit mode. */
export function fitRect(fit: string, cw: number, ch: number, vw: number, vh: number): Rect {
  if (fit === 'fill') return { left: 0, top: 0, width: cw, height: ch }
  const rx = cw / vw
  const ry = ch / vh
  const scale = fit === 'cover' ? Math.max(rx, ry) : Math.min(rx, ry)
  let width = Math.floor(vw * scale)
  let height = Math.floor(vh * scale)
  const left = Math.floor((cw - width) / 2)
  const top = Math.floor((ch - height) / 2)
  if (width % 2) width -= 1
  if (height % 2) height -= 1
  return { left, top, width, height }
}

/** Addresses that usually belong to a VPN's tunnel or a virtual adapter. */
export function looksLikeVpnAddress(ip: string): boolean {
  if (ip.startsWith('198.18.') || ip.startsWith('198.19.') || ip.startsWith('169.254.')) return true
  const m = /^100\.(\d+)\./.exec(ip)
  return !!m && Number(m[1]) >= 64 && Number(m[1]) <= 127
}

export const TV_COMMAND_PORTS = [52358, 52359]
export const RECEIVER_PKG = 'tv.brellin.quorvane.pchelper'

export function launchParams(device: ConnectedDevice, deviceId: string, wsUrl: string, port: number) {
  return {
    device_ip: hostOf(device.ip),
    device_port: port,
    event_name: 'start_nv',
    event_data: {
      action: 'start_nv',
      pkg: RECEIVER_PKG,
      from: 'tessaly_desktop',
      splash: -1,
      args: { url: 'webrtc', params: { ws_url: wsUrl, device_name: '青禾PC端', port: 52358 } },
    },
    device_id: deviceId,
  }
}

export function closeParams(device: ConnectedDevice, deviceId: string, port: number) {
  return {
    device_ip: hostOf(device.ip),
    device_port: port,
    event_name: 'nv_cmd',
    action: 'nv_cmd',
    event_data: { args: { intention: 'nv_close', from: 'tessaly_desktop', data: { pkgs: [RECEIVER_PKG] } } },
    from: 'tessaly_desktop',
    device_id: deviceId,
  }
}
