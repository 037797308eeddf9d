import type { DebugDiagnostics } from './banner'

const pad = (n: number) => String(n).padStart(2, '0')
export function localStamp(d = new Date()): string {
  return `${d.getFullYear()}${pad(d.getMonth() + 1)}${pad(d.getDate())}_${pad(d.getHours())}${pad(d.getMinutes())}${pad(d.getSeconds())}`
}

export function debugBundleName(sessionId: string | null | undefined, d = new Date()): string {
  return `quorvane_debug_bundle_${localStamp(d)}${sessionId ? `_${sessionId}` : ''}.zip`
}

export function logsArchiveName(d = new Date()): string {
  return `quorvane_logs_${localStamp(d)}.zip`
}

export function diagnosticsSummary(d: DebugDiagnostics | null, version: string): string {
  if (!d) return '调试信息暂不可用'
  const yes = (v: unknown) => (v ? '是' : '否')
  const lines = [
    `版本: v${version || '未知'}`,
    `会话 ID: ${d.session_id || '未知'}`,
    `渠道: ${d.channel || 'official'}`,
    `模式: ${d.debug_mode || 'release'}`,
    `运行时调试: ${d.runtime_debug_enabled ? '开启' : '关闭'}`,
    `构建配置: ${d.build_profile || '未知'}`,
    `日志级别: ${d.log_level || '未知'}`,
    `运行状态: ${d.runtime_state?.status || '未知'}`,
    `异常退出: ${yes(d.has_abnormal_exit)}`,
    `Dump: ${yes(d.has_dump)}`,
    `日志目录: ${d.log_dir || '未知'}`,
  ]
  if (d.recent_failure) {
    lines.push(`最近失败: ${d.recent_failure.title ?? ''}`, `失败详情: ${d.recent_failure.detail ?? ''}`)
  }
  return lines.join('\n')
}
