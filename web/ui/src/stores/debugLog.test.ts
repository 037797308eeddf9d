import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  classifyLogSource,
  clearEntries,
  debugLogState,
  formatForCopy,
  guessFfmpegLevel,
  initDebugLogBridge,
  mergeHistory,
  MAX_ENTRIES,
  pushEntry,
  pushRawLine,
  resetDebugLogStore,
  setCurrentSession,
  streamLevel,
} from './debugLog'
import { installMockShell } from '../testing/mockShell'

beforeEach(() => resetDebugLogStore())
afterEach(() => {
  vi.useRealTimers()
  delete globalThis.__CORVEL_INTERNALS__
})

describe('classifyLogSource', () => {
  it.each([
    ['[RTSP FFmpeg] frame=10', 'sidecar'],
    ['[RTSP] publisher started', 'rtsp'],
    ['[Backend] adb connect 10.0.0.2', 'sidecar'],
    ['[Backend] MediaServer started', 'sidecar'],
    ['[Frontend][session:x] [Mirror] start', 'frontend'],
    ['[View Error] boom', 'frontend'],
    ['[Global Error] x at a.js:1:2', 'frontend'],
    ['[Crash Recovery] 检测到恢复事件', 'runtime'],
    ['[Debug Startup] ok', 'runtime'],
    ['thread main PANICKED at x', 'runtime'],
    ['Abnormal Exit detected', 'runtime'],
    ['[Native WebRTC] refused', 'webrtc'],
    ['[WebRTC] offer', 'webrtc'],
    ['[TessalyService] announce', 'backend'],
    // the first matching rule wins: the frontend tag beats a later RTSP tag
    ['[Frontend] [RTSP] state', 'frontend'],
  ])('%s -> %s', (line, source) => {
    expect(classifyLogSource(line)).toBe(source)
  })
})

describe('levels', () => {
  it.each([
    [1, 'trace'],
    [2, 'debug'],
    [3, 'info'],
    [4, 'warn'],
    [5, 'error'],
    ['warn', 'warn'],
    [9, 'info'],
    [null, 'info'],
  ])('stream level %s -> %s', (level, text) => {
    expect(streamLevel(level)).toBe(text)
  })

  it.each([
    ['Connection FAILED', 'error'],
    ['panic in muxer', 'error'],
    ['read timeout', 'warn'],
    ['401 Unauthorized', 'warn'],
    ['[debug] probing', 'debug'],
    ['frame=100 fps=30', 'info'],
  ])('ffmpeg line %s -> %s', (line, level) => {
    expect(guessFfmpegLevel(line)).toBe(level)
  })
})

describe('store rules', () => {
  it('drops blank messages, trims trailing space and keeps the newest 1000', () => {
    pushEntry('backend', 'info', '   \n\t')
    expect(debugLogState.entries).toHaveLength(0)
    for (let i = 0; i < MAX_ENTRIES + 5; i++) pushEntry('backend', 'info', `line ${i}  \n`)
    expect(debugLogState.entries).toHaveLength(MAX_ENTRIES)
    expect(debugLogState.entries[0].message).toBe('line 5')
    expect(debugLogState.entries.at(-1)?.id).toBe(`debug-log-${MAX_ENTRIES + 5}`)
  })

  it('uses the current session when a line has none', () => {
    setCurrentSession('qe-1')
    pushEntry('backend', 'info', 'a')
    pushEntry('backend', 'info', 'b', 'qe-0')
    expect(debugLogState.entries.map((e) => e.sessionId)).toEqual(['qe-1', 'qe-0'])
  })

  it('marks raw status lines as warn on [Error] or [Warning]', () => {
    pushRawLine('[Mirror][Error] capture failed')
    pushRawLine('[RTSP] running')
    expect(debugLogState.entries.map((e) => [e.source, e.level])).toEqual([
      ['backend', 'warn'],
      ['rtsp', 'info'],
    ])
  })

  it('merges history without duplicates and never brings back lines from before a clear', () => {
    vi.useFakeTimers()
    vi.setSystemTime(new Date('2026-12-15T08:00:00Z'))
    const old = { timestamp: '2026-12-15T07:59:00.000Z', source: 'backend', level: 'info', message: 'old', session_id: 's' }
    mergeHistory([old, old, { ...old, message: '  ' }])
    expect(debugLogState.entries).toHaveLength(1)
    clearEntries()
    vi.setSystemTime(new Date('2026-12-15T08:00:05Z'))
    mergeHistory([old, { ...old, timestamp: '2026-12-15T08:00:04.000Z', message: 'new' }])
    pushEntry('backend', 'info', 'stale stream line', undefined, '2026-12-15T07:59:59.000Z')
    expect(debugLogState.entries.map((e) => e.message)).toEqual(['new'])
  })

  it('formats entries for copying', () => {
    pushEntry('rtsp', 'warn', 'x', 'qe-9', '2026-01-01T00:00:00.000Z')
    pushEntry('backend', 'info', 'y', undefined, '2026-01-01T00:00:01.000Z')
    expect(formatForCopy(debugLogState.entries)).toBe(
      '[2026-01-01T00:00:00.000Z] [WARN] [rtsp] [session:qe-9] x\n[2026-01-01T00:00:01.000Z] [INFO] [backend] y',
    )
  })
})

describe('log bridge', () => {
  it('turns log-stream records and ffmpeg lines into entries, once per window', async () => {
    const shell = installMockShell()
    setCurrentSession('qe-cur')
    await initDebugLogBridge()
    await initDebugLogBridge()
    expect(shell.callsOf('plugin:event|listen').map((a) => a.event)).toEqual(['log://log', 'ffmpeg-log'])
    shell.emit('log://log', { level: 4, message: '\u001b[33m[Frontend][session:qe-7] hello\u001b[0m' })
    shell.emit('log://log', { level: 3, message: '[RTSP FFmpeg] speed=1x' })
    shell.emit('ffmpeg-log', 'Connection timeout')
    expect(debugLogState.entries.map((e) => [e.source, e.level, e.sessionId, e.message])).toEqual([
      ['frontend', 'warn', 'qe-7', '[Frontend][session:qe-7] hello'],
      ['sidecar', 'info', 'qe-cur', '[RTSP FFmpeg] speed=1x'],
      ['sidecar', 'warn', 'qe-cur', 'Connection timeout'],
    ])
  })

  it('can be started again after a failed subscription', async () => {
    const shell = installMockShell()
    shell.respond('plugin:event|listen', { error: 'Command plugin:event|listen not allowed by ACL' })
    const spy = vi.spyOn(console, 'error').mockImplementation(() => undefined)
    await initDebugLogBridge()
    expect(debugLogState.bridgeStarted).toBe(false)
    expect(spy.mock.calls[0][0]).toBe('Failed to initialize debug log bridge:')
    spy.mockRestore()
  })
})
