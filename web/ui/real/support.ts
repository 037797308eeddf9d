// Helpers shared by the real runs of the whole application.
import type { ChildProcess } from 'node:child_process'
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import CDP from 'chrome-remote-interface'

export const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))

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

/** Polls `probe` every `stepMs` until it gives a value; the last error is in the time-out's message. */
export async function until<T>(
  what: string,
  timeoutMs: number,
  probe: () => Promise<T | undefined> | T | undefined,
  stepMs = 200,
): Promise<T> {
  const end = Date.now() + timeoutMs
  let last: unknown
  while (Date.now() < end) {
    try {
      const v = await probe()
      if (v !== undefined) return v
    } catch (error) {
      last = error
    }
    await sleep(stepMs)
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${String(last)}` : ''}`)
}

/** Ends a detached child's whole process group: SIGTERM, then SIGKILL if it is still there after five seconds. */
export async function stopGroup(child: ChildProcess | undefined): Promise<void> {
  if (!child?.pid || child.exitCode !== null || child.signalCode !== null) return
  try {
    process.kill(-child.pid, 'SIGTERM')
  } catch {
    return // already gone
  }
  await Promise.race([new Promise((r) => child.once('exit', r)), sleep(5000)])
  if (child.exitCode === null && child.signalCode === null) {
    try {
      process.kill(-child.pid, 'SIGKILL')
    } catch {
      // gone
    }
  }
}

/** The files below `dir` whose names pass `test`; none while `dir` does not exist yet. */
export function files(dir: string, test: (name: string) => boolean): string[] {
  const out: string[] = []
  let names: string[]
  try {
    names = readdirSync(dir)
  } catch {
    return out
  }
  for (const name of names) {
    const p = join(dir, name)
    let st
    try {
      st = statSync(p)
    } catch {
      continue // removed meanwhile
    }
    if (st.isDirectory()) out.push(...files(p, test))
    else if (test(name)) out.push(p)
  }
  return out
}

/** What the application running in `home` has written to its log files. */
export const appLogText = (home: string) =>
  files(join(home, '.local/state'), (n) => n.endsWith('.log'))
    .map((f) => readFileSync(f, 'utf8'))
    .join('\n')

/** A fresh home for one run of the application: its XDG folders and a private runtime folder. */
export interface Home {
  home: string
  xdg: Record<'XDG_CONFIG_HOME' | 'XDG_DATA_HOME' | 'XDG_CACHE_HOME' | 'XDG_STATE_HOME', string>
  runtime: string
}
export function isolatedHome(prefix: string): Home {
  const home = mkdtempSync(join(tmpdir(), prefix))
  const dir = (sub: string) => {
    mkdirSync(join(home, sub), { recursive: true })
    return join(home, sub)
  }
  const xdg = {
    XDG_CONFIG_HOME: dir('.config'),
    XDG_DATA_HOME: dir('.local/share'),
    XDG_CACHE_HOME: dir('.cache'),
    XDG_STATE_HOME: dir('.local/state'),
  }
  const runtime = join(home, 'run')
  mkdirSync(runtime, { mode: 0o700 })
  return { home, xdg, runtime }
}

/** The application's environment in `h`, its pages open to the DevTools protocol on `port`; `extra` last. */
export const appEnv = (h: Home, port: number, extra: NodeJS.ProcessEnv = {}): NodeJS.ProcessEnv => ({
  ...process.env,
  ...h.xdg,
  HOME: h.home,
  XDG_RUNTIME_DIR: h.runtime,
  QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
  QTWEBENGINE_CHROMIUM_FLAGS: '--no-sandbox --disable-gpu',
  ...extra,
})

export interface PageTarget {
  type: string
  url: string
  webSocketDebuggerUrl?: string
}
/** The first page on the DevTools `port` whose address passes `test`; `alive` throws once the application has ended. */
export function pageOn(port: number, what: string, test: (url: string) => boolean, alive: () => void = () => undefined, timeoutMs = 60_000) {
  return until(what, timeoutMs, async () => {
    alive()
    const list = (await (await fetch(`http://127.0.0.1:${port}/json`)).json()) as PageTarget[]
    return list.find((t) => t.type === 'page' && test(t.url))
  })
}

/** `alive` for pageOn: throws with what the application printed once it has exited. */
export const running = (app: () => ChildProcess | undefined, output: () => string) => () => {
  const a = app()
  if (a?.exitCode !== null) throw new Error(`application exited (${a?.exitCode}):\n${output()}`)
}

export type Client = Awaited<ReturnType<typeof CDP>>

/** A DevTools client on `target` with its Runtime and Page domains on. */
export async function attach(target: PageTarget): Promise<Client> {
  const c = await CDP({ target: target.webSocketDebuggerUrl!, local: true })
  await c.Runtime.enable()
  await c.Page.enable()
  return c
}

/** Evaluates `expression` in the page (promises awaited); an exception there is thrown here. */
export async function evalIn(c: Client, expression: string) {
  const r = await c.Runtime.evaluate({ expression, returnByValue: true, awaitPromise: true })
  if (r.exceptionDetails) throw new Error(r.exceptionDetails.exception?.description ?? r.exceptionDetails.text)
  return r.result.value
}

/** Where the real runs keep their screenshots. */
export const SHOTS = resolve(process.env.QV_SCREENSHOT_DIR ?? join(tmpdir(), 'qv-real-shots'))

/** Keeps a screenshot of the page as `<name>.png` under SHOTS. */
export async function shot(c: Client, name: string) {
  mkdirSync(SHOTS, { recursive: true })
  writeFileSync(join(SHOTS, `${name}.png`), Buffer.from((await c.Page.captureScreenshot({ format: 'png' })).data, 'base64'))
}
