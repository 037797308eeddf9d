// The mirror log (progress lines without repeats), the once-per-attempt failure
// report and the local diagnostics hook.
import { invoke } from '../../shell/core'
import { pushRawLine } from '../../stores/debugLog'
import { errorText, logMessage } from '../log'

export const MIRROR_LOG_LINES = 100
export const REPEAT_WINDOW_MS = 1500
const REMEMBERED_TEXTS = 200
const FORGET_AFTER_MS = 6000
const REMEMBERED_REPORTS = 50

export interface FailureReport {
  protocol: 'webrtc' | 'direct'
  transport?: string | null
  stage: string
  reason?: string | null
  error: string
  attemptId?: string | null
  deviceName?: string | null
  deviceIp?: string | null
  sourceId?: string | null
}

export class MirrorLog {
  readonly lines: string[] = []
  private seen = new Map<string, number>()
  private reported: string[] = []

  constructor(private now: () => number = Date.now) {}

  add(text: string): void {
    const t = this.now()
    const last = this.seen.get(text)
    if (last !== undefined && t - last < REPEAT_WINDOW_MS) return
    this.seen.set(text, t)
    if (this.seen.size > REMEMBERED_TEXTS) {
      for (const [k, at] of this.seen) if (t - at > FORGET_AFTER_MS) this.seen.delete(k)
    }
    this.lines.push(text)
    if (this.lines.length > MIRROR_LOG_LINES) this.lines.splice(0, this.lines.length - MIRROR_LOG_LINES)
    pushRawLine(text)
    void logMessage(text, 'info')
  }

  /** Uploads the logs once for each attempt, stage and reason; answers whether it did. */
  report(r: FailureReport): boolean {
    const key = `${r.attemptId || `${r.protocol}:${r.transport || 'unknown'}:${r.stage}`}|${r.stage}|${r.reason ?? ''}`
    if (this.reported.includes(key)) return false
    this.reported.push(key)
    if (this.reported.length > REMEMBERED_REPORTS) this.reported.shift()
    const context = {
      protocol: r.protocol,
      transport: r.transport ?? null,
      stage: r.stage,
      reason: r.reason ?? null,
      error: r.error,
      attempt_id: r.attemptId ?? null,
      device_name: r.deviceName ?? null,
      device_ip: r.deviceIp ?? null,
      source_id: r.sourceId ?? null,
      triggered_at: new Date(this.now()).toISOString(),
    }
    this.add(
      `[反馈][自动上传] 检测到镜像启动失败，准备上传日志 protocol=${r.protocol} transport=${r.transport || '-'} stage=${r.stage}`,
    )
    invoke('auto_upload_mirror_failure_logs', { context }).then(
      (res) => this.add(`[反馈][自动上传] 上传成功，feedbackId=${res?.feedback_id ?? ''} fileName=${res?.file_name || '-'}`),
      (error) => {
        console.error('auto_upload_mirror_failure_logs failed:', error)
        this.add(`[反馈][自动上传] 上传失败: ${errorText(error)}`)
      },
    )
    return true
  }
}

export const DIAGNOSTICS_HOOK_URL = 'http://127.0.0.1:7777/event'

/** Posts a snapshot to a collector on this machine, if one listens; nothing waits for it. */
export function postDiagnostics(hypothesisId: string, location: string, msg: string, data: unknown): void {
  try {
    fetch(DIAGNOSTICS_HOOK_URL, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ sessionId: 'webrtc-fitmode', runId: 'pre-fix', hypothesisId, location, msg, data, ts: Date.now() }),
    }).catch(() => undefined)
  } catch {
    // no fetch, or a refused address: the hook is best-effort
  }
}
