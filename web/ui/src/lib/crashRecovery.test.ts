import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { runCrashRecovery, type AbnormalExitReport } from './crashRecovery'
import { installMockShell, type MockShell } from '../testing/mockShell'

let shell: MockShell
let notices: Array<{ title: string; text: string }>
const notice = async (title: string, text: string) => void notices.push({ title, text })

beforeEach(() => {
  shell = installMockShell({ os: { osType: 'windows', version: '10.0.22631', arch: 'x86_64' } })
  notices = []
})
afterEach(() => {
  delete globalThis.__CORVEL_INTERNALS__
})

const report = (r: AbnormalExitReport) => shell.respond('get_abnormal_exit_report', { result: r })
// What the back end writes whatever it found: both records, null when absent.
const none = { has_dump: false, has_panic: false, dump: null, panic: null }
const base = {
  ...none,
  report: { detected_at: '2026-12-15 08:00:00', reason: 'runtime_state_running', previous_state: { updated_at: '2026-12-15 07:59:00' } },
  report_path: '/logs/last_abnormal_exit.json',
}

describe('crash recovery at start', () => {
  it('does nothing after a clean exit', async () => {
    await runCrashRecovery(notice)
    expect(notices).toEqual([])
    expect(shell.callsOf('clear_abnormal_exit_report')).toEqual([])
  })

  it('without evidence: tells the user, never uploads, clears after the notice', async () => {
    report({ ...base, has_abnormal_exit: true, has_crash_evidence: false })
    await runCrashRecovery(notice)
    expect(shell.callsOf('auto_upload_crash_logs')).toEqual([])
    expect(notices).toHaveLength(1)
    expect(notices[0].title).toBe('检测到上次未正常退出')
    expect(notices[0].text).toBe(
      '检测到软件上次未正常退出。\n\n本次未检测到 dump 或 panic，更像是上次进程未正常退出。开发模式下使用 Ctrl+C 结束 corvel dev 也会触发这种提示。\n\n这类情况通常不是“真正崩溃”。如果你是在开发模式下通过 Ctrl+C 结束 corvel dev，也会出现这个提示。\n\n异常检测时间：2026-12-15 08:00:00\n上次运行状态更新时间：2026-12-15 07:59:00',
    )
    expect(shell.callsOf('clear_abnormal_exit_report')).toHaveLength(1)
    expect(shell.logs.map((l) => l.msg)).toEqual([
      '[Crash Recovery] 检测到恢复事件，detected_at=2026-12-15 08:00:00, last_running_at=2026-12-15 07:59:00, has_dump=false, has_panic=false, has_crash_evidence=false',
      '[Crash Recovery] 判定为未正常退出，跳过崩溃自动上传 reason=runtime_state_running',
    ])
  })

  it('with a dump and a panic: shows only the dump paragraph, uploads, then clears', async () => {
    report({
      ...base,
      has_abnormal_exit: true,
      has_dump: true,
      has_panic: true,
      has_crash_evidence: true,
      dump: { captured_at: 'T1', dump_file: '/logs/a.dmp' },
      panic: { captured_at: 'T2', message: 'boom', location: 'src/x.rs:1' },
    })
    await runCrashRecovery(notice)
    const order = shell.calls.map((c) => c.cmd).filter((c) => c !== 'log_message')
    expect(order).toEqual(['get_abnormal_exit_report', 'auto_upload_crash_logs', 'clear_abnormal_exit_report'])
    expect(notices[0].title).toBe('检测到上次崩溃')
    expect(notices[0].text).toContain('已捕获崩溃转储文件（dump）。\n转储时间：T1\n转储文件：/logs/a.dmp')
    expect(notices[0].text).not.toContain('panic')
    expect(notices[0].text).toContain('系统已自动上传崩溃日志，反馈ID：9001\n文件名：crash.zip')
  })

  it('with a panic only, missing fields read as their fallbacks', async () => {
    report({ ...none, has_abnormal_exit: false, has_panic: true, has_crash_evidence: true, panic: {} })
    await runCrashRecovery(notice)
    expect(notices[0].text).toContain('已捕获 panic 记录。\n记录时间：未知时间\n位置：未知位置\n信息：未知 panic')
    expect(notices[0].text).toContain('异常检测时间：未知时间')
  })

  it('a failed upload keeps the records so the next start tries again', async () => {
    report({ ...base, has_abnormal_exit: true, has_dump: true, has_crash_evidence: true, dump: {} })
    shell.respond('auto_upload_crash_logs', { error: '上传失败: HTTP 502' })
    await runCrashRecovery(notice)
    expect(shell.callsOf('clear_abnormal_exit_report')).toEqual([])
    expect(notices[0]).toEqual({
      title: '检测到上次崩溃',
      text: '检测到软件上次可能发生崩溃。\n\n已尝试自动上传崩溃日志，但本次上传失败：上传失败: HTTP 502\n下次启动仍会继续重试，请将当前日志发给开发或测试同学协助排查。',
    })
    expect(shell.logs.at(-1)?.msg).toBe('[Crash Recovery] 崩溃日志自动上传失败 error=上传失败: HTTP 502')
  })
})
