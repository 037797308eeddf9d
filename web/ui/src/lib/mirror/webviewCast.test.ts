// The web-view cast against stand-ins of the web view's WebSocket, peer
// connection and media facilities: what goes to the relay and to the TV.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { MirrorController, type MirrorUi } from './controller'
import { WebViewCast } from './webviewCast'
import type { ConnectedDevice } from '../device'
import { installMockShell, type MockShell } from '../../testing/mockShell'

class FakeTrack {
  enabled = true
  contentHint = ''
  stopped = false
  listeners: Record<string, Array<() => void>> = {}
  constructor(
    readonly kind: string,
    readonly label = kind,
  ) {}
  stop() {
    this.stopped = true
  }
  getSettings() {
    return { width: 1920, height: 1080, frameRate: 30 }
  }
  addEventListener(type: string, fn: () => void) {
    ;(this.listeners[type] ??= []).push(fn)
  }
}
class FakeStream {
  tracks: FakeTrack[]
  constructor(tracks: FakeTrack[] = []) {
    this.tracks = [...tracks]
  }
  getTracks() {
    return this.tracks
  }
  getVideoTracks() {
    return this.tracks.filter((t) => t.kind === 'video')
  }
  getAudioTracks() {
    return this.tracks.filter((t) => t.kind === 'audio')
  }
  addTrack(t: FakeTrack) {
    this.tracks.push(t)
  }
}

const sockets: FakeSocket[] = []
class FakeSocket {
  static OPEN = 1
  readyState = 0
  sent: any[] = []
  // as the relay: every message reaches its sender too, after it has gone by
  echoes = true
  onopen?: () => unknown
  onmessage?: (e: { data: string }) => unknown
  onerror?: () => unknown
  onclose?: (e: { code: number; reason: string }) => unknown
  constructor(readonly url: string) {
    sockets.push(this)
  }
  send(text: string) {
    this.sent.push(JSON.parse(text))
    if (this.echoes) queueMicrotask(() => void this.hear(text))
  }
  close() {
    this.readyState = 3
  }
  open() {
    this.readyState = 1
    return this.onopen?.()
  }
  hear(msg: unknown) {
    return this.onmessage?.({ data: typeof msg === 'string' ? msg : JSON.stringify(msg) })
  }
}

const pcs: FakePeer[] = []
class FakePeer {
  closed = false
  connectionState = 'new'
  remote: any
  candidates: any[] = []
  senders: Array<{ track: FakeTrack; params: any; getParameters(): any; setParameters(p: any): Promise<void> }> = []
  onicecandidate?: (e: { candidate: unknown }) => void
  onconnectionstatechange?: () => void
  constructor(readonly config: any) {
    pcs.push(this)
  }
  addTrack(track: FakeTrack) {
    const s = {
      track,
      params: { encodings: [] as any[] },
      getParameters() {
        return structuredClone(this.params)
      },
      async setParameters(p: any) {
        this.params = p
      },
    }
    this.senders.push(s)
  }
  getSenders() {
    return this.senders
  }
  async createOffer() {
    return { type: 'offer', sdp: 'v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=rtpmap:96 VP8/90000\r\n' }
  }
  signalingState = 'stable'
  async setLocalDescription() {
    this.signalingState = 'have-local-offer'
  }
  async setRemoteDescription(d: any) {
    // as the engine: an answer with no offer out is an error
    if (this.signalingState !== 'have-local-offer') throw new Error(`Called in wrong state: ${this.signalingState}`)
    this.signalingState = 'stable'
    this.remote = d
  }
  async addIceCandidate(c: any) {
    this.candidates.push(c)
  }
  async getStats() {
    return new Map()
  }
  close() {
    this.closed = true
  }
  state(s: string) {
    this.connectionState = s
    this.onconnectionstatechange?.()
  }
}

const TV: ConnectedDevice = { id: 'remote-192.168.1.40', name: 'TV', ip: '192.168.1.40:52359', raw: { id: 'tv-40' } }
let shell: MockShell
let toasts: string[]
let display: () => Promise<FakeStream>

const ui = (): MirrorUi => ({
  toast: {
    success: (t) => void toasts.push(t),
    info: (t) => void toasts.push(t),
    warning: (t) => void toasts.push(t),
    error: (t) => void toasts.push(t),
    sticky: () => () => undefined,
    timed: (_k, t) => void toasts.push(t),
  },
  openConnectModal: () => undefined,
  openAudioSetup: async () => undefined,
  alert: async () => undefined,
  currentView: () => 'mirror',
})

const flush = async () => {
  for (let i = 0; i < 30; i++) await Promise.resolve()
}

async function started(payload = { mode: 'game', useNative: true, resolution: '1920x1080', fps: 30, bitrate: 8000 }) {
  const c = new MirrorController({ ui: ui(), session: new WebViewCast(), mac: true, device: () => TV, track: () => undefined })
  const run = c.requestWebViewStart(payload)
  await vi.advanceTimersByTimeAsync(1100)
  await run
  return c
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'setInterval', 'clearInterval', 'clearTimeout'] })
  shell = installMockShell()
  shell.handle('get_local_ip_for_target', () => '100.96.1.2')
  toasts = []
  sockets.length = 0
  pcs.length = 0
  display = async () => new FakeStream([new FakeTrack('video', 'screen')])
  Object.assign(globalThis, {
    WebSocket: FakeSocket,
    RTCPeerConnection: FakePeer,
    MediaStream: FakeStream,
    fetch: async () => ({ ok: true, text: async () => 'OK' }),
  })
  Object.defineProperty(globalThis, 'navigator', {
    configurable: true,
    value: { userAgent: 'Mac OS X', mediaDevices: { getDisplayMedia: () => display() } },
  })
})
afterEach(() => {
  vi.useRealTimers()
  delete globalThis.__CORVEL_INTERNALS__
})

describe('web-view cast', () => {
  it('joins the room on loopback and tells the TV the LAN address on both ports, VPN or not', async () => {
    const c = await started()
    expect(shell.callsOf('start_signaling_server')).toEqual([{ port: 18296 }])
    expect(sockets).toHaveLength(1)
    expect(sockets[0].url).toBe(`ws://127.0.0.1:18296/ws/${c.state.roomId}`)
    await sockets[0].open()
    await flush()
    const launches = shell.callsOf('send_command').map((a) => a.params)
    expect(launches.map((p) => [p.device_ip, p.device_port, p.event_name])).toEqual([
      ['192.168.1.40', 52358, 'start_nv'],
      ['192.168.1.40', 52359, 'start_nv'],
    ])
    expect(launches[0].event_data.args.params.ws_url).toBe(`ws://100.96.1.2:18296/ws/${c.state.roomId}`)
    expect(c.log.lines.some((l) => l.startsWith('[Network Warning] 本机地址 100.96.1.2 疑似 VPN'))).toBe(true)
    // the first offer leaves at once, with the sender limits of the panel
    expect(sockets[0].sent.map((m) => [m.type, m.sender])).toEqual([['offer', 'pc']])
    expect(pcs[0].senders[0].params.encodings[0]).toEqual({ maxBitrate: 8_000_000, maxFramerate: 30 })
    expect(sockets[0].sent[0].sdp).toContain('b=AS:8000')
  })

  it('tells the TV of the room only once the relay has passed the first offer on, so the TV cannot see it', async () => {
    const launches = () => shell.callsOf('send_command').filter((a) => a.params.event_name === 'start_nv')
    // A TV told at once could join before the page's socket has handed the offer to
    // the relay, answer it, and its answer and candidates would meet the connection
    // its "ready" makes (seen as "addIceCandidate ... The remote description was null").
    await started()
    const ws = sockets[0]
    ws.echoes = false
    const opened = ws.open() // its handler waits for the echo
    await flush()
    expect(ws.sent.map((m) => m.type)).toEqual(['offer'])
    expect(launches()).toEqual([])
    // another member's offer is not the relay passing ours on
    await ws.hear({ type: 'offer', sdp: ws.sent[0].sdp, sender: 'tv' })
    await flush()
    expect(launches()).toEqual([])
    await ws.hear(ws.sent[0])
    await opened
    expect(launches().map((a) => a.params.device_port)).toEqual([52358, 52359])
  })

  it('a socket that closes while the first offer is on its way sends no launch and fails once', async () => {
    const launches = () => shell.callsOf('send_command').filter((a) => a.params.event_name === 'start_nv')
    const c = await started()
    const lost = sockets[0]
    lost.echoes = false
    const opened = lost.open()
    await flush()
    lost.onclose?.({ code: 1006, reason: '' })
    await opened
    await flush()
    expect(launches()).toEqual([])
    expect(shell.callsOf('auto_upload_mirror_failure_logs').map((u) => u.context.stage)).toEqual(['signaling_socket_closed'])
    expect(c.state.isStreaming).toBe(false)
  })

  it('answers every "ready" with a fresh peer connection, ignores its own echoes, takes answer and candidates', async () => {
    await started()
    const ws = sockets[0]
    await ws.open()
    await flush()
    await ws.hear({ type: 'offer', sdp: 'echo', sender: 'pc' })
    await ws.hear({ type: 'ready' })
    await flush()
    await ws.hear({ type: 'ready', sender: 'tv' })
    await flush()
    expect(pcs).toHaveLength(3)
    expect(pcs.map((p) => p.closed)).toEqual([true, true, false])
    expect(ws.sent.filter((m) => m.type === 'offer')).toHaveLength(3)
    await ws.hear({ type: 'answer', sdp: 'v=0 answer' })
    await ws.hear({ type: 'candidate', candidate: { candidate: 'candidate:1 1 udp 1 10.0.0.9 5000 typ host', sdpMid: '0', sdpMLineIndex: 0 } })
    await ws.hear({ type: 'candidate' })
    expect(pcs[2].remote).toEqual({ type: 'answer', sdp: 'v=0 answer' })
    expect(pcs[2].candidates).toHaveLength(1)
    pcs[2].state('connected')
    expect(pcs[2].connectionState).toBe('connected')
    // once connected, the socket closing changes nothing
    ws.onclose?.({ code: 1006, reason: '' })
    pcs[2].state('failed')
    await flush()
    expect(shell.callsOf('auto_upload_mirror_failure_logs')).toEqual([])
  })

  it('an answer no connection waits for is dropped, not a failed cast', async () => {
    await started()
    const ws = sockets[0]
    await ws.open()
    await flush()
    // the TV answers the first offer, then its "ready" starts a fresh connection
    // whose own offer is not out yet when the older answer arrives
    const createOffer = FakePeer.prototype.createOffer
    let release!: () => void
    const held = new Promise<void>((r) => (release = r))
    FakePeer.prototype.createOffer = async function (this: FakePeer) {
      await held
      return createOffer.call(this)
    }
    let renegotiated: unknown
    try {
      renegotiated = ws.hear({ type: 'ready' })
      await flush()
      await ws.hear({ type: 'answer', sdp: 'v=0 first' })
    } finally {
      FakePeer.prototype.createOffer = createOffer
      release()
    }
    await renegotiated
    await flush()
    expect(pcs).toHaveLength(2)
    expect(pcs[1].remote).toBeUndefined()
    await ws.hear({ type: 'answer', sdp: 'v=0 second' })
    expect(pcs[1].remote).toEqual({ type: 'answer', sdp: 'v=0 second' })
    // a second answer to an answered offer changes nothing either
    await ws.hear({ type: 'answer', sdp: 'v=0 again' })
    expect(pcs[1].remote).toEqual({ type: 'answer', sdp: 'v=0 second' })
    expect(shell.callsOf('auto_upload_mirror_failure_logs')).toEqual([])
  })

  it('a socket closed before the TV connected fails the attempt once, with report and reset', async () => {
    const c = await started()
    const ws = sockets[0]
    await ws.open()
    await flush()
    ws.onclose?.({ code: 1006, reason: '' })
    ws.onerror?.()
    await flush()
    const uploads = shell.callsOf('auto_upload_mirror_failure_logs')
    expect(uploads.map((u) => [u.context.stage, u.context.error])).toEqual([['signaling_socket_closed', 'WebSocket closed code=1006 reason=none']])
    expect(c.state.isStreaming).toBe(false)
    expect(shell.callsOf('send_command').filter((a) => a.params.event_name === 'nv_cmd').map((a) => a.params.device_port)).toEqual([52358, 52359])
  })

  it('text that is not JSON fails the attempt at message_parse', async () => {
    await started()
    await sockets[0].open()
    await sockets[0].hear('not json')
    await flush()
    expect(shell.callsOf('auto_upload_mirror_failure_logs')[0].context).toMatchObject({ stage: 'message_parse', reason: 'message_parse_failed' })
  })

  it('a relay that cannot start reports, clears the flag and releases the capture', async () => {
    shell.respond('start_signaling_server', { error: 'Failed to bind signaling server: Address in use' })
    const screen = new FakeTrack('video', 'screen')
    display = async () => new FakeStream([screen])
    const c = await started()
    expect(sockets).toEqual([])
    expect(c.state.isStreaming).toBe(false)
    expect(screen.stopped).toBe(true)
    expect(shell.callsOf('auto_upload_mirror_failure_logs')[0].context).toMatchObject({
      stage: 'signaling_server',
      reason: 'start_signaling_server_failed',
    })
  })

  it.each([
    ['NotAllowedError: Permission denied', 0],
    ['NotReadableError: Could not start video source', 1],
  ])('a screen capture failing with %j reports %d time(s) and shows the toast', async (text, reports) => {
    display = async () => {
      throw new Error(text)
    }
    const c = await started()
    await flush()
    expect(toasts).toContain('获取屏幕权限失败')
    expect(c.state.isStreaming).toBe(false)
    expect(shell.callsOf('auto_upload_mirror_failure_logs')).toHaveLength(reports)
    expect(shell.callsOf('start_signaling_server')).toEqual([])
  })

  it('a failed local-address lookup ends the start and clears the flag', async () => {
    shell.respond('get_local_ip_for_target', { error: 'no route to host' })
    const c = await started()
    expect(c.state.isStreaming).toBe(false)
    expect(sockets).toEqual([])
    expect(toasts).toContain('获取本机地址失败：no route to host')
  })

  it.each([
    ['makes the frames of the captured track', false],
    ['gives a track of its own', true],
  ])('a standard cast sends the letterboxed picture the platform %s: no canvas, no frame tick', async (_, own) => {
    const made = new FakeTrack('video', 'letterboxed')
    const screen = Object.assign(new FakeTrack('video', 'screen'), {
      asked: [] as Array<[number, number]>,
      fitOf: (() => '') as () => string,
      async qvLetterbox(w: number, h: number, fitOf: () => string) {
        this.asked.push([w, h])
        this.fitOf = fitOf
        return own ? made : this
      },
    })
    const sent = own ? made : screen
    display = async () => new FakeStream([screen])
    const c = await started({ mode: 'movie', useNative: false, resolution: '1280x720', fps: 30, bitrate: 6000 })
    expect(screen.asked).toEqual([[1280, 720]])
    expect(sent.contentHint).toBe('detail')
    expect(shell.callsOf('start_frame_tick')).toEqual([])
    await sockets[0].open()
    await flush()
    expect(pcs[0].senders[0].track).toBe(sent)
    // The fit mode is read as frames come.
    expect(screen.fitOf()).toBe('contain')
    c.updateFitMode('cover')
    expect(screen.fitOf()).toBe('cover')
    expect(c.log.lines).toContain('[Step 1.2] 画面标准化完成，输出 1280x720')

    // The picture going away stops the cast once, as the canvas's source would.
    const stops = vi.spyOn(c, 'requestStop')
    for (const fn of sent.listeners.ended ?? []) fn()
    expect(stops.mock.calls).toEqual([['canvas_source_track_ended']])
    await stops.mock.results[0].value
    expect([screen.stopped, made.stopped]).toEqual([true, own])
  })

  it.each([
    ['macOS', undefined],
    ['Linux', { name: 'Linux', computer: '电脑', screenMirroring: false }],
  ])('the system-audio alerts on %s tell what to do there', async (name, system) => {
    shell = installMockShell(system ? { system } : {})
    shell.handle('get_local_ip_for_target', () => '100.96.1.2')
    const alerts: string[] = []
    const audioStart = async () => {
      const c = new MirrorController({
        ui: { ...ui(), alert: async (title, text) => void alerts.push(`${title}: ${text}`) },
        session: new WebViewCast(),
        mac: true,
        device: () => TV,
        track: () => undefined,
      })
      const run = c.requestWebViewStart({ mode: 'game', useNative: true, resolution: '1920x1080', fps: 30, bitrate: 8000, audio: true })
      await vi.advanceTimersByTimeAsync(1100)
      await run
      await c.requestStop('test')
      await vi.advanceTimersByTimeAsync(3000)
    }
    // The sink is there but its monitor is not listed; then no BlackHole input at all.
    shell.respond('check_and_install_audio_driver', { error: 'BlackHole driver exists but audio device is not visible. Please reboot macOS.' })
    await audioStart()
    shell.respond('check_and_install_audio_driver', { result: null })
    Object.assign(navigator.mediaDevices, {
      getUserMedia: async () => new FakeStream([new FakeTrack('audio', 'mic')]),
      enumerateDevices: async () => [{ kind: 'audioinput', label: 'Built-in Microphone', deviceId: 'm' }],
    })
    await audioStart()
    expect(alerts).toHaveLength(2)
    if (name === 'macOS') {
      expect(alerts[0]).toBe('需要重启系统: 驱动文件已存在，但系统仍未加载 BlackHole 设备。请重启 Mac 后重试。')
      expect(alerts[1]).toContain('“音频 MIDI 设置”')
    } else {
      expect(alerts[0]).toMatch(/^需要重启声音服务: .*PulseAudio 或 PipeWire/)
      expect(alerts[1]).toMatch(/^未识别到 BlackHole: .*Monitor of BlackHole 2ch 存在，并重新打开应用。$/)
      for (const a of alerts) expect(a).not.toMatch(/Mac|MIDI|系统设置/)
    }
  })
})
