// The file manager's pure parts: breadcrumbs, sorting, selection, names, and
// the memory of where remote files were saved locally.
import type { DavEntry } from './webdav/davClient'
import { DEFAULT_ALIASES } from './webdav/helpers'

export const EDITABLE = ['txt', 'md', 'json', 'xml', 'log', 'js', 'ts', 'vue', 'css', 'html', 'py', 'rs', 'sh', 'yaml', 'yml', 'ini', 'conf']

export function isEditable(name: string): boolean {
  const dot = name.lastIndexOf('.')
  return dot >= 0 && EDITABLE.includes(name.slice(dot + 1).toLowerCase())
}

export interface Crumb {
  path: string
  label: string
}

export function breadcrumbs(currentPath: string): Crumb[] {
  const rest = currentPath.replace('/nv_files', '')
  const segs = rest.split('/').filter(Boolean)
  return segs.map((seg, i) => ({
    path: `/nv_files/${segs.slice(0, i + 1).join('/')}`,
    label: i === 0 && DEFAULT_ALIASES[seg] ? DEFAULT_ALIASES[seg] : seg,
  }))
}

export type SortKey = 'name' | 'size'
export type SortDir = 'asc' | 'desc'

export function sortEntries(entries: DavEntry[], key: SortKey, dir: SortDir): DavEntry[] {
  const sign = dir === 'asc' ? 1 : -1
  const name = (e: DavEntry) => (e.alias || e.basename).toLowerCase()
  return [...entries].sort((a, b) => {
    if (a.type !== b.type) return (a.type === 'directory' ? -1 : 1) * sign
    if (key === 'size') return (a.size - b.size) * sign
    const x = name(a)
    const y = name(b)
    return (x < y ? -1 : x > y ? 1 : 0) * sign
  })
}

export function nextSort(cur: { key: SortKey; dir: SortDir }, clicked: SortKey): { key: SortKey; dir: SortDir } {
  if (cur.key === clicked) return { key: clicked, dir: cur.dir === 'asc' ? 'desc' : 'asc' }
  return { key: clicked, dir: 'asc' }
}

/** A click on an entry: plain selects only it, Cmd/Ctrl toggles, Shift adds the range from the last added one. */
export function clickSelection(
  selected: string[],
  sorted: string[],
  clicked: string,
  mods: { meta?: boolean; ctrl?: boolean; shift?: boolean },
): string[] {
  if (mods.shift && selected.length) {
    const anchor = selected[selected.length - 1]
    const a = sorted.indexOf(anchor)
    const b = sorted.indexOf(clicked)
    if (a >= 0 && b >= 0) {
      const [lo, hi] = a < b ? [a, b] : [b, a]
      const out = [...selected]
      for (const n of sorted.slice(lo, hi + 1)) if (!out.includes(n)) out.push(n)
      // The clicked one becomes the latest anchor.
      return [...out.filter((n) => n !== clicked), clicked]
    }
  }
  if (mods.meta || mods.ctrl) return selected.includes(clicked) ? selected.filter((n) => n !== clicked) : [...selected, clicked]
  return [clicked]
}

const FOLDER_BAD = /[\\/?%*:|"<>.]/
const FILE_BAD = /[\\/?%*:|"<>]/
export const validFolderName = (name: string) => name.length > 0 && !FOLDER_BAD.test(name)
export const validFileName = (name: string) => name.length > 0 && !FILE_BAD.test(name)

export function openDirectoryPath(current: string, basename: string): string {
  return `${current}/${basename}`.replace(/\/+/g, '/')
}

export function parentPath(current: string): string {
  const segs = current.split('/').filter(Boolean)
  segs.pop()
  return segs.length ? `/${segs.join('/')}` : '/nv_files'
}

// ---- local copies ----

export interface Remembered {
  path: string | null
  folders: string[]
}

export const REMEMBERED_FOLDERS = 10

export const normalizeLocal = (p: string) => p.replace(/\\/g, '/').replace(/\/+/g, '/')

export function remoteFileKey(device: string, dir: string, basename: string): string {
  const d = dir === '/' ? '/' : dir.replace(/\/+$/, '') || '/'
  return `${device}::${d}::${basename}`
}

export function folderOf(path: string): string {
  const at = path.lastIndexOf('/')
  return at <= 0 ? path : path.slice(0, at)
}

export function remember(map: Map<string, Remembered>, key: string, savedPath: string): Remembered {
  const path = normalizeLocal(savedPath)
  const folder = folderOf(path)
  const old = map.get(key)
  const entry = { path, folders: [folder, ...(old?.folders ?? []).filter((f) => f !== folder)].slice(0, REMEMBERED_FOLDERS) }
  map.set(key, entry)
  return entry
}

export function candidatePaths(entry: Remembered | undefined, basename: string): string[] {
  const out: string[] = []
  if (entry?.path) out.push(entry.path)
  for (const f of entry?.folders ?? []) {
    const p = `${f}/${basename}`
    if (!out.includes(p)) out.push(p)
  }
  return out
}
