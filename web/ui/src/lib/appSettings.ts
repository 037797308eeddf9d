import type { ThemeMode } from './theme'
import { isMacUserAgent } from './platform'

export type MirrorProtocol = 'webview_webrtc' | 'direct'

export interface AppSettings {
  themeMode: ThemeMode
  language: string
  autoStart: boolean
  autoConnect: boolean
  receiveFileTransfers: boolean
  connectionTimeout: number
  defaultQuality: string
  autoFullscreen: boolean
  hardwareAcceleration: boolean
  mirrorProtocol: MirrorProtocol
  notifications: { connection: boolean; casting: boolean; errors: boolean }
  frameRateLimit: string
  bufferSize: string
  debugForceHighRiskMac: boolean
}

export function platformDefaultProtocol(mac = isMacUserAgent()): MirrorProtocol {
  return mac ? 'webview_webrtc' : 'direct'
}

export function normalizeMirrorProtocol(value: unknown, mac = isMacUserAgent()): MirrorProtocol {
  switch (value) {
    case 'webview_webrtc':
    case 'native_webrtc':
    case 'webrtc':
      return 'webview_webrtc'
    case 'direct':
    case 'rtsp':
      return mac ? 'webview_webrtc' : 'direct'
    default:
      return platformDefaultProtocol(mac)
  }
}

export function defaultSettings(mac = isMacUserAgent()): AppSettings {
  return {
    themeMode: 'system',
    language: 'zh-CN',
    autoStart: false,
    autoConnect: true,
    receiveFileTransfers: true,
    connectionTimeout: 10,
    defaultQuality: '1080P',
    autoFullscreen: true,
    hardwareAcceleration: true,
    mirrorProtocol: platformDefaultProtocol(mac),
    notifications: { connection: true, casting: true, errors: true },
    frameRateLimit: '60',
    bufferSize: 'medium',
    debugForceHighRiskMac: false,
  }
}

/** A stored record read field by field over the defaults, in the record's field order. */
export function settingsFromStored(
  stored: Partial<Record<keyof AppSettings, unknown>>,
  legacyProtocol: unknown,
  backendReceive: boolean,
  autoStart: boolean,
  mac = isMacUserAgent(),
): AppSettings {
  const d = defaultSettings(mac)
  const bool = (v: unknown, fallback: boolean) => (typeof v === 'boolean' ? v : fallback)
  const text = (v: unknown, fallback: string) => (typeof v === 'string' && v ? v : fallback)
  const theme = stored.themeMode
  const notes = (stored.notifications && typeof stored.notifications === 'object' ? stored.notifications : {}) as Record<
    string,
    unknown
  >
  return {
    themeMode: theme === 'light' || theme === 'dark' || theme === 'system' ? theme : 'system',
    language: text(stored.language, d.language),
    autoStart,
    autoConnect: bool(stored.autoConnect, d.autoConnect),
    receiveFileTransfers: bool(stored.receiveFileTransfers, backendReceive),
    connectionTimeout: Number(stored.connectionTimeout) || 10,
    defaultQuality: text(stored.defaultQuality, d.defaultQuality),
    autoFullscreen: bool(stored.autoFullscreen, d.autoFullscreen),
    hardwareAcceleration: bool(stored.hardwareAcceleration, d.hardwareAcceleration),
    mirrorProtocol: normalizeMirrorProtocol(stored.mirrorProtocol ?? legacyProtocol ?? 'webview_webrtc', mac),
    notifications: {
      connection: bool(notes.connection, true),
      casting: bool(notes.casting, true),
      errors: bool(notes.errors, true),
    },
    frameRateLimit: text(stored.frameRateLimit, d.frameRateLimit),
    bufferSize: text(stored.bufferSize, d.bufferSize),
    debugForceHighRiskMac: bool(stored.debugForceHighRiskMac, false),
  }
}
