// A web-view WebRTC cast: the signalling relay and its room, the TV's launch and
// close datagrams, the peer connection with its offer changes, and its statistics.
import { invoke } from '../../shell/core'
import { hostOf, type ConnectedDevice } from '../device'
import { getDeploymentSettings } from '../deployment'
import { errorText } from '../log'
import { captureForStart, emptyCapture, releaseCapture, type CaptureResources } from './capture'
import type { MirrorController, WebViewSession } from './controller'
import { postDiagnostics } from './mirrorLog'
import { bitrateKbpsOf, closeParams, contentHintOf, launchParams, looksLikeVpnAddress, TV_COMMAND_PORTS, type AppliedParams, type VideoSourceLike } from './params'
import { adjustOffer, answerWithStartBitrate } from './sdp'

export const SIGNALING_PORT = 18296
export const STATS_INTERVAL_MS = 2000
export const STATS_REPORT_MS = 4000
export const HEALTH_DELAY_MS = 1000

interface Attempt {
  token: number
  id: string
  completed: boolean
  failed: boolean
}

/** A failure inside the peer-connection set-up, already handled for its attempt. */
class StageError extends Error {
  constructor(
    readonly stage: string,
    readonly cause: unknown,
  ) {
    super(errorText(cause))
  }
}

const socketStateName = (ws: WebSocket | null) =>
  ws ? (['CONNECTING', 'OPEN', 'CLOSING', 'CLOSED'][ws.readyState] ?? 'CLOSED') : 'null'

export class WebViewCast implements WebViewSession {
  private capture: CaptureResources = emptyCapture()
  private ws: WebSocket | null = null
  private pc: RTCPeerConnection | null = null
  private attempt: Attempt | null = null
  private statsTimer: ReturnType<typeof setInterval> | undefined
  private lastBytes: number | undefined
  private lastSampleAt = 0
  private lastReportAt = 0
  private c!: MirrorController
  // The first offer of a socket on its way through the relay: settled by its
  // echo (true), or false once the socket is replaced, closed or torn down.
  private firstOffer: { ws: WebSocket; settle: (relayed: boolean) => void } | null = null

  attach(c: MirrorController): void {
    this.c = c
  }

  socketState(): string {
    return socketStateName(this.ws)
  }

  attemptSettled(token: number): boolean {
    const a = this.attempt
    return !a || a.token !== token || a.completed || a.failed
  }

  markFailed(token: number): void {
    if (this.attempt && this.attempt.token === token) this.attempt.failed = true
  }

  async localAddressFor(device: ConnectedDevice): Promise<string> {
    const ip = await invoke('get_local_ip_for_target', { targetIp: device ? hostOf(device.ip) : null })
    if (looksLikeVpnAddress(ip)) {
      this.c?.log.add(
        `[Network Warning] 本机地址 ${ip} 疑似 VPN/虚拟网卡地址，电视端可能无法连接。如电脑开启了 Clash/Mihomo 等代理的 TUN 模式，请尝试关闭或设置局域网直连`,
      )
    }
    return ip
  }

  async sendLaunch(device: ConnectedDevice, localIp: string, port: number, deviceId: string, roomId: string): Promise<void> {
    if (!device) return
    const wsUrl = `ws://${localIp}:${port}/ws/${roomId}`
    this.c.log.add(`发送 WebRTC 指令: ${wsUrl} -> ${hostOf(device.ip)} (ports: ${TV_COMMAND_PORTS.join(',')})`)
    for (const p of TV_COMMAND_PORTS) {
      try {
        await invoke('send_command', { params: launchParams(device, deviceId, wsUrl, p) })
      } catch (error) {
        this.c.log.add(`[UDP Error] Failed to send to port ${p}: ${errorText(error)}`)
      }
    }
  }

  sendClose(device: ConnectedDevice, deviceId: string): void {
    this.c.log.add(`[Stop] 发送关闭指令到 ${hostOf(device.ip)} (ports: ${TV_COMMAND_PORTS.join(',')})...`)
    for (const p of TV_COMMAND_PORTS) {
      invoke('send_command', { params: closeParams(device, deviceId, p) }).catch((e) => console.warn('close datagram failed:', e))
    }
  }

  teardown(): void {
    this.settleFirstOffer(false)
    this.stopStats()
    releaseCapture(this.capture)
    this.capture = emptyCapture()
    if (this.pc) {
      this.pc.close()
      this.pc = null
    }
    if (this.ws) {
      const ws = this.ws
      this.ws = null
      ws.close()
    }
    if (this.c) this.c.state.peerConnectionState = 'closed'
  }

  async start(
    c: MirrorController,
    deviceId: string,
    token: number,
    roomId: string,
    _source: VideoSourceLike | null,
    given: AppliedParams,
  ): Promise<void> {
    this.c = c
    const s = c.state
    const log = (t: string) => c.log.add(t)
    if (!c.tokenActive(token)) return
    log('正在启动 WebRTC 流程...')
    const params = given ?? s.applied ?? { ...c.castingParams(), protocol: s.activeProtocol, recommendationApplied: false, recommendationReason: '' }
    const hint = contentHintOf(params.mode)
    log(`[Config] contentHint=${hint}`)

    const capture = emptyCapture()
    this.capture = capture
    if (!(await captureForStart(c, capture, token, roomId, hint, params))) return
    if (!c.tokenActive(token)) {
      releaseCapture(capture)
      return
    }

    const device = c.connectedDevice
    const attemptId = `webview:${roomId}:${token}`
    log(`[Step 2] 启动信令服务器 (尝试端口 ${SIGNALING_PORT})...`)
    let port: number
    try {
      port = Number(await invoke('start_signaling_server', { port: SIGNALING_PORT }))
      log(`[Signaling] 服务器启动成功，运行在端口: ${port}`)
    } catch (error) {
      const text = errorText(error)
      log(`[Signaling Error] ${text}`)
      c.log.report({
        protocol: 'webrtc',
        transport: 'webview',
        stage: 'signaling_server',
        reason: 'start_signaling_server_failed',
        error: text,
        attemptId,
        deviceName: device?.name ?? null,
        deviceIp: device?.ip ?? null,
        sourceId: s.selectedSourceId || null,
      })
      c.trackCastFail({ protocol: 'webrtc', type: 'legacy', stage: 'signaling_server', error: text })
      releaseCapture(capture)
      s.isStreaming = false
      return
    }

    await new Promise((r) => setTimeout(r, HEALTH_DELAY_MS))
    try {
      const res = await fetch(`http://127.0.0.1:${port}/health`)
      if (res.ok) log(`[Health] 服务器 HTTP 响应正常: ${await res.text()}`)
      else log(`[Health Error] 无法连接到服务器 HTTP 接口: HTTP ${res.status}`)
    } catch (error) {
      log(`[Health Error] 无法连接到服务器 HTTP 接口: ${errorText(error)}`)
    }
    if (!c.tokenActive(token)) {
      releaseCapture(capture)
      return
    }

    let localIp: string
    try {
      localIp = await this.localAddressFor(device as ConnectedDevice)
    } catch (error) {
      // Without the address the TV cannot be told where to join: end this start.
      log(`[Network Error] 获取本机地址失败: ${errorText(error)}`)
      c.ui.toast.error(`获取本机地址失败：${errorText(error)}`)
      releaseCapture(capture)
      s.isStreaming = false
      s.attemptToken = 0
      return
    }
    if (!c.tokenActive(token)) {
      releaseCapture(capture)
      return
    }

    const attempt: Attempt = { token, id: attemptId, completed: false, failed: false }
    this.attempt = attempt
    s.signalingUrl = `ws://${localIp}:${port}/ws/${roomId}`
    log(device ? `[Network] 使用本机地址 ${localIp}（目标设备 ${hostOf(device.ip)}）` : `[Network] 使用本机地址 ${localIp}`)
    const local = `ws://127.0.0.1:${port}/ws/${roomId}`
    log(`[Step 3] 连接信令服务器: ${local}`)
    if (this.ws) {
      const old = this.ws
      this.ws = null
      old.close()
    }
    this.settleFirstOffer(false)
    const ws = new WebSocket(local)
    this.ws = ws
    const fail = (stage: string, error: unknown, reason = `${stage}_failed`) => c.failAttempt(token, stage, error, reason)

    ws.onopen = async () => {
      if (!c.tokenActive(token) || ws !== this.ws || ws.readyState !== WebSocket.OPEN) return
      log('[WS] 信令服务器连接成功')
      const d = c.connectedDevice
      if (!d) {
        log('[Error] 未连接设备，无法发送启动指令')
        c.ui.toast.error('未连接设备，请先连接设备')
        void c.requestStop('legacy_missing_connected_device')
        return
      }
      try {
        log(`[Auto] 检测到已连接设备: ${d.name} (${d.ip})，准备发送指令...`)
        const relayed = this.relayed(ws)
        await this.negotiate(token)
        // The page's socket sends on its own time, the launch datagram goes at once: a
        // TV that joined before this offer reached the relay would answer it too, and
        // that older answer or its candidates meet the connection its "ready" makes.
        // The relay passes a message to its sender as well, in order, so the echo of
        // the first offer tells that it has gone by; only then is the TV told of the room.
        if (!(await relayed) || !c.tokenActive(token) || ws !== this.ws) return
        await this.sendLaunch(d, localIp, port, deviceId, roomId)
      } catch (error) {
        if (error instanceof StageError) return
        log(`[Error] onopen 异常: ${errorText(error)}`)
        fail('signaling_onopen', error)
      }
    }
    ws.onmessage = async (event) => {
      if (!c.tokenActive(token)) return
      let msg: { type?: string; sender?: string; sdp?: string; candidate?: RTCIceCandidateInit; message?: string }
      try {
        msg = JSON.parse(String(event.data))
      } catch (error) {
        fail('message_parse', error)
        return
      }
      if (!msg || typeof msg !== 'object') return
      if (msg.sender === 'pc') {
        if (msg.type === 'offer' && this.firstOffer?.ws === ws) this.settleFirstOffer(true)
        return
      }
      const stage =
        msg.type === 'answer'
          ? 'set_remote_description'
          : msg.type === 'candidate'
            ? 'add_ice_candidate'
            : msg.type === 'ready'
              ? 'receiver_ready_negotiation'
              : `message_${msg.type ?? 'unknown'}`
      try {
        switch (msg.type) {
          case 'answer': {
            // Nothing ties an answer to its offer: a TV that joins before the first
            // offer answers it and also sends "ready", whose fresh connection then
            // meets that older answer before its own offer is out. Only a connection
            // waiting for an answer takes one.
            const pc = this.pc
            if (!pc || pc.signalingState !== 'have-local-offer') {
              log(`[WS] 忽略过期的 Answer (signalingState=${pc?.signalingState ?? 'none'})`)
              break
            }
            await pc.setRemoteDescription({
              type: 'answer',
              sdp: answerWithStartBitrate(msg.sdp ?? '', bitrateKbpsOf(c.state.bitrate), c.state.mode),
            })
            break
          }
          case 'candidate':
            if (msg.candidate) await this.pc?.addIceCandidate(msg.candidate)
            break
          case 'ready':
            await this.negotiate(token)
            break
          case 'receiver_stalled':
            log(`[WS] 大屏端检测到视频卡顿 (Legacy): ${msg.message || 'unknown'}`)
            break
          case 'ice_restart':
            log(`[WS] 大屏端请求 ICE Restart: ${msg.message || 'unknown'}，当前保留故障现场，不执行自动重连`)
            log('[WebRTC Recovery] 已禁用自动恢复，保留故障现场用于排查 (reason=ice_restart_requested)')
            break
          default:
            break
        }
      } catch (error) {
        if (error instanceof StageError) return
        fail(stage, error)
      }
    }
    ws.onerror = () => {
      if (this.firstOffer?.ws === ws) this.settleFirstOffer(false)
      if (!c.tokenActive(token) || attempt.completed) return
      log('[WS Error] 信令连接错误')
      fail('signaling_socket_error', 'WebSocket signaling error', 'signaling_socket_error')
    }
    ws.onclose = (event) => {
      if (this.firstOffer?.ws === ws) this.settleFirstOffer(false)
      if (!c.tokenActive(token) || attempt.completed) return
      const why = event.reason || 'none'
      log(`[WS] 信令服务器连接已关闭 code=${event.code} reason=${why}`)
      fail('signaling_socket_closed', `WebSocket closed code=${event.code} reason=${why}`, 'signaling_socket_closed')
    }
  }

  /** True once the relay has echoed the next offer sent on `ws`. */
  private relayed(ws: WebSocket): Promise<boolean> {
    this.settleFirstOffer(false)
    return new Promise((settle) => (this.firstOffer = { ws, settle }))
  }

  private settleFirstOffer(relayed: boolean): void {
    const waiting = this.firstOffer
    this.firstOffer = null
    waiting?.settle(relayed)
  }

  /** A fresh peer connection and its offer; a failed stage fails the attempt and is rethrown. */
  private async negotiate(token: number): Promise<void> {
    const c = this.c
    const s = c.state
    const log = (t: string) => c.log.add(t)
    const stage = async <T>(name: string, fn: () => Promise<T> | T): Promise<T> => {
      try {
        return await fn()
      } catch (error) {
        c.failAttempt(token, name, error, `${name}_failed`)
        throw new StageError(name, error)
      }
    }
    log('[Step 4] 初始化 PeerConnection...')
    if (this.pc) this.pc.close()
    const { stun_host } = await getDeploymentSettings()
    const pc = new RTCPeerConnection({ iceServers: stun_host ? [{ urls: `stun:${stun_host}:19302` }] : [] })
    this.pc = pc
    pc.onicecandidate = (e) => {
      if (!e.candidate || this.ws?.readyState !== WebSocket.OPEN) return
      this.ws.send(JSON.stringify({ type: 'candidate', candidate: e.candidate.toJSON(), sender: 'pc' }))
    }
    pc.onconnectionstatechange = () => {
      if (pc !== this.pc) return
      const state = pc.connectionState
      s.peerConnectionState = state
      log(`[PC State] ${state}`)
      if (state === 'connected') {
        if (this.attempt && this.attempt.token === token) this.attempt.completed = true
        this.startStats()
      } else if (state === 'disconnected' || state === 'failed') {
        this.stopStats()
        if (c.tokenActive(token)) c.failAttempt(token, 'peer_connection_state', `PeerConnection state=${state}`, 'peer_connection_state_failed')
        else log('[Warning] 连接断开，但保持屏幕共享状态，等待用户操作...')
      }
    }
    await stage('peer_connection_init', () => {
      const local = this.capture.localStream
      if (!local) throw new Error('Local stream is missing!')
      for (const t of local.getTracks()) pc.addTrack(t, local)
    })
    // Before the first negotiation the engine may list no encoding yet and takes
    // none added: the limits then go on once the local description is set.
    let deferred = false
    const applyLimits = async () => {
      const sender = pc.getSenders().find((x) => x.track?.kind === 'video')
      if (!sender) return
      const kbps = bitrateKbpsOf(s.bitrate)
      const p = sender.getParameters()
      if (!p.encodings || !p.encodings.length) {
        if (!deferred) {
          deferred = true
          return
        }
        p.encodings = [{}]
      }
      deferred = false
      p.encodings[0].maxBitrate = kbps * 1000
      p.encodings[0].maxFramerate = s.fps
      await sender.setParameters(p)
      log(`[Config] sender maxBitrate=${kbps}kbps maxFramerate=${s.fps}`)
    }
    await stage('apply_sender_parameters', applyLimits)
    log('[Step 4.1] 创建 Offer...')
    const offer = await stage('create_offer', async () => {
      const o = await pc.createOffer()
      return {
        type: o.type,
        sdp: adjustOffer(o.sdp ?? '', {
          resolution: s.resolution,
          fps: s.fps,
          bitrateKbps: bitrateKbpsOf(s.bitrate),
          mode: s.mode,
          audio: s.audio,
        }),
      }
    })
    await stage('set_local_description', () => pc.setLocalDescription(offer))
    if (deferred) await stage('apply_sender_parameters', applyLimits)
    await stage('send_offer', () => {
      if (this.ws?.readyState !== WebSocket.OPEN) throw new Error('Signaling socket is not open when sending offer')
      this.ws.send(JSON.stringify({ type: 'offer', sdp: offer.sdp, sender: 'pc' }))
    })
  }

  private startStats(): void {
    if (this.statsTimer !== undefined) return
    this.statsTimer = setInterval(() => void this.sample(), STATS_INTERVAL_MS)
  }

  private stopStats(): void {
    if (this.statsTimer !== undefined) clearInterval(this.statsTimer)
    this.statsTimer = undefined
    this.lastReportAt = 0
    this.lastBytes = undefined
    this.lastSampleAt = 0
  }

  private async sample(): Promise<void> {
    const pc = this.pc
    if (!pc) return
    let report: RTCStatsReport
    try {
      report = await pc.getStats()
    } catch (error) {
      console.warn('getStats failed:', error)
      return
    }
    const now = Date.now()
    let pairRtt: number | undefined
    let out: Record<string, any> | undefined
    let remote: Record<string, any> | undefined
    report.forEach((r: any) => {
      if (r.type === 'candidate-pair' && r.state === 'succeeded' && typeof r.currentRoundTripTime === 'number') {
        if (pairRtt === undefined && (r.nominated || r.selected)) pairRtt = Math.round(r.currentRoundTripTime * 1000)
      } else if (r.type === 'outbound-rtp' && r.kind === 'video') out = r
      else if (r.type === 'remote-inbound-rtp' && r.kind === 'video') remote = r
    })
    const one = (v: number) => Math.round(v * 10) / 10
    let kbps: number | undefined
    const outboundVideo: Record<string, unknown> = {}
    if (out) {
      if (out.framesPerSecond) this.c.state.currentFps = Math.round(out.framesPerSecond)
      const bytes = Number(out.bytesSent ?? 0)
      if (this.lastBytes !== undefined && bytes >= this.lastBytes && now > this.lastSampleAt) {
        kbps = one(((bytes - this.lastBytes) * 8) / (now - this.lastSampleAt))
      }
      this.lastBytes = bytes
      this.lastSampleAt = now
      Object.assign(outboundVideo, {
        width: out.frameWidth,
        height: out.frameHeight,
        fps: typeof out.framesPerSecond === 'number' ? one(out.framesPerSecond) : undefined,
        codecId: out.codecId,
        packetsSent: out.packetsSent,
        bitrateKbps: kbps,
      })
    }
    const remoteInboundVideo: Record<string, unknown> = {}
    if (remote) {
      Object.assign(remoteInboundVideo, {
        roundTripTimeMs: typeof remote.roundTripTime === 'number' ? one(remote.roundTripTime * 1000) : undefined,
        jitterMs: typeof remote.jitter === 'number' ? one(remote.jitter * 1000) : undefined,
        packetsLost: remote.packetsLost,
        nackCount: out?.nackCount,
        pliCount: out?.pliCount,
      })
    }
    if (!(out || remote) || now - this.lastReportAt < STATS_REPORT_MS) return
    this.lastReportAt = now
    const size = out && out.frameWidth ? `${out.frameWidth}x${out.frameHeight}` : ''
    const parts: string[] = []
    const send = [size, outboundVideo.fps !== undefined ? `${outboundVideo.fps}fps` : '', kbps !== undefined ? `${kbps}kbps` : '']
      .filter(Boolean)
      .join(' ')
    parts.push(`send=${send || '-'}`)
    if (pairRtt !== undefined) parts.push(`pairRtt=${pairRtt}ms`)
    if (remoteInboundVideo.roundTripTimeMs !== undefined) parts.push(`remoteRtt=${remoteInboundVideo.roundTripTimeMs}ms`)
    if (remoteInboundVideo.jitterMs !== undefined) parts.push(`jitter=${remoteInboundVideo.jitterMs}ms`)
    if (out?.nackCount !== undefined) parts.push(`nack=${out.nackCount}`)
    if (out?.pliCount !== undefined) parts.push(`pli=${out.pliCount}`)
    if (remote?.packetsLost !== undefined) parts.push(`lost=${remote.packetsLost}`)
    this.c.log.add(`[WebRTC Metrics] ${parts.join(' ')}`)
    postDiagnostics('C', 'MainLayout:startStatsMonitoring', '[DEBUG] webrtc metrics snapshot', {
      outboundVideo,
      remoteInboundVideo,
      selectedPairRttMs: pairRtt ?? null,
    })
  }
}
