import { entryPrefix, type DebugLogEntry } from '../stores/debugLog'

export interface LogFilter {
  source: string
  level: string
  errorsOnly: boolean
  currentSessionOnly: boolean
  search: string
}

export function filterEntries(entries: DebugLogEntry[], f: LogFilter, session: string | undefined): DebugLogEntry[] {
  const needle = f.search.trim().toLowerCase()
  return entries.filter((e) => {
    if (f.source !== 'all' && e.source !== f.source) return false
    if (f.level !== 'all' && e.level !== f.level) return false
    if (f.errorsOnly && e.level !== 'warn' && e.level !== 'error') return false
    if (f.currentSessionOnly && session && e.sessionId !== session) return false
    if (needle) {
      const hay = [e.message, e.source, e.level, e.sessionId ?? ''].join(' ').toLowerCase()
      if (!hay.includes(needle)) return false
    }
    return true
  })
}

/** The raw view: one line per message line, the entry's prefix on its first. */
export function rawLines(entries: DebugLogEntry[]): string[] {
  const out: string[] = []
  for (const e of entries) {
    e.message.split('\n').forEach((line, i) => out.push(i === 0 ? `${entryPrefix(e)} ${line}` : line))
  }
  return out
}

export type PollMode = 'fast' | 'active' | 'idle'
export const POLL_INTERVAL: Record<PollMode, number> = { fast: 500, active: 800, idle: 2000 }
export const POLL_LABEL: Record<PollMode, string> = { fast: '快速刷新', active: '前台刷新', idle: '后台节流' }

export function pollMode(hidden: boolean, focused: boolean, refreshed: boolean): PollMode {
  if (hidden || !focused) return 'idle'
  return refreshed ? 'active' : 'fast'
}
