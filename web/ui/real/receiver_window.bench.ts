// The phone picture in the built application's receiver window, as a user has
// it: the fake phone on the lab's peer host streams a 1080x2400 60 fps H.264
// clip in real time; the CPU of the application's whole process tree is read
// from /proc over 8 s after 3 s of settling. Each round runs the window drawn
// in software (what a machine without a GPU gets) and through OpenGL (forced
// with QSG_RHI_BACKEND=opengl), and the peer: ffmpeg decoding the same clip and
// scaling it to the picture's size on screen. Run (inside the lab, under X):
//   QV_APP=build/core/quorvane-desktop npm run bench:real -- real/receiver_window.bench.ts
// (QV_BENCH_ROUNDS, default 2; QV_BENCH_SECONDS, default 8, the measured span: a long
// one shows whether the tree's memory holds, printed every 15 s of it).
import { execFile, execFileSync } from 'node:child_process'
import { promisify } from 'node:util'
import { readdirSync, readFileSync, rmSync } from 'node:fs'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { FakePhone } from './fakePhone'
import { AppRun, type Client, evalIn, Helpers, Home, inLabOnly, onScreen, sleep, until } from './support'

const APP = process.env.QV_APP ?? ''
const ROUNDS = Number(process.env.QV_BENCH_ROUNDS) || 2
const FPS = 60
const SETTLE_MS = 3000
const MEASURE_MS = (Number(process.env.QV_BENCH_SECONDS) || 8) * 1000

let folder: Home
let clip = ''
const self = process.env.NETLAB_SELF_IP ?? ''

/** `root` and every process under it, from the parent links in /proc. */
function tree(root: number): number[] {
  const parent = new Map<number, number>()
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue
    try {
      const s = readFileSync(`/proc/${d}/stat`, 'utf8')
      parent.set(Number(d), Number(s.slice(s.lastIndexOf(')') + 2).split(' ')[1]))
    } catch {
      // gone meanwhile
    }
  }
  const out = [root]
  for (let i = 0; i < out.length; i++) for (const [p, pp] of parent) if (pp === out[i]) out.push(p)
  return out
}

const TICKS_PER_S = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }))

/** The sum over `pids` of what `read` takes from each one's /proc file `name`; a process gone meanwhile counts 0. */
function sumOver(pids: number[], name: string, read: (text: string) => number): number {
  let sum = 0
  for (const p of pids) {
    try {
      sum += read(readFileSync(`/proc/${p}/${name}`, 'utf8'))
    } catch {
      // gone meanwhile
    }
  }
  return sum
}

/** User and system CPU seconds of `pids`. */
function cpuSeconds(pids: number[]): number {
  const ticks = sumOver(pids, 'stat', (s) => {
    const f = s.slice(s.lastIndexOf(')') + 2).split(' ')
    return Number(f[11]) + Number(f[12])
  })
  return ticks / TICKS_PER_S
}

/** Resident memory of `pids`, MiB. */
function rssMiB(pids: number[]): number {
  return sumOver(pids, 'status', (s) => Number(/^VmRSS:\s+(\d+)/m.exec(s)?.[1] ?? 0)) / 1024
}

interface WindowRun {
  msPerFrame: number
  shown: [number, number]
  /** The tree's resident memory, MiB, at the span's start, every 15 s of it and at its end. */
  rss: number[]
}

/** One run of the window: CPU ms per streamed frame and the picture's size on screen. */
async function windowRun(opengl: boolean): Promise<WindowRun> {
  // A new home and a new phone each run: nothing of the run before is there.
  const home = new Home('qv-receiver-bench-')
  const helpers = new Helpers()
  const phone = new FakePhone(helpers)
  await until('the fake phone', 10_000, () => (phone.lines.includes('READY') ? true : undefined))
  const env = home.env({ QV_WIFI_INTERFACE: process.env.NETLAB_IFACE!, ...(opengl ? { QSG_RHI_BACKEND: 'opengl' } : {}) })
  const app = await AppRun.start(...onScreen(APP), env, home.state)
  let client: Client | undefined
  try {
    await app.until('the receiver listening', 60_000, () =>
      app.log().includes(`[Tidelink Receiver] listening on Wi-Fi interface ${self} (signaling 27181`) ? true : undefined,
    )
    await phone.run(`negotiate ${self} 27181`)
    await phone.run('control')
    await phone.frame('HELLO')
    await phone.run('hello')
    await phone.frame('status request')
    await phone.run('send {"type":"display_info","frameWidth":1080,"frameHeight":2400,"contentX":0,"contentY":0,"contentWidth":1080,"contentHeight":2400}')
    client = await app.attach('the receiver window page', (u) => u.includes('#/phone-receiver'), 30_000)
    const stage = await evalIn(client, "(() => { const r = document.querySelector('[data-testid=\"rx-stage\"]').getBoundingClientRect(); return [r.width, r.height] })()")
    const scale = Math.min(stage[0] / 1080, stage[1] / 2400)
    const shown: [number, number] = [Math.round((1080 * scale) / 2) * 2, Math.round((2400 * scale) / 2) * 2]
    phone.run(`paced_video ${clip} 0 ${FPS}`).catch(() => undefined)
    await sleep(SETTLE_MS)
    const before = cpuSeconds(tree(app.child.pid!))
    const t0 = Date.now()
    const rss = [rssMiB(tree(app.child.pid!))]
    for (let left = MEASURE_MS; left > 0; left -= 15000) {
      await sleep(Math.min(left, 15000))
      rss.push(rssMiB(tree(app.child.pid!)))
    }
    const used = cpuSeconds(tree(app.child.pid!)) - before
    const seconds = (Date.now() - t0) / 1000
    expect(app.ended).toBe(false)
    return { msPerFrame: (used * 1000) / (seconds * FPS), shown, rss }
  } finally {
    await client?.close().catch(() => undefined)
    await app.stop()
    await helpers.stop()
    rmSync(home.dir, { recursive: true, force: true, maxRetries: 20, retryDelay: 250 })
  }
}

/** ffmpeg decoding the clip and scaling it to `shown`: CPU ms per frame. */
// The long commands run asynchronously: a worker that blocks for a minute loses
// the test runner's calls.
const execAsync = promisify(execFile)

async function ffmpegRun(shown: [number, number]): Promise<number> {
  const { stdout: out } = await execAsync('bash', ['-c', `TIMEFORMAT='%U %S'; { time ffmpeg -v error -i "$0" -vf scale=${shown[0]}:${shown[1]} -f null - ; } 2>&1`, clip])
  const [u, s] = out.trim().split(/\s+/).slice(-2).map(Number)
  const frames = Number((await execAsync('ffprobe', ['-v', 'error', '-count_frames', '-select_streams', 'v:0', '-show_entries', 'stream=nb_read_frames', '-of', 'csv=p=0', clip])).stdout)
  return ((u + s) * 1000) / frames
}

beforeAll(async () => {
  if (!APP) throw new Error('QV_APP must name the built quorvane-desktop')
  inLabOnly(true)
  folder = new Home('qv-receiver-clip-')
  clip = join(folder.dir, 'clip.h264')
  // A moving picture, a key frame a second, as a phone's encoder sends it.
  await execAsync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', `testsrc2=size=1080x2400:rate=${FPS}`, '-t', String(MEASURE_MS / 1000 + 4), '-c:v', 'libx264',
    '-preset', 'veryfast', '-b:v', '10M', '-g', String(FPS), '-bf', '0', '-pix_fmt', 'yuv420p', '-f', 'h264', clip])
}, 120_000 + 2 * MEASURE_MS)

afterAll(() => {
  if (folder) rmSync(folder.dir, { recursive: true, force: true })
})

describe('the receiver window against ffmpeg', () => {
  it('CPU per frame, drawn in software and through OpenGL', async () => {
    const rows: Record<string, number[]> = { software: [], opengl: [], ffmpeg: [] }
    let shown: [number, number] = [0, 0]
    for (let r = 0; r < ROUNDS; r++) {
      for (const opengl of r % 2 ? [true, false] : [false, true]) {
        const run = await windowRun(opengl)
        shown = run.shown
        rows[opengl ? 'opengl' : 'software'].push(run.msPerFrame)
        console.log(`round ${r} ${opengl ? 'opengl' : 'software'}: ${run.msPerFrame.toFixed(2)} ms CPU per frame (picture ${shown[0]}x${shown[1]}), tree RSS over ${MEASURE_MS / 1000} s: ${run.rss.map((m) => m.toFixed(0)).join(' ')} MiB`)
      }
      rows.ffmpeg.push(await ffmpegRun(shown))
      console.log(`round ${r} ffmpeg -vf scale=${shown[0]}:${shown[1]}: ${rows.ffmpeg[r].toFixed(2)} ms CPU per frame`)
    }
    const median = (v: number[]) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)]
    const best = (v: number[]) => Math.min(...v)
    for (const [k, v] of Object.entries(rows)) console.log(`${k}: best ${best(v).toFixed(2)}, median ${median(v).toFixed(2)} ms CPU per frame`)
    console.log(`software / ffmpeg: ${(median(rows.software) / median(rows.ffmpeg)).toFixed(2)}x median; opengl / ffmpeg: ${(median(rows.opengl) / median(rows.ffmpeg)).toFixed(2)}x median`)
  }, 600_000 + ROUNDS * 2 * MEASURE_MS)
})
