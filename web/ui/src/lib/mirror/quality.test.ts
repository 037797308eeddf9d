import { describe, expect, it } from 'vitest'
import {
  airplayGuidanceApplies,
  bitrateOptions,
  directRecord,
  inferMode,
  loadDirectSettings,
  loadWebRtcSettings,
  osMajor,
  presetFor,
  qualityHint,
  streamProfile,
  tierFromAdapters,
  tierFromAssessment,
  webRtcRecord,
  type PresetTier,
  type WebRtcSettings,
} from './quality'

describe('presets by tier', () => {
  it.each([
    ['wired', 'game', '1920x1080', 60, 12000],
    ['wired', 'office', '1920x1080', 20, 12000],
    ['wired', 'movie', '1920x1080', 25, 15000],
    ['wifi_24g', 'game', '1280x720', 30, 3000],
    ['wifi_24g', 'office', '1280x720', 20, 2000],
    ['wifi_24g', 'movie', '1280x720', 25, 2000],
    ['wifi_5g', 'game', '1280x720', 60, 5000],
    ['wifi_5g', 'office', '1920x1080', 20, 5000],
    ['wifi_5g', 'movie', '1920x1080', 25, 5000],
    ['wifi', 'game', '1280x720', 60, 8000],
    ['wifi', 'office', '1920x1080', 20, 6000],
    ['unknown', 'movie', '1280x720', 25, 5000],
    ['bogus', 'office', '1920x1080', 20, 6000],
  ])('%s / %s is %s %d fps %d kbps', (tier, mode, resolution, fps, bitrate) => {
    expect(presetFor(tier as PresetTier, mode)).toEqual({ resolution, fps, bitrate })
  })

  it('has no preset for custom, and hands out copies', () => {
    expect(presetFor('wired', 'custom')).toBeNull()
    presetFor('wired', 'movie')!.bitrate = 1
    expect(presetFor('wired', 'movie')!.bitrate).toBe(15000)
  })

  it('labels bitrates in Mbps with per-panel descriptions', () => {
    const webrtc = bitrateOptions('webrtc')
    const direct = bitrateOptions('direct')
    expect(webrtc.map((o) => o.value)).toEqual([50000, 30000, 20000, 15000, 12000, 10000, 8000, 5000, 2000, 1000])
    expect(webrtc[0].label).toBe('50 Mbps')
    expect(webrtc.at(-1)!.label).toBe('1 Mbps')
    expect(webrtc.find((o) => o.value === 8000)!.desc).toBe('1080P 标准 / 低带宽兜底')
    expect(direct.find((o) => o.value === 8000)!.desc).toBe('标准 / 办公推荐')
    expect(direct.find((o) => o.value === 10000)!.desc).toBe('高清 (推荐)')
  })
})

describe('tier from the adapters', () => {
  const eth = (status: string, mac = 'a4:83:e7:00:00:01') => ({ name: 'eth0', type: 'ethernet', status, mac })
  const wifi = (status: string, band: string | null, mac = 'a4:83:e7:00:00:02') => ({ name: 'wlan0', type: 'wifi', status, mac, wifi_band: band })
  it.each([
    ['ethernet beats 5 GHz Wi-Fi', [wifi('connected', '5g'), eth('connected')], 'wired', 'wired'],
    ['connected 2.4 GHz', [wifi('connected', '2.4g')], 'wifi_24g', 'wifi_24g via wlan0'],
    ['connected 5 GHz', [wifi('connected', '5g')], 'wifi_5g', 'wifi_5g via wlan0'],
    ['connected, band unknown', [wifi('connected', null)], 'wifi', 'wifi via wlan0, band=unknown'],
    ['connected, other band', [wifi('connected', '6g')], 'wifi', 'wifi via wlan0, band=6g'],
    ['nothing connected, real 2.4 GHz MAC', [eth('disconnected', '00:00:00:00:00:00'), wifi('disconnected', '2.4g')], 'wifi_24g', 'wifi_24g (fallback) via wlan0'],
    ['nothing connected, real wired MAC', [eth('disconnected'), wifi('disconnected', '5g')], 'wired', 'wired (fallback adapter)'],
    ['only zero or empty MACs', [eth('disconnected', '00:00:00:00:00:00'), wifi('up', '5g', '')], 'unknown', 'unknown'],
    ['virtual only', [{ name: 'veth0', type: 'virtual', status: 'connected', mac: 'a4:83:e7:00:00:03' }], 'unknown', 'unknown'],
    ['no list', null, 'unknown', 'unknown'],
  ])('%s', (_what, adapters, tier, outcome) => {
    expect(tierFromAdapters(adapters as never)).toEqual({ tier, outcome })
  })
})

describe('tier towards a target', () => {
  it.each([
    ['wired computer, TV on 2437 MHz', { adapter_type: 'ethernet', tv_infra_freq: 2437 }, 'wifi_24g'],
    ['5 GHz computer, wired TV (-1)', { adapter_type: 'wifi', wifi_band: '5g', tv_infra_freq: -1 }, 'wifi_5g'],
    ['5 GHz computer, TV reports 0', { adapter_type: 'wifi', wifi_band: '5g', tv_infra_freq: 0 }, 'wifi_5g'],
    ['wired computer, TV silent', { adapter_type: 'ethernet' }, 'wired'],
    ['Wi-Fi without band, TV on 5 GHz', { adapter_type: 'wifi', wifi_band: null, tv_infra_freq: 5180 }, 'wifi'],
    ['wired computer, TV on 5 GHz', { adapter_type: 'ethernet', tv_infra_freq: 5745 }, 'wifi_5g'],
    ['wired computer, odd TV frequency', { adapter_type: 'ethernet', tv_infra_freq: 3000 }, 'wired'],
    ['2.4 GHz computer, TV on 5 GHz', { adapter_type: 'wifi', wifi_band: '2.4g', tv_infra_freq: 5180 }, 'wifi_24g'],
    ['virtual computer side', { adapter_type: 'virtual', tv_infra_freq: 5180 }, 'unknown'],
    ['no assessment', null, 'unknown'],
  ])('%s', (_what, assessment, tier) => {
    expect(tierFromAssessment(assessment as never)).toBe(tier)
  })
})

describe('profile and mode inference', () => {
  it.each([
    ['office', '1280x720', 25, 8000, 'motion'],
    ['office', '1920x1080', 30, 8000, 'compatible'],
    ['game', '1920x1080', 20, 20000, 'motion'],
    ['movie', '1920x1080', 50, 5000, 'motion'],
    ['movie', '1280x720', 25, 8001, 'compatible'],
  ])('%s %s %d fps %d kbps is %s', (mode, res, fps, kbps, profile) => {
    expect(streamProfile(mode, res, fps, kbps)).toBe(profile)
  })

  it.each([
    ['wifi_5g', '1920x1080', 25, 5000, 'movie'],
    ['wired', '1920x1080', 25, 5000, 'custom'],
    ['wifi_24g', '1280x720', 25, 2000, 'movie'],
    ['wifi_24g', '1280x720', 20, 2000, 'office'],
    ['wired', '1920x1080', 60, 12000, 'game'],
    // "wifi" and "unknown" share one table: game is looked at first.
    ['unknown', '1280x720', 60, 8000, 'game'],
    ['wired', '1920x1080', '25', 15000, 'custom'],
  ])('under %s, %s / %s / %s infers %s', (tier, res, fps, kbps, mode) => {
    expect(inferMode(tier as PresetTier, res, fps, kbps)).toBe(mode)
  })

  it.each([
    ['webrtc', 'custom', '3840x2160', 8000, '当前是 4K 低码率组合，主观清晰度通常会低于 1080P。'],
    ['direct', 'custom', '3840x2160', 14999, '当前是 4K 低码率组合，主观清晰度通常会较低。'],
    ['webrtc', 'custom', '3840x2160', 15000, ''],
    ['direct', 'game', '1920x1080', 20000, '游戏模式码率过高时，延迟和偶发卡顿风险会上升。'],
    ['webrtc', 'game', '1920x1080', 15000, ''],
    ['webrtc', 'movie', '1920x1080', 50000, ''],
  ])('%s hint for %s %s %d', (panel, mode, res, kbps, hint) => {
    expect(qualityHint(panel as 'webrtc', mode, res, kbps)).toBe(hint)
  })
})

describe('AirPlay guidance', () => {
  const rule = (osVersion: string, arch: string, extra: Partial<Parameters<typeof airplayGuidanceApplies>[0]> = {}) =>
    airplayGuidanceApplies({ mac: true, osVersion, arch, runtimeDebug: false, debugOverride: false, ...extra })
  it.each([
    ['13.6', 'x86_64', true],
    ['14.2', 'x86_64', true],
    ['20', 'x86_64', true],
    ['21.0', 'x86_64', false],
    ['26.0', 'x86_64', false],
    ['', 'x86_64', true],
    ['26.beta', 'x86_64', true],
    [' 26.1 ', 'x86_64', false],
    ['26.0', 'Intel', false],
    ['15.0', 'AMD64', true],
    ['13.6', 'aarch64', true],
    ['14.0', 'aarch64', false],
    ['26.0', 'arm64', false],
    ['', 'aarch64', false],
  ])('macOS %j on %s: %s', (version, arch, shown) => {
    expect(rule(version, arch)).toBe(shown)
  })

  it('needs both debug switches for the override, and never applies off macOS', () => {
    expect(rule('26.0', 'x86_64', { runtimeDebug: true, debugOverride: true })).toBe(true)
    expect(rule('26.0', 'x86_64', { runtimeDebug: true })).toBe(false)
    expect(rule('26.0', 'x86_64', { debugOverride: true })).toBe(false)
    expect(rule('12.0', 'x86_64', { mac: false, runtimeDebug: true, debugOverride: true })).toBe(false)
  })

  it('never guides to a system mirroring the system does not have, whatever the version or switches', () => {
    for (const [v, a] of [['13.6', 'x86_64'], ['', 'x86_64'], ['26.0', 'arm64']])
      expect(rule(v, a, { systemMirroring: false, runtimeDebug: true, debugOverride: true })).toBe(false)
    expect(rule('13.6', 'x86_64', { systemMirroring: true })).toBe(true)
  })

  it.each([
    ['26.0.1', 26],
    ['  13 ', 13],
    ['', null],
    ['14.x', null],
    ['.14', null],
  ])('major of %j is %j', (text, major) => {
    expect(osMajor(text)).toBe(major)
  })
})

describe('WebRTC panel settings', () => {
  const defaults: WebRtcSettings = {
    resolution: '1920x1080',
    fps: 25,
    bitrate: 10000,
    audio: false,
    mode: 'movie',
    fitMode: 'contain',
    encoderPreference: 'auto',
  }
  it.each([
    ['no record: preset of the default mode', undefined, { mode: 'movie', resolution: '1920x1080', fps: 25, bitrate: 15000, fitMode: 'contain' }],
    ['office drops a saved cover', { mode: 'office', fitMode: 'cover' }, { mode: 'office', fitMode: 'contain', fps: 20, bitrate: 12000 }],
    ['custom keeps cover', { mode: 'custom', fitMode: 'cover', resolution: '1280x720', fps: 30, bitrate: 2000 }, { mode: 'custom', fitMode: 'cover', resolution: '1280x720', fps: 30, bitrate: 2000 }],
    ['custom with holes falls back to the movie preset', { mode: 'custom', fps: 0 }, { resolution: '1920x1080', fps: 25, bitrate: 15000 }],
    ['gameMode without mode', { gameMode: true }, { mode: 'game', fps: 60, bitrate: 12000 }],
    ['unknown mode', { mode: 'turbo' }, { mode: 'movie' }],
    ['unknown encoder', { encoderPreference: 'ffmpeg' }, { encoderPreference: 'auto' }],
    ['known encoder', { encoderPreference: 'qsvh264enc' }, { encoderPreference: 'qsvh264enc' }],
    ['custom 4K is locked to 30 fps', { mode: 'custom', resolution: '3840x2160', fps: 60, bitrate: 50000 }, { fps: 30 }],
    ['mac audio from audioMac only', { audio: true, audioWindows: true }, { audio: false }],
    ['mac audio on', { audioMac: true }, { audio: true }],
  ])('%s (wired, macOS)', (_what, stored, expected) => {
    expect(loadWebRtcSettings(stored, 'wired', true, defaults)).toMatchObject(expected)
  })

  it.each([
    [{ audioWindows: false, audio: true }, false],
    [{ audio: false }, false],
    [{}, true],
  ])('elsewhere audio of %j is %s', (stored, audio) => {
    expect(loadWebRtcSettings(stored, 'wired', false, defaults).audio).toBe(audio)
  })

  it('saves the other platform audio choice as stored', () => {
    const s = { ...defaults, audio: true, mode: 'game' as const }
    expect(webRtcRecord(s, { audioWindows: false }, true)).toEqual({
      resolution: '1920x1080',
      fps: 25,
      bitrate: 10000,
      audio: true,
      audioMac: true,
      audioWindows: false,
      gameMode: true,
      mode: 'game',
      fitMode: 'contain',
      encoderPreference: 'auto',
    })
    expect(webRtcRecord(s, undefined, true).audioWindows).toBe(true)
    expect(webRtcRecord(s, undefined, false)).toMatchObject({ audioMac: false, audioWindows: true })
    expect(webRtcRecord({ ...s, audio: false }, { audioMac: true }, false)).toMatchObject({ audioMac: true, audioWindows: false })
  })

  it('round-trips a custom record through save and load', () => {
    const s: WebRtcSettings = { ...defaults, mode: 'custom', resolution: '854x480', fps: 24, bitrate: 1000, fitMode: 'fill', audio: true, encoderPreference: 'x264enc' }
    expect(loadWebRtcSettings(webRtcRecord(s, undefined, true), 'wifi_24g', true, defaults)).toEqual(s)
  })
})

describe('direct panel settings', () => {
  it.each([
    ['auto capture forces x264', { captureMode: 'auto', encoder: 'mfh264enc' }, { captureMode: 'auto', encoder: 'x264enc' }],
    ['d3d11 keeps the hardware encoder', { captureMode: 'd3d11', encoder: 'mfh264enc' }, { captureMode: 'd3d11', encoder: 'mfh264enc' }],
    ['d3d11 with an odd encoder', { captureMode: 'd3d11', encoder: 'nvenc' }, { encoder: 'mfh264enc' }],
    ['odd capture mode', { captureMode: 'dxgi' }, { captureMode: 'auto' }],
    ['no mode: inferred from the values', { resolution: '1280x720', fps: 25, bitrate: 2000 }, { mode: 'movie', resolution: '1280x720', fps: 25, bitrate: 2000 }],
    ['no mode, no match: custom with the values', { resolution: '854x480', fps: 24, bitrate: 1000, fitMode: 'fill' }, { mode: 'custom', resolution: '854x480', fps: 24, bitrate: 1000, fitMode: 'fill' }],
    ['zeros fall back to the defaults', { mode: 'custom', resolution: '', fps: 0, bitrate: 0 }, { resolution: '1920x1080', fps: 25, bitrate: 5000 }],
    ['a saved mode gets its preset', { mode: 'game', resolution: '854x480' }, { mode: 'game', resolution: '1280x720', fps: 30, bitrate: 3000 }],
    ['audio off stays off', { audio: false }, { audio: false }],
    ['not a record', 'garbage', { mode: 'movie', resolution: '1280x720', fps: 25, bitrate: 2000, audio: true }],
  ])('%s (wifi_24g)', (_what, stored, expected) => {
    expect(loadDirectSettings(stored, 'wifi_24g')).toMatchObject(expected)
  })

  it('stores the profile beside the values', () => {
    const loaded = loadDirectSettings({ mode: 'office' }, 'wifi_24g')
    expect(directRecord(loaded)).toEqual({
      resolution: '1280x720',
      fps: 20,
      bitrate: 2000,
      audio: true,
      mode: 'office',
      profile: 'motion',
      fitMode: 'contain',
      captureMode: 'auto',
      encoder: 'x264enc',
    })
    expect(directRecord({ ...loaded, resolution: '1920x1080', fps: 30, bitrate: 8000 }).profile).toBe('compatible')
    expect(loadDirectSettings(directRecord({ ...loaded, mode: 'custom', resolution: '854x480' }), 'wifi_24g')).toMatchObject({ mode: 'custom', resolution: '854x480' })
  })
})
