import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { knownTabsFor, normalizeHidden, normalizeOrder, reorder, resetSidebarTabsLoad, useSidebarTabsStore } from './sidebarTabs'
import { installMockShell, type MockShell } from '../testing/mockShell'

const known = knownTabsFor('windows')

describe('tab configuration normalisation', () => {
  it('puts mirror first, drops unknown and repeated ids, appends the rest', () => {
    expect(normalizeOrder(['media', 'mirror', 'bogus', 'media'], known)).toEqual([
      'mirror',
      'media',
      'transfer',
      'transcode',
      'tvconsole',
    ])
  })
  it('never hides mirror', () => {
    expect(normalizeHidden(['mirror', 'media', 'media', 'x'], known)).toEqual(['media'])
  })
  it('drops transcode on macOS from both lists', () => {
    const mac = knownTabsFor('macos')
    expect(normalizeOrder(['transcode', 'media'], mac)).toEqual(['mirror', 'media', 'transfer', 'tvconsole'])
    expect(normalizeHidden(['transcode'], mac)).toEqual([])
  })
})

describe('drag reordering', () => {
  const order = ['mirror', 'transfer', 'media', 'transcode', 'tvconsole']
  it.each([
    ['dropping above mirror lands right after it', 'tvconsole', 0, [], ['mirror', 'tvconsole', 'transfer', 'media', 'transcode']],
    ['moving down counts the slot before the move', 'transfer', 3, [], ['mirror', 'media', 'transfer', 'transcode', 'tvconsole']],
    ['to the end', 'transfer', 5, [], ['mirror', 'media', 'transcode', 'tvconsole', 'transfer']],
    ['mirror never moves', 'mirror', 3, [], order],
    ['a hidden tab does nothing', 'media', 1, ['media'], order],
    // visible: mirror, transfer, transcode, tvconsole; media keeps its slot
    ['hidden tabs keep their slots', 'tvconsole', 1, ['media'], ['mirror', 'tvconsole', 'media', 'transfer', 'transcode']],
  ])('%s', (_name, id, index, hidden, expected) => {
    expect(reorder(order, hidden, id, index)).toEqual(expected)
  })
})

describe('sidebarTabs store', () => {
  let shell: MockShell
  beforeEach(() => {
    setActivePinia(createPinia())
    resetSidebarTabsLoad()
  })
  afterEach(() => {
    delete globalThis.__CORVEL_INTERNALS__
  })

  it('loads once, refuses mirror, and saves every change to store.json', async () => {
    shell = installMockShell({ store: { sidebar_tabs: { order: ['transcode', 'media'], hidden: ['mirror', 'transcode'] } } })
    const tabs = useSidebarTabsStore()
    await Promise.all([tabs.init(), tabs.init()])
    expect(shell.callsOf('plugin:store|get')).toHaveLength(1)
    // macOS: no transcode tab anywhere
    expect(tabs.allTabs.map((t) => t.id)).toEqual(['mirror', 'media', 'transfer', 'tvconsole'])
    expect(tabs.hidden).toEqual([])
    expect(tabs.setTabVisible('mirror', false)).toBe(false)
    expect(tabs.setTabVisible('media', true)).toBe(false) // nothing would change
    expect(tabs.hideTab('media')).toBe(true)
    await vi.waitFor(() => expect(shell.storeFile.sidebar_tabs).toEqual({ order: ['mirror', 'media', 'transfer', 'tvconsole'], hidden: ['media'] }))
    expect(tabs.visibleTabIds).toEqual(['mirror', 'transfer', 'tvconsole'])
  })

  it('keeps the defaults when the store cannot be read', async () => {
    shell = installMockShell({ os: { osType: 'windows', version: '10', arch: 'x86_64' } })
    shell.respond('plugin:store|load', { error: 'store unavailable' })
    const spy = vi.spyOn(console, 'error').mockImplementation(() => undefined)
    const tabs = useSidebarTabsStore()
    await tabs.init()
    expect(tabs.loaded).toBe(true)
    expect(tabs.allTabs).toHaveLength(5)
    expect(spy.mock.calls[0][0]).toBe('Failed to load sidebar tabs config:')
    spy.mockRestore()
  })

  it.each([
    ['a macOS agent', 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)', ['mirror', 'transfer', 'media', 'tvconsole']],
    ['another agent', 'Mozilla/5.0 (Windows NT 10.0; Win64; x64)', ['mirror', 'transfer', 'media', 'transcode', 'tvconsole']],
  ])('before the shell answers, draws the tabs of %s', (_what, userAgent, ids) => {
    vi.stubGlobal('navigator', { userAgent })
    try {
      const tabs = useSidebarTabsStore()
      expect(tabs.loaded).toBe(false)
      expect(tabs.visibleTabIds).toEqual(ids)
    } finally {
      vi.unstubAllGlobals()
    }
  })
})
