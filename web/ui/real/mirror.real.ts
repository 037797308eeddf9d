// Mirroring end to end in the lab: the built application on the desk host casts a
// private X screen (a test pattern with a drawn clock) to a fake TV on the peer
// host (python3-aiortc), which joins the relay room from the "start_nv" datagram,
// answers and decodes the frames.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { AppRun, type Client, endRun, evalIn, filesUnder as files, Helpers, Home, inLabOnly, isMainPage, sleep, startHookLimit, until, xScreen } from './support'

const APP = process.env.QV_APP ?? ''
const COUNTER = process.env.QV_SCREEN_COUNTER ?? ''
const SOURCE = resolve(__dirname, '../../..')
const IDENTIFIER = 'tv.brellin.tessaly.cast.pc'

const helpers = new Helpers()

interface TvEvent {
  event: string
  [k: string]: any
}

let home: Home | undefined
let app: AppRun | undefined
let tvErr = ''
const tv: TvEvent[] = []
let client: Client | undefined
const evaluate = (expression: string) => evalIn(client!, expression)
const appLog = () => app!.log()
const tvSaw = (test: (e: TvEvent) => boolean) => tv.filter(test)

beforeAll(async () => {
  if (!APP || !COUNTER) throw new Error('QV_APP and QV_SCREEN_COUNTER must name the built programs')
  inLabOnly(true)
  const peer = process.env.NETLAB_PEER_IP!
  home = new Home('qv-mirror-home-')
  // The TV the user chose last time: restored at start, so the page can cast at once.
  mkdirSync(join(home.data, IDENTIFIER), { recursive: true })
  writeFileSync(
    join(home.data, IDENTIFIER, 'store.json'),
    JSON.stringify({
      last_device: { id: `remote-${peer}`, name: '实验室电视', ip: peer, status: 'online', raw: { id: 'tv-lab', ip: peer, port: 52358, name: '实验室电视' } },
      // The lab's veth is no known network type, whose movie preset casts 720p; the office
      // mode keeps 1080p and, with its text hint, holds the resolution under load.
      mirror_webview_webrtc_settings: { mode: 'office' },
    }),
  )

  // A screen of its own: only the test pattern is on it (the application draws offscreen).
  const display = await xScreen(helpers)
  helpers.start(COUNTER, ['0'], { ...process.env, DISPLAY: display })

  const fake = helpers.start('ip', ['netns', 'exec', process.env.NETLAB_PEER_NS!, '/usr/bin/python3', join(SOURCE, 'tests/fake_tv/webrtc_tv.py'), '--pattern', '--frames', '100000'], process.env, ['pipe', 'pipe', 'pipe'])
  let pending = ''
  fake.stdout!.on('data', (d) => {
    pending += d
    let nl
    while ((nl = pending.indexOf('\n')) >= 0) {
      const line = pending.slice(0, nl)
      pending = pending.slice(nl + 1)
      try {
        tv.push(JSON.parse(line))
      } catch {
        tvErr += `${line}\n`
      }
    }
  })
  fake.stderr!.on('data', (d) => (tvErr += d))
  await until('the fake TV', 20_000, () => (tvSaw((e) => e.event === 'listening').length ? true : undefined))

  app = await AppRun.start(APP, [], home.env({ DISPLAY: display, QT_QPA_PLATFORM: 'offscreen' }), home.state)
  client = await app.attach('the main window page', isMainPage)
  await app.until('the restored TV on the mirror panel', 30_000, async () =>
    (await evaluate("document.querySelector('[data-testid=\"panel-device\"]')?.textContent")) === '青禾投屏_2' ? true : undefined,
  )
}, startHookLimit(80_000))

afterAll((suite) => endRun(suite, { clients: [client], app, helpers, home: home?.dir }))

describe('mirroring to a TV through the web view', () => {
  it('casts the X screen: the TV decodes 1920x1080 frames of the test pattern', async () => {
    await evaluate("document.querySelector('[data-testid=\"mirror-start\"]').click()")
    const launch = await until('the launch datagrams', 30_000, () => {
      const got = tvSaw((e) => e.event === 'start_nv')
      return got.length >= 2 ? got : undefined
    }).catch((error) => {
      const mine = appLog().split('\n').filter((l) => /Frontend|webrtc|display_stream|console/.test(l)).slice(-60).join('\n')
      throw new Error(`${error}\nTV: ${JSON.stringify(tv)}\n${tvErr}\napp log:\n${mine}\n${app!.output.slice(-3000)}`)
    })
    expect(launch.map((e) => e.port).sort()).toEqual([52358, 52359])
    expect(launch[0].pkg).toBe('tv.brellin.quorvane.pchelper')
    expect(launch[0].ws_url).toMatch(new RegExp(`^ws://${process.env.NETLAB_SELF_IP!.replace(/\./g, '\\.')}:\\d+/ws/tv-lab-[0-9a-f]{32}-\\d+-1$`))

    const frames = await until(
      'decoded frames at the TV',
      45_000,
      () => {
        const f = tvSaw((e) => e.event === 'frame')
        return f.length >= 30 ? f : undefined
      },
    ).catch((error) => {
      throw new Error(`${error}\nTV: ${JSON.stringify(tv.slice(-20))}\n${tvErr}\napp:\n${app!.output.slice(-4000)}`)
    })
    const last = frames.at(-1)!
    expect([last.width, last.height]).toEqual([1920, 1080])
    // Only the offer its "ready" asked for: the first one went by before it was told of the room.
    expect(tvSaw((e) => e.event === 'offer')).toHaveLength(1)
    // The web engine's own capture took the screen, and its frames went through
    // the display capture's worker, not the page's own thread.
    expect(appLog()).not.toContain('display capture: the engine cannot capture the screen')
    expect(appLog()).not.toContain('display capture: no letterboxed capture')
    expect(appLog()).not.toContain('display capture: frames on the page')
    expect(last.mean).toBeGreaterThan(40) // not black
    expect(frames.slice(-10).every((f) => f.pattern)).toBe(true)
    expect(await until('"已连接" on the panel', 20_000, async () =>
      (await evaluate("document.querySelector('[data-testid=\"panel-pc-state\"]')?.textContent")) === '已连接' ? true : undefined,
    )).toBe(true)
  })

  it('reports WebRTC metrics into the application log', async () => {
    // The first report has no send rate yet: it needs two samples.
    const line = await until('a metrics line with the send rate', 20_000, () =>
      appLog().split('\n').find((l) => /\[WebRTC Metrics\] send=1920x1080 [\d.]+fps [\d.]+kbps/.test(l)),
    )
    console.info('[bench] metrics', line.slice(line.indexOf('[WebRTC Metrics]')))
  })

  it('keeps the screen moving at the TV and measures drawing-to-decoding latency', async () => {
    const from = tvSaw((e) => e.event === 'frame').length
    await sleep(10_000)
    const frames = tvSaw((e) => e.event === 'frame' && e.pattern).slice(from)
    // The drawn clock must advance at the TV: a still picture would be a stalled capture.
    const distinct = new Set(frames.map((e) => e.counter_ms))
    const samples = frames.map((e) => e.latency_ms as number).filter((l) => l < 60_000).sort((a, b) => a - b)
    const q = (p: number) => samples[Math.min(samples.length - 1, Math.floor(p * samples.length))]
    const summary = { frames: frames.length, distinct_pictures: distinct.size, median_ms: q(0.5), p95_ms: q(0.95), min_ms: samples[0], max_ms: samples.at(-1) }
    console.info('[bench] display-to-TV latency', JSON.stringify(summary))
    if (process.env.QV_BENCH_OUT) writeFileSync(process.env.QV_BENCH_OUT, JSON.stringify(summary, null, 2))
    expect(distinct.size).toBeGreaterThanOrEqual(5)
    expect(summary.median_ms).toBeLessThan(10_000)
  })

  it('stop closes the TV app on both ports, saves the log and refuses a restart within 2 s', async () => {
    const starts = tvSaw((e) => e.event === 'start_nv').length
    await evaluate("document.querySelector('[data-testid=\"mirror-stop\"]').click()")
    // The restart is tried first, as soon as the button is back: the 2 s cool-down runs from
    // the end of the stop, and the checks below may take longer than that on a loaded machine.
    await until('the start button', 10_000, async () => ((await evaluate("!!document.querySelector('[data-testid=\"mirror-start\"]')")) ? true : undefined))
    await evaluate("document.querySelector('[data-testid=\"mirror-start\"]').click()")
    await until('the refusal', 3_000, async () => ((await evaluate('document.body.innerText')) as string).includes('正在重置投屏状态') ? true : undefined)

    const closes = await until('the close datagrams', 10_000, () => {
      const got = tvSaw((e) => e.event === 'nv_cmd')
      return got.length >= 2 ? got : undefined
    })
    expect(closes.map((e) => [e.port, e.intention]).sort()).toEqual([
      [52358, 'nv_close'],
      [52359, 'nv_close'],
    ])
    const saved = await until('the saved WebRTC log', 10_000, () => files(home!.state, (n) => /^webrtc_debug_log_.*\.json$/.test(n))[0])
    const lines = JSON.parse(readFileSync(saved, 'utf8')) as string[]
    expect(lines).toContain('[WS] 信令服务器连接成功')
    expect(lines.some((l) => l.startsWith('[WebRTC Stop] 进入重置流程，reason=manual'))).toBe(true)
    await sleep(1500)
    expect(tvSaw((e) => e.event === 'start_nv').length).toBe(starts)
  })

  it('a relaunch during a cast brings it back: the TV is closed, launched into a new room and decodes again', async () => {
    // The cool-down of the stop above is over once the start button takes clicks again.
    await until('the start button to take clicks again', 15_000, async () =>
      (await evaluate("(() => { const b = document.querySelector('[data-testid=\"mirror-start\"]'); return !!b && !b.disabled })()")) ? true : undefined,
    )
    const startsBefore = tvSaw((e) => e.event === 'start_nv').length
    const startMark = tv.length
    await evaluate("document.querySelector('[data-testid=\"mirror-start\"]').click()")
    await until('the launch of the new cast', 45_000, () => (tvSaw((e) => e.event === 'start_nv').length >= startsBefore + 2 ? true : undefined))
    // Frames after this cast's own answer: the last cast's answer and frames are
    // still in the record, and counting them would take the mark below before this
    // cast's offer reached the TV.
    await until('frames of the new cast', 45_000, () => {
      const since = tv.slice(startMark)
      const answered = since.findIndex((e) => e.event === 'answered')
      return answered >= 0 && since.slice(answered).some((e) => e.event === 'frame') ? true : undefined
    })
    const urlBefore = tvSaw((e) => e.event === 'start_nv').at(-1)!.ws_url
    const closesBefore = tvSaw((e) => e.event === 'nv_cmd').length
    const mark = tv.length
    const guardLines = () => appLog().split('\n').filter((l) => l.includes('[Guard]')).length
    const refusedBefore = guardLines()

    await evaluate("document.querySelector('[data-testid=\"mirror-relaunch\"]').click()")
    // The success toast lives a few seconds; watched from the click, not after the slower checks.
    const toastSeen = until('the relaunch success toast', 60_000, async () =>
      ((await evaluate('document.body.innerText')) as string).includes('已重新拉起 WebRTC') ? true : undefined,
    )
    toastSeen.catch(() => undefined) // awaited below; a failure is reported there
    await until('the close datagrams of the relaunch', 10_000, () => (tvSaw((e) => e.event === 'nv_cmd').length >= closesBefore + 2 ? true : undefined))
    const launch = await until('the launch into a new room', 30_000, () => tv.slice(mark).find((e) => e.event === 'start_nv' && e.ws_url !== urlBefore))
    expect(launch.ws_url).toMatch(/\/ws\/tv-lab-[0-9a-f]{32}-\d+-\d+$/)
    const after = await until('decoded frames after the relaunch', 45_000, () => {
      const since = tv.slice(mark)
      const answered = since.findIndex((e) => e.event === 'answered')
      const frames = answered < 0 ? [] : since.slice(answered).filter((e) => e.event === 'frame')
      return frames.length >= 10 ? frames : undefined
    }).catch((error) => {
      throw new Error(`${error}\nTV: ${JSON.stringify(tv.slice(mark).filter((e) => e.event !== 'frame'))}\n${tvErr}\napp log:\n${appLog().split('\n').filter((l) => /Relaunch|Guard|Stop|Session|PC State|WS|Legacy|Step 4/.test(l)).slice(-40).join('\n')}`)
    })
    expect(after.at(-1)!.pattern).toBe(true)
    expect(tv.slice(mark).filter((e) => e.event === 'offer')).toHaveLength(1)
    await toastSeen
    // The start was not refused by the cool-down of the relaunch's own stop. The page's
    // text cannot tell: that stop's own notice names the cool-down too while it shows.
    expect(guardLines()).toBe(refusedBefore)
    expect(await evaluate("!!document.querySelector('[data-testid=\"mirror-stop\"]')")).toBe(true)
  })
})
