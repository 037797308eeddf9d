// What the interface does at start after a bad previous run (off macOS only).
import { messageBox } from './messageBox'
import { invoke } from '../shell/core'
import type { FeedbackUploadResult } from '../shell/contract'
import { errorText, logMessage } from './log'
import type { AbnormalExitReport } from '../shell/contract'
export type { AbnormalExitReport }


export type Notice = (title: string, text: string) => Promise<void>

export const showNotice: Notice = async (title, text) => {
  await messageBox.alert(text, title, {
    type: 'warning',
    confirmButtonText: '我知道了',
    closeOnClickModal: false,
    closeOnPressEscape: false,
    showClose: false,
    customStyle: { whiteSpace: 'pre-wrap' },
  }).catch(() => undefined)
}

export function evidenceParagraph(r: AbnormalExitReport): string {
  if (r.has_dump) {
    return `已捕获崩溃转储文件（dump）。\n转储时间：${r.dump?.captured_at || '未知时间'}\n转储文件：${r.dump?.dump_file || '未知路径'}`
  }
  if (r.has_panic) {
    return `已捕获 panic 记录。\n记录时间：${r.panic?.captured_at || '未知时间'}\n位置：${r.panic?.location || '未知位置'}\n信息：${r.panic?.message || '未知 panic'}`
  }
  return '本次未检测到 dump 或 panic，更像是上次进程未正常退出。开发模式下使用 Ctrl+C 结束 corvel dev 也会触发这种提示。'
}

export async function runCrashRecovery(notice: Notice = showNotice): Promise<void> {
  const r = await invoke('get_abnormal_exit_report')
  if (!r?.has_abnormal_exit && !r?.has_crash_evidence) return
  const detected = r.report?.detected_at || '未知时间'
  const lastRunning = r.report?.previous_state?.updated_at || '未知时间'
  const evidence = evidenceParagraph(r)
  const b = (v: unknown) => (v ? 'true' : 'false')
  await logMessage(
    `[Crash Recovery] 检测到恢复事件，detected_at=${detected}, last_running_at=${lastRunning}, has_dump=${b(r.has_dump)}, has_panic=${b(r.has_panic)}, has_crash_evidence=${b(r.has_crash_evidence)}`,
  )
  const times = `异常检测时间：${detected}\n上次运行状态更新时间：${lastRunning}`
  if (!r.has_crash_evidence) {
    await logMessage(`[Crash Recovery] 判定为未正常退出，跳过崩溃自动上传 reason=${r.report?.reason || '-'}`)
    await notice(
      '检测到上次未正常退出',
      `检测到软件上次未正常退出。\n\n${evidence}\n\n这类情况通常不是“真正崩溃”。如果你是在开发模式下通过 Ctrl+C 结束 corvel dev，也会出现这个提示。\n\n${times}`,
    )
    await invoke('clear_abnormal_exit_report').catch(() => undefined)
    return
  }
  await logMessage(
    `[Crash Recovery] 开始自动上传崩溃日志 has_dump=${b(r.has_dump)} has_panic=${b(r.has_panic)} report_path=${r.report_path || '-'}`,
  )
  let result: FeedbackUploadResult | null
  try {
    result = await invoke('auto_upload_crash_logs')
    await invoke('clear_abnormal_exit_report')
  } catch (error) {
    const text = errorText(error)
    await logMessage(`[Crash Recovery] 崩溃日志自动上传失败 error=${text}`)
    await notice(
      '检测到上次崩溃',
      `检测到软件上次可能发生崩溃。\n\n已尝试自动上传崩溃日志，但本次上传失败：${text}\n下次启动仍会继续重试，请将当前日志发给开发或测试同学协助排查。`,
    )
    return
  }
  await logMessage(
    `[Crash Recovery] 崩溃日志自动上传成功 feedbackId=${result?.feedback_id ?? ''} fileName=${result?.file_name || '-'}`,
  )
  await notice(
    '检测到上次崩溃',
    `检测到软件上次可能发生崩溃。\n\n${evidence}\n\n系统已自动上传崩溃日志，反馈ID：${result?.feedback_id ?? ''}\n文件名：${result?.file_name || '未知'}\n\n${times}`,
  )
}
