// The per-window list of log entries: the shell's log stream, "ffmpeg-log" lines,
// the main layout's status lines and (in the log window) the parsed history.
import { reactive } from 'vue'
import { listen } from '../shell/event'
import type { DebugLogHistoryItem } from '../shell/contract'

export type LogSource = 'sidecar' | 'frontend' | 'runtime' | 'rtsp' | 'webrtc' | 'backend'
export type EntryLevel = 'trace' | 'debug' | 'info' | 'warn' | 'error'

export interface DebugLogEntry {
  id: string
  timestamp: string
  sessionId?: string
  source: string
  level: string
  message: string
}

export const MAX_ENTRIES = 1000

export const debugLogState = reactive({
  entries: [] as DebugLogEntry[],
  currentSessionId: '',
  clearMark: '',
  bridgeStarted: false,
})

let counter = 0
const nextId = () => `debug-log-${++counter}`

export function classifyLogSource(line: string): LogSource {
  const lower = line.toLowerCase()
  if (['adb', 'mediaserver', 'ffmpeg', 'sidecar'].some((w) => lower.includes(w)) || line.includes('[RTSP FFmpeg]'))
    return 'sidecar'
  if (['[Frontend]', '[View Error]', '[Global Error]'].some((w) => line.includes(w))) return 'frontend'
  if (
    ['[Debug Startup]', '[Debug Runtime]', '[Crash Recovery]'].some((w) => line.includes(w)) ||
    lower.includes('panic') ||
    lower.includes('abnormal exit')
  )
    return 'runtime'
  if (line.includes('[RTSP')) return 'rtsp'
  if (line.includes('[Native WebRTC]') || line.includes('[WebRTC')) return 'webrtc'
  return 'backend'
}

const LEVELS: EntryLevel[] = ['trace', 'debug', 'info', 'warn', 'error']

export function streamLevel(level: unknown): string {
  if (typeof level === 'number' && Number.isInteger(level) && level >= 1 && level <= 5) return LEVELS[level - 1]
  if (typeof level === 'string') return level
  return 'info'
}

// Terminal colour sequences: ESC or CSI, parameters, a final letter.
// eslint-disable-next-line no-control-regex
const ANSI = /(?:\u001b\[|\u009b)[0-9;?]*[A-Za-z]|\u001b[A-Za-z]/g
export const stripAnsi = (text: string) => text.replace(ANSI, '')

export function sessionOf(message: string): string | undefined {
  const m = /\[session:([^\]]*)\]/.exec(message)
  return m ? m[1] : undefined
}

export function guessFfmpegLevel(line: string): EntryLevel {
  const l = line.toLowerCase()
  if (l.includes('error') || l.includes('failed') || l.includes('panic')) return 'error'
  if (l.includes('warn') || l.includes('timeout') || l.includes('unauthorized')) return 'warn'
  if (l.includes('debug')) return 'debug'
  return 'info'
}

// Older than the clear mark: compared as times, as texts when either does not parse.
function beforeClearMark(timestamp: string): boolean {
  const mark = debugLogState.clearMark
  if (!mark) return false
  const a = Date.parse(timestamp)
  const b = Date.parse(mark)
  if (Number.isNaN(a) || Number.isNaN(b)) return timestamp < mark
  return a < b
}

function trimToCap() {
  const extra = debugLogState.entries.length - MAX_ENTRIES
  if (extra > 0) debugLogState.entries.splice(0, extra)
}

export function pushEntry(source: string, level: string, message: string, sessionId?: string, timestamp?: string) {
  const text = String(message ?? '').trimEnd()
  if (!text) return
  const ts = timestamp || new Date().toISOString()
  if (beforeClearMark(ts)) return
  const session = sessionId || debugLogState.currentSessionId || undefined
  debugLogState.entries.push({ id: nextId(), timestamp: ts, sessionId: session, source, level, message: text })
  trimToCap()
}

/** A plain status line: source by classification, warn for "[Error]"/"[Warning]". */
export function pushRawLine(line: string) {
  const level = line.includes('[Error]') || line.includes('[Warning]') ? 'warn' : 'info'
  pushEntry(classifyLogSource(line), level, line)
}

export type HistoryItem = DebugLogHistoryItem

const keyOf = (e: { timestamp: string; source: string; level: string; sessionId?: string; message: string }) =>
  [e.timestamp, e.source, e.level, e.sessionId ?? '', e.message].join('||')

export function mergeHistory(items: HistoryItem[]) {
  const keys = new Set(debugLogState.entries.map(keyOf))
  for (const item of items) {
    const message = String(item.message ?? '').trim()
    if (!message) continue
    const entry = {
      timestamp: item.timestamp || new Date().toISOString(),
      source: item.source || 'backend',
      level: item.level || 'info',
      sessionId: item.session_id ?? undefined,
      message,
    }
    if (beforeClearMark(entry.timestamp)) continue
    const key = keyOf(entry)
    if (keys.has(key)) continue
    keys.add(key)
    debugLogState.entries.push({ id: nextId(), ...entry })
  }
  trimToCap()
}

export function clearEntries() {
  debugLogState.clearMark = new Date().toISOString()
  debugLogState.entries.splice(0)
}

export function setCurrentSession(id: string | null | undefined) {
  debugLogState.currentSessionId = id ?? ''
}

export function entryPrefix(e: DebugLogEntry): string {
  return `[${e.timestamp}] [${e.level.toUpperCase()}] [${e.source}]${e.sessionId ? ` [session:${e.sessionId}]` : ''}`
}

export function formatForCopy(entries: DebugLogEntry[]): string {
  return entries.map((e) => `${entryPrefix(e)} ${e.message}`).join('\n')
}

export async function initDebugLogBridge(): Promise<void> {
  if (debugLogState.bridgeStarted) return
  debugLogState.bridgeStarted = true
  try {
    await listen('log://log', (e) => {
      const message = stripAnsi(e.payload.message)
      pushEntry(classifyLogSource(message), streamLevel(e.payload.level), message, sessionOf(message))
    })
    await listen('ffmpeg-log', (e) => {
      const line = e.payload
      pushEntry('sidecar', guessFfmpegLevel(line), line, debugLogState.currentSessionId || undefined)
    })
  } catch (error) {
    debugLogState.bridgeStarted = false
    console.error('Failed to initialize debug log bridge:', error)
  }
}

/** For tests: back to a fresh window. */
export function resetDebugLogStore() {
  debugLogState.entries.splice(0)
  debugLogState.currentSessionId = ''
  debugLogState.clearMark = ''
  debugLogState.bridgeStarted = false
  counter = 0
}
