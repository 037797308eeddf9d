import { describe, expect, it } from 'vitest'
import {
  canonicalIpv4,
  compareDevices,
  filterDevices,
  foundRecord,
  manualConnect,
  manualRecord,
  modelLine,
  passList,
  ScanLoop,
  type FoundDevice,
} from './connect'

describe('manual address', () => {
  it.each([
    ['192.168.1.100', '192.168.1.100'],
    ['192.168.001.010', '192.168.1.10'],
    ['010.0.0.1', '10.0.0.1'],
    ['0.0.0.0', '0.0.0.0'],
    ['255.255.255.255', '255.255.255.255'],
    ['192.168.1.256', null],
    ['192.168.1', null],
    ['192.168.1.1.1', null],
    ['192.168.1.0001', null],
    ['192.168.1.-1', null],
    ['192.168.1.1 ', null],
    ['192.168..1', null],
    ['0x7f.0.0.1', null],
    ['１９２.168.1.1', null],
    ['', null],
  ])('%j is %j', (text, canonical) => {
    expect(canonicalIpv4(text)).toBe(canonical)
  })

  const logs: string[] = []
  const log = (m: string, level = 'info') => void logs.push(`${level}:${m}`)

  it.each([
    ['', true, '请输入IP地址'],
    ['   ', true, '请输入IP地址'],
    ['192.168.1.256', true, 'IP地址格式不正确'],
    ['192.168.1', true, 'IP地址格式不正确'],
    ['192.168.1.7', false, '设备 IP 不可达，请确认电视与电脑在同一网络'],
  ])('%j (reachable %s) fails with %s', async (text, up, error) => {
    expect(await manualConnect(text, async () => up, log)).toEqual({ ok: false, error })
  })

  it('checks and records the canonical address', async () => {
    const asked: string[] = []
    const out = await manualConnect(' 192.168.001.010 ', async (ip) => (asked.push(ip), true), log)
    expect(asked).toEqual(['192.168.1.10'])
    expect(out).toEqual({
      ok: true,
      ip: '192.168.1.10',
      device: {
        id: 'remote-192.168.1.10:52358',
        name: '青禾投屏_10',
        ip: '192.168.1.10:52358',
        model: '局域网设备',
        status: 'connected',
        raw: { ip: '192.168.1.10', port: 52358, manual: true },
      },
    })
    expect(logs).toContain('info:[DeviceConnectModal] Manual connect reachable check passed for 192.168.1.10')
  })

  it('reports a failed check as a connection error', async () => {
    logs.length = 0
    const out = await manualConnect('10.0.0.2', async () => Promise.reject('ping missing'), log)
    expect(out).toEqual({ ok: false, error: '连接失败，请检查网络后重试' })
    expect(logs.at(-1)).toBe('error:[DeviceConnectModal] Manual connect error: ping missing')
  })
})

describe('found devices', () => {
  it.each([
    [{ id: 'tv-1', name: 'Lab TV', ip: '10.0.0.9', port: 52358, model: 'Unknown' }, 'remote-10.0.0.9:52358', '青禾投屏_9', '10.0.0.9:52358', 'Unknown'],
    [{ name: 'Lab TV', ip: '10.0.0.9', port: 0 }, 'remote-10.0.0.9', '青禾投屏_9', '10.0.0.9', '局域网设备'],
    [{ name: 'Odd', ip: 'tv.local', port: 52359 }, 'remote-tv.local:52359', 'Odd', 'tv.local:52359', '局域网设备'],
    [{ ip: 'fe80::1' }, 'remote-fe80::1', '未知设备', 'fe80::1', '局域网设备'],
  ])('%j', (device, id, name, ip, model) => {
    expect(foundRecord(device as FoundDevice)).toEqual({ id, name, ip, model, status: 'online', raw: device })
  })

  it('names a manual entry without four parts as added by hand', () => {
    expect(manualRecord('tv').name).toBe('手动添加设备')
    expect(modelLine('Unknown')).toBe('TV')
    expect(modelLine('')).toBe('局域网设备')
  })

  it('sorts by numeric octets, then port, then text', () => {
    const list = [
      { ip: '10.0.0.10', port: 52359 },
      { ip: '10.0.0.9', port: 52358 },
      { ip: '10.0.0.9', port: 5990 },
      { ip: '9.255.0.1' },
      { ip: 'tv.b' },
      { ip: 'tv.a' },
    ].map((d) => foundRecord(d))
    expect([...list].sort(compareDevices).map((d) => d.ip)).toEqual([
      'tv.a',
      'tv.b',
      '9.255.0.1',
      '10.0.0.9:5990',
      '10.0.0.9:52358',
      '10.0.0.10:52359',
    ])
  })

  it('keeps one record per id, the later one, and tells which are new', () => {
    const prev = [foundRecord({ ip: '10.0.0.3', port: 52358 })]
    const { list, added } = passList(
      [
        { ip: '10.0.0.3', port: 52358, model: 'old' },
        { ip: '10.0.0.2', port: 52358 },
        { ip: '10.0.0.3', port: 52358, model: 'new' },
        { bogus: true } as never,
      ],
      prev,
    )
    expect(list.map((d) => [d.ip, d.model])).toEqual([
      ['10.0.0.2:52358', '局域网设备'],
      ['10.0.0.3:52358', 'new'],
    ])
    expect(added.map((d) => d.ip)).toEqual(['10.0.0.2:52358'])
  })

  it('filters on address, name and model, trimmed and case-blind', () => {
    const list = [foundRecord({ ip: '10.0.0.3', port: 52358, model: 'Bravia' }), foundRecord({ ip: '10.0.0.44' })]
    expect(filterDevices(list, '  ').length).toBe(2)
    expect(filterDevices(list, ' BRAV ').map((d) => d.ip)).toEqual(['10.0.0.3:52358'])
    expect(filterDevices(list, '青禾投屏_44').map((d) => d.ip)).toEqual(['10.0.0.44'])
    expect(filterDevices(list, ':5235').length).toBe(1)
  })
})

describe('scan loop', () => {
  function rig(results: Array<FoundDevice[] | Error>) {
    let open = true
    const logs: string[] = []
    const gates: Array<() => void> = []
    let calls = 0
    const host = {
      isOpen: () => open,
      log: (m: string, level = 'info') => void logs.push(`${level}:${m}`),
      sleep: async () => undefined,
      search: () =>
        new Promise<FoundDevice[]>((resolve, reject) => {
          const r = results[Math.min(calls++, results.length - 1)]
          gates.push(() => (r instanceof Error ? reject(r.message) : resolve(r)))
        }),
    }
    const loop = new ScanLoop(host)
    const step = async () => {
      while (!gates.length) await Promise.resolve()
      gates.shift()!()
      for (let i = 0; i < 20; i++) await Promise.resolve()
    }
    return { loop, logs, step, close: () => ((open = false), loop.close()), reopen: () => (open = true), calls: () => calls }
  }

  it('replaces the list each pass and ends on a search error', async () => {
    const r = rig([[{ ip: '10.0.0.2', port: 52358 }, { ip: '10.0.0.3', port: 52358 }], [{ ip: '10.0.0.3', port: 52358 }], new Error('socket closed')])
    const done = r.loop.run()
    await r.step()
    expect(r.loop.list.map((d) => d.ip)).toEqual(['10.0.0.2:52358', '10.0.0.3:52358'])
    await r.step()
    expect(r.loop.list.map((d) => d.ip)).toEqual(['10.0.0.3:52358'])
    await r.step()
    await done
    expect(r.loop.scanning).toBe(false)
    expect(r.loop.ended).toBe(true)
    expect(r.loop.list.map((d) => d.ip)).toEqual(['10.0.0.3:52358'])
    expect(r.logs.filter((l) => l.includes('Discovered new device'))).toHaveLength(2)
    expect(r.logs).toContain('error:[DeviceConnectModal] Search failed: socket closed')
    expect(r.logs.at(-1)).toBe('info:[DeviceConnectModal] Scanning session 1 ended')
  })

  it('a second start while scanning does nothing', async () => {
    const r = rig([[]])
    void r.loop.run()
    await r.loop.run()
    expect(r.loop.runs).toBe(1)
  })

  it('drops the pass in flight when the dialog closes and reopens', async () => {
    const r = rig([[{ ip: '10.0.0.2', port: 52358 }], [{ ip: '10.0.0.5', port: 52358 }], new Error('stop')])
    const first = r.loop.run()
    await Promise.resolve()
    r.close()
    r.reopen()
    const second = r.loop.run()
    expect(r.loop.runs).toBe(3)
    await r.step() // the first run's pass returns: ignored, its loop leaves
    await first
    expect(r.loop.list).toEqual([])
    expect(r.loop.scanning).toBe(true)
    await r.step()
    expect(r.loop.list.map((d) => d.ip)).toEqual(['10.0.0.5:52358'])
    await r.step()
    await second
    expect(r.logs.filter((l) => l.includes('ended'))).toEqual(['info:[DeviceConnectModal] Scanning session 3 ended'])
  })
})
