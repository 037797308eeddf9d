import { defineStore } from 'pinia'
import { loadStore, getOsType } from '../lib/plugins'
import { isMacUserAgent } from '../lib/platform'

export interface SidebarTab {
  id: string
  label: string
  hideable: boolean
  lockPosition: boolean
}

export const SIDEBAR_TABS: SidebarTab[] = [
  { id: 'mirror', label: '镜像投屏', hideable: false, lockPosition: true },
  { id: 'transfer', label: '文件传输', hideable: true, lockPosition: false },
  { id: 'media', label: '电脑媒体库', hideable: true, lockPosition: false },
  { id: 'transcode', label: '格式转换', hideable: true, lockPosition: false },
  { id: 'tvconsole', label: '电视控制台', hideable: true, lockPosition: false },
]

export function knownTabsFor(osType: string | null): SidebarTab[] {
  return osType === 'macos' ? SIDEBAR_TABS.filter((t) => t.id !== 'transcode') : [...SIDEBAR_TABS]
}

export function normalizeOrder(stored: unknown, known: SidebarTab[]): string[] {
  const ids = new Set(known.map((t) => t.id))
  const out: string[] = []
  for (const id of Array.isArray(stored) ? stored : []) {
    if (typeof id === 'string' && ids.has(id) && !out.includes(id)) out.push(id)
  }
  for (const t of known) if (!out.includes(t.id)) out.push(t.id)
  const m = out.indexOf('mirror')
  if (m > 0) out.unshift(...out.splice(m, 1))
  return out
}

export function normalizeHidden(stored: unknown, known: SidebarTab[]): string[] {
  const ids = new Set(known.map((t) => t.id))
  const out: string[] = []
  for (const id of Array.isArray(stored) ? stored : []) {
    if (typeof id === 'string' && ids.has(id) && id !== 'mirror' && !out.includes(id)) out.push(id)
  }
  return out
}

/** The reordering of a drag: `index` is the drop slot among visible tabs, before the move. */
export function reorder(order: string[], hidden: string[], id: string, index: number): string[] {
  const visible = order.filter((t) => !hidden.includes(t))
  const from = visible.indexOf(id)
  if (id === 'mirror' || from < 0) return order
  let target = index > from ? index - 1 : index
  visible.splice(from, 1)
  target = Math.min(Math.max(target, 1), visible.length)
  visible.splice(target, 0, id)
  let next = 0
  return order.map((t) => (hidden.includes(t) ? t : visible[next++]))
}

let pending: Promise<void> | undefined

export const useSidebarTabsStore = defineStore('sidebarTabs', {
  // Until the shell's answer, the agent's: the first frame then shows the
  // tabs the loaded view keeps (no tab drawn to vanish a moment later).
  state: () => {
    const known = knownTabsFor(isMacUserAgent() ? 'macos' : null)
    return {
      known,
      order: known.map((t) => t.id),
      hidden: [] as string[],
      loaded: false,
    }
  },
  getters: {
    allTabs(state): SidebarTab[] {
      const byId = new Map(state.known.map((t) => [t.id, t]))
      const listed = state.order.map((id) => byId.get(id)).filter((t): t is SidebarTab => !!t)
      return [...listed, ...state.known.filter((t) => !state.order.includes(t.id))]
    },
    visibleTabs(): SidebarTab[] {
      return this.allTabs.filter((t) => !this.hidden.includes(t.id))
    },
    visibleTabIds(): string[] {
      return this.visibleTabs.map((t) => t.id)
    },
  },
  actions: {
    isVisible(id: string) {
      return !this.hidden.includes(id)
    },
    init(): Promise<void> {
      pending ??= this.load()
      return pending
    },
    async load() {
      let osType: string | null = null
      try {
        osType = await getOsType()
      } catch {
        osType = null
      }
      this.known = knownTabsFor(osType)
      this.order = this.known.map((t) => t.id)
      try {
        const store = await loadStore()
        const cfg = await store.get<{ order?: unknown; hidden?: unknown }>('sidebar_tabs')
        this.order = normalizeOrder(cfg?.order, this.known)
        this.hidden = normalizeHidden(cfg?.hidden, this.known)
      } catch (error) {
        console.error('Failed to load sidebar tabs config:', error)
      }
      this.loaded = true
    },
    async persist() {
      try {
        const store = await loadStore()
        await store.set('sidebar_tabs', { order: [...this.order], hidden: [...this.hidden] })
        await store.save()
      } catch (error) {
        console.error('Failed to save sidebar tabs config:', error)
      }
    },
    setTabVisible(id: string, visible: boolean): boolean {
      const tab = this.known.find((t) => t.id === id)
      if (!tab || !tab.hideable) return false
      const isHidden = this.hidden.includes(id)
      if (visible !== isHidden) return false
      this.hidden = visible ? this.hidden.filter((h) => h !== id) : [...this.hidden, id]
      void this.persist()
      return true
    },
    hideTab(id: string) {
      return this.setTabVisible(id, false)
    },
    showTab(id: string) {
      return this.setTabVisible(id, true)
    },
    moveTabToVisibleIndex(id: string, index: number) {
      this.order = reorder(this.order, this.hidden, id, index)
    },
    persistOrder() {
      return this.persist()
    },
  },
})

/** For tests: forget the once-per-page load. */
export function resetSidebarTabsLoad() {
  pending = undefined
}
