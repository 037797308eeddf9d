import type { TranscodeOptions } from '../shell/contract'
import type { TranscodeProgress } from '../shell/contract'
export type { TranscodeOptions }
// The transcode page's task model: names, durations, sizes and the stored list.

export type TaskStatus = 'processing' | 'paused' | 'completed' | 'error' | 'cancelled'


export interface TranscodeTask {
  id: string
  name: string
  size: number
  progress: number
  status: TaskStatus
  startTime: number
  endTime?: number
  /** What failed and why, as the back end said it. */
  error?: string
  outputPath: string
  inputPath: string
  options: TranscodeOptions
}

export const STORAGE_KEY = 'transcode_tasks'
export const OUTPUT_DIR_KEY = 'transcode_output_dir'

export const taskId = (now = Date.now()) => `${now}${Math.random().toString(36).slice(2, 7).padEnd(5, '0')}`

/** The name without its last extension; the whole name without a dot or when nothing would be left. */
export function stem(name: string): string {
  const dot = name.lastIndexOf('.')
  if (dot <= 0) return name
  return name.slice(0, dot)
}

export const outputName = (inputName: string, format: string) => `${stem(inputName)}_transcoded.${format}`

/** The last path component, split at "/" or "\"; "Unknown Video" when empty. */
export function fileName(path: string): string {
  return path.split(/[/\\]/).pop() || 'Unknown Video'
}

export function duration(task: Pick<TranscodeTask, 'startTime' | 'endTime'>, now = Date.now()): string {
  const ms = (task.endTime ?? now) - task.startTime
  if (ms < 0) return '00:00'
  const s = Math.floor(ms / 1000)
  const two = (n: number) => String(n).padStart(2, '0')
  if (s >= 3600) return `${two(Math.floor(s / 3600))}:${two(Math.floor((s % 3600) / 60))}:${two(s % 60)}`
  return `${two(Math.floor(s / 60))}:${two(s % 60)}`
}

export function formatSize(bytes: number): string {
  if (!bytes) return '0 B'
  const units = ['B', 'KB', 'MB', 'GB', 'TB']
  let i = 0
  while (i < units.length - 1 && bytes >= 1024 ** (i + 1)) i++
  return `${Number((bytes / 1024 ** i).toFixed(2))} ${units[i]}`
}

/** The stored list, with tasks that were running when the page went away paused. */
export function restoreTasks(text: string | null): TranscodeTask[] {
  if (!text) return []
  try {
    const list = JSON.parse(text)
    if (!Array.isArray(list)) throw new Error('not a list')
    return list.map((t: TranscodeTask) => (t.status === 'processing' ? { ...t, status: 'paused' as const } : t))
  } catch (error) {
    console.warn('stored transcode tasks unreadable:', error)
    return []
  }
}

export function statusText(task: TranscodeTask, now = Date.now()): string {
  const d = duration(task, now)
  switch (task.status) {
    case 'processing':
      return `转码中 ${d}`
    case 'completed':
      return `已完成，耗时 ${d}`
    case 'error':
      return task.error ? `失败：${task.error}，已用时 ${d}` : `失败，已用时 ${d}`
    case 'cancelled':
      return `已取消，耗时 ${d}`
    default:
      return ''
  }
}

export type ProgressReport = TranscodeProgress

/** Applies one progress report; returns true when the task failed (the page then says so). */
export function applyProgress(task: TranscodeTask, report: ProgressReport, now = Date.now()): boolean {
  switch (report.status) {
    case 'processing':
      task.progress = report.progress
      task.status = 'processing'
      return false
    case 'completed':
      task.progress = 100
      task.status = 'completed'
      task.endTime = now
      return false
    case 'error':
      task.status = 'error'
      task.endTime = now
      if (report.error) task.error = report.error
      return true
    case 'cancelled':
      task.status = 'cancelled'
      task.endTime = now
      return false
    default:
      return false
  }
}
