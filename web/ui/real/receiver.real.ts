// The phone receiver window in the built application, in the lab: the fake
// phone on the peer host negotiates, opens its channels and reports a ready
// remote control; clicks, wheel and keys dispatched over the remote-debugging
// port into the real window's page reach the phone as control messages.
import { execFileSync } from 'node:child_process'
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { FakePhone } from './fakePhone'
import { AppRun, type Client, endRun, evalIn, Helpers, Home, inLabOnly, onScreen, startHookLimit, until } from './support'

const APP = process.env.QV_APP ?? ''
const IDENTIFIER = 'tv.brellin.tessaly.cast.pc'

const helpers = new Helpers()

let home: Home | undefined
let app: AppRun | undefined
let phone: FakePhone
let client: Client | undefined
const self = process.env.NETLAB_SELF_IP ?? ''
const evaluate = (expression: string) => evalIn(client!, expression)
const appLog = () => app!.log()
const json = (s: string) => JSON.parse(s)

beforeAll(async () => {
  if (!APP) throw new Error('QV_APP must name the built quorvane-desktop')
  inLabOnly(true)
  home = new Home('qv-receiver-home-')
  // The keyboard switch on: Enter in the window submits on the phone.
  mkdirSync(join(home.data, IDENTIFIER), { recursive: true })
  writeFileSync(join(home.data, IDENTIFIER, 'store.json'), JSON.stringify({ receiver_keyboard_control_enabled: true }))

  // A portrait picture the real decoder can size: 360 x 800.
  execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=360x800:rate=30', '-t', '1', '-c:v', 'libx264',
    '-g', '15', '-bf', '0', '-f', 'h264', join(home.dir, 'clip.h264')])
  phone = new FakePhone(helpers)
  await until('the fake phone', 10_000, () => (phone.lines.includes('READY') ? true : undefined))

  const env = home.env({ QT_QPA_PLATFORM: 'offscreen', QV_WIFI_INTERFACE: process.env.NETLAB_IFACE! })
  app = await AppRun.start(...onScreen(APP), env, home.state)
  await app.until('the receiver listening on the lab address', 60_000, () => {
    return appLog().includes(`[Tidelink Receiver] listening on Wi-Fi interface ${self} (signaling 27181`) ? true : undefined
  })
}, startHookLimit(10_000))

afterAll((suite) => endRun(suite, { clients: [client], app, helpers, home: home?.dir }))

describe('the phone receiver window', () => {
  it('opens for the phone and turns remote control on when the phone is ready', async () => {
    const reply = (await phone.run(`negotiate ${self} 27181`)).find((l) => l.startsWith('REPLY '))!
    expect(reply.startsWith('REPLY 200 ')).toBe(true)
    await phone.run('control')
    expect(await phone.frame('HELLO')).toMatch(/^HELLO\|role=tv/)
    await phone.run('hello')
    expect(await phone.frame('status request')).toBe('{"type":"status_request"}')
    // A portrait phone, its accessibility service on, its video channel open.
    await phone.run('send {"type":"display_info","frameWidth":360,"frameHeight":800,"contentX":0,"contentY":0,"contentWidth":360,"contentHeight":800}')
    await phone.run('send {"type":"control_status","accessibilityEnabled":true,"imeEnabled":false,"imeSelected":false}')
    await phone.run(`video ${join(home!.dir, 'clip.h264')} 0`)

    client = await app!.attach('the receiver window page', (u) => u.includes('#/phone-receiver'), 30_000)
    expect(await phone.frame('control enable', 15_000)).toBe('{"enabled":true,"type":"control_enable"}')
    await until('the picture size', 15_000, async () => ((await evaluate("window.__CORVEL_INTERNALS__.invoke('get_receiver_video_size')"))?.contentHeight === 800 ? true : undefined))
    await until('the key strip', 10_000, async () => ((await evaluate("!!document.querySelector('[data-testid=\"rx-key-back\"]')")) ? true : undefined))
  })

  it('a click on the picture taps the phone there; a click on the bars sends nothing', async () => {
    const stage = await evaluate("(() => { const r = document.querySelector('[data-testid=\"rx-stage\"]').getBoundingClientRect(); return { left: r.left, top: r.top, width: r.width, height: r.height } })()")
    const scale = Math.min(stage.width / 360, stage.height / 800)
    const shownW = 360 * scale
    const left = stage.left + (stage.width - shownW) / 2
    const top = stage.top + (stage.height - 800 * scale) / 2
    const x = left + shownW * 0.25
    const y = top + 800 * scale * 0.75
    await client!.Input.dispatchMouseEvent({ type: 'mouseMoved', x, y })
    await client!.Input.dispatchMouseEvent({ type: 'mousePressed', x, y, button: 'left', clickCount: 1 })
    await client!.Input.dispatchMouseEvent({ type: 'mouseReleased', x, y, button: 'left', clickCount: 1 })
    const down = json(await phone.frame('touch down'))
    const up = json(await phone.frame('touch up'))
    expect([down.type, down.action, up.action]).toEqual(['touch', 'down', 'up'])
    expect(up.seq).toBe(down.seq + 1)
    expect(down.x).toBeCloseTo(0.25, 2)
    expect(down.y).toBeCloseTo(0.75, 2)
    expect([up.x, up.y]).toEqual([down.x, down.y])

    if (left - stage.left > 4) {
      const bx = stage.left + (left - stage.left) / 2
      await client!.Input.dispatchMouseEvent({ type: 'mousePressed', x: bx, y, button: 'left', clickCount: 1 })
      await client!.Input.dispatchMouseEvent({ type: 'mouseReleased', x: bx, y, button: 'left', clickCount: 1 })
      expect((await phone.framesFor(500)).filter((f) => f.includes('"touch"'))).toEqual([])
    }
  })

  it('the wheel swipes the phone once per notch', async () => {
    const stage = await evaluate("(() => { const r = document.querySelector('[data-testid=\"rx-stage\"]').getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 } })()")
    await client!.Input.dispatchMouseEvent({ type: 'mouseWheel', x: stage.x, y: stage.y, deltaX: 0, deltaY: 120 })
    const down = json(await phone.frame('swipe down'))
    const up = json(await phone.frame('swipe up'))
    expect([down.action, up.action]).toEqual(['down', 'up'])
    expect(down.y).toBeCloseTo(0.68, 5)
    expect(up.y).toBeCloseTo(0.32, 5)
  })

  it('the key strip and Enter send the phone keys', async () => {
    await evaluate("document.querySelector('[data-testid=\"rx-key-back\"]').click()")
    expect(json(await phone.frame('back'))).toMatchObject({ type: 'key', key: 'back' })
    await evaluate("document.querySelector('[data-testid=\"rx-key-home\"]').click()")
    expect(json(await phone.frame('home'))).toMatchObject({ type: 'key', key: 'home' })
    await client!.Input.dispatchKeyEvent({ type: 'rawKeyDown', key: 'Enter', code: 'Enter', windowsVirtualKeyCode: 13 })
    await client!.Input.dispatchKeyEvent({ type: 'keyUp', key: 'Enter', code: 'Enter', windowsVirtualKeyCode: 13 })
    expect(json(await phone.frame('enter'))).toMatchObject({ type: 'key', key: 'enter' })
    await app!.logged('[Tidelink Control] PC 按下 Enter 提交草稿 字数=0')
  })

  it('disconnect from the window tells the phone control is off and listens again', async () => {
    await evaluate("document.querySelector('[data-testid=\"rx-disconnect\"]').click()")
    expect(await phone.frame('control disabled')).toBe('{"enabled":false,"type":"control_enable"}')
    await until('the waiting display', 15_000, async () =>
      (await evaluate("document.querySelector('[data-testid=\"rx-heading\"]')?.textContent")) === '等待手机连接' ? true : undefined,
    )
    expect(await evaluate("document.querySelector('[data-testid=\"rx-line\"]').textContent")).toBe(` 请使用青禾手机版搜索 青禾投屏_${self.split('.').pop()}`)
  })
})
