import { describe, expect, it } from 'vitest'
import { filterEntries, pollMode, rawLines } from './logFilter'
import type { DebugLogEntry } from '../stores/debugLog'

const e = (id: string, over: Partial<DebugLogEntry>): DebugLogEntry => ({
  id,
  timestamp: '2026-12-15T08:00:00.000Z',
  source: 'backend',
  level: 'info',
  message: id,
  ...over,
})
const entries = [
  e('a', { sessionId: 's1', level: 'error', source: 'rtsp' }),
  e('b', { sessionId: 's2', level: 'warn' }),
  e('c', { level: 'debug', message: 'Mirror started\nsecond line' }),
]
const all = { source: 'all', level: 'all', errorsOnly: false, currentSessionOnly: true, search: '' }
const ids = (list: DebugLogEntry[]) => list.map((x) => x.id)

describe('log panel filter', () => {
  it.each([
    ['current session only, session known', all, 's1', ['a']],
    ['current session only, no session known', all, undefined, ['a', 'b', 'c']],
    ['every session', { ...all, currentSessionOnly: false }, 's1', ['a', 'b', 'c']],
    ['errors only', { ...all, currentSessionOnly: false, errorsOnly: true }, undefined, ['a', 'b']],
    ['by source', { ...all, source: 'rtsp' }, undefined, ['a']],
    ['by level', { ...all, level: 'debug' }, undefined, ['c']],
    ['search over message, source, level, session', { ...all, search: '  MIRROR ' }, undefined, ['c']],
    ['search matches the session', { ...all, search: 's2' }, undefined, ['b']],
  ])('%s', (_name, filter, session, expected) => {
    expect(ids(filterEntries(entries, filter, session))).toEqual(expected)
  })

  it('prefixes only the first raw line of an entry', () => {
    expect(rawLines([entries[2]])).toEqual(['[2026-12-15T08:00:00.000Z] [DEBUG] [backend] Mirror started', 'second line'])
  })
})

describe('history polling mode', () => {
  it.each([
    [false, true, false, 'fast'],
    [false, true, true, 'active'],
    [false, false, true, 'idle'],
    [true, true, true, 'idle'],
  ])('hidden=%s focused=%s refreshed=%s -> %s', (hidden, focused, refreshed, mode) => {
    expect(pollMode(hidden, focused, refreshed)).toBe(mode)
  })
})
