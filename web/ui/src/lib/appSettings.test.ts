import { describe, expect, it } from 'vitest'
import { defaultSettings, normalizeMirrorProtocol, settingsFromStored } from './appSettings'
import { normalizeThemeMode } from './theme'

describe('mirror protocol normalisation', () => {
  it.each([
    ['webview_webrtc', 'webview_webrtc', 'webview_webrtc'],
    ['direct', 'webview_webrtc', 'direct'],
    ['rtsp', 'webview_webrtc', 'direct'],
    ['native_webrtc', 'webview_webrtc', 'webview_webrtc'],
    ['webrtc', 'webview_webrtc', 'webview_webrtc'],
    ['bogus', 'webview_webrtc', 'direct'],
    [undefined, 'webview_webrtc', 'direct'],
  ])('%s -> %s on macOS, %s elsewhere', (value, onMac, elsewhere) => {
    expect(normalizeMirrorProtocol(value, true)).toBe(onMac)
    expect(normalizeMirrorProtocol(value, false)).toBe(elsewhere)
  })
})

describe('stored settings', () => {
  it('reads a record field by field over the defaults, in field order', () => {
    const s = settingsFromStored({ themeMode: 'neon', connectionTimeout: 0, notifications: { casting: false } }, undefined, false, true, false)
    expect(Object.keys(s)).toEqual(Object.keys(defaultSettings(false)))
    expect(s).toMatchObject({
      themeMode: 'system',
      connectionTimeout: 10,
      receiveFileTransfers: false,
      autoStart: true,
      mirrorProtocol: 'webview_webrtc', // a record without the field
      notifications: { connection: true, casting: false, errors: true },
    })
  })

  it('falls back to the older mirror_protocol key, then normalises for macOS', () => {
    expect(settingsFromStored({}, 'rtsp', true, false, false).mirrorProtocol).toBe('direct')
    expect(settingsFromStored({ mirrorProtocol: 'direct' }, undefined, true, false, true).mirrorProtocol).toBe('webview_webrtc')
    expect(settingsFromStored({ receiveFileTransfers: false }, undefined, true, false, true).receiveFileTransfers).toBe(false)
  })

  it.each([
    ['light', 'light'],
    ['dark', 'dark'],
    ['system', 'system'],
    ['auto', 'system'],
    [undefined, 'system'],
  ])('theme mode %s reads as %s', (v, out) => {
    expect(normalizeThemeMode(v)).toBe(out)
  })
})
