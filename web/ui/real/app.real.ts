// One real run: the built application under X in the lab, its main window's page
// reached over the web engine's remote-debugging port on loopback.
import { readFileSync } from 'node:fs'
import CDP from 'chrome-remote-interface'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { AppRun, type Client, endRun, evalIn, filesUnder, Home, inLabOnly, isMainPage, onScreen, shot, sleep, startHookLimit, until } from './support'

const APP = process.env.QV_APP ?? ''

let home: Home | undefined
let app: AppRun | undefined

beforeAll(async () => {
  if (!APP) throw new Error('QV_APP must name the built quorvane-desktop')
  inLabOnly()
  home = new Home('qv-real-home-')
  app = await AppRun.start(...onScreen(APP), home.env(), home.state)
}, startHookLimit())

afterAll((suite) => endRun(suite, { app, home: home?.dir }))

let client: Client | undefined
const problems: string[] = []
const evaluate = (expression: string) => evalIn(client!, expression)

describe('the built application', () => {
  beforeAll(async () => {
    const target = await app!.page('the main window page', isMainPage)
    client = await CDP({ target: target.webSocketDebuggerUrl!, local: true })
    client.Runtime.exceptionThrown(({ exceptionDetails }) =>
      problems.push(`exception: ${exceptionDetails.exception?.description ?? exceptionDetails.text}`),
    )
    client.Runtime.consoleAPICalled(({ type, args }) => {
      if (type === 'error') problems.push(`console.error: ${args.map((a) => a.value ?? a.description).join(' ')}`)
    })
    client.Log.entryAdded(({ entry }) => {
      if (entry.level === 'error') problems.push(`log: ${entry.text}`)
    })
    await client.Runtime.enable()
    await client.Log.enable()
    await client.Page.enable()
    // Boot once more from the start with the listeners in place, once the first
    // boot's calls are answered: a reply that reaches the reloaded page for a call
    // of the old one throws inside the shell's channel script.
    await app!.until('the first boot', 30_000, async () => ((await evaluate("!!document.querySelector('#app .main-layout')")) ? true : undefined))
    await sleep(2000)
    problems.length = 0
    await client.Page.reload({ ignoreCache: true })
    await app!.until('the main layout', 30_000, async () => ((await evaluate("!!document.querySelector('#app .main-layout')")) ? true : undefined))
  }, 120_000)
  afterAll(async () => {
    await client?.close()
  })

  it('renders the main layout in its own web engine with no console error', async () => {
    const facts = await evaluate(
      '({ ua: navigator.userAgent, tabs: [...document.querySelectorAll("[data-tab-id]")].map(e => e.dataset.tabId), title: document.title })',
    )
    expect(facts.ua).toContain('Mac OS X')
    expect(facts.ua).not.toContain('Chrome')
    expect(facts.tabs).toEqual(['mirror', 'transfer', 'media', 'tvconsole'])
    expect(facts.title).toBe('青禾投屏')
    await sleep(1500) // late failures of the start sequence
    await shot(client!, 'real-main-window')
    expect(problems).toEqual([])
  })

  it('opens the settings and feedback dialogs under the page policy of the web view', async () => {
    await evaluate("document.querySelector('[data-testid=\"footer-settings\"]').click()")
    await until('the settings dialog', 10_000, async () =>
      (await evaluate("!!document.querySelector('[data-testid=\"settings-modal\"]')")) ? true : undefined,
    )
    await sleep(800)
    await shot(client!, 'real-settings')
    await evaluate("document.querySelector('[data-testid=\"settings-done\"]').click()")
    await sleep(500)
    await evaluate("document.querySelector('[data-testid=\"footer-feedback\"]').click()")
    await until('the feedback dialog', 10_000, async () =>
      (await evaluate("!!document.querySelector('[data-testid=\"customer-service\"]')")) ? true : undefined,
    )
    await sleep(800)
    await shot(client!, 'real-customer-service')
    expect(problems).toEqual([])
  })

  it('writes the start banner into the application log', async (ctx) => {
    // Until the back end serves log_message, nothing of the interface reaches the file.
    const probe = await evaluate(
      "window.__CORVEL_INTERNALS__.invoke('log_message', { msg: '[Test] probe', level: 'debug' }).then(() => 'ok', (e) => String(e))",
    )
    if (typeof probe === 'string' && probe.includes('not available yet')) ctx.skip()
    expect(probe).toBe('ok')

    const banner = await until('the start banner in the log file', 30_000, async () => {
      for (const file of filesUnder(home!.state, (n) => n.endsWith('.log'))) {
        const text = readFileSync(file, 'utf8')
        const at = text.lastIndexOf('Application Started: 青禾投屏Desktop')
        const last = '系统语言: zh-CN'
        const end = at < 0 ? -1 : text.indexOf(last, at)
        if (end >= 0) return text.slice(text.lastIndexOf('[Frontend]', at), end + last.length)
      }
      return undefined
    })
    const lines = banner.split('\n')
    expect(lines[0]).toMatch(/^\[Frontend\]\[session:qe-\d{8}_\d{6}_\d{3}-pid\d+\] $/)
    expect(lines[1]).toBe('='.repeat(50))
    expect(lines[2]).toBe('Application Started: 青禾投屏Desktop')
    expect(lines.slice(3).map((l) => l.split(': ')[0])).toEqual([
      '当前版本',
      '会话 ID',
      '当前渠道',
      '当前调试模式',
      '运行时调试开关',
      '构建配置',
      '日志级别',
      '日志目录',
      '资源目录',
      '程序路径',
      '上次异常退出',
      '是否存在 dump',
      '本机 IP 地址',
      'MAC 地址 (有线)',
      'MAC 地址 (无线)',
      '操作系统',
      '浏览器内核',
      '屏幕分辨率',
      '系统语言',
    ])
    // The real system, kernel and web engine of this machine.
    expect(lines.some((l) => /^操作系统: .+ · Linux \S+$/.test(l))).toBe(true)
    expect(lines.some((l) => /^浏览器内核: Qt WebEngine \S+ \(Chromium \S+\)$/.test(l))).toBe(true)
    expect(lines).toContain('屏幕分辨率: 1920 x 1080')
  })
})
