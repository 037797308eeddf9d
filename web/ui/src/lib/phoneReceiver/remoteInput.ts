// Remote control of the phone from the receiver window: the pointer sampled
// from the back end (the native video layer over the page takes the mouse),
// the page's own click and wheel events as a second source, the key strip,
// the keyboard, the remote-control status poll and its automatic enable.
import type { invoke } from '../../shell/core'
import type { ReceiverPointerState } from '../../shell/contract'
import type { ReceiverRemoteControlStatus } from '../../shell/contract'
import type { ReceiverVideoSize } from '../../shell/contract'

export type PointerState = ReceiverPointerState

export type RemoteStatus = ReceiverRemoteControlStatus

export type VideoSize = ReceiverVideoSize

export interface Rect {
  left: number
  top: number
  width: number
  height: number
}

export interface Point {
  x: number
  y: number
}

export type TouchAction = 'down' | 'move' | 'up' | 'cancel'
export type PhoneKey = 'back' | 'home' | 'enter'

export const INITIAL_REMOTE_STATUS: RemoteStatus = {
  connected: false,
  authenticated: false,
  enabled: false,
  accessibilityEnabled: false,
  imeEnabled: false,
  imeSelected: false,
  textState: null,
  textStateRevision: 0,
  error: null,
  errorOperation: null,
  lastTouchSeq: 0,
  lastTouchStatus: '',
}

export const TAP_RELEASE_MS = 35
export const MOVE_INTERVAL_MS = 30
export const SWIPE_SPACING_MS = 200
export const CLICK_DEDUP_MS = 260
export const CLICK_DEDUP_PX = 16
export const SLOW_POLL_MS = 300
export const FOCUS_CHECK_MS = 120
/** The back end's text for a phone whose control channel closed. */
export const CONTROL_CLOSED_TEXT = '手机控制通道已断开'

/** What the input layer needs of the page around it. */
export interface InputHost {
  invoke: typeof invoke
  log(msg: string, level: 'error' | 'warn' | 'info' | 'debug'): void
  now(): number
  setTimeout(fn: () => void, ms: number): unknown
  clearTimeout(id: unknown): void
  devicePixelRatio(): number
  /** The video stage in CSS pixels, or null when it is not laid out. */
  stageRect(): Rect | null
  /** A button or toolbar lies at this page point. */
  overControl(x: number, y: number): boolean
  /** A phone is connected (the receiver status). */
  phoneConnected(): boolean
  keyboardSwitch(): boolean
  pageHasFocus(): boolean
  /** The window drag and floating-controls visibility of the window page. */
  pointerMoved(p: PointerState): void
  /** A press on the stage that is not a touch (double click, floating controls). */
  stagePress(x: number, y: number): void
  showControls(): void
  reportSurface(): void
  /** The hint line over the stage changed. */
  hintChanged(hint: string): void
  /** Remote-control ready changed (key strip, window chrome). */
  readyChanged(ready: boolean): void
}

const clamp = (v: number, lo: number, hi: number) => Math.max(lo, Math.min(hi, v))
const errorText = (e: unknown) => (typeof e === 'string' ? e : e instanceof Error ? e.message : JSON.stringify(e))

export class RemoteInput {
  seq = 0
  status: RemoteStatus = { ...INITIAL_REMOTE_STATUS }
  hint = ''
  pressInProgress = false
  lastPoint: Point | null = null
  phoneTextFocus = false
  autoEnableAttempted = false
  private lastMoveAt = 0
  private prevLeft = false
  private prevRight = false
  private prevMiddle = false
  private lastCaptured: { at: number; x: number; y: number } | null = null
  private lastSwipeAt = -Infinity
  private appliedRevision = -1
  private pollInFlight = false
  private ready = false
  /** The phone's control channel was open during this connection. */
  private hadControl = false
  private timers = new Set<unknown>()

  constructor(private readonly host: InputHost) {}

  get enabled() {
    return this.status.enabled
  }

  isReady(s: RemoteStatus = this.status) {
    return s.connected && s.authenticated && s.accessibilityEnabled
  }

  private setHint(text: string) {
    if (text === this.hint) return
    this.hint = text
    this.host.hintChanged(text)
  }

  private later(fn: () => void, ms: number) {
    const id = this.host.setTimeout(() => {
      this.timers.delete(id)
      fn()
    }, ms)
    this.timers.add(id)
  }

  // ---- mapping ---------------------------------------------------------------------------

  /** A page point (CSS pixels) as fractions of the phone picture, or null. */
  async mapPoint(x: number, y: number, force = false): Promise<Point | null> {
    if (!force && this.host.overControl(x, y)) return null
    let size: VideoSize | null
    try {
      size = await this.host.invoke('get_receiver_video_size')
    } catch {
      return null
    }
    if (!size || !(size.frameWidth > 0) || !(size.frameHeight > 0) || !(size.contentWidth > 0) || !(size.contentHeight > 0))
      return null
    const stage = this.host.stageRect()
    if (!stage || !(stage.width > 0) || !(stage.height > 0)) return null
    const scale = Math.min(stage.width / size.contentWidth, stage.height / size.contentHeight)
    const shownW = size.contentWidth * scale
    const shownH = size.contentHeight * scale
    const left = stage.left + (stage.width - shownW) / 2
    const top = stage.top + (stage.height - shownH) / 2
    const fx = (x - left) / shownW
    const fy = (y - top) / shownH
    if (!force && (fx < 0 || fx > 1 || fy < 0 || fy > 1)) return null
    return { x: clamp(fx, 0, 1), y: clamp(fy, 0, 1) }
  }

  private insideStage(x: number, y: number) {
    const s = this.host.stageRect()
    return !!s && x >= s.left && x <= s.left + s.width && y >= s.top && y <= s.top + s.height
  }

  // ---- commands --------------------------------------------------------------------------

  async touch(action: TouchAction, point?: Point | null) {
    const p = point ?? this.lastPoint ?? { x: 0, y: 0 }
    const seq = ++this.seq
    try {
      await this.host.invoke('send_receiver_touch_event', { action, x: p.x, y: p.y, seq })
    } catch (e) {
      this.setHint(errorText(e))
      void this.pollStatus()
    }
  }

  tap(point: Point) {
    void this.touch('down', point)
    this.later(() => void this.touch('up', point), TAP_RELEASE_MS)
  }

  private record(x: number, y: number) {
    this.lastCaptured = { at: this.host.now(), x, y }
  }

  /** A wheel swipe; false when it came too soon after the previous one. */
  swipe(direction: 'vertical' | 'horizontal', at: Point, positive: boolean): boolean {
    const now = this.host.now()
    if (now - this.lastSwipeAt < SWIPE_SPACING_MS) return false
    this.lastSwipeAt = now
    let start: Point
    let end: Point
    if (direction === 'vertical') {
      this.host.log(`[Tidelink Control] PC 已捕获滚轮，${positive ? '向下' : '向上'}滑动 y=${at.y.toFixed(3)}`, 'info')
      start = { x: at.x, y: positive ? Math.max(at.y, 0.68) : Math.min(at.y, 0.32) }
      end = { x: at.x, y: clamp(positive ? start.y - 0.36 : start.y + 0.36, 0.05, 0.95) }
    } else {
      this.host.log(`[Tidelink Control] PC 已捕获横向滚轮，${positive ? '向右' : '向左'}翻页 x=${at.x.toFixed(3)}`, 'info')
      start = { x: positive ? Math.max(at.x, 0.68) : Math.min(at.x, 0.32), y: at.y }
      end = { x: clamp(positive ? start.x - 0.36 : start.x + 0.36, 0.05, 0.95), y: at.y }
    }
    void this.touch('down', start)
    this.later(() => void this.touch('up', end), TAP_RELEASE_MS)
    return true
  }

  private markEnabled() {
    this.status = { ...this.status, enabled: true }
  }

  /** The key strip's keys and the right and middle buttons. */
  async sendKey(key: PhoneKey) {
    this.setHint('')
    this.host.showControls()
    try {
      if (!this.enabled) {
        await this.host.invoke('set_receiver_remote_control_enabled', { enabled: true })
        this.markEnabled()
      }
      await this.host.invoke('send_receiver_key', { key, seq: ++this.seq })
    } catch (e) {
      this.setHint(errorText(e))
      void this.pollStatus()
    }
  }

  // ---- the pointer poll ------------------------------------------------------------------

  async pollPointer() {
    if (this.pollInFlight) return
    this.pollInFlight = true
    try {
      await this.pointerStep()
    } catch {
      this.prevLeft = false
      this.prevRight = false
      this.prevMiddle = false
    } finally {
      this.pollInFlight = false
    }
  }

  private async pointerStep() {
    const started = this.host.now()
    const raw = await this.host.invoke('get_receiver_pointer_state')
    const took = this.host.now() - started
    if (took > SLOW_POLL_MS) this.host.log(`[Tidelink Control] 指针轮询变慢 ${took.toFixed(0)}ms`, 'warn')
    const ratio = this.host.devicePixelRatio() || 1
    const p: PointerState = { ...raw, x: raw.x / ratio, y: raw.y / ratio }
    this.host.pointerMoved(p)
    const left = p.leftDown
    const wasLeft = this.prevLeft
    const rightEdge = p.rightPressed && !this.prevRight
    const middleEdge = p.middlePressed && !this.prevMiddle
    this.prevRight = p.rightPressed
    this.prevMiddle = p.middlePressed
    if (!this.host.phoneConnected()) {
      this.prevLeft = left
      return
    }
    if (this.isReady() && (rightEdge || middleEdge) && this.insideStage(p.x, p.y) && !this.host.overControl(p.x, p.y))
      void this.sendKey(rightEdge ? 'back' : 'home')
    if (p.leftPressed) this.host.log(`[Tidelink Control] PC 已捕获鼠标按下 x=${Math.round(p.x)} y=${Math.round(p.y)}`, 'info')
    if (p.leftReleased) this.host.log(`[Tidelink Control] PC 已捕获鼠标抬起 x=${Math.round(p.x)} y=${Math.round(p.y)}`, 'info')

    if (this.enabled) {
      const phone = { x: p.phoneX, y: p.phoneY }
      if (p.wheelDelta !== 0 && !this.pressInProgress && p.insidePhone) this.swipe('vertical', phone, p.wheelDelta > 0)
      if (p.wheelDx !== 0 && !this.pressInProgress && p.insidePhone) this.swipe('horizontal', phone, p.wheelDx > 0)
      if (p.surfacePressed && p.insidePhone) {
        this.record(p.x, p.y)
        this.pressInProgress = left
        this.lastPoint = phone
        this.lastMoveAt = this.host.now()
        void this.touch('down', phone)
        if (!left) {
          this.later(() => void this.touch('up', phone), TAP_RELEASE_MS)
          this.lastPoint = null
        }
      } else if (left && !wasLeft) {
        const point = await this.mapPoint(p.x, p.y)
        if (point) {
          this.record(p.x, p.y)
          this.pressInProgress = true
          this.lastPoint = point
          this.lastMoveAt = this.host.now()
          void this.touch('down', point)
        } else {
          this.host.stagePress(p.x, p.y)
        }
      } else if (p.leftPressed && !left && !wasLeft) {
        const point = await this.mapPoint(p.x, p.y)
        if (point) {
          this.record(p.x, p.y)
          this.tap(point)
        }
      } else if (left && this.pressInProgress) {
        const now = this.host.now()
        if (now - this.lastMoveAt >= MOVE_INTERVAL_MS) {
          const point = p.insidePhone ? phone : await this.mapPoint(p.x, p.y, true)
          if (point) {
            this.lastPoint = point
            this.lastMoveAt = now
            void this.touch('move', point)
          }
        }
      } else if ((p.surfaceReleased || (!left && wasLeft)) && this.pressInProgress) {
        const point = p.insidePhone ? phone : ((await this.mapPoint(p.x, p.y, true)) ?? this.lastPoint)
        this.pressInProgress = false
        void this.touch('up', point)
        this.lastPoint = null
      }
    } else if ((left && !wasLeft) || p.leftPressed) {
      this.host.stagePress(p.x, p.y)
    }
    this.prevLeft = left
  }

  // ---- the page's own events -------------------------------------------------------------

  /** A click on the stage; the pointer poll may have taken the same press already. */
  async pageClick(x: number, y: number) {
    if (!this.enabled) return
    const c = this.lastCaptured
    if (c && this.host.now() - c.at < CLICK_DEDUP_MS && Math.hypot(x - c.x, y - c.y) < CLICK_DEDUP_PX) return
    const point = await this.mapPoint(x, y)
    if (!point) return
    this.record(x, y)
    this.tap(point)
  }

  /** The window's wheel event; true when the page should suppress its default action. */
  pageWheel(x: number, y: number, deltaY: number): boolean {
    if (!this.enabled || this.pressInProgress || Math.abs(deltaY) < 1 || !this.insideStage(x, y)) return false
    if (this.host.now() - this.lastSwipeAt >= SWIPE_SPACING_MS)
      void this.mapPoint(x, y).then((point) => {
        if (point) this.swipe('vertical', point, deltaY > 0)
      })
    return true
  }

  /** The window's keydown (after Escape); true when the page should suppress it. */
  pageKey(e: { key: string; isComposing?: boolean; ctrlKey?: boolean; metaKey?: boolean; altKey?: boolean }): boolean {
    if (!this.enabled) {
      this.host.showControls()
      return false
    }
    if (e.isComposing || e.ctrlKey || e.metaKey || e.altKey) return false
    if (e.key === 'Enter') {
      if (this.host.keyboardSwitch()) {
        this.host.log('[Tidelink Control] PC 按下 Enter 提交草稿 字数=0', 'info')
        this.host
          .invoke('send_receiver_key', { key: 'enter', seq: ++this.seq })
          .catch((err) => this.setHint(errorText(err)))
      }
      return true
    }
    return e.key === 'Tab'
  }

  // ---- status poll -----------------------------------------------------------------------

  async pollStatus() {
    let s: RemoteStatus
    try {
      s = await this.host.invoke('get_receiver_remote_control_status')
    } catch {
      return
    }
    if (!this.isReady(s)) this.autoEnableAttempted = false
    this.status = s
    // What the back end says happened (a refused second phone, a failed
    // HELLO, touch or acknowledgement, a text-input error) stays in the hint
    // while it holds; a control channel that closed under a phone still
    // showing says so.
    if (s.connected) this.hadControl = true
    const closed = this.hadControl && !s.connected && this.host.phoneConnected()
    this.setHint(s.error ?? (closed ? CONTROL_CLOSED_TEXT : ''))
    this.updateReady()
    if (s.textStateRevision !== this.appliedRevision) {
      this.appliedRevision = s.textStateRevision
      const focused = s.textState?.focused ?? false
      const gained = focused && !this.phoneTextFocus
      this.phoneTextFocus = focused
      if (gained && this.enabled && this.host.keyboardSwitch()) void this.grabFocus()
    }
    if (this.isReady(s) && !s.enabled && !this.autoEnableAttempted) {
      this.autoEnableAttempted = true
      try {
        await this.host.invoke('set_receiver_remote_control_enabled', { enabled: true })
        this.markEnabled()
        this.setHint('')
        if (this.phoneTextFocus && this.host.keyboardSwitch()) void this.grabFocus()
      } catch (e) {
        this.setHint(errorText(e))
      }
    }
    if (this.enabled) this.host.reportSurface()
  }

  private updateReady() {
    const ready = this.isReady()
    if (ready === this.ready) return
    this.ready = ready
    this.host.readyChanged(ready)
  }

  // ---- window focus ----------------------------------------------------------------------

  async grabFocus() {
    let failure: string | null = null
    try {
      await this.host.invoke('grab_receiver_window_focus')
    } catch (e) {
      failure = errorText(e)
    }
    this.later(() => {
      const has = this.host.pageHasFocus()
      this.host.log(
        `[Tidelink Control] PC 抢前台结果 hasFocus=${has} 输入框已聚焦=false${failure !== null ? ` 调用失败(${failure})` : ''}`,
        'info',
      )
      if (!has) void this.diagnoseForeground('PC 抢前台后仍失活')
    }, FOCUS_CHECK_MS)
  }

  async diagnoseForeground(reason: string) {
    try {
      const text = await this.host.invoke('describe_foreground_window')
      this.host.log(`[Tidelink Control] ${reason} → ${text}`, 'info')
    } catch {
      // a diagnosis only
    }
  }

  windowBlurred() {
    this.host.log('[Tidelink Control] PC 机身窗口失去激活（键盘回到别的软件）', 'info')
    void this.diagnoseForeground('PC 机身窗口失活时')
  }

  // ---- life --------------------------------------------------------------------------------

  /** The phone disconnected. */
  resetForDisconnect() {
    this.pressInProgress = false
    this.lastPoint = null
    this.status = { ...this.status, enabled: false }
    this.autoEnableAttempted = false
    this.appliedRevision = -1
    this.phoneTextFocus = false
    this.hadControl = false
  }

  dispose() {
    for (const id of this.timers) this.host.clearTimeout(id)
    this.timers.clear()
    if (this.pressInProgress) {
      this.pressInProgress = false
      void this.touch('cancel', this.lastPoint)
    }
  }
}
