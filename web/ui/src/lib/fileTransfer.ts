// The file-transfer page's model: device kinds and keys, messages made from
// incoming records, the repair and re-keying of stored conversations, target
// folders and the names of the local caches.
import { safeDecode } from './webdav/davClient'
import type { IncomingFileTransferRecord } from '../shell/contract'
export type { IncomingFileTransferRecord }

export const INBOX_CONVERSATION_ID = '__local_inbox__'
export const INBOX_DEVICE_ID = '__local_inbox_device__'
export const MAX_MESSAGES = 200

export interface DeviceLike {
  id?: string
  name?: string
  ip?: string
  port?: number | string | null
  type?: string | null
  device_type?: string | null
  serviceRole?: string | null
  platform?: string | null
  lastSeen?: string
  username?: string
  password?: string
  isOnline?: boolean
  isSaved?: boolean
  isInbox?: boolean
}

export interface TransferDevice {
  id: string
  name: string
  ip: string
  port: number
  type: string
  device_type?: string | null
  serviceRole?: string | null
  platform?: string | null
  lastSeen: string
  username: string
  password: string
  isOnline: boolean
  isSaved: boolean
  isInbox: boolean
}

export type MessageStatus = 'pending' | 'uploading' | 'success' | 'failed' | 'cancelled'

export interface TransferMessage {
  id: string
  direction: 'outgoing' | 'incoming'
  deviceId: string
  deviceName: string
  deviceType: string
  fileName: string
  fileSize?: number
  fileType: string
  messageKind: 'file' | 'text'
  textContent?: string
  localPath?: string
  previewUrl?: string
  remotePath?: string
  progress: number
  status: MessageStatus
  error?: string | null
  sourceLabel?: string
  targetLabel?: string
  createdAt: string
  updatedAt: string
}

export interface TransferConversation {
  id: string
  deviceId: string
  deviceName: string
  deviceType: string
  deviceIp: string
  devicePort: number
  deviceServiceRole?: string | null
  updatedAt: string
  lastMessageAt?: string
  lastMessage?: string
  messages: TransferMessage[]
}


const portNumber = (p: unknown): number | undefined => {
  if (p === undefined || p === null || p === '') return undefined
  const n = Number(p)
  return Number.isFinite(n) ? n : undefined
}

export function deviceKind(d: DeviceLike): string {
  if (d.serviceRole === 'share' || d.serviceRole === 'file_transfer') return 'pc'
  const type = d.type || d.device_type || ''
  const port = portNumber(d.port)
  if (type === 'tv' || port === 5990) return 'tv'
  if (type) return type
  if (port === 8296 || port === 8297) return 'pc'
  return 'other'
}

const KIND_LABELS: Record<string, string> = { tv: '电视', pc: '电脑', phone: '手机', nas: 'NAS', other: '其他' }
/** A device kind as people read it: "tv" is "电视"; an unknown kind is "设备". */
export const deviceKindLabel = (kind?: string | null) => KIND_LABELS[kind ?? ''] ?? '设备'

export function conversationKeyOf(d: DeviceLike): string {
  const kind = deviceKind(d)
  const port = portNumber(d.port)
  if (kind !== 'pc') return `${d.ip ?? ''}:${port ?? ''}`
  if (d.serviceRole === 'share' || port === 8296) return `pc:${d.ip ?? ''}:share`
  return `pc:${d.ip ?? ''}`
}

export function savedDeviceKeyOf(d: DeviceLike): string {
  return conversationKeyOf({ ip: d.ip, port: portNumber(d.port) ?? 0, type: deviceKind(d), serviceRole: d.serviceRole })
}

/**
 * The secret-store key of a saved device's password. A "pc" is one entry per
 * address in the lists, but one address may run several servers, each with
 * its own password: the password is kept by address and port.
 */
export function credentialKeyOf(d: DeviceLike): string {
  if (deviceKind(d) !== 'pc') return savedDeviceKeyOf(d)
  const port = portNumber(d.port) ?? 0
  const share = d.serviceRole === 'share' || port === 8296
  return `pc:${d.ip ?? ''}:${port}${share ? ':share' : ''}`
}

export function normalizeTransferDevice(d: DeviceLike): TransferDevice {
  const kind = deviceKind(d)
  const given = portNumber(d.port)
  const port = kind === 'pc' ? (given ?? 0) : (given ?? 5990)
  const device: TransferDevice = {
    id: '',
    name: d.name || d.ip || '',
    ip: d.ip ?? '',
    port,
    type: kind,
    device_type: d.device_type ?? null,
    serviceRole: d.serviceRole ?? null,
    platform: d.platform ?? null,
    lastSeen: d.lastSeen || '刚刚',
    username: d.username ?? '',
    password: d.password ?? '',
    isOnline: d.isOnline ?? true,
    isSaved: d.isSaved ?? false,
    isInbox: false,
  }
  device.id = conversationKeyOf(device)
  return device
}

export function localInboxDevice(record?: { ip?: string | null; port?: number | string | null } | null): TransferDevice {
  return {
    id: INBOX_DEVICE_ID,
    name: '本机',
    ip: record?.ip ?? '',
    port: portNumber(record?.port) ?? 0,
    type: 'inbox',
    lastSeen: '刚刚',
    username: '',
    password: '',
    isOnline: true,
    isSaved: false,
    isInbox: true,
  }
}

export function extensionOf(name: string): string {
  const dot = name.lastIndexOf('.')
  return dot < 0 ? '' : name.slice(dot + 1).toLowerCase()
}

const KINDS: Array<[string, string[]]> = [
  ['image', ['jpg', 'jpeg', 'png', 'gif', 'bmp', 'webp', 'svg', 'heic']],
  ['video', ['mp4', 'webm', 'ogg', 'mov', 'avi', 'mkv', 'flv', 'wmv', 'm4v']],
  ['audio', ['mp3', 'wav', 'flac', 'm4a', 'aac', 'opus', 'wma']],
  ['unsupported', ['apk', 'exe', 'bat', 'cmd', 'ps1', 'sh']],
]

export function transferFileKind(name: string): string {
  const ext = extensionOf(name)
  for (const [kind, exts] of KINDS) if (exts.includes(ext)) return kind
  return 'file'
}

export const isTvSendable = (name: string) => !['audio', 'unsupported'].includes(transferFileKind(name))

const STATUS_WORDS: Record<string, string> = {
  pending: '待发送',
  uploading: '发送中',
  success: '已发送',
  failed: '发送失败',
  cancelled: '已取消',
}

export function messageSummary(m?: TransferMessage | null): string {
  if (!m) return ''
  if (m.direction === 'incoming') {
    return m.messageKind === 'text' ? `收到文字：${m.textContent || '文本消息'}` : `已接收 ${m.fileName}`
  }
  if (m.messageKind === 'text') return `文字：${m.textContent || '文本消息'}`
  return `${STATUS_WORDS[m.status] ?? ''} ${m.fileName}`
}

const decodeIfEncoded = (s: string) => (s.includes('%') ? safeDecode(s) : s)
const isDrivePath = (s: string) => /^[A-Za-z]:[\\/]/.test(s)
const withBackslashes = (s: string) => (isDrivePath(s) ? s.replace(/\//g, '\\') : s)
export const isTextFolder = (dir?: string | null) => !!dir && (dir.endsWith('Quorvane_Messages') || dir.endsWith('.qe_text_messages'))

export function recordSourceLabel(record: IncomingFileTransferRecord, devices: TransferDevice[]): string | undefined {
  const share = record.targetServiceRole === 'share'
  const known = devices.find(
    (d) => !d.isInbox && d.ip === record.fromIp && (share ? d.serviceRole === 'share' : d.serviceRole !== 'share'),
  )
  const name = record.fromDeviceName || known?.name
  const ip = record.fromIp
  if (name && ip) return `来自 ${name} (${ip})`
  if (name) return `来自 ${name}`
  if (ip) return `来自 ${ip}`
  return undefined
}

export function incomingRecordToMessage(record: IncomingFileTransferRecord, sourceLabel?: string): TransferMessage {
  const share = record.targetServiceRole === 'share'
  const fileName = decodeIfEncoded(record.fileName ?? '')
  const rawLocal = record.localFilePath || record.remotePath || ''
  const localPath = withBackslashes(safeDecode(rawLocal)) || rawLocal || record.remotePath || ''
  let label = sourceLabel
  if (!label) {
    const who = record.fromDeviceName || record.fromIp
    if (who) label = `来自 ${who}${record.fromDeviceName && record.fromIp ? ` (${record.fromIp})` : ''}`
  }
  return {
    id: record.id,
    direction: 'incoming',
    deviceId: share ? (record.fromIp ? `pc:${record.fromIp}:share` : INBOX_DEVICE_ID) : INBOX_DEVICE_ID,
    deviceName: share ? record.fromDeviceName || record.fromIp || '电脑媒体库' : '本机',
    deviceType: share ? 'pc' : 'inbox',
    fileName,
    fileSize: record.fileSize,
    fileType: transferFileKind(fileName),
    messageKind: isTextFolder(record.targetDirectory) ? 'text' : 'file',
    localPath,
    remotePath: safeDecode(record.remotePath ?? ''),
    progress: 100,
    status: 'success',
    sourceLabel: label,
    targetLabel: share ? '保存到 电脑媒体库' : record.targetServiceRole === 'file_transfer' ? '保存到 本机收件箱' : undefined,
    createdAt: record.receivedAt,
    updatedAt: record.receivedAt,
  }
}

const CONFLICT_NAME = /^\d{13}-[A-Za-z0-9]{6}-(.+)$/

export function repairMessage(m: TransferMessage): TransferMessage {
  const out = { ...m }
  if (out.previewUrl?.startsWith('blob:')) delete out.previewUrl
  if (out.fileName) out.fileName = decodeIfEncoded(out.fileName)
  if (out.localPath) out.localPath = withBackslashes(decodeIfEncoded(out.localPath))
  if (out.remotePath) out.remotePath = decodeIfEncoded(out.remotePath)
  const match = out.messageKind !== 'text' ? CONFLICT_NAME.exec(out.fileName ?? '') : null
  if (match && out.remotePath) {
    const last = out.remotePath.replace(/\\/g, '/').split('/').pop()
    if (last === match[1]) out.fileName = match[1]
  }
  return out
}

const timeOf = (s?: string) => {
  const t = s ? Date.parse(s) : NaN
  return Number.isFinite(t) ? t : -Infinity
}

export function finishConversation(c: TransferConversation, nowIso: string): TransferConversation {
  c.messages.sort((a, b) => timeOf(a.createdAt) - timeOf(b.createdAt))
  if (c.messages.length > MAX_MESSAGES) c.messages = c.messages.slice(-MAX_MESSAGES)
  const last = c.messages[c.messages.length - 1]
  c.updatedAt = last?.updatedAt ?? nowIso
  c.lastMessageAt = last?.updatedAt
  c.lastMessage = messageSummary(last)
  return c
}

/** Stored conversations under today's keys, those that now share a key merged. */
export function rekeyConversations(list: TransferConversation[]): TransferConversation[] {
  const out = new Map<string, TransferConversation>()
  for (const c of list) {
    if (c.id === INBOX_CONVERSATION_ID) {
      out.set(c.id, c)
      continue
    }
    const port = portNumber(c.devicePort) ?? (c.deviceType === 'pc' ? 0 : 5990)
    const id = conversationKeyOf({ ip: c.deviceIp, port, type: c.deviceType, serviceRole: c.deviceServiceRole })
    const moved: TransferConversation = { ...c, id, devicePort: port }
    const present = out.get(id)
    if (!present) {
      moved.messages = (moved.messages ?? []).slice(-MAX_MESSAGES)
      out.set(id, moved)
      continue
    }
    const byId = new Map<string, TransferMessage>()
    for (const m of [...present.messages, ...(moved.messages ?? [])]) {
      const had = byId.get(m.id)
      if (!had || timeOf(m.updatedAt) >= timeOf(had.updatedAt)) byId.set(m.id, m)
    }
    const messages = [...byId.values()].sort((a, b) => timeOf(a.createdAt) - timeOf(b.createdAt)).slice(-MAX_MESSAGES)
    const last = messages[messages.length - 1]
    out.set(id, {
      ...present,
      messages,
      updatedAt: timeOf(moved.updatedAt) > timeOf(present.updatedAt) ? moved.updatedAt : present.updatedAt,
      lastMessageAt: last?.updatedAt,
      lastMessage: messageSummary(last),
    })
  }
  return [...out.values()]
}

export const sortConversations = (list: TransferConversation[]) =>
  list.sort((a, b) => timeOf(b.lastMessageAt ?? b.updatedAt) - timeOf(a.lastMessageAt ?? a.updatedAt))

export function newMessageId(now = Date.now()): string {
  return `msg_${now}_${Math.random().toString(36).slice(2, 8).padEnd(6, '0')}`
}

// ---- the send side ----

export const rootOf = (kind: string) => (kind === 'tv' ? '/nv_files' : '/')
const below = (root: string, folder: string) => `${root === '/' ? '' : root}/${folder.replace(/^\//, '')}`

export function fileTargetDirectory(kind: string, fileKind: string, root: string): string {
  if (kind !== 'tv') return below(root, 'Quorvane_Files')
  return below(root, fileKind === 'image' ? 'images' : fileKind === 'video' ? 'videos' : 'files')
}

export function textTargetDirectory(kind: string, root: string): string {
  return kind === 'tv' ? below(root, 'files') : below(root, 'Quorvane_Messages')
}

export const remotePathOf = (folder: string, name: string) => (folder === '/' ? `/${name}` : `${folder.replace(/\/+$/, '')}/${name}`)

/** The outbox's file name: control and reserved characters become "_". */
export function outboxFileName(name: string, now = Date.now()): string {
  // eslint-disable-next-line no-control-regex
  const cleaned = name.replace(/[\u0000-\u001f<>:"/\\|?*]/g, '_')
  return cleaned || `file-${now}`
}

export const outboxFolderName = (now = Date.now()) => `${now}-${Math.random().toString(36).slice(2, 8).padEnd(6, '0')}`

const two = (n: number) => String(n).padStart(2, '0')

/** "YYYY-MM-DD HH-MM-SS.txt" in local time. */
export function textCacheName(at: Date): string {
  return `${at.getFullYear()}-${two(at.getMonth() + 1)}-${two(at.getDate())} ${two(at.getHours())}-${two(at.getMinutes())}-${two(at.getSeconds())}.txt`
}

/**
 * A name not yet taken: the time's own name, else "<time> (2).txt" and so on.
 * Two texts of one second thus keep their own files (and their own remote names).
 */
export function freeTextCacheName(at: Date, taken: (name: string) => boolean): string {
  const base = textCacheName(at)
  if (!taken(base)) return base
  for (let n = 2; ; n++) {
    const name = base.replace(/\.txt$/, ` (${n}).txt`)
    if (!taken(name)) return name
  }
}

export function isTransferRelativePath(path: string): boolean {
  const p = path.replace(/\\/g, '/')
  if (p.startsWith('./')) return true
  return ['/Quorvane_Files', '/.qe_file_transfer_inbox', '/Quorvane_Messages', '/.qe_text_messages'].some(
    (prefix) => p === prefix || p.startsWith(`${prefix}/`),
  )
}

export function isLocalFilePath(path?: string | null): path is string {
  if (!path) return false
  if (/^[A-Za-z]:[\\/]/.test(path)) return true
  const p = path.replace(/\\/g, '/')
  return p.startsWith('/') && !isTransferRelativePath(p)
}

export function transferPreviewUrl(port: number, remotePath: string): string {
  const p = remotePath.startsWith('/') ? remotePath : `/${remotePath}`
  return `http://127.0.0.1:${port}${encodeURI(p)}`
}

export function sizeText(size?: number): string {
  if (!size) return ''
  const units = ['B', 'KB', 'MB', 'GB', 'TB']
  let v = size
  let i = 0
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024
    i++
  }
  return `${i === 0 || v >= 10 ? Math.round(v) : v.toFixed(1)} ${units[i]}`
}

const MIME: Record<string, string> = {
  png: 'image/png',
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  gif: 'image/gif',
  webp: 'image/webp',
  bmp: 'image/bmp',
  svg: 'image/svg+xml',
  mp4: 'video/mp4',
  m4v: 'video/mp4',
  webm: 'video/webm',
  mov: 'video/quicktime',
  avi: 'video/x-msvideo',
  wmv: 'video/x-ms-wmv',
  mkv: 'video/x-matroska',
  mp3: 'audio/mpeg',
  wav: 'audio/wav',
  flac: 'audio/flac',
  m4a: 'audio/mp4',
  aac: 'audio/aac',
  opus: 'audio/ogg',
  wma: 'audio/x-ms-wma',
}

export function previewMime(name: string): string {
  const ext = extensionOf(name)
  const kind = transferFileKind(name)
  if (ext === 'ogg') return kind === 'audio' ? 'audio/ogg' : 'video/ogg'
  return MIME[ext] ?? (kind === 'image' ? 'image/*' : kind === 'video' ? 'video/*' : kind === 'audio' ? 'audio/*' : 'application/octet-stream')
}

/** Whether a time chip goes before a message, given the previous one's time. */
export function needsTimeChip(prev: string | undefined, cur: string): boolean {
  const t = Date.parse(cur)
  if (!Number.isFinite(t)) return false
  if (prev === undefined) return true
  const p = Date.parse(prev)
  if (!Number.isFinite(p)) return true
  const a = new Date(p)
  const b = new Date(t)
  const otherDay = a.getFullYear() !== b.getFullYear() || a.getMonth() !== b.getMonth() || a.getDate() !== b.getDate()
  return otherDay || t - p >= 300_000
}
