// The direct casting driver: starts, stops, relaunches and adjusts the back end's
// Tidelink sender, and explains a failed start in plain words.
import type { TidelinkNetworkWarning } from '../../shell/contract'
import { invoke } from '../../shell/core'
import { hostOf } from '../device'
import { errorText } from '../log'
import type { DirectDriver, MirrorController } from './controller'
import { bitrateKbpsOf, sizeOf } from './params'

export const DIRECT_START_TIMEOUT_MS = 15000
export const DIRECT_TIMEOUT_MARKER = '__direct_start_timeout__'

export interface Explanation {
  reason: string
  suggestion: string
}

const REINSTALL = '请重启软件后重试；若仍然失败，建议重新安装。'
const RULES: Array<[(reason: string, detail: string) => boolean, string, string]> = [
  [(r) => r === 'direct_start_timeout', '等待 15 秒仍未完成启动，电视端可能没有响应。', '确认电视已开机并处于可被唤醒状态（部分电视需先打开投屏应用），确认与电脑在同一局域网后重新开始投屏。'],
  [(_, d) => d.includes('mfh264enc'), '当前显卡的硬件编码器不可用，无法启动视频编码。', '在设置里把编码器改为「软件编码」后重新投屏。'],
  [(_, d) => d.includes('x264enc'), '软件编码组件缺失，软件安装可能不完整。', REINSTALL],
  [(_, d) => d.includes('d3d11screencapturesrc') || d.includes('d3d11download'), 'D3D11 硬件采集不可用，当前显卡或驱动无法使用这种采集方式。', '在设置里把采集模式改为「兼容模式」后重新投屏。'],
  [(_, d) => d.includes('gdiscreencapsrc'), '兼容模式所需的采集组件缺失，软件安装可能不完整。', REINSTALL],
  [(_, d) => d.includes('failed to start pipeline'), '屏幕采集启动失败，可能是显卡驱动异常或采集源被独占。', '关闭独占全屏的应用（游戏、播放器等）后重试；也可在设置里切换采集模式或降低分辨率。'],
  [(_, d) => d.includes('failed to parse pipeline'), '投屏管线构建失败，所需的采集或编码组件不可用。', '在设置里把采集模式改为「兼容模式」、编码器改为「软件编码」后重新投屏。'],
  [(_, d) => d.includes('failed to downcast') || d.includes('failed to spawn abr monitor'), '投屏管线内部初始化异常。', '请重新开始投屏；若持续失败，请在「问题反馈」里提交日志给我们。'],
  [(_, d) => d.includes('unsupported direct capture mode') || d.includes('unsupported direct encoder'), '投屏参数不被支持，可能是本地保存的旧配置与当前版本不匹配。', '在设置里重新选择采集模式与编码器（推荐「兼容模式」+「软件编码」）后重试。'],
  [(_, d) => d.includes('selected window') || d.includes('unable to enumerate monitors'), '所选的窗口源已失效，或无法定位到对应显示器。', '请重新选择投屏源，或改为投屏整个屏幕后重试。'],
  [(_, d) => d.includes('tv rejected'), '电视端拒绝了本次投屏请求。', '电视可能正在投屏或被其它应用占用，请退出电视上的投屏应用后重新投屏。'],
  [(_, d) => d.includes('missing ports'), '电视端返回的投屏信息不完整。', '请重启电视上的投屏应用（或重启电视）后重新投屏。'],
  [(_, d) => d.includes('negotiation timed out'), '连接不上电视端的投屏服务。', '确认电视与电脑在同一局域网、电视已开机并已打开投屏应用；必要时重启电视后重新投屏。'],
]

export function explainDirectFailure(reason: string, detail: string): Explanation {
  const d = String(detail ?? '').toLowerCase()
  for (const [test, r, s] of RULES) if (test(reason, d)) return { reason: r, suggestion: s }
  return { reason: '投屏启动过程中出现未预期的错误。', suggestion: '请重新开始投屏；若持续失败，可在设置里改用「兼容模式」后重试。' }
}

export function isWindowSource(s: { id: string; type?: string }): boolean {
  return String(s.type ?? '').toLowerCase().includes('window') || s.id.toLowerCase().startsWith('window-')
}

export interface DirectFailure {
  stage: string
  reason: string
  detail: string
}

/** The text of the details dialog. */
export function failureDetails(f: DirectFailure, e: Explanation, version: string, deviceName: string, deviceIp: string, sourceId: string, at = new Date()): string {
  return [
    '【Direct 投屏启动失败】',
    `时间：${at.toLocaleString('zh-CN')}`,
    `软件版本：v${version || '未知'}`,
    `失败阶段：${f.stage}`,
    `错误标识：${f.reason}`,
    `现象：${e.reason}`,
    `设备：${`${deviceName || '未知'} ${deviceIp}`.trim()}`,
    `投屏源：${sourceId || '-'}`,
    '',
    `原始错误：${f.detail}`,
  ].join('\n')
}

/** The dialogs of a failed direct start, from the layout. */
export interface DirectUi {
  /** The explanation box; resolves true when the user asked for the details. */
  explain(title: string, text: string, offerDetails: boolean): Promise<boolean>
  showDetails(text: string): void
  appVersion(): Promise<string>
}

export class DirectCast implements DirectDriver {
  constructor(private ui: DirectUi) {}

  async start(c: MirrorController, payload: Record<string, unknown>): Promise<boolean> {
    const s = c.state
    const device = c.connectedDevice
    if (!device) {
      c.ui.toast.warning('请先连接电视设备')
      return false
    }
    if (payload.resolution !== undefined) s.resolution = String(payload.resolution)
    if (payload.fps !== undefined) s.fps = Number(payload.fps)
    if (payload.bitrate !== undefined) s.bitrate = `${payload.bitrate}k`
    if (payload.audio !== undefined) s.audio = !!payload.audio
    if (payload.fitMode !== undefined) s.fitMode = String(payload.fitMode)
    if (payload.mode !== undefined) s.mode = String(payload.mode)
    if (payload.captureMode !== undefined) s.captureMode = String(payload.captureMode)
    if (payload.encoder !== undefined) s.directEncoder = String(payload.encoder)
    s.activeProtocol = 'direct'
    s.networkWarning = null
    c.trackCastStart()

    let source = c.selectedSource()
    if (s.captureMode !== 'd3d11' && source && isWindowSource(source)) {
      source = s.sources.find((x) => !isWindowSource(x)) ?? null
      s.selectedSourceId = source?.id ?? ''
    }
    if (!source) {
      c.ui.toast.warning('当前没有可用的屏幕源')
      return false
    }
    s.isStreaming = true
    const [w, h] = sizeOf(s.resolution)
    const opt = <T>(v: T | undefined): T | null => (v === undefined ? null : v)
    const call = invoke('start_direct_streaming', {
      config: {
        host: hostOf(device.ip),
        device_port: null,
        device_name: 'Desktop PC',
        video_width: w,
        video_height: h,
        video_fps: s.fps,
        bitrate_kbps: bitrateKbpsOf(s.bitrate),
        enable_audio: s.audio,
        audio_codec: 'AAC',
        mode: s.mode,
        fit_mode: s.fitMode,
        capture_mode: s.captureMode,
        encoder: s.directEncoder,
      },
      sourceId: source.id,
      monitorIndex: opt(source.monitor_index),
      monitorHandle: opt(source.monitor_handle),
      cropX: opt(source.x),
      cropY: opt(source.y),
      cropW: opt(source.width),
      cropH: opt(source.height),
    })
    let timer: ReturnType<typeof setTimeout> | undefined
    const timeout = new Promise<never>((_, reject) => {
      timer = setTimeout(() => reject(new Error(DIRECT_TIMEOUT_MARKER)), DIRECT_START_TIMEOUT_MS)
    })
    try {
      const result = await Promise.race([call, timeout])
      if (result?.success !== true) {
        await this.fail(c, { stage: 'negotiate', reason: 'direct_negotiation_failed', detail: result?.error_message || '电视端未接受本次投屏协商' }, source.id)
        return false
      }
      c.ui.toast.success('已启动 Direct 极速投屏')
      return true
    } catch (error) {
      const text = errorText(error)
      const timedOut = text.includes(DIRECT_TIMEOUT_MARKER)
      await this.fail(
        c,
        {
          stage: 'start_direct_streaming',
          reason: timedOut ? 'direct_start_timeout' : 'direct_start_exception',
          detail: timedOut ? '等待 15 秒仍未完成启动' : text,
        },
        source.id,
      )
      return false
    } finally {
      clearTimeout(timer)
      call.catch(() => undefined)
    }
  }

  /**
   * A failed start leaves nothing running, so the flag goes down with it: the
   * panel must not show a cast that does not exist.
   */
  async fail(c: MirrorController, f: DirectFailure, sourceId: string): Promise<void> {
    c.state.isStreaming = false
    const e = explainDirectFailure(f.reason, f.detail)
    const d = c.connectedDevice
    c.log.add(`[Direct][启动失败] stage=${f.stage} reason=${f.reason} detail=${f.detail} hint=${e.reason}`)
    c.log.report({
      protocol: 'direct',
      transport: 'tcp',
      stage: f.stage,
      reason: f.reason,
      error: f.detail,
      attemptId: `direct:${d?.ip ?? ''}:${Date.now()}`,
      deviceName: d?.name ?? null,
      deviceIp: d?.ip ?? null,
      sourceId: sourceId || null,
    })
    const offer = !!f.detail && f.reason !== 'direct_start_timeout'
    const text = `投屏没有成功启动。\n\n原因：${e.reason}\n\n建议：${e.suggestion}`
    if (await this.ui.explain('Direct 投屏启动失败', text, offer)) {
      const version = await this.ui.appVersion().catch(() => '')
      this.ui.showDetails(failureDetails(f, e, version, d?.name ?? '', d?.ip ?? '', sourceId))
    }
  }

  async stop(c: MirrorController): Promise<void> {
    try {
      await invoke('stop_direct_streaming')
      c.state.isStreaming = false
      c.ui.toast.warning('推流已停止')
    } catch (error) {
      c.ui.toast.error(`停止失败: ${errorText(error)}`)
    }
  }

  async relaunch(c: MirrorController): Promise<void> {
    const d = c.connectedDevice
    c.log.add(`[Relaunch] Restarting Tidelink stream to ${d ? hostOf(d.ip) : ''}...`)
    if (c.state.isStreaming) {
      await c.requestStop('relaunch')
      await new Promise((r) => setTimeout(r, 800))
      if (await this.start(c, {})) c.ui.toast.success('已重新拉起原生直投')
      return
    }
    try {
      await invoke('relaunch_direct_streaming', { host: d ? hostOf(d.ip) : '', devicePort: null, deviceName: 'Desktop PC' })
      c.ui.toast.success('已发送原生直投拉起指令')
    } catch (error) {
      await this.fail(c, { stage: 'relaunch_direct_streaming', reason: 'direct_relaunch_failed', detail: errorText(error) }, c.state.selectedSourceId)
    }
  }

  async updateFitMode(c: MirrorController, fit: string): Promise<void> {
    c.log.add(`[Direct] 正在动态切换缩放模式为 ${fit}...`)
    try {
      await invoke('update_direct_fit_mode', { fitMode: fit })
      c.log.add(`[Direct] 缩放模式已切换为 ${fit}`)
    } catch (error) {
      c.log.add(`[Direct Error] 动态切换缩放失败: ${errorText(error)}`)
    }
  }

  onNetworkWarning(c: MirrorController, p: TidelinkNetworkWarning): void {
    c.state.networkWarning = p
    c.log.add(`[Tidelink] 疑似防火墙拦截: ${p.channel} 端口 ${p.host}:${p.port} 连续 ${p.consecutive_timeouts} 次超时`)
  }
}
