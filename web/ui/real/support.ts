// Helpers shared by the real runs of the whole application.
import { execFile, spawn, type ChildProcess, type StdioOptions } from 'node:child_process'
import { lstatSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { promisify } from 'node:util'
import CDP from 'chrome-remote-interface'
import type { RunnerTask, RunnerTestFile, RunnerTestSuite } from 'vitest'

export const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))

/** The factor on the runs' time limits: QV_TEST_TIME_FACTOR (ctest passes it; slow builds raise it), else 1. */
export const TIME_FACTOR = Math.max(1, Number(process.env.QV_TEST_TIME_FACTOR) || 1)

/** A time limit, scaled for a slow build. */
export const scaled = (ms: number) => ms * TIME_FACTOR

/**
 * The waits of an application's start: its remote-debugging port, its main
 * window's page, that page's layout. Each is a limit for a hang: the whole start
 * takes under 3 s even with eight at once on a machine at load 20-30.
 */
export const START_WAITS = { port: 60_000, page: 60_000, layout: 30_000 }

/**
 * The limit of a hook that starts the application after steps of its own that
 * may take up to `ownMs`: above all the start's waits together, so that a slow
 * start fails in the wait that was slow, with the application's account, and not
 * at the hook's limit, which names no step.
 */
export const startHookLimit = (ownMs = 0) => scaled(ownMs + START_WAITS.port + START_WAITS.page + START_WAITS.layout + 10_000)

/**
 * A program run to its end without holding the worker's event loop: a
 * synchronous run of a minute on a busy machine starves the runner's own
 * messages ("Timeout calling onTaskUpdate"), which fails a file whose tests
 * all passed.
 */
export const run = promisify(execFile)

/** A loopback TCP port free at the moment of asking. */
export function freePort(): Promise<number> {
  return new Promise((r, j) => {
    const s = createServer()
    s.once('error', j)
    s.listen(0, '127.0.0.1', () => {
      const port = (s.address() as { port: number }).port
      s.close(() => r(port))
    })
  })
}

function listens(port: number): Promise<boolean> {
  return new Promise((r) => {
    const s = createServer()
    s.once('error', () => r(false))
    s.listen(port, '127.0.0.1', () => s.close(() => r(true)))
  })
}

/**
 * A loopback port for the web engine's remote-debugging server, free at the moment
 * of asking. Chosen below the kernel's ephemeral range: a port that bind(0) handed
 * out is free again once closed, and any process's next bind(0) or outgoing
 * connection may take it before the application binds it; below the range only an
 * explicit bind can.
 */
export async function debugPort(): Promise<number> {
  let low = 32768
  try {
    low = Number(readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]) || low
  } catch {
    // not Linux: the usual range
  }
  // 20000-26999: clear of the fixed ports the application and its tests use.
  const from = 20000
  const to = Math.min(27000, low)
  for (let i = 0; to > from && i < 50; i++) {
    const port = from + Math.floor(Math.random() * (to - from))
    if (await listens(port)) return port
  }
  return freePort()
}

/** Thrown by a probe of until() to stop waiting at once. */
export class Hopeless extends Error {}

/** An error's message with its causes (fetch only says "fetch failed"; the cause says why). */
export function describeError(error: unknown): string {
  let text = String(error)
  for (let cause = (error as { cause?: unknown })?.cause, depth = 0; cause && depth < 4; cause = (cause as { cause?: unknown }).cause, depth++)
    text += ` (${cause instanceof Error ? `${(cause as { code?: string }).code ?? cause.name}: ${cause.message}` : String(cause)})`
  return text
}

/**
 * Polls `probe` every `stepMs` until it gives a value. The time-out's message
 * tells whether the last probe threw (and what) or only found nothing yet; a
 * probe that throws Hopeless ends the wait at once.
 */
export async function until<T>(
  what: string,
  timeoutMs: number,
  probe: () => Promise<T | undefined> | T | undefined,
  stepMs = 200,
): Promise<T> {
  const end = Date.now() + timeoutMs
  let last: unknown
  let failures = 0
  let probes = 0
  while (Date.now() < end) {
    probes++
    try {
      const v = await probe()
      if (v !== undefined) return v
      last = undefined
    } catch (error) {
      if (error instanceof Hopeless) throw new Error(`gave up waiting for ${what}: ${error.message}`)
      last = error
      failures++
    }
    await sleep(stepMs)
  }
  const how = last ? `the last probe failed: ${describeError(last)}` : 'the last probe found nothing yet'
  throw new Error(`timed out waiting for ${what} after ${timeoutMs / 1000} s (${probes} probes, ${failures} failed; ${how})`)
}

/**
 * Every regular file under `dir` (none if it is not there) whose name passes
 * `test`. Links are not followed and sockets or pipes are passed over, so a scan
 * of a whole home reads only what lies in it.
 */
export function filesUnder(dir: string, test: (name: string) => boolean = () => true): string[] {
  const out: string[] = []
  let names: string[]
  try {
    names = readdirSync(dir)
  } catch {
    return out
  }
  for (const name of names) {
    const p = join(dir, name)
    try {
      const st = lstatSync(p)
      if (st.isDirectory()) out.push(...filesUnder(p, test))
      else if (st.isFile() && test(name)) out.push(p)
    } catch {
      // gone in between
    }
  }
  return out
}

/**
 * Ends a detached child's whole process group: SIGTERM, SIGKILL after five
 * seconds, then waits until no process of the group is left. A wrapper
 * (dbus-run-session, xvfb-run) may end before what it started has written its
 * files: waiting for the whole group lets the caller remove the home after.
 */
export async function stopGroup(child: ChildProcess): Promise<void> {
  const pid = child.pid
  if (!pid) return
  const ended = () => child.exitCode !== null || child.signalCode !== null
  const group = (signal: NodeJS.Signals | 0) => {
    try {
      process.kill(-pid, signal)
      return true
    } catch {
      return false
    }
  }
  if (!group('SIGTERM')) return
  await Promise.race([ended() ? Promise.resolve() : new Promise((r) => child.once('exit', r)), sleep(5000)])
  if (!ended()) group('SIGKILL')
  const end = Date.now() + 10_000
  while (Date.now() < end && group(0)) await sleep(200)
  if (group(0)) group('SIGKILL')
}

/** The programs a driver starts beside the application (fake peers, X servers), each in a process group of its own. */
export class Helpers {
  private children: ChildProcess[] = []

  start(cmd: string, args: string[], env: NodeJS.ProcessEnv = process.env, stdio: StdioOptions = ['ignore', 'pipe', 'pipe']): ChildProcess {
    const child = spawn(cmd, args, { env, detached: true, stdio })
    this.children.push(child)
    return child
  }

  /** Ends them, the last started first; a helper's stdin is closed first, so one that reads it may end on its own. */
  async stop(): Promise<void> {
    for (const child of this.children.reverse()) {
      child.stdin?.end()
      await stopGroup(child)
    }
    this.children = []
  }
}

/**
 * An X server of its own (`size` like "1920x1080"), started among `helpers`:
 * Xvfb picks a free display number itself, so it never takes another's.
 */
export async function xScreen(helpers: Helpers, size = '1920x1080'): Promise<string> {
  const xvfb = helpers.start('Xvfb', ['-displayfd', '1', '-screen', '0', `${size}x24`, '-nolisten', 'tcp', '-noreset'], process.env)
  let displayNo = ''
  xvfb.stdout!.on('data', (d) => (displayNo += d))
  // Generous: only a failing start waits it out.
  return `:${await until('Xvfb', scaled(60_000), () => (displayNo.trim() ? displayNo.trim() : undefined))}`
}

/** A fresh home for one run of the application: its XDG folders and a private runtime folder. */
export class Home {
  readonly dir: string
  readonly config: string
  readonly data: string
  readonly cache: string
  /** Where the application writes its log files. */
  readonly state: string
  readonly runtime: string

  /** `parent`: where the home is made (the system's temporary folder by default). */
  constructor(prefix: string, parent = tmpdir()) {
    this.dir = mkdtempSync(join(parent, prefix))
    const sub = (name: string) => {
      const p = join(this.dir, name)
      mkdirSync(p, { recursive: true })
      return p
    }
    this.config = sub('.config')
    this.data = sub('.local/share')
    this.cache = sub('.cache')
    this.state = sub('.local/state')
    this.runtime = join(this.dir, 'run')
    mkdirSync(this.runtime, { mode: 0o700 })
  }

  /** This test's environment with the application kept inside the home; `extra` last. */
  env(extra: NodeJS.ProcessEnv = {}): NodeJS.ProcessEnv {
    return {
      ...process.env,
      HOME: this.dir,
      XDG_CONFIG_HOME: this.config,
      XDG_DATA_HOME: this.data,
      XDG_CACHE_HOME: this.cache,
      XDG_STATE_HOME: this.state,
      XDG_RUNTIME_DIR: this.runtime,
      ...extra,
    }
  }
}

/** Refuses to go on outside the lab, where alone the whole application may run (`peer`: with its peer host). */
export function inLabOnly(peer = false): void {
  if (!process.env.NETLAB_NAME || (peer && !process.env.NETLAB_PEER_NS))
    throw new Error('this test starts the whole application: run it inside the lab (scripts/lab run)')
}

/** `app` on an X screen: as it is where DISPLAY names one, else under its own Xvfb. */
export const onScreen = (app: string): [string, string[]] =>
  process.env.DISPLAY ? [app, []] : ['xvfb-run', ['-a', '-s', '-screen 0 1920x1080x24', app]]

/** A remote-debugging connection to one page. */
export type Client = Awaited<ReturnType<typeof CDP>>

/** Evaluates `expression` in the page (a promise awaited); an exception there is thrown here. */
export async function evalIn(c: Client, expression: string) {
  const r = await c.Runtime.evaluate({ expression, returnByValue: true, awaitPromise: true })
  if (r.exceptionDetails) throw new Error(r.exceptionDetails.exception?.description ?? r.exceptionDetails.text)
  return r.result.value
}

/** The script expression for the element with data-testid `id`. */
export const byTestId = (id: string) => `document.querySelector('[data-testid="${id}"]')`

/** Clicks the `nth` element with data-testid `id`; throws when there is none. */
export const click = (c: Client, id: string, nth = 0) =>
  evalIn(c, `(() => { const e = document.querySelectorAll('[data-testid="${id}"]')[${nth}]; if (!e) throw new Error('no ${id}'); e.click(); return true })()`)

/** Whether the page's text shows `text`. */
export const bodyHas = (c: Client, text: string) => evalIn(c, `document.body.innerText.includes(${JSON.stringify(text)})`)

/** Calls the back-end command `cmd` from the page, as the interface does. */
export const invokeIn = (c: Client, cmd: string, args: unknown) =>
  evalIn(c, `window.__CORVEL_INTERNALS__.invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args)})`)

/** Drops `paths` onto the window `label` the way the shell reports a file drop. */
export const dropFiles = (c: Client, label: string, paths: string[], position?: { x: number; y: number }) =>
  invokeIn(c, 'plugin:event|emit_to', { target: { kind: 'WebviewWindow', label }, event: 'corvel://drag-drop', payload: { paths, position } })

/** Where the real runs keep their screenshots. */
export const SHOTS = resolve(process.env.QV_SCREENSHOT_DIR ?? join(tmpdir(), 'qv-real-shots'))

/** Keeps a screenshot of the page as `<name>.png` under SHOTS. */
export async function shot(c: Client, name: string) {
  mkdirSync(SHOTS, { recursive: true })
  writeFileSync(join(SHOTS, `${name}.png`), Buffer.from((await c.Page.captureScreenshot({ format: 'png' })).data, 'base64'))
}

const tail = (text: string, max: number) => (text.length > max ? `[… ${text.length - max} bytes before]\n${text.slice(-max)}` : text)

/** True once anything in `suite` (a hook or a test, at any depth) has failed. */
export function failedIn(suite: RunnerTestSuite | RunnerTestFile | RunnerTask): boolean {
  if (suite.result?.state === 'fail' || suite.result?.errors?.length) return true
  return 'tasks' in suite && suite.tasks.some((t) => failedIn(t))
}

// What the web engine writes when it cannot listen on the remote-debugging port.
const BIND_FAILED = /Cannot start http server for devtools|Couldn't start the inspector server/

export interface PageTarget {
  id: string
  type: string
  url: string
  webSocketDebuggerUrl?: string
}

/** The main window's page: the interface's start address, before any route. */
export const isMainPage = (url: string) => /^corvel:\/\/localhost\/index\.html(#\/?)?$/.test(url)

/**
 * One run of the built application, reached over its web engine's remote-debugging
 * port. Its stdout and stderr are kept and its log folder is known, so that a page
 * that never comes or a failed test shows the application's own account of it.
 */
export class AppRun {
  readonly child: ChildProcess
  private text = ''
  private reported = false
  /** The last target list read from the remote-debugging port, for a failure message. */
  private listed: PageTarget[] | undefined

  private constructor(
    cmd: string,
    args: string[],
    env: NodeJS.ProcessEnv,
    readonly port: number,
    readonly logDir: string,
  ) {
    this.child = spawn(cmd, args, { env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] })
    this.child.stdout!.on('data', (d) => (this.text += d))
    this.child.stderr!.on('data', (d) => (this.text += d))
    this.child.on('error', (e) => (this.text += `\n[harness] cannot start ${cmd}: ${e}\n`))
  }

  /**
   * Starts `cmd args` (the application, or a wrapper that ends by running it) with
   * `env` plus the remote-debugging settings, and waits until that port answers.
   * `logDir` is the folder its log files go to (XDG_STATE_HOME of its environment).
   * When the web engine could not take the port (someone else bound it first) the
   * application is ended and started again on another one.
   */
  static async start(cmd: string, args: string[], env: NodeJS.ProcessEnv, logDir: string, timeoutMs = scaled(START_WAITS.port)): Promise<AppRun> {
    for (let attempt = 1; ; attempt++) {
      const port = await debugPort()
      const run = new AppRun(cmd, args, { ...env, QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`, QTWEBENGINE_CHROMIUM_FLAGS: '--no-sandbox --disable-gpu' }, port, logDir)
      const taken = await run.until('its remote-debugging port to answer', timeoutMs, async () => {
        if (BIND_FAILED.test(run.text)) return 'taken'
        const r = await fetch(`http://127.0.0.1:${port}/json/version`, { signal: AbortSignal.timeout(5000) })
        return r.ok && 'Browser' in ((await r.json()) as object) ? 'ok' : undefined
      })
      if (taken === 'ok') return run
      if (attempt === 3) {
        run.reported = true
        throw new Error(`the web engine could not take its remote-debugging port in ${attempt} starts\n${run.report()}`)
      }
      console.error(`the web engine could not take port ${port}; starting the application again on another:\n${run.report()}`)
      await run.stop()
    }
  }

  /** What the application wrote to stdout and stderr so far. */
  get output(): string {
    return this.text
  }

  /** The text of its log files so far. */
  log(): string {
    return filesUnder(this.logDir, (n) => n.endsWith('.log'))
      .map((f) => readFileSync(f, 'utf8'))
      .join('\n')
  }

  /** Waits for a line of the log: the log is written by a thread of its own, a moment after the event. */
  async logged(line: string, timeoutMs = 10_000): Promise<void> {
    await this.until(`the log line "${line}"`, timeoutMs, () => (this.log().includes(line) ? true : undefined), 100)
  }

  get ended(): boolean {
    return this.child.exitCode !== null || this.child.signalCode !== null
  }

  /** Its output and the ends of its log files, for a failure message. */
  report(): string {
    const state = this.ended ? `ended (${this.child.exitCode ?? this.child.signalCode})` : `running (pid ${this.child.pid})`
    const seen = this.listed ? this.listed.map((t) => `${t.type} ${t.url}`).join(', ') || 'none' : 'never read'
    const parts = [`── the application: ${state}, remote debugging on 127.0.0.1:${this.port} (targets last listed there: ${seen})`, `── its stdout and stderr:\n${tail(this.text, 20_000) || '(nothing)'}`]
    const logs = filesUnder(this.logDir, (n) => n.endsWith('.log'))
    if (!logs.length) parts.push(`── no log file in ${this.logDir}`)
    for (const f of logs) {
      let text: string
      try {
        text = readFileSync(f, 'utf8')
      } catch (error) {
        text = `(unreadable: ${error})`
      }
      parts.push(`── ${f}:\n${tail(text, 20_000)}`)
    }
    return parts.join('\n')
  }

  /**
   * Like until(), but fails at once when the application has ended, and a failure
   * carries the application's report.
   */
  async until<T>(what: string, timeoutMs: number, probe: () => Promise<T | undefined> | T | undefined, stepMs = 200): Promise<T> {
    try {
      return await until(what, timeoutMs, async () => {
        if (this.ended) throw new Hopeless(`the application ended (${this.child.exitCode ?? this.child.signalCode})`)
        return probe()
      }, stepMs)
    } catch (error) {
      this.reported = true
      throw new Error(`${error instanceof Error ? error.message : String(error)}\n${this.report()}`)
    }
  }

  /** The targets listed on the remote-debugging port. */
  async targets(): Promise<PageTarget[]> {
    const list = (await (await fetch(`http://127.0.0.1:${this.port}/json`, { signal: AbortSignal.timeout(5000) })).json()) as PageTarget[]
    this.listed = list
    return list
  }

  /** The first page whose URL passes `test`, waited for. */
  page(what: string, test: (url: string) => boolean, timeoutMs = scaled(START_WAITS.page)): Promise<PageTarget> {
    this.listed = undefined
    return this.until(what, timeoutMs, async () => (await this.targets()).find((t) => t.type === 'page' && test(t.url) && t.webSocketDebuggerUrl))
  }

  /** A connection to the first page whose URL passes `test` (waited for), its Runtime and Page events on. */
  async attach(what: string, test: (url: string) => boolean, timeoutMs = scaled(START_WAITS.page)): Promise<Client> {
    const target = await this.page(what, test, timeoutMs)
    const c = await CDP({ target: target.webSocketDebuggerUrl!, local: true })
    await c.Runtime.enable()
    await c.Page.enable()
    return c
  }

  /**
   * A connection to the main window's page once its layout is there, and the
   * first boot's calls have had time to come back: a reply that reaches a
   * reloaded page for a call of the old one throws inside the shell's channel script.
   */
  async mainWindow(): Promise<Client> {
    const c = await this.attach('the main window page', isMainPage)
    await this.until('the main layout', scaled(START_WAITS.layout), async () => ((await evalIn(c, "!!document.querySelector('#app .main-layout')")) ? true : undefined))
    await sleep(2000)
    return c
  }

  /** Prints the report when something in `suite` failed and no failure carried it yet. */
  reportIfFailed(suite: RunnerTestSuite | RunnerTestFile): void {
    if (this.reported || !failedIn(suite)) return
    this.reported = true
    console.error(`${suite.name}: a case failed; the application's account:\n${this.report()}`)
  }

  /** Ends the application's whole process group (a wrapper's children too). */
  stop(): Promise<void> {
    return stopGroup(this.child)
  }
}

/**
 * Ends one driver's run once its cases are done: its page connections, then the
 * application (its log is complete only then), then its helpers; prints the
 * application's account when a case failed and none carried it, and removes the
 * home last, when nothing writes into it any more.
 */
export async function endRun(
  suite: RunnerTestSuite | RunnerTestFile,
  run: { clients?: Array<Client | undefined>; app?: AppRun; helpers?: Helpers; home?: string },
): Promise<void> {
  for (const c of run.clients ?? []) await c?.close().catch(() => undefined)
  await run.app?.stop()
  await run.helpers?.stop()
  run.app?.reportIfFailed(suite)
  if (run.home) rmSync(run.home, { recursive: true, force: true, maxRetries: 20, retryDelay: 250 })
}
