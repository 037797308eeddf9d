// Pure helpers of the WebDAV store: paths, the listing filter, upload policy
// and failure texts, and the local-side safety of remote names.
import { safeDecode, type DavEntry } from './davClient'
import type { WebdavDeviceInfo } from './target'

export const MANIFEST_NAME = '.qe_manifest.json'
export const LARGE_FILE = 100 * 1024 * 1024
export const HUGE_FILE = 2 * 1024 * 1024 * 1024
export const DETAIL_CHARS = 500

export const DEFAULT_ALIASES: Record<string, string> = {
  videos: '视频',
  images: '图片',
  files: '文件',
  music: '音乐',
  documents: '文档',
}

export function normalizeDavPath(path: string): string {
  if (!path) return '/'
  const collapsed = path.replace(/\/+/g, '/').replace(/\/+$/, '')
  return collapsed || '/'
}

export function remotePathIn(dir: string, name: string): string {
  return dir.endsWith('/') ? `${dir}${name}` : `${dir}/${name}`
}

export function joinDavUrl(url: string, path: string): string {
  const base = url.endsWith('/') ? url.slice(0, -1) : url
  return base + path.split('/').map((s) => encodeURIComponent(s)).join('/')
}

export function localBaseName(path: string): string {
  const segs = path.replace(/\\/g, '/').split('/')
  const last = segs[segs.length - 1]
  return last || path
}

export function isPcTransferFolder(dir: string, device?: WebdavDeviceInfo | null): boolean {
  if (!device || device.deviceType !== 'pc' || device.serviceRole !== 'file_transfer') return false
  const d = normalizeDavPath(dir)
  return d === '/Quorvane_Files' || d === '/Quorvane_Messages'
}

export interface UploadPolicy {
  timeoutMs: number
  isLargeFile: boolean
  reason: string
}

export function uploadSizePolicy(size: number): UploadPolicy {
  if (size > HUGE_FILE) return { timeoutMs: 21_600_000, isLargeFile: true, reason: '超大文件上传时间较长，请保持程序前台并耐心等待' }
  if (size > LARGE_FILE) return { timeoutMs: 3_600_000, isLargeFile: true, reason: '大文件上传可能较慢，请耐心等待' }
  return { timeoutMs: 600_000, isLargeFile: false, reason: '' }
}

export function describeUploadHttpError(status: number, statusText = ''): string {
  const part = `HTTP ${status}${statusText ? ` ${statusText}` : ''}`
  if (status === 401) return '上传失败：目标设备要求身份验证'
  if (status === 403) return '上传失败：目标设备拒绝访问当前目录'
  if (status === 404) return '上传失败：目标目录不存在'
  if (status === 405) return '上传失败：目标设备不支持当前上传方式'
  if (status === 409) return '上传失败：目标目录状态异常，请先确认目录是否存在'
  if (status >= 500) return `上传失败：目标设备异常（${part}）`
  if (status > 0) return `上传失败：${part}`
  return '上传请求失败：目标设备未正常响应，或连接被中断'
}

/** A path compared for the listing filter: decoded, "/" only, no doubled or trailing "/". */
export function comparablePath(path: string): string {
  const p = safeDecode(path).replace(/\\/g, '/').replace(/\/+/g, '/')
  return p.length > 1 && p.endsWith('/') ? p.slice(0, -1) : p
}

export function aliasesFor(dir: string): Record<string, string> {
  return dir === '/' || dir === '/nv_files' ? { ...DEFAULT_ALIASES } : {}
}

/** Reads the "files" member of an alias manifest over the given aliases; anything odd leaves them. */
export function applyManifest(aliases: Record<string, string>, text: string): Record<string, string> {
  const parsed = JSON.parse(text) as unknown
  if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return aliases
  const files = (parsed as Record<string, unknown>).files
  if (!files || typeof files !== 'object' || Array.isArray(files)) return aliases
  const out = { ...aliases }
  for (const [k, v] of Object.entries(files as Record<string, unknown>)) if (typeof v === 'string') out[k] = v
  return out
}

export function filterListing(entries: DavEntry[], dir: string, aliases: Record<string, string>): DavEntry[] {
  const self = comparablePath(dir)
  const lastSeg = self === '/' ? '' : (self.split('/').pop() ?? '')
  return entries
    .filter((e) => !e.basename.startsWith('.'))
    .filter((e) => comparablePath(e.filename) !== self)
    .filter((e) => !(self !== '/' && e.type === 'directory' && e.basename === lastSeg))
    .map((e) => ({ ...e, alias: Object.prototype.hasOwnProperty.call(aliases, e.basename) ? aliases[e.basename] : null }))
}

/**
 * The local file name for a remote entry: its last path component only (after
 * decoding, with "\" read as a separator), so that "..%2F..%2Fx" or "a/../../b"
 * can never lead outside the chosen folder. Names that are empty or only dots
 * become "_"; control characters and characters the desktop's file managers
 * cannot show are replaced.
 */
export function safeLocalName(remoteName: string): string {
  let name = remoteName
  // Decode repeatedly: a name may arrive encoded more than once.
  for (let i = 0; i < 3 && /%[0-9a-fA-F]{2}/.test(name); i++) {
    const next = safeDecode(name)
    if (next === name) break
    name = next
  }
  const last = name.replace(/\\/g, '/').split('/').filter((s) => s !== '').pop() ?? ''
  // eslint-disable-next-line no-control-regex
  const cleaned = last.replace(/[\u0000-\u001f<>:"|?*]/g, '_').trim()
  if (!cleaned || /^\.+$/.test(cleaned)) return '_'
  return cleaned
}

/** The save path of a remote name inside a local folder. */
export function savePathIn(folder: string, remoteName: string): string {
  const dir = folder.replace(/[\\/]+$/, '')
  return `${dir || ''}/${safeLocalName(remoteName)}`
}

/** "name (1).ext", "name (2).ext", ... for a name that is taken. */
export function numberedName(name: string, n: number): string {
  const dot = name.lastIndexOf('.')
  if (dot <= 0) return `${name} (${n})`
  return `${name.slice(0, dot)} (${n})${name.slice(dot)}`
}
