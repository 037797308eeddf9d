import { describe, expect, it } from 'vitest'
import { ensureSelection, isWindowSource, visibleSources } from './sources'

const screen = { id: 'display-1', type: 'display' }
const screen2 = { id: 'display-2', type: 'Display' }
const win = { id: 'w-7', type: 'Window' }
const legacyWin = { id: 'Window-42', type: '' }

describe('picker sources', () => {
  it.each([
    [screen, false],
    [win, true],
    [legacyWin, true],
    [{ id: 'monitor-window', type: 'display' }, false],
  ])('%j is a window: %s', (s, w) => {
    expect(isWindowSource(s)).toBe(w)
  })

  it('shows screens only in compatible capture and everything under d3d11', () => {
    const all = [win, screen, legacyWin, screen2]
    expect(visibleSources(all, 'auto').map((s) => s.id)).toEqual(['display-1', 'display-2'])
    expect(visibleSources(all, 'd3d11')).toHaveLength(4)
  })

  it.each([
    ['a window selected in auto mode moves to the first screen', 'auto', 'w-7', 'display-1'],
    ['a visible selection stays', 'auto', 'display-2', 'display-2'],
    ['a window stays under d3d11', 'd3d11', 'w-7', 'w-7'],
    ['nothing selected picks the first', 'd3d11', '', 'w-7'],
  ])('%s', (_what, mode, selected, expected) => {
    expect(ensureSelection(visibleSources([win, screen, screen2], mode), selected)).toBe(expected)
  })

  it('has no selection without a screen', () => {
    expect(ensureSelection(visibleSources([win, legacyWin], 'auto'), 'w-7')).toBe('')
  })
})
