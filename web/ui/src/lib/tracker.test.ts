import { createHash } from 'node:crypto'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { md5Hex } from './md5'
import { computeDeviceIdentity, localDateText, normalizeEventId, trackClick, trackEvent, resetDeviceIdentity } from './tracker'
import { installMockShell, type MockShell } from '../testing/mockShell'
import { installLocalStorage, type MemoryStorage } from '../testing/webStubs'

let shell: MockShell
let storage: MemoryStorage
beforeEach(() => {
  shell = installMockShell()
  storage = installLocalStorage()
  resetDeviceIdentity()
})
afterEach(() => {
  delete globalThis.__CORVEL_INTERNALS__
  vi.unstubAllGlobals()
})

describe('md5', () => {
  it.each(['', 'abc', 'a483e7112233', '青禾投屏', 'x'.repeat(200)])('matches RFC 1321 for %j', (text) => {
    expect(md5Hex(text)).toBe(createHash('md5').update(text, 'utf8').digest('hex'))
  })
})

describe('device identity', () => {
  it('uses the Wi-Fi MAC everywhere on a Wi-Fi-only Mac', async () => {
    shell.respond('get_network_adapters', { result: [{ type: 'wifi', mac: 'AA:BB:CC:00:11:22' }] })
    const id = await computeDeviceIdentity()
    expect(id).toMatchObject({ mac: 'aa:bb:cc:00:11:22', nvMac: 'aa:bb:cc:00:11:22', nvWifiMac: 'aa:bb:cc:00:11:22' })
    expect(storage.getItem('stable_mac_anchor')).toBe('aabbcc001122')
    expect(id.dnum).toBe(md5Hex('aabbcc001122').toUpperCase())
    expect(id.clientType).toBe('Desktop_macos_26.0_x86_64')
  })

  it('keeps dnum when an Ethernet adapter appears later', async () => {
    shell.respond('get_network_adapters', { result: [{ type: 'wifi', mac: 'aa:bb:cc:00:11:22' }] })
    const first = await computeDeviceIdentity()
    shell.respond('get_network_adapters', {
      result: [
        { type: 'ethernet', mac: '11:11:11:11:11:11' },
        { type: 'wifi', mac: 'aa:bb:cc:00:11:22' },
      ],
    })
    const second = await computeDeviceIdentity()
    expect(second.nvMac).toBe('11:11:11:11:11:11')
    expect(second.dnum).toBe(first.dnum)
  })

  it('sends a stored random id when no MAC exists, the same on every start', async () => {
    shell.respond('get_network_adapters', { result: [{ type: 'ethernet', mac: '00:00:00:00:00:00' }] })
    shell.respond('get_local_mac_address', { error: 'no mac' })
    const a = await computeDeviceIdentity()
    expect(a.mac).toMatch(/^[0-9a-f]{12}$/)
    expect([a.nvMac, a.nvWifiMac]).toEqual([a.mac, a.mac])
    const b = await computeDeviceIdentity()
    expect(b.mac).toBe(a.mac)
    expect(storage.getItem('device_uuid')).toBe(a.mac)
  })

  it('falls back to the single MAC when no adapter has a usable one', async () => {
    shell.respond('get_network_adapters', { result: [] })
    shell.respond('get_local_mac_address', { result: 'DE:AD:BE:EF:00:01' })
    expect((await computeDeviceIdentity()).mac).toBe('de:ad:be:ef:00:01')
  })
})

describe('event ids', () => {
  it.each([
    [' cast_fail ', 'TESSALY_PC_CAST_FAIL'],
    ['CAST_START', 'TESSALY_PC_CAST_START'],
    ['TESSALY_PC_X', 'TESSALY_PC_X'],
    ['', 'TESSALY_PC'],
    [undefined, 'TESSALY_PC'],
  ])('%j -> %s', (id, out) => {
    expect(normalizeEventId(id)).toBe(out)
  })
})

describe('sending', () => {
  const configure = () =>
    shell.setDeployment({ tracking_service_host: 'track.test', tracking_api_key: 'KEY', tracking_secret_key: 'SECRET' })
  const reply = (status: number, body: unknown) =>
    vi.fn(async () => new Response(typeof body === 'string' ? body : JSON.stringify(body), { status }))

  it('posts the body in field order and logs it without the developer block', async () => {
    configure()
    const fetch = reply(200, { code: 0 })
    vi.stubGlobal('fetch', fetch)
    await trackEvent('nv_active', { channel_id: 'official', nv_mac: 'caller' })
    const [url, init] = fetch.mock.calls[0] as unknown as [string, RequestInit]
    expect(url).toBe('https://track.test/api/v2/zero/event/track')
    expect((init.headers as Record<string, string>)['Content-Type']).toBe('application/json')
    const body = JSON.parse(String(init.body))
    expect(Object.keys(body)).toEqual(['action', 'developer', 'user', 'device', 'param', 'data'])
    expect(body.developer).toEqual({ apikey: 'KEY', secretkey: 'SECRET', packagename: 'tv.brellin.tessaly.cast.pc' })
    expect(body.data.nv_mac).toBe('caller') // a caller's key is never overwritten
    expect(body.data.nv_nvpkg).toBe('tv.brellin.tessaly.cast.pc')
    const logs = shell.logs.map((l) => l.msg)
    expect(logs[0]).toMatch(/^\[Tracker\] Sending nv_active: \{"action":"nv_active","user"/)
    expect(logs.join('\n')).not.toContain('SECRET')
    expect(logs[1]).toBe('[Tracker] Success nv_active: {"code":0}')
  })

  it.each([
    ['an HTTP failure', reply(503, 'down'), '[Tracker] Failed x: 503', 'info'],
    ['code 200 from the service', reply(200, { code: 200 }), '[Tracker] Failed x (Backend Error): {"code":200}', 'info'],
    ['a reply that is not JSON', reply(200, '<html>'), '[Tracker] Exception sending x: ', 'error'],
    ['a network failure', vi.fn(async () => Promise.reject(new TypeError('Failed to fetch'))), '[Tracker] Exception sending x: Failed to fetch', 'error'],
  ])('logs %s', async (_name, fetch, line, level) => {
    configure()
    vi.stubGlobal('fetch', fetch)
    await trackEvent('x')
    const last = shell.logs.at(-1)!
    expect(last.msg.startsWith(line)).toBe(true)
    expect(last.level).toBe(level)
  })

  it('sends nothing when the tracking service is not configured', async () => {
    const fetch = reply(200, { code: 0 })
    vi.stubGlobal('fetch', fetch)
    vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    await trackClick({ id: 'cast_start', name: '开始投屏', extra: { protocol: 'webview_webrtc' } })
    expect(fetch).not.toHaveBeenCalled()
  })

  it('normalises generic records with extras at the same level', async () => {
    configure()
    const fetch = reply(200, { code: 0 })
    vi.stubGlobal('fetch', fetch)
    await trackClick({ id: 'cast_start', name: '开始投屏', pageId: 'mirror_home', extra: { protocol: 'direct', name: 'x' } })
    const body = JSON.parse(String((fetch.mock.calls[0] as unknown as [string, RequestInit])[1].body))
    expect(body.action).toBe('common_click')
    expect(body.data).toEqual({
      id: 'TESSALY_PC_CAST_START',
      name: 'x',
      page_id: 'mirror_home',
      page_name: '',
      content_id: '',
      content_name: '',
      page_source_id: '',
      page_source_name: '',
      protocol: 'direct',
    })
  })
})

describe('localDateText', () => {
  it('is the local date as the zh-CN date string, whatever the time of day', () => {
    const cases = [
      new Date(2026, 0, 5, 0, 0, 0),
      new Date(2026, 0, 5, 23, 59, 59, 999),
      new Date(2026, 11, 31, 23, 30),
      new Date(2027, 0, 1, 0, 0, 1),
      new Date(2024, 1, 29, 12, 0),
      new Date(1999, 9, 10, 8, 15),
    ]
    for (const d of cases) expect(localDateText(d)).toBe(d.toLocaleDateString('zh-CN'))
  })
})
