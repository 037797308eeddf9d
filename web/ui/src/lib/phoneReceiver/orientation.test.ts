import { describe, expect, it } from 'vitest'
import { AutoLandscape, OrientationTracker, type WindowModes } from './orientation'
import { resizeTo } from './resize'
import { searchName, statusFooter, statusHeading, statusLine, type ReceiverStatus } from './status'

function fakeWindow(start: { fullscreen?: boolean; vertical?: boolean } = {}) {
  const calls: string[] = []
  const w = { fullscreen: !!start.fullscreen, vertical: !!start.vertical }
  const modes: WindowModes = {
    fullscreen: () => w.fullscreen,
    verticalFullscreen: () => w.vertical,
    leaveVertical: async () => {
      calls.push('leaveVertical')
      w.vertical = false
    },
    setFullscreen: async (v) => {
      calls.push(`fullscreen ${v}`)
      w.fullscreen = v
    },
    applyChrome: async () => void calls.push('chrome'),
    enterVertical: async (aspect) => {
      calls.push(`enterVertical ${aspect?.toFixed(2)}`)
      w.vertical = true
    },
    applyOrientation: async (l, aspect) => void calls.push(`orientation ${l} ${aspect?.toFixed(2)}`),
    layoutChanged: () => {},
  }
  return { calls, w, modes }
}

// Samples as (content width, content height); the calls made after each.
async function run(samples: Array<[number, number]>, start?: { fullscreen?: boolean; vertical?: boolean }) {
  const t = new OrientationTracker()
  const f = fakeWindow(start)
  const auto = new AutoLandscape(f.modes)
  const after: string[][] = []
  for (const [w, h] of samples) {
    const before = f.calls.length
    const switched = t.sample(w, h)
    if (switched !== null) await auto.switched(switched, w, h)
    after.push(f.calls.slice(before))
  }
  return { after, calls: f.calls, w: f.w, auto }
}

describe('orientation', () => {
  it.each([
    ['one landscape sample changes nothing', [[2400, 1080]], []],
    ['a landscape sample between portrait ones is forgotten', [[2400, 1080], [1080, 2400], [2400, 1080]], []],
    ['unreadable sizes count for nothing', [[2400, 1080], [0, 0], [2400, 1080]], ['fullscreen true']],
    ['two landscape samples go fullscreen, two portrait ones come back', [[2400, 1080], [2400, 1080], [1080, 2400], [1080, 2400]],
      ['fullscreen true', 'fullscreen false', 'chrome', 'orientation false 0.45']],
  ] as Array<[string, Array<[number, number]>, string[]]>)('%s', async (_what, samples, calls) => {
    expect((await run(samples)).calls).toEqual(calls)
  })

  it('returns to vertical fullscreen when it left it for landscape', async () => {
    const r = await run([[2400, 1080], [2400, 1080], [1080, 2400], [1080, 2400]], { vertical: true })
    expect(r.calls).toEqual(['leaveVertical', 'fullscreen true', 'fullscreen false', 'chrome', 'enterVertical 0.45'])
    expect(r.w).toEqual({ fullscreen: false, vertical: true })
  })

  it('leaves a fullscreen the user chose alone, both ways', async () => {
    const r = await run([[2400, 1080], [2400, 1080], [1080, 2400], [1080, 2400]], { fullscreen: true })
    expect(r.calls).toEqual([])
    expect(r.w.fullscreen).toBe(true)
  })

  it('a manual mode change while landscape keeps the window where the user put it', async () => {
    const t = new OrientationTracker()
    const f = fakeWindow()
    const auto = new AutoLandscape(f.modes)
    for (const s of [[2400, 1080], [2400, 1080]]) {
      const v = t.sample(s[0], s[1])
      if (v !== null) await auto.switched(v, s[0], s[1])
    }
    auto.clearReturnMode()
    for (const s of [[1080, 2400], [1080, 2400]]) {
      const v = t.sample(s[0], s[1])
      if (v !== null) await auto.switched(v, s[0], s[1])
    }
    expect(f.calls).toEqual(['fullscreen true'])
  })
})

describe('aspect-keeping resize', () => {
  const start = { width: 400, height: 800, x: 100, y: 50, workWidth: 1920, workHeight: 1040 }
  it.each([
    ['se by (100, 10)', 'se', 100, 10, { width: 500, height: 1000, x: 100, y: 50 }],
    ['se by (10, 100): height leads', 'se', 10, 100, { width: 450, height: 900, x: 100, y: 50 }],
    ['w by -50: grows left', 'w', -50, 0, { width: 450, height: 900, x: 50, y: 50 }],
    ['n by -100: grows up', 'n', 0, -100, { width: 450, height: 900, x: 100, y: -50 }],
    ['e by -300: stops at 300 x 600', 'e', -300, 0, { width: 300, height: 600, x: 100, y: 50 }],
    ['s by 900: stops at the work area height', 's', 0, 900, { width: 520, height: 1040, x: 100, y: 50 }],
  ] as const)('%s', (_what, handle, dx, dy, want) => {
    expect(resizeTo(start, handle, dx, dy)).toEqual(want)
  })
  it('never goes lower than 420 for a wide window', () => {
    const wide = { width: 800, height: 450, x: 0, y: 0, workWidth: 1920, workHeight: 1040 }
    const r = resizeTo(wide, 'nw', 700, 0)
    expect(r.height).toBeCloseTo(420)
    expect(r.width).toBeCloseTo(420 * (800 / 450))
  })
})

describe('status texts', () => {
  it.each([
    [{ phase: 'listening', bindIp: '10.0.0.23', ssid: 'Home' }, '等待手机连接', ' 请使用青禾手机版搜索 青禾投屏_23',
      ['本机无线地址 10.0.0.23', '当前 Wi-Fi Home', '请确认手机与电脑连接同一个 Wi-Fi']],
    [{ phase: 'listening' }, '等待手机连接', ' 请使用青禾手机版搜索 青禾投屏_', []],
    [{ phase: 'starting' }, '正在启动接收服务', '正在检测无线网络并准备镜像接收', []],
    [{ phase: 'failed', error: '未检测到可用的 Wi-Fi 网卡，直投接收服务未启动' }, '接收服务启动失败',
      '未检测到可用的 Wi-Fi 网卡，直投接收服务未启动', []],
    // Without a Wi-Fi adapter the window tells a wired desktop how to name its interface.
    [{ phase: 'failed', label: '启动失败（无 Wi-Fi）', error: '未检测到可用的 Wi-Fi 网卡，直投接收服务未启动' }, '接收服务启动失败',
      '未检测到可用的 Wi-Fi 网卡，直投接收服务未启动',
      ['有线网络的电脑：以环境变量 QV_WIFI_INTERFACE 指定要当作 Wi-Fi 的网卡后重新启动青禾投屏，例如 QV_WIFI_INTERFACE=eth0']],
    [{ phase: 'failed' }, '接收服务启动失败', '请确认电脑已连接无线网络后重试', []],
    [{ phase: 'stopped' }, '接收服务未启动', '接收服务将在青禾投屏运行期间保持监听', []],
  ])('%o', (s, heading, line, footer) => {
    const status = { label: '', connected: false, ...s } as ReceiverStatus
    expect(statusHeading(status)).toBe(heading)
    expect(statusLine(status)).toBe(line)
    expect(statusFooter(status)).toEqual(footer)
  })
  it('names the computer by the last part of its address', () => {
    expect(searchName('192.168.1.7')).toBe('青禾投屏_7')
  })
})
