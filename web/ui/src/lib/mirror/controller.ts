// The mirroring session controller of the main window: one cast at a time, its
// gates, its reset phase and cool-down, the sources and the tray text.
import { computed, reactive, watch, type WatchStopHandle } from 'vue'
import type { TidelinkNetworkWarning } from '../../shell/contract'
import { invoke } from '../../shell/core'
import { normalizeMirrorProtocol, type MirrorProtocol } from '../appSettings'
import { hostOf, type ConnectedDevice } from '../device'
import { afterNextFrame } from '../firstFrame'
import { errorText, logMessage } from '../log'
import { isMacUserAgent } from '../platform'
import { loadStore } from '../plugins'
import { trackClick, trackPageExposure, type AnalyticsRecordInput } from '../tracker'
import { MirrorLog, postDiagnostics } from './mirrorLog'
import {
  bitrateKbpsOf,
  blockMessage,
  deviceIdOf,
  isValidSource,
  officePreset,
  roomIdFor,
  sizeOf,
  tierLabel,
  type AppliedParams,
  type CastingParams,
  type ResetPhase,
  type VideoSourceLike,
} from './params'

export const COOLDOWN_MS = 2000
export const COOLDOWN_TICK_MS = 250
export const RELAUNCH_PAUSE_MS = 800

export interface WebRtcStartPayload {
  resolution?: string
  fps?: number
  audio?: boolean
  bitrate?: number
  useNative?: boolean
  fitMode?: string
  mode?: string
  encoderPreference?: string
}

/** The dialogs and notices the controller needs from the layout. */
export interface MirrorUi {
  toast: {
    success(text: string): void
    info(text: string): void
    warning(text: string): void
    error(text: string): void
    /** An info toast that stays until the returned function closes it. */
    sticky(text: string): () => void
    /** The start notice: closable, shown for the given time. */
    timed(kind: 'success', text: string, ms: number): void
  }
  openConnectModal(): void
  openAudioSetup(): Promise<void>
  alert(title: string, text: string): Promise<void>
  currentView(): string
}

/** The casting path behind the controller (the web view's WebRTC, the direct sender). */
export interface WebViewSession {
  attach(c: MirrorController): void
  start(c: MirrorController, deviceId: string, token: number, roomId: string, source: VideoSourceLike | null, params: AppliedParams): Promise<void>
  teardown(): void
  sendClose(device: ConnectedDevice, deviceId: string): void
  sendLaunch(device: ConnectedDevice, localIp: string, port: number, deviceId: string, roomId: string): Promise<void>
  localAddressFor(device: ConnectedDevice): Promise<string>
  socketState(): string
  /** True once the attempt of this token reached "connected" or failed. */
  attemptSettled(token: number): boolean
  markFailed(token: number): void
}

export interface DirectDriver {
  start(c: MirrorController, payload: Record<string, unknown>): Promise<boolean>
  stop(c: MirrorController): Promise<void>
  relaunch(c: MirrorController): Promise<void>
  updateFitMode(c: MirrorController, fit: string): Promise<void>
  onNetworkWarning(c: MirrorController, payload: TidelinkNetworkWarning): void
}

export type Tracker = (kind: 'click' | 'exposure', record: AnalyticsRecordInput) => void
const defaultTracker: Tracker = (kind, record) => void (kind === 'click' ? trackClick(record) : trackPageExposure(record))

export interface ControllerDeps {
  ui: MirrorUi
  session: WebViewSession
  direct?: DirectDriver
  track?: Tracker
  mac?: boolean
  now?: () => number
  /** The connected device as the layout holds it. */
  device: () => ConnectedDevice | null
}

export class MirrorController {
  readonly mac: boolean
  readonly log: MirrorLog
  readonly ui: MirrorUi
  readonly session: WebViewSession
  readonly direct?: DirectDriver
  private readonly trackFn: Tracker
  private readonly now: () => number
  private readonly device: () => ConnectedDevice | null
  private queue: Promise<unknown> = Promise.resolve()
  private cooldownTimer: ReturnType<typeof setInterval> | undefined
  private stops: WatchStopHandle[] = []

  readonly state
  readonly blockMessage
  readonly isWebRtcStartBlocked

  constructor(deps: ControllerDeps) {
    this.mac = deps.mac ?? isMacUserAgent()
    this.now = deps.now ?? Date.now
    this.ui = deps.ui
    this.session = deps.session
    this.direct = deps.direct
    this.trackFn = deps.track ?? defaultTracker
    this.device = deps.device
    this.log = new MirrorLog(this.now)
    this.session.attach(this)
    const initial: MirrorProtocol = this.mac ? 'webview_webrtc' : 'direct'
    this.state = reactive({
      activeProtocol: initial as MirrorProtocol,
      preferredProtocol: initial as MirrorProtocol,
      isStreaming: false,
      resolution: '1920x1080',
      fps: 25,
      bitrate: '15000k',
      fitMode: 'contain',
      mode: 'movie',
      encoderPreference: 'auto',
      audio: false,
      useNativeStream: false,
      captureMode: 'auto',
      directEncoder: 'x264enc',
      applied: null as AppliedParams | null,
      sources: [] as VideoSourceLike[],
      selectedSourceId: '',
      attemptCounter: 0,
      attemptToken: 0,
      roomId: '',
      signalingUrl: '',
      resetPhase: 'idle' as ResetPhase,
      cooldownDeadline: 0,
      clock: this.now(),
      phaseGeneration: 0,
      networkWarning: null as TidelinkNetworkWarning | null,
      runtimeDebugEnabled: false,
      nativeAllowed: true,
      peerConnectionState: 'new',
      currentFps: 0,
    })
    this.blockMessage = computed(() => blockMessage(this.state.resetPhase, this.state.cooldownDeadline, this.state.clock))
    this.isWebRtcStartBlocked = computed(() => this.blockMessage.value !== '')
  }

  get connectedDevice(): ConnectedDevice | null {
    return this.device()
  }

  selectedSource(): VideoSourceLike | null {
    return this.state.sources.find((s) => s.id === this.state.selectedSourceId) ?? null
  }

  track(kind: 'click' | 'exposure', record: AnalyticsRecordInput) {
    try {
      this.trackFn(kind, record)
    } catch (error) {
      console.warn('usage event failed:', error)
    }
  }

  trackCastStart() {
    const d = this.connectedDevice
    this.track('click', {
      id: 'CAST_START',
      name: '开始投屏',
      pageId: 'mirror_home',
      pageName: '首页',
      contentId: d?.ip ?? '',
      contentName: d?.name ?? '',
      extra: { protocol: this.state.activeProtocol },
    })
  }

  trackCastFail(extra: Record<string, unknown>) {
    this.track('exposure', { id: 'CAST_FAIL', name: '投屏失败', pageId: 'mirror_home', pageName: '首页', extra })
  }

  trackCastSuccess(extra: Record<string, unknown>) {
    this.track('exposure', { id: 'CAST_SUCCESS', name: '投屏成功', pageId: 'mirror_home', pageName: '首页', extra })
  }

  // ---- mount and unmount -------------------------------------------------

  /** The layout's mount steps that belong to the controller. */
  async mount(): Promise<void> {
    void this.refreshSources().catch(() => undefined)
    await this.readPreferredProtocol()
    if (!this.mac) await this.readNativePolicy()
    this.stops.push(
      watch(
        () => [this.state.isStreaming, this.connectedDevice] as const,
        () => void this.updateTrayText(),
        { immediate: true },
      ),
    )
    // While the source is in doubt, every change of the choice or the list checks again.
    this.stops.push(
      watch(
        () => [this.state.selectedSourceId, this.state.sources.map((s) => `${s.id}:${s.width}x${s.height}`).join(',')],
        () => {
          if (this.state.resetPhase === 'source_invalid') this.validateSelectedSource()
        },
      ),
    )
  }

  unmount(): void {
    this.stopCooldownTimer()
    for (const stop of this.stops.splice(0)) stop()
  }

  async readPreferredProtocol(): Promise<void> {
    try {
      const store = await loadStore()
      const settings = await store.get<Record<string, unknown>>('settings')
      let value: unknown = settings && typeof settings === 'object' ? settings.mirrorProtocol : undefined
      if (!value) value = await store.get('mirror_protocol')
      if (!value && settings !== undefined && settings !== null) value = 'webview_webrtc'
      this.setPreferredProtocol(value)
    } catch (error) {
      console.warn('reading the mirror protocol failed:', error)
    }
  }

  setPreferredProtocol(value: unknown) {
    this.state.preferredProtocol = normalizeMirrorProtocol(value, this.mac)
  }

  async readNativePolicy(): Promise<void> {
    try {
      const policy = await invoke(
        'get_native_webrtc_boot_policy',
      )
      if (policy && policy.native_allowed === false) {
        this.state.nativeAllowed = false
        this.log.add(
          `[Native WebRTC][启动守卫] 当前机器命中 ${policy.strategy_id ?? ''}，默认切换到 WebView WebRTC，并禁用原生 WebRTC 入口：${policy.reason ?? ''}`,
        )
      }
    } catch (error) {
      this.log.add(`[Native WebRTC][启动守卫] 启动判定失败，保留当前协议设置: ${errorText(error)}`)
    }
  }

  async updateTrayText(): Promise<void> {
    const d = this.connectedDevice
    const name = d?.name || (d?.ip ? hostOf(d.ip) : '')
    const base = this.state.isStreaming ? '停止镜像' : '镜像投屏'
    try {
      await invoke('set_tray_mirror_text', { text: name ? `${base} (${name})` : base })
    } catch (error) {
      console.warn('set_tray_mirror_text failed:', error)
    }
  }

  // ---- sources -----------------------------------------------------------

  async refreshSources(): Promise<void> {
    let list: VideoSourceLike[]
    try {
      list = (await invoke('get_video_sources')) ?? []
    } catch (error) {
      console.warn('get_video_sources failed:', error)
      this.ui.toast.warning('无法获取投屏源列表')
      throw error
    }
    // As text: the shell's log receives console arguments as strings, where an object is "[object Object]".
    console.info('video sources:', JSON.stringify(list))
    const old = new Map(this.state.sources.map((s) => [s.id, s]))
    this.state.sources = list.map((s) => {
      const had = old.get(s.id)
      return { ...s, thumbnail: had?.thumbnail ?? s.thumbnail, app_icon: had?.app_icon ?? s.app_icon }
    })
    if (!this.state.selectedSourceId && list.length) this.state.selectedSourceId = list[0].id
    // The pictures are grabbed and encoded at the back end: not while the
    // list (the first view at start) is still to be drawn.
    void afterNextFrame().then(() => this.loadPictures(list))
  }

  private loadPictures(list: VideoSourceLike[]) {
    const store = (id: string, key: 'thumbnail' | 'app_icon', value: string | null) => {
      if (!value) return
      const s = this.state.sources.find((x) => x.id === id)
      if (s) s[key] = value
    }
    for (const s of list) {
      invoke('get_thumbnail', { sourceId: s.id }).then(
        (t) => store(s.id, 'thumbnail', t),
        (e) => console.warn('get_thumbnail failed:', e),
      )
      const mine = this.state.sources.find((x) => x.id === s.id)
      if (s.id.startsWith('window-') && !mine?.app_icon) {
        invoke('get_source_app_icon', { sourceId: s.id }).then(
          (i) => store(s.id, 'app_icon', i),
          (e) => console.warn('get_source_app_icon failed:', e),
        )
      }
    }
  }

  setSelectedSourceId(id: string) {
    this.state.selectedSourceId = id
  }

  // ---- reset phase and cool-down -------------------------------------------

  setPhase(phase: ResetPhase) {
    if (phase !== 'cooldown') this.stopCooldownTimer()
    if (phase === 'idle' || phase === 'stopping') this.state.phaseGeneration++
    this.state.resetPhase = phase
  }

  private stopCooldownTimer() {
    if (this.cooldownTimer !== undefined) clearInterval(this.cooldownTimer)
    this.cooldownTimer = undefined
  }

  startCooldown() {
    this.stopCooldownTimer()
    this.state.resetPhase = 'cooldown'
    this.state.cooldownDeadline = this.now() + COOLDOWN_MS
    this.state.clock = this.now()
    this.cooldownTimer = setInterval(() => {
      this.state.clock = this.now()
      if (this.state.clock < this.state.cooldownDeadline) return
      this.stopCooldownTimer()
      void this.checkSourceAfterCooldown()
    }, COOLDOWN_TICK_MS)
  }

  private async checkSourceAfterCooldown() {
    const generation = ++this.state.phaseGeneration
    await this.refreshSources().catch(() => undefined)
    if (generation === this.state.phaseGeneration) this.validateSelectedSource()
  }

  validateSelectedSource() {
    if (this.state.resetPhase === 'stopping' || this.state.cooldownDeadline > this.now()) return
    this.state.resetPhase = isValidSource(this.selectedSource()) ? 'idle' : 'source_invalid'
  }

  /** The guard reads the time itself: the clock only moves while cooling down. */
  currentBlockMessage(): string {
    this.state.clock = this.now()
    return this.blockMessage.value
  }

  // ---- start ---------------------------------------------------------------

  enqueue<T>(op: () => Promise<T>): Promise<T> {
    const run = this.queue.then(op)
    this.queue = run.catch(() => undefined)
    return run
  }

  applyWebRtcPayload(p: WebRtcStartPayload) {
    const s = this.state
    if (p.resolution !== undefined) s.resolution = p.resolution
    if (p.fps !== undefined) s.fps = p.fps
    if (p.audio !== undefined) s.audio = !!p.audio
    if (p.useNative !== undefined) s.useNativeStream = !!p.useNative
    if (p.bitrate) s.bitrate = `${p.bitrate}k`
    if (p.fitMode !== undefined) s.fitMode = p.fitMode
    s.mode = p.mode || 'office'
    s.encoderPreference = p.encoderPreference || 'auto'
  }

  castingParams(): CastingParams {
    const s = this.state
    return {
      resolution: s.resolution,
      fps: s.fps,
      bitrateKbps: bitrateKbpsOf(s.bitrate),
      audio: s.audio,
      mode: s.mode,
      fitMode: s.fitMode,
      encoderPreference: s.encoderPreference,
    }
  }

  async recommend(): Promise<AppliedParams> {
    const params = this.castingParams()
    let applied: AppliedParams
    if (params.mode !== 'office') {
      applied = { ...params, protocol: this.state.activeProtocol, recommendationApplied: false, recommendationReason: 'WebRTC 已按面板所选参数启动' }
    } else {
      try {
        const d = this.connectedDevice
        const result = await invoke('assess_cast_network', {
          targetIp: d ? hostOf(d.ip) : null,
        })
        const tier = result?.network_tier || 'medium'
        applied = {
          ...params,
          ...officePreset(tier),
          protocol: this.state.activeProtocol,
          recommendationApplied: true,
          recommendationReason: result?.reason || '已根据当前网络状态应用推荐参数',
          networkTier: tier,
        }
      } catch (error) {
        this.log.add(`[Network Assess Warning] ${errorText(error)}`)
        applied = { ...params, protocol: this.state.activeProtocol, recommendationApplied: false, recommendationReason: '网络检测失败，已使用当前设置' }
      }
    }
    const s = this.state
    s.applied = applied
    s.resolution = applied.resolution
    s.fps = applied.fps
    s.bitrate = `${applied.bitrateKbps}k`
    s.audio = applied.audio
    s.mode = applied.mode
    s.fitMode = applied.fitMode
    s.encoderPreference = applied.encoderPreference
    const summary = `${applied.resolution} / ${applied.fps}fps / ${applied.bitrateKbps}kbps`
    if (applied.recommendationApplied) {
      this.log.add(`[Network] ${applied.recommendationReason} -> ${summary}`)
      this.ui.toast.info(`检测到当前网络为${tierLabel(applied.networkTier ?? '')}档，已应用${applied.mode}模式推荐：${summary}`)
    } else if (applied.recommendationReason) {
      this.log.add(`[Network] ${applied.recommendationReason}`)
    }
    return applied
  }

  tokenActive(token: number): boolean {
    return token !== 0 && token === this.state.attemptToken && this.state.activeProtocol === 'webview_webrtc'
  }

  /** The page's `start-webview-webrtc`: resolves to whether a cast got under way. */
  requestWebViewStart(payload: WebRtcStartPayload): Promise<boolean> {
    this.applyWebRtcPayload(payload)
    this.state.activeProtocol = 'webview_webrtc'
    return this.startWebView()
  }

  /**
   * `relaunch`: the start of a relaunch, which ends the cool-down its own stop
   * began (checking the source at once) instead of being refused by it.
   */
  startWebView(opts: { relaunch?: boolean } = {}): Promise<boolean> {
    this.trackCastStart()
    return this.enqueue(() => this.startSequence(!!opts.relaunch))
  }

  private async startSequence(relaunch = false): Promise<boolean> {
    const s = this.state
    if (relaunch && s.resetPhase === 'cooldown') {
      this.stopCooldownTimer()
      s.cooldownDeadline = 0
      this.validateSelectedSource()
    }
    const message = this.currentBlockMessage()
    if (s.resetPhase === 'stopping' || s.resetPhase === 'source_invalid' || s.cooldownDeadline > this.now()) {
      this.log.add(`[Guard] ${message}`)
      this.ui.toast.warning(message || '当前正在重置投屏状态，请稍后重试')
      return false
    }
    const device = this.connectedDevice
    if (!device) {
      this.ui.toast.warning('请先选择设备')
      this.ui.openConnectModal()
      return false
    }
    const applied = await this.recommend()
    s.attemptCounter++
    const token = s.attemptCounter
    s.attemptToken = token
    const ip = hostOf(device.ip)
    this.log.add(`[Connection] Checking if device ${ip} is reachable...`)
    const close = this.ui.toast.sticky('正在连接设备...')
    let reachable: boolean
    try {
      reachable = !!(await invoke('check_host_reachable', { ip }))
    } catch (error) {
      close()
      if (!this.tokenActive(token)) return false
      this.log.add(`[Connection Error] ${errorText(error)}`)
      this.ui.toast.error('连接检查失败')
      this.trackCastFail({ protocol: s.activeProtocol, error: 'connection_check_failed' })
      s.attemptToken = 0
      s.roomId = ''
      return false
    }
    close()
    if (!this.tokenActive(token)) return false
    if (!reachable) {
      this.log.add(`[Connection] Device ${ip} unreachable.`)
      this.ui.toast.warning('无法连接到设备，请确认设备在线或重新选择')
      this.trackCastFail({ protocol: s.activeProtocol, error: 'device_offline' })
      this.ui.openConnectModal()
      s.attemptToken = 0
      s.roomId = ''
      return false
    }
    this.log.add(`[Connection] Device ${ip} is online.`)
    this.setPhase('idle')
    s.isStreaming = true
    const deviceId = deviceIdOf(device)
    s.roomId = roomIdFor(deviceId, this.now(), s.attemptCounter)
    this.log.add(`[Session] WebRTC room=${s.roomId}`)
    const source = this.selectedSource()
    await this.session.start(this, deviceId, token, s.roomId, source ? { ...source } : null, applied)
    return s.isStreaming && this.tokenActive(token)
  }

  /** A failed web-view attempt, once its signalling socket exists: report, event, reset. */
  failAttempt(token: number, stage: string, error: unknown, reason: string): void {
    if (!this.tokenActive(token) || this.session.attemptSettled(token)) return
    this.session.markFailed(token)
    const text = errorText(error)
    const d = this.connectedDevice
    this.log.add(`[Legacy WebRTC Error][${stage}] ${text}`)
    this.log.report({
      protocol: 'webrtc',
      transport: 'webview',
      stage,
      reason,
      error: text,
      attemptId: `webview:${this.state.roomId}:${token}`,
      deviceName: d?.name ?? null,
      deviceIp: d?.ip ?? null,
      sourceId: this.state.selectedSourceId || null,
    })
    this.trackCastFail({ protocol: 'webrtc', type: 'legacy', stage, error: text })
    void this.stopSequence(`legacy_${reason}`).catch((e) => this.ui.toast.error(`停止失败: ${errorText(e)}`))
  }

  // ---- stop ------------------------------------------------------------------

  requestStop(reason = 'manual'): Promise<void> {
    const s = this.state
    void logMessage(
      `[Mirror] stopStream called reason=${reason} useNativeStream=${s.useNativeStream} isStreaming=${s.isStreaming} currentView=${this.ui.currentView()}`,
      'warn',
    )
    this.log.add(`[Mirror][Stop] protocol=${s.activeProtocol} ws=${this.session.socketState()} currentView=${this.ui.currentView()}`)
    this.log.add(`正在停止推流... reason=${reason}`)
    if (s.activeProtocol === 'direct' && this.direct) return this.direct.stop(this)
    return this.enqueue(() => this.stopSequence(reason)).catch((error) => {
      this.ui.toast.error(`停止失败: ${errorText(error)}`)
    })
  }

  async stopSequence(reason: string): Promise<void> {
    const s = this.state
    this.setPhase('stopping')
    s.attemptToken = 0
    s.roomId = ''
    this.log.add(`[WebRTC Stop] 进入重置流程，reason=${reason}`)
    const device = this.connectedDevice
    if (device) this.session.sendClose(device, deviceIdOf(device))
    try {
      await invoke('auto_save_webrtc_log', { logs: this.log.lines.slice(-100) })
    } catch (error) {
      console.warn('auto_save_webrtc_log failed:', error)
    }
    this.session.teardown()
    await this.refreshSources().catch(() => undefined)
    this.startCooldown()
    s.isStreaming = false
    s.signalingUrl = ''
    this.ui.toast.warning(`WebRTC 投屏已停止，${this.currentBlockMessage() || '请稍后再重新投屏'}`)
  }

  // ---- relaunch and fit mode -------------------------------------------------

  async relaunch(): Promise<void> {
    if (this.state.activeProtocol === 'direct' && this.direct) return this.direct.relaunch(this)
    const device = this.connectedDevice
    if (!device) {
      this.ui.toast.warning('未连接设备')
      return
    }
    let localIp: string
    try {
      localIp = await this.session.localAddressFor(device)
    } catch (error) {
      this.log.add(`[Relaunch] 获取本机地址失败: ${errorText(error)}`)
      this.ui.toast.error(`重新拉起失败: ${errorText(error)}`)
      return
    }
    const deviceId = deviceIdOf(device, 'manual-room')
    const port = Number(/:(\d+)\/ws/.exec(this.state.signalingUrl)?.[1] ?? 18296)
    const roomId = this.state.roomId
    if (!roomId) {
      this.ui.toast.warning('当前没有可重拉起的 WebRTC 会话，请重新开始投屏')
      return
    }
    this.log.add(`[Relaunch] Restarting WebRTC stream to ${hostOf(device.ip)}...`)
    if (this.state.isStreaming) {
      await this.requestStop('relaunch')
      await new Promise((r) => setTimeout(r, RELAUNCH_PAUSE_MS))
      // A start the guard refuses has told the user why; no success on top of it.
      if (await this.startWebView({ relaunch: true })) this.ui.toast.success('已重新拉起 WebRTC')
    } else {
      await this.session.sendLaunch(device, localIp, port, deviceId, roomId)
      this.ui.toast.success('已发送 WebRTC 拉起指令')
    }
  }

  updateFitMode(fit: string): void {
    const s = this.state
    s.fitMode = fit
    const source = this.selectedSource()
    this.log.add(`[Mirror][切换缩放] mode=${fit} 源=${source?.width ?? '?'}x${source?.height ?? '?'} 目标=${s.resolution}`)
    postDiagnostics('A', 'MainLayout:handleUpdateFitMode', '[DEBUG] fitMode toggled', {
      fitMode: fit,
      isStreaming: s.isStreaming,
      protocol: s.activeProtocol,
      useNativeWebRTC: false,
      selectedSourceId: s.selectedSourceId,
      selectedSourceName: (source?.name as string | undefined) ?? null,
      sourceWidth: source?.width ?? null,
      sourceHeight: source?.height ?? null,
      targetResolution: s.resolution,
    })
    if (s.isStreaming && s.activeProtocol === 'direct' && this.direct) void this.direct.updateFitMode(this, fit)
  }

  targetSize(params?: { resolution: string }): [number, number] {
    return sizeOf(params?.resolution ?? this.state.resolution)
  }
}
