import { createServer, type Server } from 'node:http'
import type { AddressInfo } from 'node:net'
import type { Page } from 'playwright-core'
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import {
  chromeUa,
  MAC_UA,
  mockCalls,
  mockEmit,
  mockLogs,
  mockStoreFile,
  openPage,
  screenshot,
  startRig,
  type OpenedPage,
  type OpenOptions,
  type Rig,
} from './harness'
import { FIRST_VIEW_ID, SHELL_GLOBALS } from '../tools/firstView'

let rig: Rig
let opened: OpenedPage[] = []
beforeAll(async () => {
  rig = await startRig()
})
afterAll(async () => {
  await rig?.close()
})
afterEach(async () => {
  for (const o of opened) await o.dispose()
  opened = []
})

async function open(opts: OpenOptions = {}) {
  const o = await openPage(rig, opts)
  opened.push(o)
  return o
}

const bannerOf = async (o: OpenedPage) => (await mockLogs(o.page)).find((l) => l.msg.includes('Application Started'))

describe('boot and the web-engine gate', () => {
  it('Chrome 111 shows only the blocking page: no banner, no analytics, no crash recovery', async () => {
    const o = await open({ ua: chromeUa(111) })
    await o.page.getByRole('heading', { name: '系统组件版本过低' }).waitFor()
    await expect(o.page.locator('body').innerText()).resolves.toContain('检测到您当前的 WebView2 (Chromium 111) 版本过老，')
    await o.page.getByText('前往微软官网下载更新').waitFor()
    await o.page.getByText('下载“常青版独立安装程序”安装后重启本软件即可。').waitFor()
    await screenshot(o.page, 'engine-gate')
    await o.page.waitForTimeout(300)
    expect(await bannerOf(o)).toBeUndefined()
    expect(await mockCalls(o.page, 'get_abnormal_exit_report')).toEqual([])
    expect(await mockCalls(o.page, 'get_network_adapters')).toEqual([])
    expect(await o.page.locator('.main-layout').count()).toBe(0)
  })

  it("the blocking page's button opens the runtime download page, or says that none is configured", async () => {
    const unset = await open({ ua: chromeUa(100) })
    await unset.page.getByText('前往微软官网下载更新').click()
    await unset.page.getByText('打开下载页面失败：未配置下载页面地址').waitFor()
    expect(await mockCalls(unset.page, 'plugin:shell|open')).toEqual([])

    const set = await open({
      ua: chromeUa(100),
      mock: { deployment: { webview_runtime_page_url: 'https://runtime.example/download' } },
    })
    await set.page.getByText('前往微软官网下载更新').click()
    await expect.poll(() => mockCalls(set.page, 'plugin:shell|open')).toEqual([{ path: 'https://runtime.example/download' }])
  })

  it.each([
    ['Chrome 112', chromeUa(112)],
    ['the macOS WebKit agent', MAC_UA],
  ])('%s passes the gate and boots to the main layout', async (_name, ua) => {
    const o = await open({ ua })
    await o.page.locator('.main-layout').waitFor()
    await expect.poll(() => bannerOf(o)).toBeTruthy()
    expect(o.errors).toEqual([])
  })

  it('writes one start banner matching the diagnostics and the facts of this machine', async () => {
    const o = await open()
    await expect.poll(() => bannerOf(o)).toBeTruthy()
    const banner = (await bannerOf(o))!
    expect(banner.level).toBe('info')
    const lines = banner.msg.split('\n')
    expect(lines[0]).toBe('')
    expect(lines[1]).toBe('='.repeat(50))
    expect(lines).toContain('当前版本: v1.4.523')
    expect(lines).toContain('会话 ID: qe-20261215_080000_000-pid4242')
    expect(lines).toContain('MAC 地址 (有线): A4:83:E7:11:22:33')
    // What a person reads names the real system and engine, not the macOS facts the code paths use.
    expect(lines).toContain('操作系统: Debian GNU/Linux 12 (bookworm) · Linux 6.1.0-28-amd64')
    expect(lines).toContain('浏览器内核: Qt WebEngine 6.4.2 (Chromium 102.0.5005.177)')
    expect(lines).toContain('系统语言: zh-CN')
    expect((await mockLogs(o.page)).filter((l) => l.msg.includes('Application Started'))).toHaveLength(1)
    // on macOS the crash-recovery flow never runs at start
    expect(await mockCalls(o.page, 'get_abnormal_exit_report')).toEqual([])
    // the banner and the support facts each ask for the local address towards no target
    for (const args of await mockCalls(o.page, 'get_local_ip_for_target')) expect(args).toEqual({ targetIp: null })
  })

  it('off macOS waits for the crash notice to be acknowledged before the banner', async () => {
    const o = await open({
      // The home view waits for the notice too: the page's picture of it stays behind the notice.
      keepFirstView: true,
      ua: chromeUa(120),
      mock: {
        os: { osType: 'windows', version: '10.0.22631', arch: 'x86_64' },
        responses: {
          get_abnormal_exit_report: {
            result: { has_abnormal_exit: true, has_crash_evidence: false, report: { detected_at: 'T0', reason: 'r' } },
          },
        },
      },
    })
    const box = o.page.locator('.el-message-box')
    await box.getByText('检测到上次未正常退出').waitFor()
    await o.page.keyboard.press('Escape') // cannot be dismissed by Escape
    await o.page.waitForTimeout(300)
    expect(await bannerOf(o)).toBeUndefined()
    await box.getByRole('button', { name: '我知道了' }).click()
    await expect.poll(() => bannerOf(o)).toBeTruthy()
    expect(await mockCalls(o.page, 'clear_abnormal_exit_report')).toHaveLength(1)
  })

  it('reports script errors through the log', async () => {
    const o = await open()
    await o.page.locator('.main-layout').waitFor()
    await o.page.evaluate(() => {
      void Promise.reject('lost promise')
      setTimeout(() => {
        throw new Error('thrown late')
      })
    })
    await expect
      .poll(async () => (await mockLogs(o.page)).filter((l) => l.level === 'error').map((l) => l.msg))
      .toEqual(expect.arrayContaining(['[Unhandled Promise Rejection] lost promise', expect.stringMatching(/^\[Global Error\] Uncaught Error: thrown late at .*:\d+:\d+$/)]))
  })

  it('the tray media-library item switches the view to the media library', async () => {
    const o = await open()
    await o.page.locator('.main-layout').waitFor()
    await expect.poll(async () => (await mockCalls(o.page, 'plugin:event|listen')).map((a) => a.event)).toContain('navigate-to')
    await mockEmit(o.page, 'navigate-to', 'media-library')
    await o.page.locator('.content-body[data-view="media"]').waitFor()
    expect(o.page.url()).toContain('view=media')
  })
})

describe('secondary windows', () => {
  it('navigate-to moves only the main window: the TV console keeps its page', async () => {
    const main = await open()
    const tv = await open({ route: '/tv', mock: { label: 'tv-console' } })
    await main.page.locator('.main-layout').waitFor()
    // The TV console boots on its own page.
    await expect.poll(() => bannerOf(tv)).toBeTruthy()
    expect(await tv.page.locator('.main-layout').count()).toBe(0)
    for (const o of [main, tv]) {
      await expect.poll(async () => (await mockCalls(o.page, 'plugin:event|listen')).map((a) => a.event)).toContain('navigate-to')
    }
    const tvUrl = tv.page.url()
    // The back end emits to every window.
    for (const o of [main, tv]) await mockEmit(o.page, 'navigate-to', 'media-library')
    await main.page.locator('.content-body[data-view="media"]').waitFor()
    expect(main.page.url()).toContain('view=media')
    await tv.page.waitForTimeout(300)
    expect(tv.page.url()).toBe(tvUrl)
    expect(await tv.page.locator('.main-layout').count()).toBe(0)
    await mockEmit(tv.page, 'navigate-to', 'somewhere-else')
    for (const o of [main, tv]) expect(o.errors).toEqual([])
  })
})

describe('start analytics', () => {
  it('sends the daily-active and launch events from the web view, then again only on a new local day', async () => {
    const bodies: any[] = []
    const o = await open({
      mock: { deployment: { tracking_service_host: 'track.test', tracking_api_key: 'K', tracking_secret_key: 'S' } },
      before: async (page) => {
        await page.clock.install({ time: new Date('2026-12-15T12:00:00') })
        await page.route('https://track.test/**', async (route) => {
          bodies.push(JSON.parse(route.request().postData() ?? '{}'))
          await route.fulfill({ status: 200, contentType: 'application/json', headers: { 'Access-Control-Allow-Origin': '*' }, body: '{"code":0}' })
        })
      },
    })
    await expect.poll(() => bodies.map((b) => b.action).sort()).toEqual(['nv_active', 'nv_open'])
    const open_ = bodies.find((b) => b.action === 'nv_open')
    expect(open_.data).toMatchObject({ nv_brand: 'Apple', nv_client_type: 'Desktop_macos', nv_model: 'macos x86_64', nv_msg: 'App Launched', nv_ver: '1.4.523' })
    expect(open_.device).toMatchObject({ mac: 'a4:83:e7:11:22:33', nvWifiMac: 'a4:83:e7:44:55:66', clientType: 'Desktop_macos_26.0_x86_64' })
    await expect.poll(async () => (await mockLogs(o.page)).filter((l) => l.msg.startsWith('[Tracker] Success')).length).toBe(2)

    await mockEmit(o.page, 'corvel://focus', true)
    await o.page.waitForTimeout(300)
    expect(bodies).toHaveLength(2)
    await o.page.clock.setSystemTime(new Date('2026-12-16T00:00:05'))
    await mockEmit(o.page, 'corvel://focus', false)
    await mockEmit(o.page, 'corvel://focus', true)
    await mockEmit(o.page, 'corvel://focus', true)
    await expect.poll(() => bodies.length).toBe(3)
    expect(bodies[2].action).toBe('nv_active')
    await o.page.waitForTimeout(300)
    expect(bodies).toHaveLength(3)
    expect((await mockLogs(o.page)).some((l) => l.msg.startsWith('[Tracker] Cross-day active detected. Reporting nv_active for new day: '))).toBe(true)
  })
})

describe('the first view in the page', () => {
  // The page without its script: the entry never arrives, the page's own
  // scripts and style sheets do.
  const withoutScript = async (page: Page) => {
    await page.route(/\/assets\/index-[^/]*\.js$/, (route) => route.abort())
  }
  const settled = async (page: Page) => {
    await page.waitForLoadState('load')
    await page.evaluate(() => document.fonts.ready.then(() => undefined))
    await page.waitForTimeout(300)
    return page.screenshot({ animations: 'disabled' })
  }
  // Pixels that differ between two pictures of the same size, and where.
  async function difference(page: Page, a: Buffer, b: Buffer) {
    return page.evaluate(
      async ([a, b]) => {
        const load = async (data: string) => {
          const img = await createImageBitmap(await (await fetch(`data:image/png;base64,${data}`)).blob())
          const c = new OffscreenCanvas(img.width, img.height).getContext('2d')!
          c.drawImage(img, 0, 0)
          return c.getImageData(0, 0, img.width, img.height)
        }
        const [x, y] = await Promise.all([load(a), load(b)])
        if (x.width !== y.width || x.height !== y.height) return { differing: -1, box: '' }
        let differing = 0
        let box = [x.width, x.height, -1, -1]
        for (let i = 0; i < x.data.length; i += 4) {
          if (x.data[i] === y.data[i] && x.data[i + 1] === y.data[i + 1] && x.data[i + 2] === y.data[i + 2]) continue
          differing++
          const px = (i / 4) % x.width
          const py = Math.floor(i / 4 / x.width)
          box = [Math.min(box[0], px), Math.min(box[1], py), Math.max(box[2], px), Math.max(box[3], py)]
        }
        return { differing, box: box.join(',') }
      },
      [a.toString('base64'), b.toString('base64')] as const,
    )
  }

  it.each(['dark', 'light'] as const)(
    'is drawn before any script, and the live view takes its place unchanged (%s system scheme)',
    async (colorScheme) => {
      // The facts the application's shell gives the page, with which the picture was rendered.
      const mock = { system: { ...SHELL_GLOBALS.__CORVEL_INTERNALS__.metadata.system } }
      const still = await open({ colorScheme, mock, keepFirstView: true, before: withoutScript })
      expect(await still.page.locator(`#${FIRST_VIEW_ID}`).isVisible()).toBe(true)
      expect(await still.page.evaluate(() => document.getElementById('app')!.childElementCount)).toBe(0)
      // A picture, not the application: nothing in it takes focus or a click.
      expect(await still.page.evaluate((id) => document.getElementById(id)!.inert, FIRST_VIEW_ID)).toBe(true)
      const picture = await settled(still.page)
      await screenshot(still.page, `first-view-${colorScheme}`)

      const live = await open({ colorScheme, mock })
      await live.page.locator('#app .main-layout').waitFor()
      expect(await live.page.locator('.main-layout').count()).toBe(1)
      const diff = await difference(live.page, picture, await settled(live.page))
      expect(diff.differing, `pixels differing within ${diff.box}`).toBe(0)
      expect(live.errors).toEqual([])
    },
  )

  it('the next start draws it in the theme the last one put on', async () => {
    // The system is dark; the stored choice is light, which only the start reads.
    const o = await open({ colorScheme: 'dark', mock: { store: { settings: { themeMode: 'light' } } } })
    await expect.poll(() => o.page.evaluate(() => document.documentElement.classList.contains('light'))).toBe(true)
    await withoutScript(o.page)
    await o.page.reload()
    expect(await o.page.locator(`#${FIRST_VIEW_ID}`).isVisible()).toBe(true)
    expect(await o.page.evaluate(() => document.documentElement.classList.contains('light'))).toBe(true)
  })

  it.each(['/tv', '/phone-receiver', '/debug-logs'])('is never part of another window: %s', async (route) => {
    const o = await open({ route, keepFirstView: true, before: withoutScript })
    expect(await o.page.locator(`#${FIRST_VIEW_ID}`).count()).toBe(0)
  })
})

describe('main layout', () => {
  it.each(['dark', 'light'] as const)('renders in the %s theme (screenshot)', async (themeMode) => {
    const o = await open({ mock: { store: { settings: { themeMode } } } })
    await o.page.locator('.main-layout').waitFor()
    await expect.poll(() => o.page.evaluate(() => document.documentElement.classList.contains('light'))).toBe(themeMode === 'light')
    await o.page.waitForTimeout(200)
    await screenshot(o.page, `main-layout-${themeMode}`)
    expect(o.errors).toEqual([])
  })

  it('restores the last device with its generated name and probes port 5990', async () => {
    const o = await open({ mock: { store: { last_device: { id: 'remote-127.0.0.1', name: 'x', ip: '127.0.0.1:52358' } } } })
    const probes: string[] = []
    o.page.on('request', (r) => {
      if (r.url().includes(':5990')) probes.push(r.url())
    })
    await expect.poll(() => probes.length, { timeout: 8000 }).toBeGreaterThan(0)
    expect(probes[0]).toBe('http://127.0.0.1:5990/')
  })

  it('hides a tab from its context menu and stores the choice', async () => {
    const o = await open()
    const tab = o.page.locator('[data-tab-id="media"]')
    await tab.click({ button: 'right' })
    await o.page.getByText('隐藏「电脑媒体库」').click()
    await o.page.getByText('已隐藏「电脑媒体库」，可在 设置 → 侧边栏 → 侧边栏标签管理 中恢复').waitFor()
    await expect.poll(async () => (await mockStoreFile(o.page)).sidebar_tabs).toEqual({
      order: ['mirror', 'transfer', 'media', 'tvconsole'],
      hidden: ['media'],
    })
    await o.page.locator('[data-tab-id="mirror"]').click({ button: 'right' })
    await o.page.getByText('「镜像投屏」不可隐藏').waitFor()
  })

  it('reorders tabs by long press and drag', async () => {
    const o = await open()
    const tv = o.page.locator('[data-tab-id="tvconsole"]')
    await tv.waitFor()
    const box = (await tv.boundingBox())!
    const target = (await o.page.locator('[data-tab-id="transfer"]').boundingBox())!
    await o.page.mouse.move(box.x + 20, box.y + box.height / 2)
    await o.page.mouse.down()
    await o.page.waitForTimeout(400)
    await o.page.mouse.move(target.x + 20, target.y + 4, { steps: 5 })
    await o.page.mouse.up()
    await expect
      .poll(async () => (await mockStoreFile(o.page)).sidebar_tabs?.order)
      .toEqual(['mirror', 'tvconsole', 'transfer', 'media'])
    // the click that ends the drag does not open the console
    expect(await mockCalls(o.page, 'create_tv_window')).toEqual([])
  })

  it('opens the TV console by focusing an existing window, else creating it', async () => {
    const o = await open()
    await o.page.locator('[data-tab-id="tvconsole"]').click()
    await expect.poll(() => mockCalls(o.page, 'create_tv_window')).toHaveLength(1)
    await o.page.evaluate(() => window.__qvMock!.respond('plugin:window|get_all_windows', { result: ['main', 'tv-console'] }))
    await o.page.locator('[data-tab-id="tvconsole"]').click()
    await expect.poll(() => mockCalls(o.page, 'plugin:window|set_focus')).toEqual([{ label: 'tv-console' }])
    expect(await mockCalls(o.page, 'create_tv_window')).toHaveLength(1)
    expect(await o.page.locator('.content-body').getAttribute('data-view')).toBe('mirror')
  })
})

describe('window controls', () => {
  it('are drawn only for a Windows agent and act on the current window', async () => {
    const mac = await open()
    await mac.page.locator('.main-layout').waitFor()
    expect(await mac.page.locator('.window-controls').count()).toBe(0)

    const win = await open({ ua: chromeUa(120), mock: { os: { osType: 'windows', version: '10.0.22631', arch: 'x86_64' } } })
    await win.page.getByTitle('最大化').click()
    await expect.poll(() => mockCalls(win.page, 'plugin:window|maximize')).toEqual([{ label: 'main' }])
    await win.page.getByTitle('最小化').click()
    await win.page.getByTitle('关闭').click()
    await expect.poll(() => mockCalls(win.page, 'plugin:window|close')).toEqual([{ label: 'main' }])
    expect(await mockCalls(win.page, 'plugin:window|minimize')).toEqual([{ label: 'main' }])
    // off macOS the transcode tab exists
    expect(await win.page.locator('[data-tab-id="transcode"]').count()).toBe(1)
  })
})

describe('settings dialog', () => {
  const openSettings = async (o: OpenedPage) => {
    await o.page.locator('[data-testid="footer-settings"]').click()
    await o.page.locator('[data-testid="settings-modal"]').waitFor()
  }

  it('writes the defaults at first opening and round-trips changes through store.json', async () => {
    const o = await open()
    await openSettings(o)
    await expect.poll(async () => (await mockStoreFile(o.page)).settings).toMatchObject({
      themeMode: 'system',
      language: 'zh-CN',
      autoConnect: true,
      receiveFileTransfers: true,
      connectionTimeout: 10,
      mirrorProtocol: 'webview_webrtc',
      debugForceHighRiskMac: false,
    })
    await o.page.locator('[data-testid="autoconnect-switch"]').click()
    await o.page.locator('[data-testid="theme-select"]').click()
    await o.page.locator('.el-select-dropdown__item', { hasText: '浅色模式' }).click()
    await expect.poll(async () => (await mockStoreFile(o.page)).settings).toMatchObject({ autoConnect: false, themeMode: 'light' })
    const saved = await mockStoreFile(o.page)
    expect(Object.keys(saved.settings)).toEqual([
      'themeMode',
      'language',
      'autoStart',
      'autoConnect',
      'receiveFileTransfers',
      'connectionTimeout',
      'defaultQuality',
      'autoFullscreen',
      'hardwareAcceleration',
      'mirrorProtocol',
      'notifications',
      'frameRateLimit',
      'bufferSize',
      'debugForceHighRiskMac',
    ])

    // A new start with that store.json shows the same record.
    const again = await open({ mock: { store: saved } })
    await again.page.locator('.main-layout').waitFor()
    expect(await again.page.evaluate(() => document.documentElement.classList.contains('light'))).toBe(true)
    await openSettings(again)
    await expect.poll(() => again.page.locator('[data-testid="autoconnect-switch"]').getAttribute('class')).not.toContain('is-checked')
    await screenshot(again.page, 'settings-light')
  })

  it("the footer names the website after the version only when one is configured", async () => {
    for (const [deployment, text] of [
      [{}, '版本 v1.4.523'],
      [{ website_host: 'www.example.com' }, '版本 v1.4.523 • www.example.com'],
    ] as const) {
      const o = await open({ mock: { deployment } })
      await openSettings(o)
      await expect.poll(async () => (await o.page.getByTestId('settings-version').innerText()).trim()).toBe(text)
    }
  })

  it('follows the launch-at-login state of the shell and the tray item', async () => {
    const o = await open({ mock: { autostartEnabled: true } })
    await openSettings(o)
    const sw = o.page.locator('[data-testid="autostart-switch"]')
    await expect.poll(() => sw.getAttribute('class')).toContain('is-checked')
    await expect.poll(async () => (await mockStoreFile(o.page)).settings?.autoStart).toBe(true)
    expect(await mockCalls(o.page, 'plugin:autostart|disable')).toEqual([])
    expect(await mockCalls(o.page, 'set_tray_autostart')).toContainEqual({ enabled: true })
    await mockEmit(o.page, 'autostart-changed', false)
    await expect.poll(() => sw.getAttribute('class')).not.toContain('is-checked')
    await expect.poll(() => mockCalls(o.page, 'plugin:autostart|disable')).toHaveLength(1)
    expect((await mockCalls(o.page, 'set_tray_autostart')).at(-1)).toEqual({ enabled: false })
  })

  it('on macOS a stored direct protocol is saved back as webview_webrtc', async () => {
    const o = await open({ mock: { store: { settings: { themeMode: 'dark', mirrorProtocol: 'rtsp' } } } })
    await openSettings(o)
    await o.page.locator('[data-testid="autoconnect-switch"]').click()
    await expect.poll(async () => (await mockStoreFile(o.page)).settings?.mirrorProtocol).toBe('webview_webrtc')
    // The dialog offers no protocol choice (the mirror page's tips may still name it).
    expect(await o.page.locator('[data-testid="settings-modal"]').getByText('镜像协议').count()).toBe(0)
  })

  it('puts the receive switch back when the back end refuses', async () => {
    const o = await open({ mock: { responses: { set_transfer_receive_enabled: { error: '端口被占用' } } } })
    await openSettings(o)
    const sw = o.page.locator('[data-testid="receive-switch"]')
    await expect.poll(() => sw.getAttribute('class')).toContain('is-checked')
    await sw.click()
    await o.page.getByText('更新接收文件传输开关失败：端口被占用').waitFor()
    await expect.poll(() => sw.getAttribute('class')).toContain('is-checked')
  })

  it('turns the enhanced debugging on and offers the debug tools', async () => {
    const o = await open({ mock: { saveDialogPath: '/home/user/Desktop/bundle.zip' } })
    await openSettings(o)
    await o.page.locator('[data-testid="debug-switch"]').click()
    await o.page.getByText('增强调试模式已开启').waitFor()
    expect(await mockCalls(o.page, 'set_runtime_debug_enabled')).toEqual([{ enabled: true, senderVerboseLogs: false }])
    await o.page.locator('[data-testid="open-log-window"]').click()
    await expect.poll(() => mockCalls(o.page, 'create_debug_log_window')).toHaveLength(1)

    await o.page.getByRole('button', { name: '导出调试包' }).click()
    await o.page.getByText('调试日志已导出').waitFor()
    const [dialog] = await mockCalls(o.page, 'plugin:dialog|save')
    expect(dialog.options.filters).toEqual([{ name: 'Zip Archive', extensions: ['zip'] }])
    expect(dialog.options.defaultPath).toMatch(/^quorvane_debug_bundle_\d{8}_\d{6}_qe-20261215_080000_000-pid4242\.zip$/)
    expect(await mockCalls(o.page, 'export_logs')).toEqual([{ savePath: '/home/user/Desktop/bundle.zip' }])
    await screenshot(o.page, 'settings-debug-panel')
  })

  it('puts both debug switches back when the back end refuses', async () => {
    const o = await open({ mock: { responses: { set_runtime_debug_enabled: { error: 'Failed to write runtime debug config: read-only' } } } })
    await openSettings(o)
    await o.page.locator('[data-testid="debug-switch"]').click()
    await o.page.getByText('更新调试配置失败：Failed to write runtime debug config: read-only').waitFor()
    expect(await o.page.locator('[data-testid="debug-switch"]').getAttribute('class')).not.toContain('is-checked')
    expect(await o.page.locator('[data-testid="open-log-window"]').count()).toBe(0)
  })

  it('clears local data after confirmation and reloads into a first start', async () => {
    const o = await open({ mock: { store: { settings: { themeMode: 'light' }, receiver_muted: true, last_device: { ip: '1.2.3.4' } } } })
    await o.page.evaluate(() => {
      localStorage.setItem('stable_mac_anchor', 'abc')
      localStorage.setItem('transcode_tasks', '[]')
    })
    // The reload reinstalls the mock, and it comes 500 ms after the toast,
    // which a busy machine may not give the test: the page itself keeps what
    // was left at its unload, in the session storage the reload keeps.
    await o.page.evaluate(() =>
      window.addEventListener('pagehide', () => {
        const left = {
          toast: document.body.innerText.includes('本地数据、文件传输记录与投屏兼容性缓存已清理，正在重启应用'),
          file: window.__qvMock!.storeFile,
          anchor: localStorage.getItem('stable_mac_anchor'),
          tasks: localStorage.getItem('transcode_tasks'),
        }
        sessionStorage.setItem('qv-test-left', JSON.stringify(left))
      }),
    )
    await openSettings(o)
    await o.page.locator('[data-testid="clear-data"]').click()
    const reloaded = o.page.waitForEvent('load')
    await o.page.locator('.el-message-box').getByRole('button', { name: '立即清理' }).click()
    await reloaded
    const left = await o.page.evaluate(() => JSON.parse(sessionStorage.getItem('qv-test-left') ?? 'null'))
    expect(left).toEqual({ toast: true, file: { receiver_muted: true }, anchor: null, tasks: '[]' })
  })
})

describe('update check against a loopback version service', () => {
  let server: Server
  let host = ''
  let latest = '1.5.0'
  beforeAll(async () => {
    server = createServer((_req, res) => {
      res.writeHead(200, { 'Content-Type': 'application/json' })
      res.end(JSON.stringify({ code: 200, data: { versionName: latest, remark: '新增投屏画质选项', filePath: 'https://dl.example/q.dmg' } }))
    })
    await new Promise<void>((r) => server.listen(0, '127.0.0.1', r))
    host = `127.0.0.1:${(server.address() as AddressInfo).port}`
  })
  afterAll(() => new Promise<void>((r) => server.close(() => r())))

  const openWithService = () =>
    open({ hostFetch: true, mock: { deployment: { version_service_host: host } } })

  it('a newer version sets the badge and the explicit check opens the dialog', async () => {
    latest = '1.5.0'
    const o = await openWithService()
    await o.page.locator('.sidebar .badge', { hasText: '新版本' }).waitFor()
    await o.page.locator('[data-testid="footer-settings"]').click()
    await o.page.locator('[data-testid="check-update"]').click()
    const dialog = o.page.locator('.update-modal')
    await dialog.getByText('发现新版本 1.5.0').waitFor()
    await dialog.getByText('当前版本: 1.4.523').waitFor()
    await dialog.getByText('新增投屏画质选项').waitFor()
    await screenshot(o.page, 'update-dialog')
    await dialog.getByRole('button', { name: '立即下载' }).click()
    await expect.poll(() => mockCalls(o.page, 'plugin:shell|open')).toEqual([{ path: 'https://dl.example/q.dmg' }])
  })

  it('the same version shows the up-to-date toast', async () => {
    latest = '1.4.523'
    const o = await openWithService()
    await o.page.locator('[data-testid="footer-settings"]').click()
    await o.page.locator('[data-testid="check-update"]').click()
    await o.page.getByText('当前已是最新版本').waitFor()
    expect(await o.page.locator('.update-modal').isVisible()).toBe(false)
    expect(await o.page.locator('.sidebar .badge').count()).toBe(0)
  })

  it('a check that cannot be made or that fails says so, never "up to date"', async () => {
    for (const [deployment, text] of [
      [{}, '未配置版本服务，无法检查更新'],
      [{ version_service_host: '127.0.0.1:1' }, '检查更新失败，请稍后重试'],
    ] as const) {
      const o = await open({ hostFetch: true, mock: { deployment } })
      await o.page.locator('[data-testid="footer-settings"]').click()
      await o.page.locator('[data-testid="check-update"]').click()
      await o.page.getByText(text).waitFor()
      expect(await o.page.getByText('当前已是最新版本').count()).toBe(0)
    }
  })
})

describe('customer-service dialog', () => {
  it('uploads the logs and shows the feedback id', async () => {
    const o = await open()
    await o.page.locator('[data-testid="footer-feedback"]').click()
    const dialog = o.page.locator('[data-testid="customer-service"]')
    await dialog.getByText('MAC 地址 (无线)').waitFor()
    await dialog.getByText('未配置客服服务，无法加载二维码').waitFor()
    expect(await dialog.getByText('加载失败').count()).toBe(0)
    await dialog.locator('[data-testid="engine-upgrade"]').waitFor() // on macOS
    await screenshot(o.page, 'customer-service')
    await dialog.locator('[data-testid="upload-logs"]').click()
    await o.page.locator('[data-testid="upload-success"]').getByText('9002').waitFor()
    expect(await mockCalls(o.page, 'upload_feedback_logs')).toHaveLength(1)
  })

  it('shows the real system and engine, and a Chinese message when no feedback service is set', async () => {
    const unset = '反馈服务尚未配置，暂时无法上传日志，请联系客服获取帮助'
    const o = await open({ mock: { responses: { upload_feedback_logs: { error: unset } } } })
    const alerts: string[] = []
    o.page.on('dialog', (d) => {
      alerts.push(d.message())
      void d.dismiss()
    })
    await o.page.locator('[data-testid="footer-feedback"]').click()
    const dialog = o.page.locator('[data-testid="customer-service"]')
    await dialog.getByText('Debian GNU/Linux 12 (bookworm) · Linux 6.1.0-28-amd64').waitFor()
    await dialog.getByText('Qt WebEngine 6.4.2 (Chromium 102.0.5005.177)').waitFor()
    expect(await dialog.getByText('macOS 26.0').count()).toBe(0)
    await dialog.locator('[data-testid="upload-logs"]').click()
    await expect.poll(() => alerts).toEqual([`❌ 上传日志失败: ${unset}`])
  })

  it('a configured customer service that gives no QR shows "加载失败"; no macOS update is offered off macOS', async () => {
    const o = await open({ mock: { deployment: { config_service_host: 'cs.example.com' }, system: { name: 'Linux', computer: '电脑', screenMirroring: false } } })
    await o.page.locator('[data-testid="footer-feedback"]').click()
    const dialog = o.page.locator('[data-testid="customer-service"]')
    await dialog.getByText('加载失败').waitFor()
    expect(await dialog.locator('[data-testid="qr-unconfigured"]').count()).toBe(0)
    expect(await dialog.locator('[data-testid="engine-upgrade"]').count()).toBe(0)
  })

  it('closing the upload view while uploading cancels it without an error', async () => {
    const o = await open({
      // still uploading when the view is closed, however slow the machine
      mock: { responses: { upload_feedback_logs: { error: '已取消上传日志', delayMs: 60_000 } } },
    })
    const alerts: string[] = []
    o.page.on('dialog', (d) => {
      alerts.push(d.message())
      void d.dismiss()
    })
    await o.page.locator('[data-testid="footer-feedback"]').click()
    await o.page.locator('[data-testid="upload-logs"]').click()
    await o.page.getByRole('button', { name: '取消上传' }).click()
    await expect.poll(() => mockCalls(o.page, 'cancel_feedback_log_upload')).toHaveLength(1)
    await o.page.waitForTimeout(1000)
    expect(alerts).toEqual([])
  })
})

describe('debug-log window', () => {
  it('works on the parsed history alone, since the window may call no plug-in command', async () => {
    const history = [
      { timestamp: '2026-01-01T08:00:00.000Z', session_id: 'qe-20261215_080000_000-pid4242', source: 'backend', level: 'info', message: '[Backend] history line' },
      { timestamp: '2026-01-01T08:00:01.000Z', session_id: 'qe-other', source: 'rtsp', level: 'error', message: '[RTSP] other session' },
    ]
    const o = await open({
      route: '/debug-logs',
      mock: { label: 'debug-log-window', responses: { get_recent_debug_log_history: { result: history } } },
    })
    await o.page.getByRole('heading', { name: '统一实时日志' }).waitFor()
    expect(await o.page.title()).toBe('青禾投屏 - 统一日志')
    await o.page.getByText('[Backend] history line').waitFor()
    expect(await o.page.getByText('[RTSP] other session').count()).toBe(0) // 仅当前会话 is on
    await expect.poll(() => o.page.locator('[data-testid="refresh-line"]').innerText()).toMatch(/^(前台刷新|后台节流) \/ 最近 /)
    expect(await mockCalls(o.page, 'get_recent_debug_log_history')).toContainEqual({ limit: 500 })
    await o.page.getByText('当前运行时调试开关未开启').waitFor()
    await screenshot(o.page, 'debug-log-window')
    await o.page.getByRole('button', { name: '清空缓存' }).click()
    await o.page.getByText('统一日志面板缓存已清空').waitFor()
    await o.page.getByText('当前没有匹配的日志').waitFor()
    await o.page.waitForTimeout(1500) // more polls return the same old lines
    expect(await o.page.getByText('[Backend] history line').count()).toBe(0)
    // the live stream cannot be subscribed here; that is the only error
    expect(o.errors).toEqual([expect.stringContaining('Failed to initialize debug log bridge:')])
  })
})
