import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { INITIAL_REMOTE_STATUS, RemoteInput, type InputHost, type PointerState, type RemoteStatus } from './remoteInput'

// A 1080 x 2400 phone shown in a 400 x 800 stage at (0, 40): picture 360 x 800, bars 20 px wide.
const SIZE = { frameWidth: 1080, frameHeight: 2400, contentX: 0, contentY: 0, contentWidth: 1080, contentHeight: 2400 }
const STAGE = { left: 0, top: 40, width: 400, height: 800 }
const READY: RemoteStatus = { ...INITIAL_REMOTE_STATUS, connected: true, authenticated: true, accessibilityEnabled: true }

const idle: PointerState = {
  x: 0, y: 0, leftDown: false, leftPressed: false, leftReleased: false, rightPressed: false, middlePressed: false,
  surfacePressed: false, surfaceReleased: false, insidePhone: false, phoneX: 0, phoneY: 0, globalX: 0, globalY: 0,
  wheelDelta: 0, wheelDx: 0,
}

interface Sent {
  at: number
  cmd: string
  args: any
}

let sent: Sent[]
let logs: string[]
let pointer: PointerState
let remote: RemoteStatus
let failures: Record<string, string>
let stagePresses: Array<[number, number]>
let input: RemoteInput
let keyboard: boolean
let statusReads = 0

function makeHost(): InputHost {
  return {
    async invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
      if (cmd === 'get_receiver_pointer_state') return pointer as T
      if (cmd === 'get_receiver_video_size') return SIZE as T
      if (cmd === 'get_receiver_remote_control_status') {
        statusReads++
        return { ...remote } as T
      }
      sent.push({ at: Date.now(), cmd, args })
      if (failures[cmd]) throw failures[cmd]
      return null as T
    },
    log: (msg) => void logs.push(msg),
    now: () => Date.now(),
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (id) => clearTimeout(id as any),
    devicePixelRatio: () => 2,
    stageRect: () => STAGE,
    overControl: () => false,
    phoneConnected: () => true,
    keyboardSwitch: () => keyboard,
    pageHasFocus: () => true,
    pointerMoved: () => {},
    stagePress: (x, y) => void stagePresses.push([x, y]),
    showControls: () => {},
    reportSurface: () => {},
    hintChanged: () => {},
    readyChanged: () => {},
  }
}

const touches = () =>
  sent.filter((s) => s.cmd === 'send_receiver_touch_event').map((s) => `${s.args.action}@${s.args.x.toFixed(2)},${s.args.y.toFixed(2)}#${s.args.seq}`)

async function poll(state: Partial<PointerState>, advanceMs = 40) {
  pointer = { ...idle, ...state }
  await input.pollPointer()
  await vi.advanceTimersByTimeAsync(advanceMs)
}

beforeEach(async () => {
  vi.useFakeTimers()
  vi.setSystemTime(1_000_000)
  sent = []
  logs = []
  failures = {}
  stagePresses = []
  keyboard = false
  pointer = idle
  remote = { ...READY }
  input = new RemoteInput(makeHost())
  await input.pollStatus() // ready: turns remote control on
  sent = []
})
afterEach(() => {
  input.dispose()
  vi.useRealTimers()
})

describe('pointer poll', () => {
  it('turns a press and release between two polls into one tap, 35 ms apart, consecutive numbers', async () => {
    // Physical (400, 880) is CSS (200, 440): the middle of the picture.
    await poll({ x: 400, y: 880, leftPressed: true, leftReleased: true })
    expect(touches()).toEqual(['down@0.50,0.50#1', 'up@0.50,0.50#2'])
    const [down, up] = sent
    expect(up.at - down.at).toBe(35)
  })

  it('drags with one down, at most one move per 30 ms, and one up; outside the picture the move sticks to the edge', async () => {
    await poll({ x: 400, y: 880, leftDown: true }, 10)
    for (const y of [900, 920, 940]) await poll({ x: 400, y, leftDown: true, insidePhone: true, phoneX: 0.5, phoneY: y / 1600 }, 10)
    await poll({ x: 400, y: 960, leftDown: true, insidePhone: true, phoneX: 0.5, phoneY: 0.6 }, 25)
    // Left the picture to the left: the forced mapping clamps x to 0.
    await poll({ x: 2, y: 960, leftDown: true, insidePhone: false }, 32)
    await poll({ x: 2, y: 960, leftDown: false, leftReleased: true, insidePhone: false })
    expect(touches()).toEqual(['down@0.50,0.50#1', 'move@0.50,0.59#2', 'move@0.00,0.55#3', 'up@0.00,0.55#4'])
    expect(input.pressInProgress).toBe(false)
  })

  it('takes a press on the native surface at the phone point it reports', async () => {
    await poll({ x: 400, y: 880, leftDown: true, leftPressed: true, surfacePressed: true, insidePhone: true, phoneX: 0.3, phoneY: 0.7 })
    await poll({ leftDown: false, leftReleased: true, surfaceReleased: true, insidePhone: true, phoneX: 0.3, phoneY: 0.7 })
    expect(touches()).toEqual(['down@0.30,0.70#1', 'up@0.30,0.70#2'])
    // A press and release the surface saw within one poll: down, then up 35 ms later.
    await poll({ leftPressed: true, surfacePressed: true, insidePhone: true, phoneX: 0.1, phoneY: 0.2 })
    expect(touches().slice(2)).toEqual(['down@0.10,0.20#3', 'up@0.10,0.20#4'])
  })

  it('sends nothing for a click on the letterbox bars; the press goes to the stage instead', async () => {
    await poll({ x: 10 * 2, y: 440 * 2, leftDown: true })
    await poll({ x: 20, y: 880, leftDown: false })
    expect(touches()).toEqual([])
    expect(stagePresses).toEqual([[10, 440]])
  })

  it.each([
    ['down at 0.2', 1, 0, 0.5, 0.2, 'down@0.50,0.68', 'up@0.50,0.32'],
    ['up at 0.8', -1, 0, 0.5, 0.8, 'down@0.50,0.32', 'up@0.50,0.68'],
    ['right at 0.1', 0, 1, 0.1, 0.5, 'down@0.68,0.50', 'up@0.32,0.50'],
    ['left at 0.9', 0, -1, 0.9, 0.5, 'down@0.32,0.50', 'up@0.68,0.50'],
  ])('swipes for a wheel notch %s', async (_what, wheelDelta, wheelDx, phoneX, phoneY, down, up) => {
    await poll({ wheelDelta, wheelDx, insidePhone: true, phoneX, phoneY }, 40)
    expect(touches().map((t) => t.split('#')[0])).toEqual([down, up])
  })

  it('gives one swipe for two notches within 200 ms, and one per notch after that', async () => {
    await poll({ wheelDelta: 1, insidePhone: true, phoneX: 0.5, phoneY: 0.5 }, 100)
    await poll({ wheelDelta: 1, insidePhone: true, phoneX: 0.5, phoneY: 0.5 }, 100)
    expect(touches()).toHaveLength(2)
    await poll({ wheelDelta: 1, insidePhone: true, phoneX: 0.5, phoneY: 0.5 }, 100)
    expect(touches()).toHaveLength(4)
    expect(logs.filter((l) => l.startsWith('[Tidelink Control] PC 已捕获滚轮，向下滑动 y=0.500'))).toHaveLength(2)
  })

  it('right and middle buttons send back and home once per press', async () => {
    await poll({ x: 400, y: 880, rightPressed: true })
    await poll({ x: 400, y: 880, rightPressed: true })
    await poll({ x: 400, y: 880 })
    await poll({ x: 400, y: 880, middlePressed: true })
    expect(sent.filter((s) => s.cmd === 'send_receiver_key').map((s) => s.args)).toEqual([
      { key: 'back', seq: 1 },
      { key: 'home', seq: 2 },
    ])
  })

  it('a failed touch shows its error in the hint and reads the status at once', async () => {
    failures.send_receiver_touch_event = '手机控制通道已断开'
    const hints: string[] = []
    const polls = statusReads
    const host = makeHost()
    input = new RemoteInput({ ...host, hintChanged: (h) => void hints.push(h) })
    await input.pollStatus()
    await poll({ x: 400, y: 880, leftPressed: true })
    expect(hints).toContain('手机控制通道已断开')
    expect(statusReads - polls).toBeGreaterThanOrEqual(3) // the mount's, then one after each failed touch
  })
})

describe('page click fallback', () => {
  it.each([
    ['same press, just taken by the poll', 100, 3, 2],
    ['same place, but later', 300, 3, 4],
    ['soon, but elsewhere', 100, 20, 4],
  ])('%s', async (_what, afterMs, dx, touchCount) => {
    await poll({ x: 400, y: 880, leftPressed: true }, afterMs)
    await input.pageClick(200 + dx, 440)
    await vi.advanceTimersByTimeAsync(40)
    expect(touches()).toHaveLength(touchCount)
  })

  it('does nothing while remote control is off', async () => {
    input.resetForDisconnect()
    await input.pageClick(200, 440)
    expect(touches()).toEqual([])
  })
})

describe('page wheel fallback', () => {
  it('swipes once per 200 ms and asks to suppress the scroll inside the stage', async () => {
    expect(input.pageWheel(200, 440, 120)).toBe(true)
    await vi.advanceTimersByTimeAsync(40)
    expect(input.pageWheel(200, 440, 120)).toBe(true)
    await vi.advanceTimersByTimeAsync(40)
    expect(touches().map((t) => t.split('#')[0])).toEqual(['down@0.50,0.68', 'up@0.50,0.32'])
    expect(input.pageWheel(200, 900, 120)).toBe(false) // below the stage
    expect(input.pageWheel(200, 440, 0.5)).toBe(false)
  })
})

describe('keys', () => {
  it('a right click while the accessibility service is off sends nothing; once ready it turns control on first', async () => {
    remote = { ...READY, accessibilityEnabled: false }
    input.resetForDisconnect()
    await input.pollStatus()
    await poll({ x: 400, y: 880, rightPressed: true })
    expect(sent).toEqual([])
    // Ready, but the automatic enable failed once: the right click enables and sends.
    failures.set_receiver_remote_control_enabled = '请先在手机上开启“青禾反控辅助服务”'
    remote = { ...READY }
    await input.pollStatus()
    expect(input.hint).toBe('请先在手机上开启“青禾反控辅助服务”')
    delete failures.set_receiver_remote_control_enabled
    await poll({ x: 400, y: 880 })
    await poll({ x: 400, y: 880, rightPressed: true })
    expect(sent.map((s) => `${s.cmd} ${JSON.stringify(s.args)}`)).toEqual([
      'set_receiver_remote_control_enabled {"enabled":true}',
      'set_receiver_remote_control_enabled {"enabled":true}',
      'send_receiver_key {"key":"back","seq":1}',
    ])
  })

  it.each([
    [{ key: 'Enter' }, true, true, ['send_receiver_key enter']],
    [{ key: 'Enter' }, false, true, []],
    [{ key: 'Tab' }, true, true, []],
    [{ key: 'Enter', isComposing: true }, true, false, []],
    [{ key: 'Enter', ctrlKey: true }, true, false, []],
    [{ key: 'a' }, true, false, []],
  ])('keydown %o with the keyboard switch %s: suppressed %s', (e, switchOn, suppressed, cmds) => {
    keyboard = switchOn
    expect(input.pageKey(e)).toBe(suppressed)
    expect(sent.map((s) => `${s.cmd} ${s.args.key}`)).toEqual(cmds)
  })
})

describe('status poll', () => {
  it('enables once per connection; a failure is not retried until readiness drops', async () => {
    input.resetForDisconnect()
    failures.set_receiver_remote_control_enabled = 'boom'
    await input.pollStatus()
    expect(input.hint).toBe('boom')
    await input.pollStatus()
    expect(input.hint).toBe('') // shown until the next poll only
    expect(sent.filter((s) => s.cmd === 'set_receiver_remote_control_enabled')).toHaveLength(1)
    remote = { ...READY, authenticated: false }
    await input.pollStatus()
    remote = { ...READY }
    delete failures.set_receiver_remote_control_enabled
    await input.pollStatus()
    expect(sent.filter((s) => s.cmd === 'set_receiver_remote_control_enabled')).toHaveLength(2)
    expect(input.enabled).toBe(true)
  })

  it('shows the phone text error and grabs the window focus when the phone text field gains focus', async () => {
    keyboard = true
    remote = { ...READY, enabled: true, error: '输入法未就绪', errorOperation: 'text', textState: { focused: true, text: '', cursor: 0 }, textStateRevision: 3 }
    await input.pollStatus()
    expect(input.hint).toBe('输入法未就绪')
    expect(sent.map((s) => s.cmd)).toEqual(['grab_receiver_window_focus'])
    await vi.advanceTimersByTimeAsync(120)
    expect(logs).toContain('[Tidelink Control] PC 抢前台结果 hasFocus=true 输入框已聚焦=false')
    // The same revision again changes nothing.
    await input.pollStatus()
    expect(sent.map((s) => s.cmd)).toEqual(['grab_receiver_window_focus'])
  })

  it('shows what the back end reports until it clears, and a control channel that closed', async () => {
    const busy = '已拒绝 10.0.0.9 的投屏请求：已有手机正在投屏，请等对方结束投屏后再试'
    const cases: Array<[Partial<RemoteStatus>, string]> = [
      [{ error: busy, errorOperation: 'negotiation' }, busy],
      [{ error: '触摸手势被 Android 系统取消', errorOperation: 'touch' }, '触摸手势被 Android 系统取消'],
      [{ authenticated: false, error: '控制连接会话校验失败，请重新开始镜像', errorOperation: 'hello' }, '控制连接会话校验失败，请重新开始镜像'],
      [{}, ''],
      [{ connected: false, authenticated: false }, '手机控制通道已断开'],
    ]
    for (const [change, hint] of cases) {
      remote = { ...READY, enabled: true, ...change }
      await input.pollStatus()
      expect(input.hint, JSON.stringify(change)).toBe(hint)
    }
    // A new phone connection starts over: no closed-channel text before its channel opened.
    input.resetForDisconnect()
    await input.pollStatus()
    expect(input.hint).toBe('')
  })

  it('cancels a press in progress at the end', async () => {
    await poll({ x: 400, y: 880, leftDown: true })
    input.dispose()
    await vi.advanceTimersByTimeAsync(0)
    expect(touches()).toEqual(['down@0.50,0.50#1', 'cancel@0.50,0.50#2'])
  })
})
