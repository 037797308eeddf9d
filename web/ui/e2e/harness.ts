// Page-test harness: the built interface served on loopback, Debian's Chromium
// driven by playwright-core, and the bridge mock injected before the page runs.
import { createServer, type Server } from 'node:http'
import type { AddressInfo } from 'node:net'
import { mkdirSync, readFileSync, existsSync } from 'node:fs'
import { extname, join, normalize, resolve } from 'node:path'
import { build } from 'esbuild'
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core'
import type { PageMockConfig } from './pageMock'
import { FIRST_VIEW_ID, SHELL_GLOBALS } from '../tools/firstView'

/** QV_TEST_TIME_FACTOR (ctest passes it; slow builds raise it): the factor on the limits. */
export const TIME_FACTOR = Math.max(1, Number(process.env.QV_TEST_TIME_FACTOR) || 1)

/** The agent the application's web view presents. */
export const MAC_UA: string = SHELL_GLOBALS.navigator.userAgent
export const chromeUa = (major: number) =>
  `Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/${major}.0.0.0 Safari/537.36 Edg/${major}.0.0.0`

const here = new URL('.', import.meta.url).pathname
export const DIST = resolve(process.env.QV_UI_DIST ?? join(here, '..', 'dist'))
export const SCREENSHOTS = resolve(process.env.QV_SCREENSHOT_DIR ?? join(DIST, '..', 'screenshots'))

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
}

export function serveDist(): Promise<{ server: Server; origin: string }> {
  if (!existsSync(join(DIST, 'index.html'))) throw new Error(`no interface build at ${DIST} (set QV_UI_DIST)`)
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '')
    const file = join(DIST, path === '/' ? 'index.html' : path)
    if (!file.startsWith(DIST) || !existsSync(file)) {
      res.writeHead(404).end()
      return
    }
    res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' })
    res.end(readFileSync(file))
  })
  return new Promise((r) =>
    server.listen(0, '127.0.0.1', () => r({ server, origin: `http://127.0.0.1:${(server.address() as AddressInfo).port}` })),
  )
}

let mockBundle: string | undefined
async function bundle(): Promise<string> {
  if (mockBundle) return mockBundle
  const out = await build({
    entryPoints: [join(here, 'pageMock.ts')],
    bundle: true,
    format: 'iife',
    target: 'chrome102',
    write: false,
    logLevel: 'silent',
  })
  mockBundle = out.outputFiles[0].text
  return mockBundle
}

const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
]

export interface Rig {
  origin: string
  browser: Browser
  close(): Promise<void>
}

// One browser per file: starting Chromium costs more than most cases, and each page
// still gets a context of its own (storage, cache and permissions start empty).
export async function startRig(): Promise<Rig> {
  const { server, origin } = await serveDist()
  const browser = await chromium
    .launch({
      executablePath: '/usr/bin/chromium',
      // Below the test's own limit, so that a start that hangs says so itself.
      timeout: 60_000 * TIME_FACTOR,
      headless: true,
      args: CHROMIUM_ARGS,
    })
    .catch((e) => {
      server.close()
      throw e
    })
  return {
    origin,
    browser,
    async close() {
      await browser.close()
      await new Promise<void>((r) => server.close(() => r()))
    },
  }
}

export interface OpenOptions {
  route?: string
  ua?: string
  mock?: PageMockConfig
  colorScheme?: 'light' | 'dark'
  /** Handles the shell HTTP client's requests; only loopback addresses are let through. */
  hostFetch?: boolean
  /** Runs before the page is loaded (routes, clock). */
  before?: (page: Page) => Promise<void>
  /**
   * Returns as soon as the page is loaded, with the page's picture of the first
   * view maybe still in place; by default openPage waits for the live page, so
   * that no selector of a test can land on the picture.
   */
  keepFirstView?: boolean
}

export interface OpenedPage {
  context: BrowserContext
  page: Page
  errors: string[]
  dispose(): Promise<void>
}

export async function openPage(rig: Rig, opts: OpenOptions = {}): Promise<OpenedPage> {
  const context = await rig.browser.newContext({
    userAgent: opts.ua ?? MAC_UA,
    viewport: { width: 1200, height: 800 },
    colorScheme: opts.colorScheme ?? 'dark',
  })
  // Nothing leaves loopback: any other address is refused inside the browser.
  await context.route(/^https?:\/\/(?!127\.0\.0\.1[:/])/, (route) => route.abort('addressunreachable'))
  const page = await context.newPage()
  const errors: string[] = []
  page.on('pageerror', (e) => errors.push(String(e)))
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text())
  })
  if (opts.hostFetch) {
    await page.exposeFunction('__qvHostFetch', async (url: string, init: { method: string; headers: [string, string][]; body?: string }) => {
      const u = new URL(url)
      if (u.hostname !== '127.0.0.1') throw new Error(`refusing non-loopback address ${url}`)
      const res = await fetch(url, { method: init.method, headers: init.headers, body: init.body })
      return { status: res.status, body: await res.text() }
    })
  }
  const config: PageMockConfig = { ...(opts.mock ?? {}), useHostFetch: !!opts.hostFetch }
  await page.addInitScript({ content: `${await bundle()};window.__qvMockInstall(${JSON.stringify(config)});` })
  await opts.before?.(page)
  await page.goto(`${rig.origin}/index.html#${opts.route ?? '/'}`)
  if (!opts.keepFirstView) {
    await page.waitForFunction((id) => !document.getElementById(id), FIRST_VIEW_ID, { timeout: 60_000 * TIME_FACTOR })
  }
  return {
    context,
    page,
    errors,
    dispose: () => context.close(),
  }
}

export async function screenshot(page: Page, name: string): Promise<string> {
  mkdirSync(SCREENSHOTS, { recursive: true })
  const path = join(SCREENSHOTS, `${name}.png`)
  // Dialog and theme transitions are run to their end rather than waited out.
  await page.screenshot({ path, animations: 'disabled' })
  return path
}

/** Reads from the page's bridge mock. */
export const mockCalls = (page: Page, cmd: string) =>
  page.evaluate((c) => window.__qvMock!.callsOf(c), cmd) as Promise<any[]>
export const mockLogs = (page: Page) => page.evaluate(() => window.__qvMock!.logs) as Promise<Array<{ msg: string; level: string }>>
export const mockStoreFile = (page: Page) =>
  page.evaluate(() => window.__qvMock!.storeFile) as Promise<Record<string, any>>
export const mockEmit = (page: Page, event: string, payload?: unknown) =>
  page.evaluate(([e, p]) => window.__qvMock!.emit(e as string, p), [event, payload] as const)
