import { afterEach, describe, expect, it, vi } from 'vitest'
import { describeUploadHttpError, filterListing, joinDavUrl, normalizeDavPath, safeLocalName, savePathIn, uploadSizePolicy, applyManifest, aliasesFor } from './helpers'
import { isTvWebdavDevice, launchPorts, withMetadataTimeout, WebdavTimeoutError } from './target'
import type { DavEntry } from './davClient'
import { breadcrumbs, clickSelection, sortEntries, validFileName, validFolderName, parentPath, candidatePaths, remember } from '../fileManager'
import { DropGate, TransferQueue, UPLOAD_TEXTS, formatSize } from '../transferQueue'
import { browserTargetPayload, parseRoutePayload, resolveTargetSecret } from '../fileBrowserTarget'

const entry = (filename: string, type: 'file' | 'directory' = 'file', size = 0): DavEntry => ({
  filename,
  basename: filename.replace(/\/+$/, '').split('/').pop() ?? '',
  type,
  size,
  lastmod: '',
  etag: null,
})

describe('remote names on the local side', () => {
  it.each([
    ['..%2F..%2Fx', 'x'],
    ['..%252F..%252Fx', 'x'],
    ['a/../../b', 'b'],
    ['..\\..\\evil.txt', 'evil.txt'],
    ['..', '_'],
    ['%2e%2e', '_'],
    ['', '_'],
    ['ok name.txt', 'ok name.txt'],
    ['bad:na*me?.txt', 'bad_na_me_.txt'],
  ])('%s is saved as %s', (remote, local) => {
    expect(safeLocalName(remote)).toBe(local)
    expect(savePathIn('/tmp/dl/', remote)).toBe(`/tmp/dl/${local}`)
  })
})

describe('paths and policies', () => {
  it('normalises directory paths', () => {
    expect(['', '/', '//a//b/', '/a'].map(normalizeDavPath)).toEqual(['/', '/', '/a/b', '/a'])
  })
  it('encodes each segment of an address', () => {
    expect(joinDavUrl('http://h:1/', '/a b/你?.txt')).toBe('http://h:1/a%20b/%E4%BD%A0%3F.txt')
  })
  it.each([
    [3 * 1024 ** 3, 21_600_000, true],
    [200 * 1024 ** 2, 3_600_000, true],
    [100 * 1024 ** 2, 600_000, false],
  ])('a file of %d bytes gets %d ms', (size, timeout, large) => {
    expect(uploadSizePolicy(size)).toMatchObject({ timeoutMs: timeout, isLargeFile: large })
  })
  it.each([
    [401, '', '上传失败：目标设备要求身份验证'],
    [409, 'Conflict', '上传失败：目标目录状态异常，请先确认目录是否存在'],
    [507, 'Insufficient Storage', '上传失败：目标设备异常（HTTP 507 Insufficient Storage）'],
    [418, '', '上传失败：HTTP 418'],
    [0, '', '上传请求失败：目标设备未正常响应，或连接被中断'],
  ])('status %d reads %s', (status, text, out) => {
    expect(describeUploadHttpError(status, text)).toBe(out)
  })
})

describe('listing', () => {
  it('hides dot files, the directory itself and a same-named sub-folder', () => {
    const out = filterListing(
      [entry('/a/b/'), entry('/a/b/b', 'directory'), entry('/a/b/.qe_manifest.json'), entry('/a/b/c.txt'), entry('/a/b/d', 'directory')],
      '/a/b',
      {},
    )
    expect(out.map((e) => e.basename)).toEqual(['c.txt', 'd'])
  })
  it('lays the manifest over the default aliases and ignores a broken one', () => {
    expect(applyManifest(aliasesFor('/nv_files'), '{"files":{"videos":"我的视频"}}').videos).toBe('我的视频')
    expect(() => applyManifest(aliasesFor('/nv_files'), 'not json')).toThrow()
    expect(aliasesFor('/nv_files').videos).toBe('视频')
    expect(aliasesFor('/x')).toEqual({})
  })
})

describe('file manager browsing', () => {
  it('leads every crumb under /nv_files', () => {
    expect(breadcrumbs('/nv_files/videos/2024')).toEqual([
      { path: '/nv_files/videos', label: '视频' },
      { path: '/nv_files/videos/2024', label: '2024' },
    ])
    expect(breadcrumbs('/Quorvane_Files')).toEqual([{ path: '/nv_files/Quorvane_Files', label: 'Quorvane_Files' }])
  })
  it('sorts directories first ascending, last descending', () => {
    const list = [entry('/b.txt', 'file', 5), entry('/A', 'directory'), entry('/a.txt', 'file', 9)]
    expect(sortEntries(list, 'name', 'asc').map((e) => e.basename)).toEqual(['A', 'a.txt', 'b.txt'])
    expect(sortEntries(list, 'name', 'desc').map((e) => e.basename)).toEqual(['b.txt', 'a.txt', 'A'])
    expect(sortEntries(list, 'size', 'desc').map((e) => e.basename)).toEqual(['a.txt', 'b.txt', 'A'])
  })
  it('selects by click, toggles with Cmd and adds ranges with Shift', () => {
    const sorted = ['a', 'b', 'c', 'd', 'e']
    let sel = clickSelection([], sorted, 'b', {})
    sel = clickSelection(sel, sorted, 'd', { shift: true })
    expect([...sel].sort()).toEqual(['b', 'c', 'd'])
    sel = clickSelection(sel, sorted, 'c', { meta: true })
    expect([...sel].sort()).toEqual(['b', 'd'])
    expect(clickSelection(sel, sorted, 'e', {})).toEqual(['e'])
  })
  it('refuses bad folder and file names', () => {
    expect(validFolderName('a.b')).toBe(false)
    expect(validFolderName('ab')).toBe(true)
    expect(validFileName('a.txt')).toBe(true)
    expect(validFileName('a/b.txt')).toBe(false)
    expect(parentPath('/')).toBe('/nv_files')
    expect(parentPath('/a/b')).toBe('/a')
  })
  it('remembers up to ten folders of a downloaded file', () => {
    const map = new Map()
    for (let i = 0; i < 12; i++) remember(map, 'k', `/d${i}/x.txt`)
    remember(map, 'k', '/d5/x.txt')
    const e = map.get('k')
    expect(e.folders).toHaveLength(10)
    expect(e.folders[0]).toBe('/d5')
    expect(candidatePaths(e, 'x.txt')[0]).toBe('/d5/x.txt')
  })
  it('formats sizes', () => {
    expect([0, 1536, 1024 ** 3].map(formatSize)).toEqual(['0 B', '1.5 KB', '1 GB'])
  })
})

describe('upload queue', () => {
  it('counts a queue grown to four while the first runs, and cancels the rest', async () => {
    const toasts: string[] = []
    let release: (() => void)[] = []
    const queue = new TransferQueue<string>(UPLOAD_TEXTS, {
      run: () => new Promise<void>((r) => release.push(r)),
      nameOf: (s) => s,
      toast: (_k, t) => toasts.push(t),
      markCancelled: () => undefined,
      cancelCurrent: async () => {
        for (const r of release) r()
        release = []
      },
    })
    const done = queue.enqueue(['one'])
    await Promise.resolve()
    queue.enqueue(['two', 'three', 'four'])
    expect(toasts).toContain('已加入上传队列，当前共 4 个文件')
    expect(queue.counterLine()).toBe('第 1/4 个 · 已完成 0 · 失败 0 · 待上传 3 共 4 个文件 ')
    release.shift()!()
    await new Promise((r) => setTimeout(r, 0))
    expect(queue.counterLine().startsWith('第 2/4 个')).toBe(true)
    await queue.cancel()
    await done
    expect(toasts).toContain('已取消当前上传，并移除后续 2 个文件')
    expect(queue.state.total).toBe(2)
    expect(queue.state.completed).toBe(1)
  })
})

describe('metadata time limit and TV wake', () => {
  afterEach(() => vi.useRealTimers())
  it('rejects with the operation name when the server does not answer in time', async () => {
    vi.useFakeTimers()
    const p = withMetadataTimeout('读取远程目录', () => new Promise(() => undefined), null, 8000)
    const check = expect(p).rejects.toMatchObject({ name: 'WebdavTimeoutError', message: '读取远程目录超时，请确认目标设备在线且文件服务可访问', timeoutMs: 8000 })
    await vi.advanceTimersByTimeAsync(8000)
    await check
    expect(new WebdavTimeoutError('x', 1)).toBeInstanceOf(Error)
  })
  it('wakes only a TV file service, on its own port and the command ports', () => {
    expect(isTvWebdavDevice({ deviceType: 'tv', port: 5990 })).toBe(true)
    expect(isTvWebdavDevice({ deviceType: 'tv', port: 52358 })).toBe(false)
    expect(isTvWebdavDevice({ port: 5990 })).toBe(false)
    expect(launchPorts({ deviceType: 'tv', port: 5990 })).toEqual([5990, 52358, 52359])
    expect(launchPorts({ deviceType: 'tv' })).toEqual([52358, 52359])
  })
})

describe('file browser target', () => {
  it('carries a reference instead of the password, readable only for its own device', async () => {
    const device = { name: '客厅电脑', ip: '10.0.0.3', port: 0, type: 'pc', serviceRole: 'file_transfer', username: 'u', password: 'secret', isSaved: true }
    const payload = browserTargetPayload(device)
    expect(JSON.stringify(payload)).not.toContain('secret')
    expect(payload.port).toBeUndefined()
    const text = JSON.stringify(payload)
    const encoded = btoa(String.fromCharCode(...new TextEncoder().encode(text))).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '')
    const parsed = parseRoutePayload(encoded)
    expect(parsed.name).toBe('客厅电脑')
    const read = async (account: string) => (account === 'file_transfer_saved_devices:pc:10.0.0.3:0' ? 'secret' : null)
    expect((await resolveTargetSecret(parsed, read)).password).toBe('secret')
    // A reference that names another device's entry is not followed.
    expect((await resolveTargetSecret({ ...parsed, ip: '10.0.0.99' }, read)).password).toBeUndefined()
    expect(() => parseRoutePayload(encoded.slice(0, 10))).toThrow()
  })
})

describe('drops', () => {
  it('handles one drop once whichever mechanism reports it', () => {
    const gate = new DropGate(2000)
    expect(gate.admit(['/home/u/a.png', '/home/u/b.txt'], 1000)).toBe(true)
    expect(gate.admit(['b.txt', 'a.png'], 1500)).toBe(false)
    expect(gate.admit(['a.png', 'b.txt'], 4000)).toBe(true)
    expect(gate.admit(['c.png'], 4100)).toBe(true)
  })
})
