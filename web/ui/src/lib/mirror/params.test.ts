import { describe, expect, it } from 'vitest'
import {
  bitrateKbpsOf,
  blockMessage,
  fitRect,
  isValidSource,
  looksLikeVpnAddress,
  officePreset,
  randomRoomSecret,
  roomIdFor,
  closeParams,
  launchParams,
  peerStateLabel,
} from './params'

describe('casting parameters', () => {
  it.each([
    ['weak', { resolution: '1280x720', fps: 20, bitrateKbps: 2000 }],
    ['medium', { resolution: '1920x1080', fps: 20, bitrateKbps: 5000 }],
    ['strong', { resolution: '1920x1080', fps: 20, bitrateKbps: 6000 }],
    ['', { resolution: '1920x1080', fps: 20, bitrateKbps: 5000 }],
    ['unknown', { resolution: '1920x1080', fps: 20, bitrateKbps: 5000 }],
  ])('office preset for tier %j', (tier, preset) => {
    expect(officePreset(tier)).toEqual(preset)
  })

  it.each([
    ['15000k', 15000],
    ['6000k', 6000],
    ['800', 800],
    ['0k', 15000],
    ['k', 15000],
    ['fast', 15000],
    ['-5k', 15000],
    ['', 15000],
  ])('bitrate text %j counts as %d kbps', (text, kbps) => {
    expect(bitrateKbpsOf(text)).toBe(kbps)
  })
})

describe('room ids', () => {
  it('keep the readable parts around 128 random bits', () => {
    const id = roomIdFor('tv:10.0.0.5', 1765790000123, 3)
    expect(id).toMatch(/^tv_10_0_0_5-[0-9a-f]{32}-1765790000123-3$/)
  })

  it.each([
    ['tv:10.0.0.5', 'tv_10_0_0_5'],
    ['remote-192.168.1.4', 'remote-192_168_1_4'],
    ['名字 /x?', '____x_'],
    ['A-z_09', 'A-z_09'],
  ])('device id %j becomes %j', (id, safe) => {
    expect(roomIdFor(id, 1, 1, 'S')).toBe(`${safe}-S-1-1`)
  })

  it('differ in their secret every time', () => {
    const seen = new Set(Array.from({ length: 200 }, () => randomRoomSecret()))
    expect(seen.size).toBe(200)
    for (const s of seen) expect(s).toMatch(/^[0-9a-f]{32}$/)
  })
})

describe('sources and reset phase', () => {
  it.each([
    [null, false],
    [{ id: 'display-1', type: 'display', width: 1920, height: 1080 }, true],
    [{ id: 'display-1', type: 'display', width: 100, height: 50 }, true],
    [{ id: 'window-1', type: 'window', width: 160, height: 90 }, true],
    [{ id: 'window-1', type: 'window', width: 159, height: 400 }, false],
    [{ id: 'window-1', type: 'window', width: 400, height: 89 }, false],
    [{ id: 'display-1', width: 0, height: 1080 }, false],
    [{ id: 'display-1', width: Number.NaN, height: 1080 }, false],
    [{ id: 'display-1', width: Infinity, height: 1080 }, false],
    [{ id: 'display-1' }, false],
  ])('source %j is valid: %s', (source, valid) => {
    expect(isValidSource(source as never)).toBe(valid)
  })

  it.each([
    ['idle', 0, 10, ''],
    ['stopping', 0, 10, '正在等待本地管道和电视端退出，请稍后再重新投屏'],
    ['cooldown', 2000, 0, '正在重置投屏状态，约 2 秒后开始校验投屏源'],
    ['cooldown', 2000, 1001, '正在重置投屏状态，约 1 秒后开始校验投屏源'],
    ['cooldown', 2000, 2000, ''],
    ['source_invalid', 0, 10, '当前投屏源还未恢复稳定，请刷新并重新选择投屏源后再试'],
  ] as const)('phase %s, deadline %d, now %d: %j', (phase, deadline, now, text) => {
    expect(blockMessage(phase, deadline, now)).toBe(text)
  })
})

describe('peer connection state on the panel', () => {
  it.each([
    ['new', '等待连接'],
    ['connecting', '正在连接'],
    ['connected', '已连接'],
    ['disconnected', '连接中断'],
    ['failed', '连接失败'],
    ['closed', '连接已关闭'],
    ['checking', '状态未知'],
    ['', ''],
    [undefined, ''],
  ] as const)('%s: %j', (state, label) => {
    expect(peerStateLabel(state)).toBe(label)
  })
})

describe('letterbox geometry', () => {
  it.each([
    ['contain', 1920, 1080, 1440, 900, { left: 96, top: 0, width: 1728, height: 1080 }],
    ['cover', 1920, 1080, 1440, 900, { left: 0, top: -60, width: 1920, height: 1200 }],
    ['fill', 1920, 1080, 1440, 900, { left: 0, top: 0, width: 1920, height: 1080 }],
    ['other', 1920, 1080, 1920, 1080, { left: 0, top: 0, width: 1920, height: 1080 }],
    // odd sizes lose a pixel, the position stays
    ['contain', 1280, 721, 1000, 1000, { left: 279, top: 0, width: 720, height: 720 }],
    ['contain', 1281, 721, 1281, 721, { left: 0, top: 0, width: 1280, height: 720 }],
  ])('%s of %dx%d over %dx%d', (fit, cw, ch, vw, vh, rect) => {
    expect(fitRect(fit, cw, ch, vw, vh)).toEqual(rect)
  })
})

describe('TV datagrams and addresses', () => {
  it.each([
    ['100.96.1.2', true],
    ['100.64.0.1', true],
    ['100.127.9.9', true],
    ['100.128.0.1', false],
    ['100.63.0.1', false],
    ['198.18.0.1', true],
    ['198.19.4.4', true],
    ['169.254.3.3', true],
    ['192.168.1.20', false],
  ])('%s looks like a VPN address: %s', (ip, vpn) => {
    expect(looksLikeVpnAddress(ip)).toBe(vpn)
  })

  it('address the TV without the port its record carries', () => {
    const device = { id: 'remote-192.168.1.40', name: 'TV', ip: '192.168.1.40:52359' }
    const launch = launchParams(device, 'tv-1', 'ws://192.168.1.2:18296/ws/r', 52358)
    expect(launch).toEqual({
      device_ip: '192.168.1.40',
      device_port: 52358,
      event_name: 'start_nv',
      event_data: {
        action: 'start_nv',
        pkg: 'tv.brellin.quorvane.pchelper',
        from: 'tessaly_desktop',
        splash: -1,
        args: { url: 'webrtc', params: { ws_url: 'ws://192.168.1.2:18296/ws/r', device_name: '青禾PC端', port: 52358 } },
      },
      device_id: 'tv-1',
    })
    expect(closeParams(device, 'tv-1', 52359)).toMatchObject({
      device_ip: '192.168.1.40',
      device_port: 52359,
      event_name: 'nv_cmd',
      event_data: { args: { intention: 'nv_close', from: 'tessaly_desktop', data: { pkgs: ['tv.brellin.quorvane.pchelper'] } } },
    })
  })
})
