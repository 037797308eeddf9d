// The TV console's connect attempts and the transcode page's task flow, against
// the bridge mock (the built application runs them for real in real/pages.real.ts).
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import { chromeUa, mockCalls, mockEmit, mockStoreFile, openPage, screenshot, startRig, type OpenedPage, type OpenOptions, type Rig } from './harness'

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
async function open(opts: OpenOptions) {
  const o = await openPage(rig, opts)
  opened.push(o)
  return o
}

const WINDOWS = { osType: 'windows', version: '10.0.22631', arch: 'x86_64' }

describe('TV console connect attempts', () => {
  it('a second click on the connecting device cancels it; another target switches; bad ports mean 5555', async () => {
    const o = await open({
      route: '/tv',
      mock: {
        label: 'tv-console',
        responses: {
          'plugin:path|resolve_directory': { result: '/home/u/Downloads' },
          scan_local_network: { result: [{ ip: '10.0.0.5', port: 5555, name: null, model: null }, { ip: '10.0.0.6', port: 5555, name: 'Box', model: 'MiBox' }] },
          connect_adb: { result: 'connected', delayMs: 60_000 },
        },
      },
    })
    const { page } = o
    await page.getByTestId('welcome-connect').click()
    await page.getByText('Android Device (10.0.0.5)').waitFor()
    await page.getByText('10.0.0.6 • MiBox').waitFor()
    const buttons = page.getByTestId('scan-connect')
    await buttons.nth(0).click()
    await expect.poll(() => buttons.nth(0).innerText()).toBe('停止') // hovered while connecting
    await buttons.nth(0).click()
    await page.getByText('已取消连接').waitFor()
    expect(await buttons.nth(0).innerText()).toBe('连接')

    await buttons.nth(0).click()
    await buttons.nth(1).click() // cancels the first, starts the second
    await expect.poll(() => buttons.nth(1).innerText()).toBe('停止')
    await page.mouse.move(0, 0)
    await expect.poll(() => buttons.nth(1).innerText()).toBe('连接中')
    expect(await buttons.nth(0).innerText()).toBe('连接')
    expect(await mockCalls(page, 'connect_adb')).toEqual([
      { ip: '10.0.0.5', port: 5555 },
      { ip: '10.0.0.5', port: 5555 },
      { ip: '10.0.0.6', port: 5555 },
    ])

    // Manual entry: typing three digits moves on; an unreadable port is 5555.
    await page.getByTestId('seg-0').fill('')
    await page.getByTestId('seg-0').pressSequentially('172')
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute('data-testid'))).toBe('seg-1')
    await page.getByTestId('manual-port').fill('abc')
    await page.getByTestId('manual-connect').click()
    expect((await mockCalls(page, 'connect_adb')).at(-1)).toEqual({ ip: '172.168.0.0', port: 5555 })
    await page.getByTestId('seg-3').fill('')
    await page.getByTestId('manual-port').fill('0')
    await page.getByTestId('manual-connect').click() // the running attempt for 172.168.0.0:5555 is cancelled first
    await page.getByText('请填写完整的 IP 地址').waitFor()
    await screenshot(page, 'tv-console-connect')
    expect(o.errors).toEqual([])
  })

  it('an APK dropped on the window without a TV asks for a connection first', async () => {
    const o = await open({
      route: '/tv',
      mock: { label: 'tv-console', responses: { 'plugin:path|resolve_directory': { result: '/home/u/Downloads' } } },
    })
    await o.page.getByTestId('tv-welcome').waitFor()
    await o.page.waitForTimeout(300)
    await mockEmit(o.page, 'corvel://drag-drop', { paths: ['/home/u/SETUP.APK'] })
    await o.page.getByText('请先连接设备').waitFor()
    expect(await mockCalls(o.page, 'install_apk')).toEqual([])
  })
})

describe('media library page', () => {
  it('follows a server started elsewhere, keeps its own credentials for a share without them, and checks the folder', async () => {
    const o = await open({
      mock: {
        store: { last_network_adapter_id: 'gone', last_media_path: '/home/u/Movies' },
        deployment: { media_server_default_password: '913377' },
        responses: { check_media_server_status: { result: null } },
      },
    })
    const { page } = o
    await page.locator('[data-tab-id="media"]').click()
    const address = page.getByTestId('media-address')
    // The stored adapter is gone: the one with the local IP is used.
    await expect.poll(() => address.inputValue()).toBe('http://192.168.31.20:8296')
    await expect.poll(() => page.getByTestId('media-folder').inputValue()).toBe('/home/u/Movies')
    await page.getByTestId('media-port').fill('9000')
    expect(await address.inputValue()).toBe('http://192.168.31.20:9000')
    await page.getByTestId('media-adapter').nth(1).click()
    expect(await address.inputValue()).toBe('http://192.168.31.21:9000')
    expect(await page.getByTestId('media-qr-svg').count()).toBe(0)
    await page.getByTestId('media-auth').click()
    expect(await page.getByTestId('media-password').inputValue()).toBe('913377')

    // Started from the tray, with credentials: the event brings it in at once.
    await page.evaluate(() =>
      window.__qvMock!.respond('check_media_server_status', {
        result: { path: '/srv/share', port: 8296, username: 'tv', password: 'pw1', stats: null, auto_start: true },
      }),
    )
    await mockEmit(page, 'media-server-status', true)
    await page.getByText('服务运行中').waitFor()
    expect(await page.getByTestId('media-folder').inputValue()).toBe('/srv/share')
    expect(await address.inputValue()).toBe('http://192.168.31.21:8296')
    expect(await page.getByTestId('media-user').inputValue()).toBe('tv')
    await page.getByTestId('media-qr-svg').waitFor()

    // Without credentials: authentication off, the page's last ones kept.
    await page.evaluate(() =>
      window.__qvMock!.respond('check_media_server_status', {
        result: { path: '/srv/share', port: 8296, username: null, password: null, stats: null, auto_start: true },
      }),
    )
    await mockEmit(page, 'media-server-status', true)
    await expect.poll(() => page.getByTestId('media-user').count()).toBe(0)
    await page.getByTestId('media-auth').click()
    expect(await page.getByTestId('media-user').inputValue()).toBe('tv')
    expect(await page.getByTestId('media-password').inputValue()).toBe('pw1')

    await page.evaluate(() => window.__qvMock!.respond('check_media_server_status', { result: null }))
    await mockEmit(page, 'media-server-status', false)
    await page.getByText('服务已停止').waitFor()
    await page.getByTestId('media-folder').fill('')
    expect(await page.getByTestId('media-open').count()).toBe(0)
    await page.getByTestId('media-toggle').click()
    await page.getByText('请先选择媒体文件夹').waitFor()
    expect(await mockCalls(page, 'start_media_server')).toEqual([])
    expect((await mockStoreFile(page)).last_network_adapter_id).toBe('en1')
    expect(o.errors).toEqual([])
  })
})

describe('transcode page', () => {
  it('a dropped file starts a task; progress, failure, pause and resume follow the reports', async () => {
    const o = await open({
      ua: chromeUa(120),
      mock: {
        os: WINDOWS,
        responses: {
          'plugin:path|resolve_directory': { result: '/home/u/Videos' },
          'plugin:path|join': { result: '/home/u/Videos/movie.final_transcoded.mp4' },
          start_transcode_task: { result: null },
          cancel_transcode_task: { result: null },
        },
      },
    })
    const { page } = o
    await page.locator('[data-tab-id="transcode"]').click()
    await page.getByTestId('transcode-page').waitFor()
    await page.waitForTimeout(300)
    await mockEmit(page, 'corvel://drag-drop', { paths: ['/home/u/in/movie.final.mkv'] })
    await page.getByTestId('transcode-task').waitFor()
    const [start] = await mockCalls(page, 'start_transcode_task')
    expect(start.id).toMatch(/^\d{13}[0-9a-z]{5}$/)
    expect(start.options).toEqual({
      input_path: '/home/u/in/movie.final.mkv',
      output_dir: '/home/u/Videos',
      format: 'mp4',
      resolution: '1080p',
      quality: 'medium',
      hdr_to_sdr: false,
    })
    await mockEmit(page, 'transcode_progress', { id: start.id, progress: 42, status: 'processing' })
    await expect.poll(() => page.getByTestId('transcode-task').getAttribute('data-progress')).toBe('42')
    await mockEmit(page, 'transcode_progress', { id: 'someone-else', progress: 99, status: 'completed' })
    await mockEmit(page, 'transcode_progress', { id: start.id, progress: 42, status: 'error' })
    await page.getByText('任务 movie.final.mkv 转码失败').waitFor()
    await page.getByText(/^失败，已用时 \d\d:\d\d$/).waitFor()

    await page.getByTestId('transcode-resume').click()
    await expect.poll(() => page.getByTestId('transcode-task').getAttribute('data-status')).toBe('processing')
    expect(await page.getByTestId('transcode-task').getAttribute('data-progress')).toBe('0')
    expect((await mockCalls(page, 'start_transcode_task')).map((c) => c.id)).toEqual([start.id, start.id])
    await page.getByTestId('transcode-pause').click()
    await expect.poll(() => page.getByTestId('transcode-task').getAttribute('data-status')).toBe('paused')
    expect(await mockCalls(page, 'cancel_transcode_task')).toEqual([{ id: start.id }])
    await mockEmit(page, 'transcode_progress', { id: start.id, progress: 0, status: 'cancelled' })
    await page.getByText(/^已取消，耗时 /).waitFor()
    const stored = JSON.parse((await page.evaluate(() => localStorage.getItem('transcode_tasks')))!)
    expect(stored.map((t: { status: string; outputPath: string }) => [t.status, t.outputPath])).toEqual([
      ['cancelled', '/home/u/Videos/movie.final_transcoded.mp4'],
    ])
    // 全部暂停 with nothing running says nothing.
    await page.getByTestId('transcode-pause-all').click()
    await page.waitForTimeout(300)
    expect(await page.getByText(/^已停止 \d+ 个任务$/).count()).toBe(0)
    await screenshot(page, 'transcode-page')
    expect(o.errors).toEqual([])
  })
})

describe('file-transfer page', () => {
  it("a first visit opens the highlighted inbox's own empty state, not the request to choose a device", async () => {
    const o = await open({
      mock: { responses: { check_transfer_server_status: { result: { running: true, ip: '192.168.31.20', port: 46417 } } } },
    })
    const { page } = o
    await page.locator('[data-tab-id="transfer"]').click()
    await expect.poll(() => page.getByTestId('ft-device-name').innerText()).toBe('本机')
    await expect.poll(() => page.getByTestId('ft-messages').innerText()).toBe('当前还没有接收记录')
    // Selected as a click selects it: its conversation is kept.
    await expect
      .poll(async () => ((await mockStoreFile(page)).file_transfer_conversations ?? []).map((c: { id: string }) => c.id))
      .toEqual(['__local_inbox__'])
    expect(o.errors).toEqual([])
  })
})
