// The casting quality model both panels share: modes, fit modes, option lists,
// presets by network tier, and the rules that read tiers, profiles and saved
// settings. Pure functions, so the panels stay thin.
import type { CastMode, FitMode } from './params'

export type PresetTier = 'wired' | 'wifi_24g' | 'wifi_5g' | 'wifi' | 'unknown'

export interface Option<T> {
  value: T
  label: string
  desc: string
}

export const CAST_MODES: Option<CastMode>[] = [
  { value: 'movie', label: '影视', desc: '连续流畅优先，适合观看视频' },
  { value: 'game', label: '游戏', desc: '低延迟优先，适合高帧率游戏' },
  { value: 'office', label: '办公', desc: '流畅清晰优先，适合文档演示' },
  { value: 'custom', label: '自定义', desc: '全部参数可调' },
]

export const FIT_MODES: Option<FitMode>[] = [
  { value: 'contain', label: '等比拉伸', desc: '保持比例缩放到可见区域内，可能有黑边，不会变形' },
  { value: 'cover', label: '裁切铺满', desc: '等比铺满，自动裁掉两侧或上下，不变形' },
  { value: 'fill', label: '全屏拉伸', desc: '强制拉伸到全屏，可能变形，但没有黑边' },
]

export const RESOLUTIONS: Option<string>[] = [
  { value: '3840x2160', label: '4K (2160P)', desc: '原生画质 (建议16:9窗口)' },
  { value: '1920x1080', label: '1080P', desc: '超清' },
  { value: '1280x720', label: '720P', desc: '高清' },
  { value: '854x480', label: '480P', desc: '流畅' },
]

export const FRAME_RATES: Option<number>[] = [
  { value: 60, label: '60 FPS', desc: '流畅 (仅部分设备支持)' },
  { value: 30, label: '30 FPS', desc: '标准' },
  { value: 25, label: '25 FPS', desc: '更省码率，适合影视/办公' },
  { value: 24, label: '24 FPS', desc: '电影感，适合影视内容' },
  { value: 20, label: '20 FPS', desc: '低带宽兜底，优先保清晰度' },
]

const BITRATE_DESC: Array<[number, string, string]> = [
  [50000, '4K 高质量 / 本地有线优先', '4K 高质量 / 本地有线优先'],
  [30000, '影院增强 (需稳定高速网络)', '影院增强 (需稳定高速网络)'],
  [20000, '超清 (建议有线或5G Wi-Fi)', '超清 (建议有线或5G Wi-Fi)'],
  [15000, '4K 入门 / 1080P 高质量', '高质量'],
  [12000, '1080P 增强 / 办公推荐', '增强'],
  [10000, '高清 (推荐)', '高清 (推荐)'],
  [8000, '1080P 标准 / 低带宽兜底', '标准 / 办公推荐'],
  [5000, '流畅', '流畅'],
  [2000, '低码率测试 / 优先保连续性', '低码率测试 / 优先保连续性'],
  [1000, '极限低码率测试', '极限低码率测试'],
]

export type PanelKind = 'webrtc' | 'direct'

export function bitrateOptions(panel: PanelKind): Option<number>[] {
  return BITRATE_DESC.map(([value, webrtc, direct]) => ({
    value,
    label: `${value / 1000} Mbps`,
    desc: panel === 'webrtc' ? webrtc : direct,
  }))
}

export interface Preset {
  resolution: string
  fps: number
  bitrate: number
}

const p = (resolution: string, fps: number, bitrate: number): Preset => ({ resolution, fps, bitrate })
const WIFI_PRESETS = { game: p('1280x720', 60, 8000), office: p('1920x1080', 20, 6000), movie: p('1280x720', 25, 5000) }
const PRESETS: Record<PresetTier, Record<'game' | 'office' | 'movie', Preset>> = {
  wired: { game: p('1920x1080', 60, 12000), office: p('1920x1080', 20, 12000), movie: p('1920x1080', 25, 15000) },
  wifi_24g: { game: p('1280x720', 30, 3000), office: p('1280x720', 20, 2000), movie: p('1280x720', 25, 2000) },
  wifi_5g: { game: p('1280x720', 60, 5000), office: p('1920x1080', 20, 5000), movie: p('1920x1080', 25, 5000) },
  wifi: WIFI_PRESETS,
  unknown: WIFI_PRESETS,
}

export const PRESET_TIERS: PresetTier[] = ['wired', 'wifi_24g', 'wifi_5g', 'wifi', 'unknown']

export function asPresetTier(value: unknown): PresetTier {
  return PRESET_TIERS.includes(value as PresetTier) ? (value as PresetTier) : 'unknown'
}

/** The preset of a tier and mode; "custom" has none. */
export function presetFor(tier: PresetTier, mode: string): Preset | null {
  if (mode !== 'game' && mode !== 'office' && mode !== 'movie') return null
  return { ...PRESETS[asPresetTier(tier)][mode] }
}

export const isCastMode = (v: unknown): v is CastMode => v === 'movie' || v === 'game' || v === 'office' || v === 'custom'

// ---- tiers ----

export interface AdapterLike {
  name?: string
  type?: string
  status?: string
  mac?: string | null
  wifi_band?: string | null
}

const usable = (mac: string | null | undefined) => typeof mac === 'string' && mac !== '' && mac !== '00:00:00:00:00:00'
const bandTier = (band: unknown): PresetTier => (band === '2.4g' ? 'wifi_24g' : band === '5g' ? 'wifi_5g' : 'wifi')

/** The tier from the local adapters, with the outcome text the WebRTC panel logs. */
export function tierFromAdapters(adapters: AdapterLike[] | null | undefined): { tier: PresetTier; outcome: string } {
  const list = Array.isArray(adapters) ? adapters : []
  const connected = list.filter((a) => a.status === 'connected')
  if (connected.some((a) => a.type === 'ethernet')) return { tier: 'wired', outcome: 'wired' }
  const wifi = connected.find((a) => a.type === 'wifi')
  if (wifi) {
    const tier = bandTier(wifi.wifi_band)
    const via = `${tier} via ${wifi.name ?? ''}`
    return { tier, outcome: tier === 'wifi' ? `${via}, band=${wifi.wifi_band || 'unknown'}` : via }
  }
  const real = list.filter((a) => usable(a.mac))
  if (real.some((a) => a.type === 'ethernet')) return { tier: 'wired', outcome: 'wired (fallback adapter)' }
  const fallback = real.find((a) => a.type === 'wifi')
  if (fallback) {
    const tier = bandTier(fallback.wifi_band)
    const via = `${tier} (fallback) via ${fallback.name ?? ''}`
    return { tier, outcome: tier === 'wifi' ? `${via}, band=${fallback.wifi_band || 'unknown'}` : via }
  }
  return { tier: 'unknown', outcome: 'unknown' }
}

export interface AssessmentLike {
  adapter_type?: string | null
  wifi_band?: string | null
  tv_infra_freq?: number | null
}

const SCORE: Record<PresetTier, number> = { wired: 3, wifi_5g: 2, wifi: 1.5, wifi_24g: 1, unknown: 0 }

/** The tier towards a casting target: the weaker of the computer's and the TV's side. */
export function tierFromAssessment(a: AssessmentLike | null | undefined): PresetTier {
  if (!a || typeof a !== 'object') return 'unknown'
  let local: PresetTier = 'unknown'
  if (a.adapter_type === 'ethernet') local = 'wired'
  else if (a.adapter_type === 'wifi') local = bandTier(a.wifi_band)
  let tv: PresetTier = 'unknown'
  const f = a.tv_infra_freq
  if (typeof f === 'number') {
    if (f === -1 || f === 0) tv = 'wired'
    else if (f > 0 && f >= 2400 && f <= 2500) tv = 'wifi_24g'
    else if (f > 0 && f >= 4900) tv = 'wifi_5g'
  }
  const localScore = SCORE[local]
  const tvScore = tv === 'unknown' ? 3 : SCORE[tv]
  const low = Math.min(localScore, tvScore)
  if (low === 0) return 'unknown'
  return low === localScore ? local : tv
}

// ---- derived rules ----

export type StreamProfile = 'motion' | 'compatible'

export function streamProfile(mode: string, resolution: string, fps: number, bitrate: number): StreamProfile {
  if (mode === 'game' || fps >= 50 || (resolution === '1280x720' && bitrate <= 8000)) return 'motion'
  return 'compatible'
}

/** The mode whose preset under the tier holds exactly these values, else "custom". */
export function inferMode(tier: PresetTier, resolution: unknown, fps: unknown, bitrate: unknown): CastMode {
  for (const mode of ['game', 'office', 'movie'] as const) {
    const pr = PRESETS[asPresetTier(tier)][mode]
    if (pr.resolution === resolution && pr.fps === fps && pr.bitrate === bitrate) return mode
  }
  return 'custom'
}

export function qualityHint(panel: PanelKind, mode: string, resolution: string, bitrate: number): string {
  if (resolution === '3840x2160' && bitrate < 15000) {
    return panel === 'webrtc' ? '当前是 4K 低码率组合，主观清晰度通常会低于 1080P。' : '当前是 4K 低码率组合，主观清晰度通常会较低。'
  }
  if (mode === 'game' && resolution === '1920x1080' && bitrate > 15000) return '游戏模式码率过高时，延迟和偶发卡顿风险会上升。'
  return ''
}

export const is4K = (resolution: string) => resolution === '3840x2160'

export function resolutionLabel(resolution: string | null | undefined): string {
  if (resolution === '3840x2160') return '4K'
  if (resolution === '1920x1080') return '1080P'
  if (resolution === '1280x720') return '720P'
  return '480P'
}

// ---- AirPlay guidance ----

/** The first "."-part of the trimmed version as a number; null when any part is not one. */
export function osMajor(version: string | null | undefined): number | null {
  const text = String(version ?? '').trim()
  if (!text) return null
  const parts = text.split('.')
  if (parts.some((part) => !/^\d+$/.test(part))) return null
  return Number(parts[0])
}

/**
 * Whether the panel shows the system's AirPlay steps instead of its own start:
 * x86 builds up to major 20 (or without a readable version), any build up to 13,
 * or the debug override while runtime debugging is on; never on a system
 * without such a mirroring.
 */
export function airplayGuidanceApplies(facts: {
  mac: boolean
  osVersion: string
  arch: string
  runtimeDebug: boolean
  debugOverride: boolean
  /** The system has a screen mirroring of its own to guide to (false: never). */
  systemMirroring?: boolean
}): boolean {
  if (!facts.mac || facts.systemMirroring === false) return false
  const major = osMajor(facts.osVersion)
  if (/x86|intel|amd64/i.test(facts.arch) && (major === null || major <= 20)) return true
  if (major !== null && major <= 13) return true
  return facts.runtimeDebug && facts.debugOverride
}

// ---- saved settings ----

export const ENCODER_PREFERENCES = ['auto', 'nvh264enc', 'qsvh264enc', 'amfh264enc', 'mfh264enc', 'mediafoundationh264enc', 'x264enc']

export interface WebRtcSettings {
  resolution: string
  fps: number
  bitrate: number
  audio: boolean
  mode: CastMode
  fitMode: FitMode
  encoderPreference: string
}

type Stored = Record<string, unknown>
const asFit = (v: unknown): FitMode => (v === 'cover' || v === 'fill' ? v : 'contain')
const positive = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : null)
const nonEmpty = (v: unknown): string | null => (typeof v === 'string' && v ? v : null)

/** The WebRTC panel's values from its stored record (none: the defaults with the tier's preset). */
export function loadWebRtcSettings(stored: unknown, tier: PresetTier, mac: boolean, current: WebRtcSettings): WebRtcSettings {
  const out: WebRtcSettings = { ...current }
  if (!stored || typeof stored !== 'object') {
    const pr = presetFor(tier, out.mode)
    return pr ? { ...out, ...pr, fitMode: 'contain' } : out
  }
  const r = stored as Stored
  if (mac) out.audio = typeof r.audioMac === 'boolean' ? r.audioMac : false
  else out.audio = typeof r.audioWindows === 'boolean' ? r.audioWindows : typeof r.audio === 'boolean' ? r.audio : true
  out.mode = isCastMode(r.mode) ? r.mode : r.gameMode === true ? 'game' : 'movie'
  if (out.mode === 'custom') {
    const movie = presetFor(tier, 'movie')!
    out.resolution = nonEmpty(r.resolution) ?? movie.resolution
    out.fps = positive(r.fps) ?? movie.fps
    out.bitrate = positive(r.bitrate) ?? movie.bitrate
    out.fitMode = asFit(r.fitMode)
  } else {
    Object.assign(out, presetFor(tier, out.mode))
    out.fitMode = 'contain'
  }
  out.encoderPreference = ENCODER_PREFERENCES.includes(r.encoderPreference as string) ? (r.encoderPreference as string) : 'auto'
  if (is4K(out.resolution)) out.fps = 30
  return out
}

/** The record the WebRTC panel stores; the other platform's audio choice is kept as stored. */
export function webRtcRecord(s: WebRtcSettings, stored: unknown, mac: boolean): Stored {
  const r = (stored && typeof stored === 'object' ? stored : {}) as Stored
  const keptMac = typeof r.audioMac === 'boolean' ? r.audioMac : false
  const keptWindows = typeof r.audioWindows === 'boolean' ? r.audioWindows : true
  return {
    resolution: s.resolution,
    fps: s.fps,
    bitrate: s.bitrate,
    audio: s.audio,
    audioMac: mac ? s.audio : keptMac,
    audioWindows: mac ? keptWindows : s.audio,
    gameMode: s.mode === 'game',
    mode: s.mode,
    fitMode: s.fitMode,
    encoderPreference: s.encoderPreference,
  }
}

export type CaptureMode = 'auto' | 'd3d11'
export type DirectEncoder = 'mfh264enc' | 'x264enc'

export const CAPTURE_MODES: Option<CaptureMode>[] = [
  { value: 'auto', label: '兼容模式', desc: '强制 GDI + x264，优先保证稳定（推荐）' },
  { value: 'd3d11', label: 'D3D11 采集', desc: '性能更高，支持窗口镜像，但部分机器不兼容' },
]
export const DIRECT_ENCODERS: Option<DirectEncoder>[] = [
  { value: 'mfh264enc', label: '硬编 (Media Foundation)', desc: '占用较低，仅建议在稳定机器上使用' },
  { value: 'x264enc', label: '软编 (x264)', desc: 'CPU 软编，兼容性最强，占用较高' },
]

export interface DirectSettings {
  resolution: string
  fps: number
  bitrate: number
  audio: boolean
  mode: CastMode
  fitMode: FitMode
  captureMode: CaptureMode
  encoder: DirectEncoder
}

export const DIRECT_DEFAULTS: DirectSettings = {
  resolution: '1920x1080',
  fps: 25,
  bitrate: 5000,
  audio: true,
  mode: 'movie',
  fitMode: 'contain',
  captureMode: 'auto',
  encoder: 'x264enc',
}

/** The direct panel's values from its stored record; a record that is not one gives "movie" with its preset. */
export function loadDirectSettings(stored: unknown, tier: PresetTier): DirectSettings {
  if (!stored || typeof stored !== 'object' || Array.isArray(stored)) {
    return { ...DIRECT_DEFAULTS, ...presetFor(tier, 'movie')!, mode: 'movie' }
  }
  const r = stored as Stored
  const out: DirectSettings = {
    resolution: nonEmpty(r.resolution) ?? DIRECT_DEFAULTS.resolution,
    fps: positive(r.fps) ?? DIRECT_DEFAULTS.fps,
    bitrate: positive(r.bitrate) ?? DIRECT_DEFAULTS.bitrate,
    audio: typeof r.audio === 'boolean' ? r.audio : true,
    fitMode: asFit(r.fitMode),
    captureMode: r.captureMode === 'd3d11' ? 'd3d11' : 'auto',
    mode: 'movie',
    encoder: 'x264enc',
  }
  out.encoder = out.captureMode === 'auto' || r.encoder === 'x264enc' ? 'x264enc' : 'mfh264enc'
  out.mode = isCastMode(r.mode) ? r.mode : inferMode(tier, out.resolution, out.fps, out.bitrate)
  const pr = presetFor(tier, out.mode)
  if (pr) Object.assign(out, pr)
  if (is4K(out.resolution)) out.fps = 30
  return out
}

export function directRecord(s: DirectSettings): Stored {
  return {
    resolution: s.resolution,
    fps: s.fps,
    bitrate: s.bitrate,
    audio: s.audio,
    mode: s.mode,
    profile: streamProfile(s.mode, s.resolution, s.fps, s.bitrate),
    fitMode: s.fitMode,
    captureMode: s.captureMode,
    encoder: s.encoder,
  }
}
