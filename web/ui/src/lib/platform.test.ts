import { describe, expect, it } from 'vitest'
import { engineTooOld, isMacUserAgent, resolveMacPair, webEngineLabel, type NetworkAdapter } from './platform'

const MAC_WEBKIT = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)'
const chrome = (major: number) =>
  `Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/${major}.0.5563.65 Safari/537.36 Edg/${major}.0.1661.41`

describe('web-engine gate', () => {
  it.each([
    ['Chrome/111 is blocked', chrome(111), true],
    ['Chrome/112 passes', chrome(112), false],
    ['Chrome/102 (the Qt engine, were it to show its token) is blocked', chrome(102), true],
    ["the application's macOS WebKit agent passes", MAC_WEBKIT, false],
    ['an agent without any Chrome token passes', 'SomethingElse/1.0', false],
  ])('%s', (_name, ua, blocked) => {
    expect(engineTooOld(ua)).toBe(blocked)
  })

  it('decides macOS by "Mac OS X" in the agent', () => {
    expect(isMacUserAgent(MAC_WEBKIT)).toBe(true)
    expect(isMacUserAgent(chrome(120))).toBe(false)
  })
})

describe('web engine label', () => {
  it.each([
    [MAC_WEBKIT, 'WebKit 605.1.15'],
    [`${MAC_WEBKIT} Version/17.4 Safari/605.1.15`, 'Safari (WebKit) 17.4'],
    [chrome(120), 'Chrome (Chromium) 120.0.5563.65'],
    ['Mozilla/5.0 AppleWebKit/612.1 (KHTML, like Gecko)', 'WebKit 612.1'],
    ['Mozilla/5.0 Gecko/20100101', 'Webview'],
  ])('%s -> %s', (ua, label) => {
    expect(webEngineLabel(ua)).toBe(label)
  })
})

describe('wired and wireless MAC', () => {
  const ok = (list: NetworkAdapter[]) => () => Promise.resolve(list)
  const single = (mac: string) => () => Promise.resolve(mac)

  it('takes the first usable MAC of each type', async () => {
    const pair = await resolveMacPair(
      ok([
        { type: 'ethernet', mac: '00:00:00:00:00:00' },
        { type: 'ethernet', mac: 'aa:aa:aa:aa:aa:01' },
        { type: 'wifi', mac: null },
        { type: 'wifi', mac: 'bb:bb:bb:bb:bb:02' },
      ]),
      single('unused'),
    )
    expect(pair).toMatchObject({ wired: 'aa:aa:aa:aa:aa:01', wireless: 'bb:bb:bb:bb:bb:02' })
  })

  it('falls back to the single MAC as wired when no adapter has one', async () => {
    const pair = await resolveMacPair(ok([{ type: 'virtual', mac: 'cc:cc:cc:cc:cc:03' }]), single('dd:dd:dd:dd:dd:04'))
    expect(pair).toMatchObject({ wired: 'dd:dd:dd:dd:dd:04', wireless: '未连接', fromAdapters: false })
  })

  it('shows 未知 when even the single MAC fails, 未连接 for both when the list fails', async () => {
    expect(await resolveMacPair(ok([]), () => Promise.reject('x'))).toMatchObject({ wired: '未知', wireless: '未连接' })
    expect(await resolveMacPair(() => Promise.reject('x'), single('a'))).toMatchObject({
      wired: '未连接',
      wireless: '未连接',
      adaptersFailed: true,
    })
  })

  it('reads 未连接 for the missing one of the two', async () => {
    const pair = await resolveMacPair(ok([{ type: 'wifi', mac: 'bb:bb:bb:bb:bb:02' }]), single('x'))
    expect(pair).toMatchObject({ wired: '未连接', wireless: 'bb:bb:bb:bb:bb:02' })
  })
})
