import { describe, expect, it } from 'vitest'
import {
  conversationKeyOf,
  credentialKeyOf,
  deviceKindLabel,
  savedDeviceKeyOf,
  deviceKind,
  fileTargetDirectory,
  freeTextCacheName,
  incomingRecordToMessage,
  isLocalFilePath,
  messageSummary,
  needsTimeChip,
  normalizeTransferDevice,
  outboxFileName,
  rekeyConversations,
  repairMessage,
  textCacheName,
  textTargetDirectory,
  transferFileKind,
  transferPreviewUrl,
  type TransferConversation,
  type TransferMessage,
} from './fileTransfer'

describe('device kinds and conversation keys', () => {
  it.each([
    // record, kind, key
    [{ ip: '10.0.0.2', port: 5990, type: 'tv' }, 'tv', '10.0.0.2:5990'],
    [{ ip: '10.0.0.2', port: 52358, type: 'tv' }, 'tv', '10.0.0.2:52358'],
    [{ ip: '10.0.0.2', port: 5990 }, 'tv', '10.0.0.2:5990'],
    [{ ip: '10.0.0.2', port: 5990, device_type: 'pc', serviceRole: 'file_transfer' }, 'pc', 'pc:10.0.0.2'],
    [{ ip: '10.0.0.3', port: 41234, serviceRole: 'file_transfer' }, 'pc', 'pc:10.0.0.3'],
    [{ ip: '10.0.0.3', port: 8296, serviceRole: 'share' }, 'pc', 'pc:10.0.0.3:share'],
    [{ ip: '10.0.0.3', port: 8296 }, 'pc', 'pc:10.0.0.3:share'],
    [{ ip: '10.0.0.3', port: 8297 }, 'pc', 'pc:10.0.0.3'],
    [{ ip: '10.0.0.4', port: 8080, type: 'nas' }, 'nas', '10.0.0.4:8080'],
    [{ ip: '10.0.0.4', port: 8080, device_type: 'phone' }, 'phone', '10.0.0.4:8080'],
    [{ ip: '10.0.0.5', port: 1234 }, 'other', '10.0.0.5:1234'],
    [{ ip: '10.0.0.6', type: 'pc' }, 'pc', 'pc:10.0.0.6'],
  ])('%j is %s keyed %s', (record, kind, key) => {
    expect(deviceKind(record)).toBe(kind)
    expect(conversationKeyOf(record)).toBe(key)
  })

  it('keeps a desktop\'s passwords by address and port, other kinds by their key', () => {
    // Two file servers of one desktop share a conversation, never a password.
    const a = { ip: '10.0.0.3', port: 8084, type: 'pc', serviceRole: 'file_transfer' }
    const b = { ...a, port: 8085 }
    expect(savedDeviceKeyOf(a)).toBe(savedDeviceKeyOf(b))
    expect([credentialKeyOf(a), credentialKeyOf(b)]).toEqual(['pc:10.0.0.3:8084', 'pc:10.0.0.3:8085'])
    expect(credentialKeyOf({ ip: '10.0.0.3', port: 8296, serviceRole: 'share' })).toBe('pc:10.0.0.3:8296:share')
    expect(credentialKeyOf({ ip: '10.0.0.6', type: 'pc' })).toBe('pc:10.0.0.6:0')
    expect(credentialKeyOf({ ip: '10.0.0.2', port: 5990, type: 'tv' })).toBe('10.0.0.2:5990')
  })

  it('names kinds in Chinese, never the raw kind', () => {
    expect(['tv', 'pc', 'phone', 'nas', 'other', 'printer', undefined].map(deviceKindLabel)).toEqual(['电视', '电脑', '手机', 'NAS', '其他', '设备', '设备'])
  })

  it('lists a desktop running both servers twice', () => {
    const a = normalizeTransferDevice({ ip: '10.0.0.3', port: 40000, serviceRole: 'file_transfer' })
    const b = normalizeTransferDevice({ ip: '10.0.0.3', port: 8296, serviceRole: 'share' })
    expect([a.id, b.id]).toEqual(['pc:10.0.0.3', 'pc:10.0.0.3:share'])
  })

  it('normalises ports by kind and ignores a given id', () => {
    expect(normalizeTransferDevice({ id: 'x', ip: '1.2.3.4', type: 'tv' })).toMatchObject({ id: '1.2.3.4:5990', port: 5990, name: '1.2.3.4', lastSeen: '刚刚', password: '' })
    expect(normalizeTransferDevice({ ip: '1.2.3.4', type: 'pc' })).toMatchObject({ id: 'pc:1.2.3.4', port: 0 })
  })
})

describe('file kinds and targets', () => {
  it.each([
    ['a.JPG', 'image', '/nv_files/images'],
    ['a.mov', 'video', '/nv_files/videos'],
    ['a.pdf', 'file', '/nv_files/files'],
    ['a.mp3', 'audio', '/nv_files/files'],
    ['setup.exe', 'unsupported', '/nv_files/files'],
    ['README', 'file', '/nv_files/files'],
  ])('%s is %s, sent to a TV into %s', (name, kind, tvFolder) => {
    expect(transferFileKind(name)).toBe(kind)
    expect(fileTargetDirectory('tv', kind, '/nv_files')).toBe(tvFolder)
    expect(fileTargetDirectory('pc', kind, '/')).toBe('/Quorvane_Files')
  })
  it('puts texts into the messages folder or the TV files folder', () => {
    expect(textTargetDirectory('pc', '/')).toBe('/Quorvane_Messages')
    expect(textTargetDirectory('tv', '/nv_files')).toBe('/nv_files/files')
  })
})

describe('local caches', () => {
  it('names a text by its local time, and a second text of that second differently', () => {
    const at = new Date(2026, 0, 2, 3, 4, 5)
    expect(textCacheName(at)).toBe('2026-01-02 03-04-05.txt')
    const taken = new Set<string>()
    const first = freeTextCacheName(at, (n) => taken.has(n))
    taken.add(first)
    const second = freeTextCacheName(at, (n) => taken.has(n))
    taken.add(second)
    expect(first).toBe('2026-01-02 03-04-05.txt')
    expect(second).toBe('2026-01-02 03-04-05 (2).txt')
    expect(freeTextCacheName(at, (n) => taken.has(n))).toBe('2026-01-02 03-04-05 (3).txt')
  })
  it('cleans outbox names', () => {
    expect(outboxFileName('a<b>:c"d/e\\f|g?h*i\u0001.txt')).toBe('a_b__c_d_e_f_g_h_i_.txt')
    expect(outboxFileName('', 42)).toBe('file-42')
  })
})

const record = {
  id: 'r1',
  fileName: '%E4%BD%A0%E5%A5%BD.png',
  fileSize: 3,
  remotePath: '/Quorvane_Files/%E4%BD%A0%E5%A5%BD.png',
  localFilePath: '/home/u/.local/share/x/Quorvane_Files/你好.png',
  targetDirectory: '/Quorvane_Files',
  receivedAt: '2026-01-01T10:00:00Z',
  fromIp: '10.0.0.9',
  fromDeviceId: null,
  fromDeviceName: 'Desk',
  fromDeviceType: null,
  targetServiceRole: 'file_transfer',
  username: null,
}

describe('incoming records', () => {
  it('become inbox messages with decoded names', () => {
    const m = incomingRecordToMessage(record)
    expect(m).toMatchObject({
      deviceId: '__local_inbox_device__',
      deviceName: '本机',
      fileName: '你好.png',
      fileType: 'image',
      messageKind: 'file',
      remotePath: '/Quorvane_Files/你好.png',
      sourceLabel: '来自 Desk (10.0.0.9)',
      targetLabel: '保存到 本机收件箱',
      status: 'success',
      progress: 100,
    })
    expect(messageSummary(m)).toBe('已接收 你好.png')
  })
  it('of the media share belong to the sender\'s share entry; texts are told by their folder', () => {
    const m = incomingRecordToMessage({ ...record, targetServiceRole: 'share', targetDirectory: '/x/.qe_text_messages' })
    expect(m).toMatchObject({ deviceId: 'pc:10.0.0.9:share', deviceType: 'pc', messageKind: 'text', targetLabel: '保存到 电脑媒体库' })
  })
})

const msg = (id: string, createdAt: string, extra: Partial<TransferMessage> = {}): TransferMessage => ({
  id,
  direction: 'outgoing',
  deviceId: 'd',
  deviceName: 'd',
  deviceType: 'tv',
  fileName: 'f',
  fileType: 'file',
  messageKind: 'file',
  progress: 0,
  status: 'success',
  createdAt,
  updatedAt: createdAt,
  ...extra,
})

describe('stored conversations', () => {
  it('re-keys a TV without port to 5990 and merges by message id', () => {
    const conv = (id: string, port: number | undefined, messages: TransferMessage[]): TransferConversation =>
      ({ id, deviceId: id, deviceName: 'TV', deviceType: 'tv', deviceIp: '10.0.0.2', devicePort: port, updatedAt: '2026-01-01T00:00:00Z', messages }) as TransferConversation
    const out = rekeyConversations([
      conv('old', undefined, [msg('a', '2026-01-01T10:00:00Z'), msg('b', '2026-01-01T10:01:00Z', { status: 'failed' })]),
      conv('10.0.0.2:5990', 5990, [msg('b', '2026-01-01T10:01:00Z', { status: 'success', updatedAt: '2026-01-01T10:02:00Z' }), msg('c', '2026-01-01T09:00:00Z')]),
    ])
    expect(out).toHaveLength(1)
    expect(out[0].id).toBe('10.0.0.2:5990')
    expect(out[0].messages.map((m) => m.id)).toEqual(['c', 'a', 'b'])
    expect(out[0].messages[2].status).toBe('success')
  })
  it('repairs stored messages', () => {
    const m = repairMessage(
      msg('x', '2026-01-01T00:00:00Z', { fileName: '1700000000000-abc123-report.pdf', remotePath: '/Quorvane_Files/report.pdf', previewUrl: 'blob:corvel://x', localPath: 'C:/Users/a%20b.pdf' }),
    )
    expect(m.fileName).toBe('report.pdf')
    expect(m.previewUrl).toBeUndefined()
    expect(m.localPath).toBe('C:\\Users\\a b.pdf')
  })
})

describe('message list', () => {
  it('opens only local files, never paths on the transfer server', () => {
    expect(isLocalFilePath('/home/u/a.txt')).toBe(true)
    expect(isLocalFilePath('C:\\a.txt')).toBe(true)
    expect(isLocalFilePath('/Quorvane_Files/a.txt')).toBe(false)
    expect(isLocalFilePath('./a.txt')).toBe(false)
    expect(isLocalFilePath('')).toBe(false)
  })
  it('puts chips at gaps of five minutes and at day changes', () => {
    const at = (h: number, m: number, d = 1) => new Date(2026, 0, d, h, m).toISOString()
    expect(needsTimeChip(undefined, at(10, 0))).toBe(true)
    expect(needsTimeChip(at(10, 0), at(10, 4))).toBe(false)
    expect(needsTimeChip(at(10, 0), at(10, 5))).toBe(true)
    expect(needsTimeChip(at(23, 58), at(0, 1, 2))).toBe(true)
    expect(needsTimeChip(at(10, 0), 'nonsense')).toBe(false)
  })
  it('previews received files from loopback with the path encoded', () => {
    expect(transferPreviewUrl(4000, 'Quorvane_Files/a b/你.png')).toBe('http://127.0.0.1:4000/Quorvane_Files/a%20b/%E4%BD%A0.png')
  })
})
