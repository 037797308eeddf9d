import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { MirrorController, type MirrorUi, type WebViewSession } from './controller'
import type { ConnectedDevice } from '../device'
import { installMockShell, type MockShell } from '../../testing/mockShell'

const TV: ConnectedDevice = { id: 'remote-10.0.0.5', name: '客厅电视', ip: '10.0.0.5:52358', raw: { id: 'tv:10.0.0.5' } }

class FakeSession implements WebViewSession {
  starts: Array<{ deviceId: string; token: number; roomId: string; params: any }> = []
  closes: string[] = []
  teardowns = 0
  settled = new Set<number>()
  c!: MirrorController
  attach(c: MirrorController) {
    this.c = c
  }
  async start(_c: MirrorController, deviceId: string, token: number, roomId: string, _s: unknown, params: any) {
    this.starts.push({ deviceId, token, roomId, params })
  }
  teardown() {
    this.teardowns++
  }
  sendClose(device: ConnectedDevice) {
    this.closes.push(device.ip)
  }
  async sendLaunch() {}
  async localAddressFor() {
    return '10.0.0.2'
  }
  socketState() {
    return 'OPEN'
  }
  attemptSettled(token: number) {
    return this.settled.has(token)
  }
  markFailed(token: number) {
    this.settled.add(token)
  }
}

let shell: MockShell
let session: FakeSession
let toasts: string[]
let modal: number
let events: Array<{ kind: string; id?: string; extra?: unknown }>
let device: ConnectedDevice | null

function ui(): MirrorUi {
  const push = (kind: string) => (t: string) => void toasts.push(`${kind}:${t}`)
  return {
    toast: {
      success: push('success'),
      info: push('info'),
      warning: push('warning'),
      error: push('error'),
      sticky: (t) => {
        toasts.push(`sticky:${t}`)
        return () => toasts.push('sticky-closed')
      },
      timed: (k, t) => void toasts.push(`${k}:${t}`),
    },
    openConnectModal: () => void modal++,
    openAudioSetup: async () => undefined,
    alert: async () => undefined,
    currentView: () => 'mirror',
  }
}

function controller() {
  return new MirrorController({
    ui: ui(),
    session,
    mac: true,
    device: () => device,
    track: (kind, r) => void events.push({ kind, id: r.id, extra: r.extra }),
  })
}
const flush = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve()
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'setInterval', 'clearInterval', 'clearTimeout', 'Date'] })
  vi.setSystemTime(Date.parse('2026-12-15T10:00:00Z'))
  shell = installMockShell()
  session = new FakeSession()
  toasts = []
  modal = 0
  events = []
  device = TV
})
afterEach(() => {
  vi.useRealTimers()
  delete globalThis.__CORVEL_INTERNALS__
})

describe('start guards', () => {
  it.each([
    ['stopping', 0, '正在等待本地管道和电视端退出，请稍后再重新投屏'],
    ['source_invalid', 0, '当前投屏源还未恢复稳定，请刷新并重新选择投屏源后再试'],
    ['cooldown', 1500, '正在重置投屏状态，约 2 秒后开始校验投屏源'],
    ['idle', 400, '正在重置投屏状态，约 1 秒后开始校验投屏源'],
  ] as const)('phase %s with %d ms left refuses with its message', async (phase, left, message) => {
    const c = controller()
    c.state.resetPhase = phase
    c.state.cooldownDeadline = Date.now() + left
    expect(await c.requestWebViewStart({ mode: 'movie' })).toBe(false)
    expect(toasts).toEqual([`warning:${message}`])
    expect(c.log.lines).toEqual([`[Guard] ${message}`])
    expect(shell.callsOf('check_host_reachable')).toEqual([])
    expect(events.map((e) => e.id)).toEqual(['CAST_START'])
  })

  it('without a device asks for one', async () => {
    device = null
    const c = controller()
    expect(await c.requestWebViewStart({ mode: 'movie' })).toBe(false)
    expect(toasts).toEqual(['warning:请先选择设备'])
    expect(modal).toBe(1)
    expect(c.state.attemptCounter).toBe(0)
  })

  it('an unreachable TV clears the attempt and opens the device dialog', async () => {
    shell.respond('check_host_reachable', { result: false })
    const c = controller()
    expect(await c.requestWebViewStart({ mode: 'movie' })).toBe(false)
    expect(shell.callsOf('check_host_reachable')).toEqual([{ ip: '10.0.0.5' }])
    expect(toasts).toEqual(['sticky:正在连接设备...', 'sticky-closed', 'warning:无法连接到设备，请确认设备在线或重新选择'])
    expect(events.at(-1)).toEqual({ kind: 'exposure', id: 'CAST_FAIL', extra: { protocol: 'webview_webrtc', error: 'device_offline' } })
    expect(modal).toBe(1)
    expect([c.state.attemptToken, c.state.roomId, c.state.isStreaming]).toEqual([0, '', false])
    expect(c.log.lines.at(-1)).toBe('[Connection] Device 10.0.0.5 unreachable.')
  })

  it('a failing reachability check is an error, not an offline TV', async () => {
    shell.respond('check_host_reachable', { error: 'ping: not found' })
    const c = controller()
    expect(await c.requestWebViewStart({ mode: 'movie' })).toBe(false)
    expect(toasts.at(-1)).toBe('error:连接检查失败')
    expect(c.log.lines.at(-1)).toBe('[Connection Error] ping: not found')
    expect(events.at(-1)?.extra).toEqual({ protocol: 'webview_webrtc', error: 'connection_check_failed' })
    expect(modal).toBe(0)
  })

  it('a reachable TV starts the session with a fresh room of its raw id', async () => {
    const c = controller()
    expect(await c.requestWebViewStart({ mode: 'movie', resolution: '1920x1080', fps: 30, bitrate: 12000 })).toBe(true)
    expect(c.state.isStreaming).toBe(true)
    expect(session.starts).toHaveLength(1)
    const { roomId, token, deviceId } = session.starts[0]
    expect(deviceId).toBe('tv:10.0.0.5')
    expect(token).toBe(1)
    expect(roomId).toMatch(new RegExp(`^tv_10_0_0_5-[0-9a-f]{32}-${Date.now()}-1$`))
    expect(c.log.lines).toContain(`[Session] WebRTC room=${roomId}`)
  })
})

describe('network recommendation', () => {
  it('never assesses outside office mode', async () => {
    const c = controller()
    await c.requestWebViewStart({ mode: 'movie', resolution: '3840x2160', fps: 30, bitrate: 20000 })
    expect(shell.callsOf('assess_cast_network')).toEqual([])
    expect(session.starts[0].params).toMatchObject({
      resolution: '3840x2160',
      fps: 30,
      bitrateKbps: 20000,
      recommendationApplied: false,
      recommendationReason: 'WebRTC 已按面板所选参数启动',
    })
  })

  it.each([
    ['weak', '1280x720', 2000, '弱'],
    ['medium', '1920x1080', 5000, '中'],
    ['strong', '1920x1080', 6000, '强'],
    [undefined, '1920x1080', 5000, '中'],
  ])('office mode on a %s network casts %s at 20 fps and %d kbps', async (tier, resolution, kbps, label) => {
    shell.respond('assess_cast_network', { result: { network_tier: tier, reason: 'Wi-Fi 信号' } })
    const c = controller()
    await c.requestWebViewStart({ mode: 'office', resolution: '3840x2160', fps: 60, bitrate: 30000 })
    expect(shell.callsOf('assess_cast_network')).toEqual([{ targetIp: '10.0.0.5' }])
    expect(session.starts[0].params).toMatchObject({ resolution, fps: 20, bitrateKbps: kbps, recommendationApplied: true, networkTier: tier ?? 'medium' })
    expect([c.state.resolution, c.state.fps, c.state.bitrate]).toEqual([resolution, 20, `${kbps}k`])
    expect(toasts).toContain(`info:检测到当前网络为${label}档，已应用office模式推荐：${resolution} / 20fps / ${kbps}kbps`)
    expect(c.log.lines).toContain(`[Network] Wi-Fi 信号 -> ${resolution} / 20fps / ${kbps}kbps`)
  })

  it('an empty mode is office; a failed assessment keeps the panel values', async () => {
    shell.respond('assess_cast_network', { error: 'no adapter' })
    const c = controller()
    await c.requestWebViewStart({ mode: '', resolution: '1280x720', fps: 25, bitrate: 0 })
    expect(c.state.mode).toBe('office')
    expect(session.starts[0].params).toMatchObject({ resolution: '1280x720', fps: 25, bitrateKbps: 15000, recommendationReason: '网络检测失败，已使用当前设置' })
    expect(c.log.lines).toContain('[Network Assess Warning] no adapter')
  })
})

describe('stop, cool-down and the source check', () => {
  it('a start asked for while a stop runs waits for it and is refused by the cool-down', async () => {
    const c = controller()
    await c.requestWebViewStart({ mode: 'movie' })
    let release!: () => void
    shell.handle('auto_save_webrtc_log', () => new Promise<void>((r) => (release = r)))
    const stopping = c.requestStop()
    const again = c.requestWebViewStart({ mode: 'movie' })
    await flush()
    expect(c.state.resetPhase).toBe('stopping')
    release()
    await stopping
    expect(await again).toBe(false)
    expect(toasts.slice(-2)).toEqual([
      'warning:WebRTC 投屏已停止，正在重置投屏状态，约 2 秒后开始校验投屏源',
      'warning:正在重置投屏状态，约 2 秒后开始校验投屏源',
    ])
    expect(session.starts).toHaveLength(1)
  })

  it('tells the TV to close, saves the log, tears down and cools down for 2 s', async () => {
    const c = controller()
    await c.mount()
    await c.requestWebViewStart({ mode: 'movie' })
    await c.requestStop('manual')
    expect(session.closes).toEqual(['10.0.0.5:52358'])
    expect(session.teardowns).toBe(1)
    const saved = shell.callsOf('auto_save_webrtc_log')[0].logs as string[]
    expect(saved.at(-1)).toBe('[WebRTC Stop] 进入重置流程，reason=manual')
    expect(saved).toContain('正在停止推流... reason=manual')
    expect(shell.logs.find((l) => l.msg.startsWith('[Mirror] stopStream called'))).toEqual({
      msg: '[Mirror] stopStream called reason=manual useNativeStream=false isStreaming=true currentView=mirror',
      level: 'warn',
    })
    expect([c.state.isStreaming, c.state.roomId, c.state.attemptToken, c.state.resetPhase]).toEqual([false, '', 0, 'cooldown'])
    expect(c.isWebRtcStartBlocked.value).toBe(true)
    await vi.advanceTimersByTimeAsync(2250)
    await flush()
    expect(c.state.resetPhase).toBe('idle')
    expect(c.blockMessage.value).toBe('')
    expect(await c.requestWebViewStart({ mode: 'movie' })).toBe(true)
  })

  it('a source that shrank to a tiny window blocks until a valid one is chosen', async () => {
    const c = controller()
    shell.respond('get_video_sources', { result: [{ id: 'window-7', type: 'window', width: 1280, height: 720 }] })
    await c.mount()
    await flush()
    expect(c.state.selectedSourceId).toBe('window-7')
    await c.requestWebViewStart({ mode: 'movie' })
    shell.respond('get_video_sources', {
      result: [
        { id: 'window-7', type: 'window', width: 150, height: 80 },
        { id: 'display-1', type: 'display', width: 1920, height: 1080 },
      ],
    })
    await c.requestStop()
    await vi.advanceTimersByTimeAsync(2250)
    await flush()
    expect(c.state.resetPhase).toBe('source_invalid')
    expect(await c.requestWebViewStart({ mode: 'movie' })).toBe(false)
    expect(toasts.at(-1)).toBe('warning:当前投屏源还未恢复稳定，请刷新并重新选择投屏源后再试')
    c.setSelectedSourceId('display-1')
    await nextTick()
    expect(c.state.resetPhase).toBe('idle')
  })

  it('asks for the pictures only once the list has been drawn', async () => {
    const frames: Array<() => void> = []
    vi.stubGlobal('requestAnimationFrame', (cb: () => void) => frames.push(cb))
    try {
      shell.respond('get_video_sources', { result: [{ id: 'window-7', type: 'window', width: 1280, height: 720 }] })
      shell.respond('get_thumbnail', { result: 'T' })
      shell.respond('get_source_app_icon', { result: 'I' })
      const c = controller()
      await c.refreshSources()
      await vi.advanceTimersByTimeAsync(100)
      expect([shell.callsOf('get_thumbnail'), shell.callsOf('get_source_app_icon')]).toEqual([[], []])
      frames.splice(0).forEach((f) => f())
      await vi.advanceTimersByTimeAsync(0)
      await flush()
      expect(shell.callsOf('get_thumbnail')).toEqual([{ sourceId: 'window-7' }])
      expect(c.state.sources[0]).toMatchObject({ thumbnail: 'T', app_icon: 'I' })
    } finally {
      vi.unstubAllGlobals()
    }
  })

  it('a failed list keeps the sources and says so', async () => {
    shell.respond('get_video_sources', { error: 'no display' })
    const c = controller()
    await expect(c.refreshSources()).rejects.toBe('no display')
    expect(toasts).toEqual(['warning:无法获取投屏源列表'])
  })
})

describe('attempt failures', () => {
  it('are handled once per attempt and reset the session', async () => {
    const c = controller()
    await c.mount()
    await flush()
    await c.requestWebViewStart({ mode: 'movie' })
    const { token, roomId } = session.starts[0]
    c.failAttempt(token, 'signaling_socket_closed', 'WebSocket closed code=1006 reason=none', 'signaling_socket_closed')
    c.failAttempt(token, 'signaling_socket_closed', 'again', 'signaling_socket_closed')
    await flush()
    expect(c.log.lines.filter((l) => l.startsWith('[Legacy WebRTC Error]'))).toEqual([
      '[Legacy WebRTC Error][signaling_socket_closed] WebSocket closed code=1006 reason=none',
    ])
    const uploads = shell.callsOf('auto_upload_mirror_failure_logs')
    expect(uploads).toHaveLength(1)
    expect(uploads[0].context).toMatchObject({ attempt_id: `webview:${roomId}:${token}`, device_ip: '10.0.0.5:52358', source_id: 'display-1' })
    expect(events.filter((e) => e.id === 'CAST_FAIL')).toHaveLength(1)
    expect(c.log.lines).toContain('[WebRTC Stop] 进入重置流程，reason=legacy_signaling_socket_closed')
    expect(c.state.isStreaming).toBe(false)
  })

  it('of a superseded attempt do nothing', async () => {
    const c = controller()
    await c.requestWebViewStart({ mode: 'movie' })
    await c.requestStop()
    c.failAttempt(1, 'message_parse', 'bad', 'message_parse_failed')
    expect(shell.callsOf('auto_upload_mirror_failure_logs')).toEqual([])
  })
})

describe('relaunch and tray text', () => {
  it('a relaunch while casting stops, passes its own cool-down and casts again in a new room', async () => {
    const c = controller()
    await c.refreshSources()
    await c.requestWebViewStart({ mode: 'movie' })
    const relaunch = c.relaunch()
    await vi.advanceTimersByTimeAsync(900)
    await relaunch
    expect(session.starts.map((s) => s.token)).toEqual([1, 2])
    expect(session.starts[1].roomId).not.toBe(session.starts[0].roomId)
    expect(session.teardowns).toBe(1)
    expect(toasts.at(-1)).toBe('success:已重新拉起 WebRTC')
    expect([c.state.isStreaming, c.state.resetPhase, c.isWebRtcStartBlocked.value]).toEqual([true, 'idle', false])
    expect(c.log.lines.some((l) => l.startsWith('[Guard]'))).toBe(false)
    // The ended cool-down's timer is gone: nothing checks the source behind the new cast's back.
    await vi.advanceTimersByTimeAsync(3000)
    expect(c.state.resetPhase).toBe('idle')
  })

  it('a relaunch whose source is gone after the stop is refused with the source message, without success', async () => {
    const c = controller()
    await c.refreshSources()
    await c.requestWebViewStart({ mode: 'movie' })
    // The window shrank below 160x90 by the time the stop lists the sources again.
    shell.respond('get_video_sources', { result: [{ id: 'display-1', type: 'window', width: 120, height: 80 }] })
    const relaunch = c.relaunch()
    await vi.advanceTimersByTimeAsync(900)
    await relaunch
    expect(session.starts).toHaveLength(1)
    expect(toasts).not.toContain('success:已重新拉起 WebRTC')
    expect(toasts.at(-1)).toBe('warning:当前投屏源还未恢复稳定，请刷新并重新选择投屏源后再试')
  })

  it("the user's own stop and start keep the cool-down", async () => {
    const c = controller()
    await c.refreshSources()
    await c.requestWebViewStart({ mode: 'movie' })
    await c.requestStop()
    await vi.advanceTimersByTimeAsync(800)
    expect(await c.requestWebViewStart({ mode: 'movie' })).toBe(false)
    expect(toasts.at(-1)).toBe('warning:正在重置投屏状态，约 2 秒后开始校验投屏源')
    expect(session.starts).toHaveLength(1)
  })

  it('follows the streaming flag and the device name', async () => {
    const c = controller()
    await c.mount()
    await c.requestWebViewStart({ mode: 'movie' })
    await nextTick()
    await flush()
    device = null
    await c.updateTrayText()
    expect(shell.callsOf('set_tray_mirror_text').map((a) => a.text)).toEqual(['镜像投屏 (客厅电视)', '停止镜像 (客厅电视)', '停止镜像'])
  })
})

describe('preferred protocol', () => {
  it.each([
    [true, { settings: { mirrorProtocol: 'rtsp' } }, 'webview_webrtc'],
    [false, { settings: { mirrorProtocol: 'rtsp' } }, 'direct'],
    [false, { settings: {} }, 'webview_webrtc'],
    [false, { mirror_protocol: 'native_webrtc' }, 'webview_webrtc'],
    [false, {}, 'direct'],
  ])('on mac=%s the store %j gives %s', async (mac, store, protocol) => {
    shell = installMockShell({ store })
    shell.respond('get_native_webrtc_boot_policy', { result: { native_allowed: true } })
    const c = new MirrorController({ ui: ui(), session, mac, device: () => device, track: () => undefined })
    await c.mount()
    expect(c.state.preferredProtocol).toBe(protocol)
  })
})
