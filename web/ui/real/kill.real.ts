// The built application killed with SIGKILL while it mirrors over RTSP: its
// media server and encoders end with it, a player on the peer host loses the
// stream, the ports are free, and the next run in the same home mirrors again.
import { spawnSync } from 'node:child_process'
import { readdirSync, readFileSync, readlinkSync, realpathSync } from 'node:fs'
import { createServer } from 'node:net'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { AppRun, type Client, endRun, Home, inLabOnly, invokeIn, onScreen, until } from './support'

const APP = process.env.QV_APP ?? ''
const SELF = process.env.NETLAB_SELF_IP ?? ''
const PEER_NS = process.env.NETLAB_PEER_NS ?? ''
// The media server's RTSP and API ports.
const PORTS = [8554, 39345]
const URL = () => `rtsp://${SELF}:8554/live/kill-test`
const CONFIG = { width: 640, height: 360, framerate: 15, bitrate: '800k' }

let home: Home | undefined
let app: AppRun | undefined
let client: Client | undefined

/** Processes whose environment carries this run's home: everything the application started. */
function ours(): Array<{ pid: number; cmd: string }> {
  const found: Array<{ pid: number; cmd: string }> = []
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name) || Number(name) === process.pid) continue
    try {
      const env = readFileSync(`/proc/${name}/environ`, 'latin1').split('\0')
      if (!env.includes(`HOME=${home!.dir}`)) continue
      const state = readFileSync(`/proc/${name}/stat`, 'latin1').replace(/^.*\) /, '')[0]
      if (state === 'Z') continue // gone, only not reaped yet by whoever inherited it
      found.push({ pid: Number(name), cmd: readFileSync(`/proc/${name}/cmdline`, 'latin1').replaceAll('\0', ' ').trim() })
    } catch {
      // ended meanwhile, or not ours to read
    }
  }
  return found
}

/** The application's own process (the run may sit under a wrapper such as xvfb-run). */
function appPid(): number | undefined {
  const exe = realpathSync(APP)
  return ours().find(({ pid }) => {
    try {
      return readlinkSync(`/proc/${pid}/exe`) === exe
    } catch {
      return false
    }
  })?.pid
}

function bindable(port: number): Promise<boolean> {
  return new Promise((r) => {
    const s = createServer()
    s.once('error', () => r(false))
    s.listen(port, '0.0.0.0', () => s.close(() => r(true)))
  })
}

/** ffprobe on the peer host: the codec of the stream it played, or its error. */
function playFromPeer(): { ok: boolean; text: string } {
  const r = spawnSync(
    'ip',
    ['netns', 'exec', PEER_NS, 'ffprobe', '-v', 'error', '-rw_timeout', '5000000', '-rtsp_transport', 'tcp', '-read_intervals', '%+2', '-show_entries', 'stream=codec_name', '-of', 'csv=p=0', URL()],
    { encoding: 'utf8', timeout: 20_000 },
  )
  return { ok: r.status === 0 && r.stdout.includes('h264'), text: `${r.stdout}${r.stderr}${r.error ?? ''}` }
}

async function startAndMirror(): Promise<void> {
  app = await AppRun.start(...onScreen(APP), home!.env(), home!.state)
  client = await app.mainWindow()
  const started = await invokeIn(client, 'start_mirroring', { rtspUrl: URL(), config: CONFIG }).then(
    () => 'ok',
    (e: unknown) => `failed: ${e}`,
  )
  expect(started).toBe('ok')
  await app.until('a player on the peer host to play the stream', 30_000, () => (playFromPeer().ok ? true : undefined), 1000)
}

beforeAll(() => {
  if (!APP) throw new Error('QV_APP must name the built quorvane-desktop')
  inLabOnly(true)
  home = new Home('qv-kill-home-')
})

afterAll((suite) => endRun(suite, { clients: [client], app, home: home?.dir }))

describe('a run killed while it mirrors over RTSP', () => {
  it('takes its children and its stream along, and the next run mirrors again', async () => {
    await startAndMirror()
    const before = ours()
    // The media server runs beside the application.
    expect(before.some((p) => /MediaServer/.test(p.cmd)), before.map((p) => p.cmd).join('\n')).toBe(true)

    const pid = appPid()
    expect(pid).toBeDefined()
    await client!.close().catch(() => undefined)
    client = undefined
    process.kill(pid!, 'SIGKILL')

    // Within a few seconds nothing of ours is left, the ports are free and no
    // player gets a picture any more.
    await until('every process of the run to end', 10_000, () => (ours().length === 0 ? true : undefined)).catch((e) => {
      throw new Error(`${e}\nstill running:\n${ours().map((p) => `${p.pid} ${p.cmd}`).join('\n')}`)
    })
    for (const port of PORTS) expect(await until(`port ${port} to be free`, 5_000, async () => ((await bindable(port)) ? true : undefined))).toBe(true)
    const gone = playFromPeer()
    expect(gone.ok, gone.text).toBe(false)
    await app!.stop()

    // The same home again: the instance lock and the children's records of the
    // killed run are found, and the start is clean.
    await startAndMirror()
    const stopped = await invokeIn(client!, 'stop_mirroring', {}).then(
      () => 'ok',
      (e: unknown) => `failed: ${e}`,
    )
    expect(stopped).toBe('ok')
  })
})
