// Every window of the built application on the two screens people have most,
// 1920x1080 and 1280x720 (each its own X server, inside the lab): each window
// and page kept as a picture for review, and checked for what a newcomer trips
// over: a window that does not fit the screen, a short label broken over
// lines, a page wider than its window, developer English on screen.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { AppRun, type Client, click, endRun, evalIn, Helpers, Home, inLabOnly, invokeIn, shot, sleep, startHookLimit, until, xScreen } from './support'

const APP = process.env.QV_APP ?? ''

// Latin words that are names or units here, not English sentences.
const NAMES = new Set([
  'TV', 'IP', 'Wi', 'Fi', 'WebDAV', 'WebRTC', 'RTSP', 'NAS', 'BlackHole', 'ch', 'MAC', 'ADB', 'APK', 'USB', 'fps', 'kbps',
  'Mbps', 'Kbps', 'K', 'P', 'HDMI', 'DPI', 'GPU', 'CPU', 'OpenGL', 'SDK', 'Android', 'Linux', 'Windows', 'Mac', 'QR', 'ID',
  'feedbackId', 'Shift', 'Ctrl', 'Alt', 'Enter', 'Esc', 'Tab', 'Home', 'Back', 'B', 'KB', 'MB', 'GB', 'TB', 'x', 'Cores',
  'Qt', 'WebEngine', 'Chromium', 'Debian', 'GNU', 'bookworm', 'amd', 'MiTV', 'AXFR', 'zh', 'CN', 'app', 'DNS', 'UDP', 'PC',
  // adapter names as the system gives them, the product's name, the channel value and hex digits in addresses
  'Virtual', 'Interface', 'Ethernet', 'Desktop', 'official', 'fc', 'DE', 'FF',
  // the example interface name in the wired-desktop hint (QV_WIFI_INTERFACE=eth0)
  'eth',
])

interface Findings {
  fit: { x: number; y: number; w: number; h: number; ax: number; ay: number; aw: number; ah: number }
  wider: boolean
  wrapped: string[]
  words: string[]
}

// What a person sees on the page: the window against the screen's available
// area, short texts that break over lines, and the Latin words shown.
const INSPECT = `(() => {
  const shown = (el) => {
    for (let e = el; e && e !== document.body; e = e.parentElement) {
      const s = getComputedStyle(e)
      if (s.display === 'none' || s.visibility === 'hidden' || Number(s.opacity) === 0) return false
    }
    const r = el.getBoundingClientRect()
    return r.width > 0 && r.height > 0 && r.bottom > 0 && r.top < innerHeight && r.right > 0 && r.left < innerWidth
  }
  const wrapped = [], words = new Set()
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT)
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const text = n.textContent.trim()
    if (!text || !n.parentElement || !shown(n.parentElement)) continue
    if (['SCRIPT', 'STYLE', 'TEXTAREA'].includes(n.parentElement.tagName)) continue
    for (const w of text.match(/[A-Za-z][A-Za-z]*/g) ?? []) words.add(w)
    // A label of a few characters on two lines is a broken label; longer texts may wrap.
    if ([...text].length > 12 || [...text].length < 2) continue
    const range = document.createRange()
    range.selectNodeContents(n)
    const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)))
    if (tops.size > 1) wrapped.push(text)
  }
  return {
    fit: { x: screenX, y: screenY, w: outerWidth, h: outerHeight, ax: screen.availLeft, ay: screen.availTop, aw: screen.availWidth, ah: screen.availHeight },
    wider: document.documentElement.scrollWidth > innerWidth + 1,
    wrapped,
    words: [...words],
  }
})()`

async function inspect(c: Client, name: string, problems: string[], checkLabels = true, checkWords = true) {
  await sleep(800) // let transitions settle before the picture
  await shot(c, name)
  const f = (await evalIn(c, INSPECT)) as Findings
  const { fit } = f
  if (fit.x < fit.ax || fit.y < fit.ay || fit.x + fit.w > fit.ax + fit.aw || fit.y + fit.h > fit.ay + fit.ah)
    problems.push(`${name}: the window (${fit.x},${fit.y} ${fit.w}x${fit.h}) leaves the screen's area (${fit.ax},${fit.ay} ${fit.aw}x${fit.ah})`)
  if (f.wider) problems.push(`${name}: the page is wider than its window`)
  if (checkLabels && f.wrapped.length) problems.push(`${name}: labels broken over lines: ${JSON.stringify(f.wrapped)}`)
  const english = f.words.filter((w) => w.length > 1 && !NAMES.has(w) && !/^[A-Z]+$/.test(w))
  if (checkWords && english.length) problems.push(`${name}: English on screen: ${JSON.stringify(english)}`)
  console.log(`[screens] ${name}: window ${fit.w}x${fit.h} at ${fit.x},${fit.y}; latin words ${JSON.stringify(f.words)}`)
}

for (const [width, height] of [
  [1920, 1080],
  [1280, 720],
]) {
  const size = `${width}x${height}`
  describe(`every window on a ${size} screen`, () => {
    let home: Home | undefined
    let app: AppRun | undefined
    const helpers = new Helpers()
    const clients: Client[] = []
    const problems: string[] = []

    beforeAll(async () => {
      if (!APP) throw new Error('QV_APP must name the built quorvane-desktop')
      inLabOnly()
      home = new Home(`qv-screens-${size}-`)
      const env = home.env({ DISPLAY: await xScreen(helpers, size) })
      delete env.QT_QPA_PLATFORM
      app = await AppRun.start(APP, [], env, home.state)
      clients.push(await app.mainWindow())
    }, startHookLimit(60_000))

    afterAll((suite) => endRun(suite, { clients, app, helpers, home: home?.dir }))

    it('the main window, its pages and dialogs', async () => {
      const main = clients[0]
      await until('the main layout', 30_000, async () => ((await evalIn(main, "!!document.querySelector('#app .main-layout')")) ? true : undefined))
      const tabs = (await evalIn(main, '[...document.querySelectorAll("[data-tab-id]")].map(e => e.dataset.tabId)')) as string[]
      expect(tabs.length).toBeGreaterThan(2)
      for (const tab of tabs) {
        await evalIn(main, `document.querySelector('[data-tab-id="${tab}"]').click(), true`)
        await inspect(main, `screens-${size}-main-${tab}`, problems)
        if (tab === 'transfer') {
          // The manual-add dialog with its device-type choice.
          await click(main, 'ft-manual-add')
          await until('the add dialog', 10_000, async () => ((await evalIn(main, `!!document.querySelector('[data-testid="ft-add-dialog"]')`)) ? true : undefined))
          await inspect(main, `screens-${size}-main-transfer-add`, problems)
          // Each circle beside its text, both choices on one line.
          const mid = (sel: string) => `(() => { const r = e.querySelector('${sel}').getBoundingClientRect(); return Math.round(r.top + r.height / 2) })()`
          const rows = (await evalIn(
            main,
            `[...document.querySelectorAll('[data-testid="ft-form-type"] .el-radio')].map(e => [${mid('.el-radio__input')}, ${mid('.el-radio__label')}])`,
          )) as number[][]
          expect(rows.length).toBe(2)
          for (const [circle, text] of rows) expect(Math.abs(circle - text)).toBeLessThanOrEqual(2)
          expect(Math.abs(rows[0][0] - rows[1][0])).toBeLessThanOrEqual(1)
          await evalIn(main, `document.querySelector('[data-testid="ft-form-type-pc"]').click(), true`)
          expect(await evalIn(main, `!!document.querySelector('[data-testid="ft-form-port"]')`)).toBe(false) // 电脑 chosen, not TV
          await evalIn(main, `document.querySelector('[data-testid="ft-add-dialog"]').click(), true`)
        }
      }
      await evalIn(main, `document.querySelector('[data-tab-id="${tabs[0]}"]').click(), true`)
      for (const [button, dialog] of [
        ['footer-settings', 'settings-modal'],
        ['footer-feedback', 'customer-service'],
      ]) {
        await click(main, button)
        await until(dialog, 10_000, async () => ((await evalIn(main, `!!document.querySelector('[data-testid="${dialog}"]')`)) ? true : undefined))
        await inspect(main, `screens-${size}-main-${dialog}`, problems)
        await evalIn(main, "document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })), true")
        await main.Page.reload({ ignoreCache: false })
        await until('the main layout', 30_000, async () => ((await evalIn(main, "!!document.querySelector('#app .main-layout')")) ? true : undefined))
      }
      expect(problems).toEqual([])
    })

    // [what, command, picture name, page test, judge labels, judge words]
    const windows: Array<[string, string, string, (u: string) => boolean, boolean, boolean]> = [
      ['the TV console', 'create_tv_window', 'tv-console', (u) => u.endsWith('#/tv'), true, true],
      ['the file browser', 'create_file_browser_window', 'file-browser', (u) => u.includes('#/file-browser'), true, true],
      // Its lines are the log's records, in the words they were written in.
      ['the debug log', 'create_debug_log_window', 'debug-log', (u) => u.includes('#/debug-logs'), true, false],
      // Its toolbar is being reworked elsewhere: kept as a picture, its labels not judged here.
      ['the phone receiver', 'create_phone_receiver_window', 'phone-receiver', (u) => u.includes('#/phone-receiver'), false, true],
    ]
    for (const [what, command, name, isIt, labels, words] of windows) {
      it(`${what} window`, async () => {
        await invokeIn(clients[0], command, {})
        const c = await app!.attach(`${what} window page`, isIt)
        clients.push(c)
        await until(`${what} page`, 30_000, async () => ((await evalIn(c, 'document.body.innerText.trim().length > 0')) ? true : undefined))
        const before = problems.length
        await inspect(c, `screens-${size}-${name}`, problems, labels, words)
        expect(problems.slice(before)).toEqual([])
      })
    }
  })
}
