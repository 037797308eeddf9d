// The file manager's upload and download queues: one item at a time, counters
// for the panel, cancellation of the running item and the waiting ones.
import { reactive } from 'vue'
import { errorText } from './log'

export interface QueueTexts {
  /** "上传" or "下载" */
  verb: string
  queuedNotice: (total: number) => string
  itemSuccess: (name: string, item: unknown) => string
  itemFailed: string
  cancelledMessage: string
  summaryMixed: (completed: number, failed: number) => string
  summaryAll: (completed: number) => string
  cancelRunning: string
  cancelIdle: (removed: number) => string
  waitingWord: string
}

export const UPLOAD_TEXTS: QueueTexts = {
  verb: '上传',
  queuedNotice: (t) => `已加入上传队列，当前共 ${t} 个文件`,
  itemSuccess: (n) => `${n} 上传成功`,
  itemFailed: ' 上传失败: ',
  cancelledMessage: '上传已取消',
  summaryMixed: (c, f) => `上传完成：${c} 成功，${f} 失败`,
  summaryAll: (c) => `已上传 ${c} 个文件`,
  cancelRunning: '已取消当前上传',
  cancelIdle: (r) => `已清空待上传队列，共移除 ${r} 个文件`,
  waitingWord: '待上传',
}

export const DOWNLOAD_TEXTS: QueueTexts = {
  verb: '下载',
  queuedNotice: (t) => `已加入下载队列，当前共 ${t} 个文件`,
  itemSuccess: (n, item) => `${n}${(item as { autoOpenAfterDownload?: boolean }).autoOpenAfterDownload ? ' 下载完成，已打开' : ' 下载成功'}`,
  itemFailed: ' 下载失败: ',
  cancelledMessage: '下载已取消',
  summaryMixed: (c, f) => `下载完成：${c} 成功，${f} 失败`,
  summaryAll: (c) => `已下载 ${c} 个文件`,
  cancelRunning: '已取消当前下载',
  cancelIdle: (r) => `已清空待下载队列，共移除 ${r} 个文件`,
  waitingWord: '待下载',
}

export interface QueueHooks<T> {
  run: (item: T) => Promise<void>
  nameOf: (item: T) => string
  toast: (kind: 'success' | 'info' | 'warning' | 'error', text: string) => void
  /** The panel's state becomes an error with this message, when there is one. */
  markCancelled: (message: string) => void
  /** Stops the running transfer (the back end's cancel). */
  cancelCurrent: () => Promise<void>
  onFailure?: (item: T, message: string, error: unknown) => void
  afterItem?: (item: T) => void
}

export class TransferQueue<T> {
  readonly state = reactive({ total: 0, completed: 0, failed: 0, currentIndex: 0, isProcessing: false, cancelRequested: false })
  readonly items = reactive<T[]>([]) as T[]
  private running: Promise<void> | null = null

  constructor(
    private texts: QueueTexts,
    private hooks: QueueHooks<T>,
  ) {}

  get waiting(): number {
    return this.items.length
  }

  /** "第 k/n 个 · 已完成 c · 失败 f · 待上传 w" and, above one file, " 共 n 个文件 ". */
  counterLine(): string {
    const s = this.state
    if (s.total <= 0) return ''
    const done = s.completed + s.failed
    const k = Math.min(s.total, s.isProcessing ? done + 1 : done)
    let line = `第 ${k}/${s.total} 个 · 已完成 ${s.completed} · 失败 ${s.failed} · ${this.texts.waitingWord} ${this.items.length}`
    if (s.total > 1) line += ` 共 ${s.total} 个文件 `
    return line
  }

  enqueue(list: T[]): Promise<void> | undefined {
    if (!list.length) return undefined
    if (!this.state.isProcessing && !this.items.length) {
      Object.assign(this.state, { total: 0, completed: 0, failed: 0, currentIndex: 0, cancelRequested: false })
    }
    this.state.total += list.length
    this.items.push(...list)
    if (this.state.isProcessing) this.hooks.toast('info', this.texts.queuedNotice(this.state.total))
    return this.process()
  }

  process(): Promise<void> {
    if (this.running) return this.running
    this.running = this.loop().finally(() => {
      this.running = null
    })
    return this.running
  }

  private async loop() {
    const s = this.state
    s.isProcessing = true
    s.cancelRequested = false
    while (this.items.length && !s.cancelRequested) {
      const item = this.items.shift() as T
      s.currentIndex = s.completed + s.failed + 1
      try {
        await this.hooks.run(item)
        if (s.cancelRequested) break
        s.completed += 1
        this.hooks.toast('success', this.texts.itemSuccess(this.hooks.nameOf(item), item))
      } catch (error) {
        const message = errorText(error)
        if (s.cancelRequested || message.includes('取消')) {
          this.hooks.markCancelled(this.texts.cancelledMessage)
          this.hooks.afterItem?.(item)
          break
        }
        s.failed += 1
        this.hooks.onFailure?.(item, message, error)
        this.hooks.toast('error', `${this.hooks.nameOf(item)}${this.texts.itemFailed}${message || '未知错误'}`)
      }
      this.hooks.afterItem?.(item)
    }
    s.isProcessing = false
    s.currentIndex = s.completed + s.failed
    s.cancelRequested = false
    if (s.total > 1) {
      if (s.failed > 0) this.hooks.toast('warning', this.texts.summaryMixed(s.completed, s.failed))
      else this.hooks.toast('success', this.texts.summaryAll(s.completed))
    }
  }

  async cancel(reason?: string, silent = false) {
    const s = this.state
    const running = s.isProcessing
    if (!running && !this.items.length) return
    const message = reason ?? this.texts.cancelledMessage
    s.cancelRequested = true
    const removed = this.items.splice(0, this.items.length).length
    s.total = Math.max(s.completed + s.failed + (running ? 1 : 0), s.total - removed)
    await this.hooks.cancelCurrent().catch(() => undefined)
    this.hooks.markCancelled(message)
    if (silent) return
    if (running) {
      this.hooks.toast('info', reason ?? `${this.texts.cancelRunning}${removed > 0 ? `，并移除后续 ${removed} 个文件` : ''}`)
    } else {
      this.hooks.toast('info', this.texts.cancelIdle(removed))
    }
  }

  /** Whether "刷新" may clear the panel: nothing runs or waits. */
  idle(): boolean {
    return !this.state.isProcessing && !this.items.length
  }

  resetCounters() {
    Object.assign(this.state, { total: 0, completed: 0, failed: 0, currentIndex: 0, cancelRequested: false })
  }
}

/** Size as the file manager shows it: "1.5 KB", "0 B". */
export function formatSize(size: number): string {
  if (!size) return '0 B'
  const units = ['B', 'KB', 'MB', 'GB', 'TB']
  const i = Math.min(units.length - 1, Math.floor(Math.log(size) / Math.log(1024)))
  const v = size / 1024 ** i
  return `${Number(v.toFixed(2))} ${units[i]}`
}

/**
 * One drop reported twice (the window's drag-and-drop with paths, the page's
 * drop with file objects) is handled once: a report whose file names equal
 * those of a report within the last two seconds is dropped.
 */
export class DropGate {
  private last: { key: string; at: number } | null = null
  constructor(private windowMs = 2000) {}
  admit(names: string[], now = Date.now()): boolean {
    const key = [...names].map((n) => n.replace(/\\/g, '/').split('/').pop() ?? n).sort().join('\n')
    if (this.last && this.last.key === key && now - this.last.at < this.windowMs) return false
    this.last = { key, at: now }
    return true
  }
}
