import { describe, expect, it } from 'vitest'
import {
  cachedScan,
  filterList,
  ipPrefill,
  manualDevice,
  readHistory,
  removeFromHistory,
  saveToHistory,
  scanRecords,
  withSecret,
  type SecretStore,
  type WebDavDevice,
} from './webdavDeviceList'
import type { KeyValueStore } from './plugins'

function memoryStore(initial: Record<string, unknown> = {}) {
  const memory: Record<string, unknown> = JSON.parse(JSON.stringify(initial))
  const file: { data: Record<string, unknown> } = { data: JSON.parse(JSON.stringify(initial)) }
  const store: KeyValueStore = {
    get: async (k) => (k in memory ? JSON.parse(JSON.stringify(memory[k])) : undefined),
    set: async (k, v) => void (memory[k] = JSON.parse(JSON.stringify(v))),
    delete: async (k) => delete memory[k],
    save: async () => void (file.data = JSON.parse(JSON.stringify(memory))),
  }
  return { store, file }
}

function memorySecrets(failing = false) {
  const kept = new Map<string, string>()
  const secrets: SecretStore = {
    get: async (a) => kept.get(a) ?? null,
    set: async (a, p) => {
      if (failing) throw 'no secret service'
      kept.set(a, p)
    },
    remove: async (a) => void kept.delete(a),
  }
  return { secrets, kept }
}

describe('scan records', () => {
  it.each([
    [{ ip: '192.168.1.35', name: 'Office-PC', device_type: 'pc' }, 'pc', 'PC_35'],
    [{ ip: '192.168.1.36', name: 'desk', model: 'MacBook Pro', device_type: 'pc' }, 'pc', 'MAC_36'],
    [{ ip: '192.168.1.37', name: 'Living room', model: 'Android TV' }, 'tv', '青禾投屏_37'],
    [{ ip: '192.168.1.38', name: 'Lab TV', device_type: 'tv' }, 'tv', '青禾投屏_38'],
    [{ ip: '192.168.1.39', name: 'windows box' }, 'other', 'PC_39'],
    [{ ip: '192.168.1.40', name: 'nas', device_type: 'nas' }, 'nas', 'Device_40'],
    [{ ip: 'nas.local', name: '' }, 'other', 'Device nas.local'],
    [{ ip: 'nas.local', name: 'Shelf' }, 'other', 'Shelf'],
  ])('%j is a %s named %s', (d, type, name) => {
    const [r] = scanRecords([d], null)
    expect([r.type, r.name]).toEqual([type, name])
  })

  it('takes the connected device name for its address and the known-device probe', () => {
    const found = [
      { ip: '192.168.1.20', name: 'Known Device', port: 5990 },
      { ip: '192.168.1.21', name: 'Current Device', device_type: 'tv' },
      { ip: '192.168.1.22', name: 'Lab TV', device_type: 'tv' },
    ]
    expect(scanRecords(found, { ip: '192.168.1.20:52358', name: '客厅电视' }).map((d) => d.name)).toEqual(['客厅电视', '客厅电视', '青禾投屏_22'])
    expect(scanRecords(found, { ip: '192.168.1.20' }).map((d) => d.name)).toEqual(['Device_20', '青禾投屏_21', '青禾投屏_22'])
  })

  it('orders by the address as a number and fills the defaults', () => {
    const list = scanRecords([{ ip: '10.0.0.10', id: 'b' }, { ip: '10.0.0.9', port: 8296 }, { ip: '9.0.0.200' }], null)
    expect(list.map((d) => [d.ip, d.port, d.id])).toEqual([
      ['9.0.0.200', 5990, 'scanned-2'],
      ['10.0.0.9', 8296, 'scanned-1'],
      ['10.0.0.10', 5990, 'b'],
    ])
    expect(list[0]).toMatchObject({ lastSeen: '刚刚', totalSize: 'Unknown', usedSize: 'Unknown', stats: { videos: 0, music: 0, images: 0, documents: 0 } })
  })

  it('filters by text and type', () => {
    const list = scanRecords([{ ip: '10.0.0.2', device_type: 'tv' }, { ip: '10.0.0.3', device_type: 'pc' }], null)
    expect(filterList(list, '', 'all')).toHaveLength(2)
    expect(filterList(list, '', 'pc').map((d) => d.ip)).toEqual(['10.0.0.3'])
    expect(filterList(list, '青禾', 'all').map((d) => d.ip)).toEqual(['10.0.0.2'])
    expect(filterList(list, '0.0.3', 'tv')).toEqual([])
  })

  it('gives cached records the default port', () => {
    expect(cachedScan([{ ip: '10.0.0.2' }, { ip: '10.0.0.3', port: 8297 }, null, 'x']).map((d) => d.port)).toEqual([5990, 8297])
    expect(cachedScan({})).toEqual([])
  })
})

describe('manual add', () => {
  it.each([
    [{ ip: '', port: '5990' }, { error: '请填写IP地址和端口' }],
    [{ ip: '10.0.0.2', port: '' }, { error: '请填写IP地址和端口' }],
    [{ ip: '10.0.0.2', port: '8080abc', name: 'NAS' }, { ip: '10.0.0.2', port: 8080, name: 'NAS', id: 'manual-7', type: 'other', totalSize: '-' }],
    [{ ip: 'nas', port: 'abc' }, { ip: 'nas', name: 'Device nas' }],
  ])('%j', (form, expected) => {
    expect(manualDevice({ name: '', username: '', password: '', ...form }, 7)).toMatchObject(expected)
  })

  it('leaves the port out when the text has no leading digits', () => {
    expect('port' in manualDevice({ name: '', ip: 'nas', port: 'abc', username: '', password: '' }, 7)).toBe(false)
  })

  it.each([
    ['192.168.1.20', '192.168.1.'],
    ['10.1.2.3', '10.1.2.'],
    ['fe80::1', ''],
    [null, ''],
  ])('prefills %j as %j', (local, prefix) => {
    expect(ipPrefill(local)).toBe(prefix)
  })
})

describe('history', () => {
  const dev = (ip: string, extra: Partial<WebDavDevice> = {}): WebDavDevice => ({
    id: `id-${ip}`,
    name: ip,
    ip,
    port: 5990,
    type: 'other',
    lastSeen: '昨天',
    totalSize: '-',
    usedSize: '-',
    ...extra,
  })

  it('keeps one entry per address, newest first, at most ten', async () => {
    const { store, file } = memoryStore()
    const { secrets } = memorySecrets()
    for (let i = 1; i <= 11; i++) await saveToHistory(store, secrets, dev(`10.0.0.${i}`))
    const again = await saveToHistory(store, secrets, dev('10.0.0.5', { name: 'again' }))
    expect(again.map((d) => d.ip)).toEqual(['10.0.0.5', '10.0.0.11', '10.0.0.10', '10.0.0.9', '10.0.0.8', '10.0.0.7', '10.0.0.6', '10.0.0.4', '10.0.0.3', '10.0.0.2'])
    expect(again[0]).toMatchObject({ name: 'again', lastSeen: '刚刚' })
    expect((file.data.webdav_history as WebDavDevice[]).length).toBe(10)
  })

  it('never writes a password to the file and reads it back from the secret store', async () => {
    const { store, file } = memoryStore()
    const { secrets, kept } = memorySecrets()
    await saveToHistory(store, secrets, dev('10.0.0.2', { username: 'admin', password: 's3cret' }))
    expect(JSON.stringify(file.data)).not.toContain('s3cret')
    expect(kept.get('webdav_history:10.0.0.2')).toBe('s3cret')
    const [entry] = await readHistory(store, secrets)
    expect(entry.password).toBeUndefined()
    expect((await withSecret(entry, secrets)).password).toBe('s3cret')
  })

  it('moves a stored password into the secret store and rewrites the file', async () => {
    const { store, file } = memoryStore({ webdav_history: [dev('10.0.0.2', { password: 'old' }), dev('10.0.0.3')] })
    const { secrets, kept } = memorySecrets()
    const list = await readHistory(store, secrets)
    expect(list.every((d) => d.password === undefined)).toBe(true)
    expect(kept.get('webdav_history:10.0.0.2')).toBe('old')
    expect(JSON.stringify(file.data)).not.toContain('old')
  })

  it('leaves the file alone when the secret store is missing', async () => {
    const { store, file } = memoryStore({ webdav_history: [dev('10.0.0.2', { password: 'old' })] })
    const { secrets } = memorySecrets(true)
    await readHistory(store, secrets)
    expect((file.data.webdav_history as WebDavDevice[])[0].password).toBe('old')
    // A new password without a secret store is still not written out.
    await saveToHistory(store, secrets, dev('10.0.0.4', { password: 'new' }))
    expect(JSON.stringify(file.data)).not.toContain('new')
  })

  it('two saves at once, the first held up by the secret store: the later one is not overwritten', async () => {
    const { store, file } = memoryStore()
    const { secrets } = memorySecrets()
    let release = () => {}
    const held = new Promise<void>((r) => (release = r))
    const slow: SecretStore = { ...secrets, set: async (a, p) => (await held, secrets.set(a, p)) }
    const first = saveToHistory(store, slow, dev('127.0.0.1', { name: 'protected', password: 'p' }))
    const second = saveToHistory(store, slow, dev('127.0.0.1', { name: 'anonymous' }))
    const third = saveToHistory(store, slow, dev('10.0.0.3'))
    release()
    await Promise.all([first, second, third])
    expect((file.data.webdav_history as WebDavDevice[]).map((d) => `${d.ip} ${d.name}`)).toEqual(['10.0.0.3 10.0.0.3', '127.0.0.1 anonymous'])
  })

  it('deletes an entry by id with its password', async () => {
    const { store } = memoryStore()
    const { secrets, kept } = memorySecrets()
    await saveToHistory(store, secrets, dev('10.0.0.2', { password: 'p' }))
    await saveToHistory(store, secrets, dev('10.0.0.3'))
    const left = await removeFromHistory(store, secrets, dev('10.0.0.2'))
    expect(left.map((d) => d.ip)).toEqual(['10.0.0.3'])
    expect(kept.size).toBe(0)
  })
})
