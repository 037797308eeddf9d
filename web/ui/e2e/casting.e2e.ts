// Casting choices on the built pages: the WebRTC panel's ready, casting and
// AirPlay views, the device connect dialog, the audio setup dialog, the direct
// panel's source picker, the WebDAV device list and the file manager's listing,
// all over the bridge mock.
import { readFileSync } from 'node:fs'
import { createServer, type ServerResponse } from 'node:http'
import type { AddressInfo } from 'node:net'
import { join } from 'node:path'
import type { Page } from 'playwright-core'
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import { chromeUa, DIST, mockCalls, mockLogs, mockStoreFile, openPage, screenshot, startRig, type OpenedPage, type OpenOptions, type Rig } from './harness'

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

const TV = { id: 'remote-192.168.31.50:52358', name: '客厅', ip: '192.168.31.50:52358', model: 'TV', status: 'online', raw: { id: 'tv-1', ip: '192.168.31.50', port: 52358 } }
const testid = (page: Page, id: string) => page.locator(`[data-testid="${id}"]`)

// The web view's screen capture, stood in by a drawn canvas.
async function fakeDisplayCapture(page: Page) {
  await page.addInitScript(() => {
    const md = navigator.mediaDevices as MediaDevices
    md.getDisplayMedia = async () => {
      const canvas = document.createElement('canvas')
      canvas.width = 1280
      canvas.height = 720
      const ctx = canvas.getContext('2d')!
      setInterval(() => {
        ctx.fillStyle = `hsl(${Date.now() % 360}, 60%, 40%)`
        ctx.fillRect(0, 0, 1280, 720)
      }, 50)
      return canvas.captureStream(25)
    }
  })
}

describe('WebRTC casting panel', () => {
  it('macOS 26 on x86-64 shows the ready view with the start button and the preset of the tier', async () => {
    const o = await open({ mock: { os: { osType: 'macos', version: '26.0', arch: 'x86_64' } } })
    const panel = testid(o.page, 'webrtc-panel')
    await panel.waitFor()
    await expect.poll(() => panel.getAttribute('data-view')).toBe('ready')
    await testid(o.page, 'mirror-start').waitFor()
    expect(await testid(o.page, 'airplay-steps').count()).toBe(0)
    await expect.poll(async () => (await mockLogs(o.page)).map((l) => l.msg)).toContain('[MirrorScreen] Network preset tier resolved: wired (fallback adapter)')
    await o.page.getByText('请先连接设备').first().waitFor()
    // The tips name the legacy-TV limit; the AirPlay hint offers the help dialog.
    await o.page.getByText('• 暂不支持安卓5.0以下设备').waitFor()
    await screenshot(o.page, 'mirror-ready')
    await testid(o.page, 'airplay-help').click()
    await testid(o.page, 'airplay-help-dialog').getByText('按以下步骤在 Mac 上使用系统 AirPlay 镜像到电视。').waitFor()
    await testid(o.page, 'airplay-help-dialog').click({ position: { x: 5, y: 5 } })
    expect(await testid(o.page, 'airplay-help-dialog').count()).toBe(0)
  })

  it('keeps the stored record through start-up and saves the next change with its preset', async () => {
    const stored = { mode: 'office', fitMode: 'cover', resolution: '854x480', fps: 24, bitrate: 1000, audioMac: true, audioWindows: false, encoderPreference: 'bogus' }
    const o = await open({ mock: { store: { mirror_webview_webrtc_settings: stored } } })
    await testid(o.page, 'mode-office').waitFor()
    await expect.poll(() => testid(o.page, 'mode-office').getAttribute('class')).toContain('active')
    await o.page.waitForTimeout(500)
    expect((await mockStoreFile(o.page)).mirror_webview_webrtc_settings).toEqual(stored)
    await testid(o.page, 'mode-game').click()
    await expect.poll(async () => (await mockStoreFile(o.page)).mirror_webview_webrtc_settings).toEqual({
      resolution: '1920x1080',
      fps: 60,
      bitrate: 12000,
      audio: true,
      audioMac: true,
      audioWindows: false,
      gameMode: true,
      mode: 'game',
      fitMode: 'contain',
      encoderPreference: 'auto',
    })
    // Custom mode: 4K locks 30 fps and the low-bitrate hint shows.
    await testid(o.page, 'mode-custom').click()
    await testid(o.page, 'res-3840x2160').click()
    await testid(o.page, 'kbps-8000').click()
    await testid(o.page, 'quality-hint').getByText('当前是 4K 低码率组合，主观清晰度通常会低于 1080P。').waitFor()
    await expect.poll(async () => (await mockStoreFile(o.page)).mirror_webview_webrtc_settings?.fps).toBe(30)
  })

  it('macOS 14 on x86-64 shows the AirPlay steps instead of the start, and the help link opens', async () => {
    const o = await open({ mock: { os: { osType: 'macos', version: '14.2', arch: 'x86_64' } } })
    const panel = testid(o.page, 'webrtc-panel')
    await expect.poll(() => panel.getAttribute('data-view')).toBe('guidance')
    await o.page.getByRole('heading', { name: 'Mac 镜像步骤' }).waitFor()
    expect(await testid(o.page, 'mirror-start').count()).toBe(0)
    expect(await testid(o.page, 'panel-settings').count()).toBe(0)
    expect(await testid(o.page, 'panel-tips').count()).toBe(0)
    await expect.poll(() => o.page.locator('img[alt="Mac AirPlay 控制中心示意图"]').evaluate((img: HTMLImageElement) => img.naturalWidth)).toBeGreaterThan(0)
    await screenshot(o.page, 'mirror-guidance')
    await testid(o.page, 'control-center-link').click()
    await expect.poll(async () => (await mockCalls(o.page, 'plugin:shell|open')).map((a) => a.path)).toEqual([
      'https://support.apple.com/zh-cn/guide/mac-help/mchl50f94f8f/mac',
    ])
  })

  it('on a system without a mirroring of its own nothing guides to it, and the texts name this system', async () => {
    const o = await open({
      mock: {
        os: { osType: 'macos', version: '14.2', arch: 'x86_64' },
        system: { name: 'Linux', computer: '电脑', screenMirroring: false },
        store: { settings: { debugForceHighRiskMac: true }, mirror_webview_webrtc_settings: { mode: 'movie', audioMac: true } },
      },
    })
    const panel = testid(o.page, 'webrtc-panel')
    await expect.poll(() => panel.getAttribute('data-view')).toBe('ready')
    await testid(o.page, 'mirror-start').waitFor()
    expect(await testid(o.page, 'airplay-help').count()).toBe(0)
    await o.page.getByText('Linux 需要 BlackHole 驱动支持系统声音采集').waitFor()
    const text = await o.page.evaluate(() => document.body.innerText)
    expect(text).not.toMatch(/AirPlay|Mac|macOS|镜像步骤/)
    await screenshot(o.page, 'mirror-ready-linux')
  })

  it('macOS 26 on arm shows the ready view; the debug override alone does not bring the guidance', async () => {
    const o = await open({ mock: { os: { osType: 'macos', version: '26.0', arch: 'aarch64' }, store: { settings: { debugForceHighRiskMac: true } } } })
    const panel = testid(o.page, 'webrtc-panel')
    await expect.poll(() => panel.getAttribute('data-view')).toBe('ready')
    // Runtime debugging off: the override alone does nothing; the settings dialog's event flips it live.
    await o.page.evaluate(() => window.dispatchEvent(new CustomEvent('quorvane:debug-force-high-risk-mac-changed', { detail: { enabled: false } })))
    await o.page.waitForTimeout(200)
    expect(await panel.getAttribute('data-view')).toBe('ready')
  })

  it('casting view: the device, the values in effect, the fit switch and the stop', async () => {
    const o = await open({
      mock: { store: { last_device: TV }, responses: { start_signaling_server: { result: 18296, delayMs: 600_000 } } },
      before: fakeDisplayCapture,
    })
    await expect.poll(() => testid(o.page, 'panel-device').innerText()).toBe('青禾投屏_50')
    await testid(o.page, 'mirror-start').click()
    const panel = testid(o.page, 'webrtc-panel')
    await expect.poll(() => panel.getAttribute('data-view'), { timeout: 15_000 }).toBe('casting')
    await o.page.getByText('投屏进行中').waitFor()
    expect(await testid(o.page, 'live-fps').innerText()).toBe('25fps')
    expect(await testid(o.page, 'live-resolution').innerText()).toBe('1080P')
    await screenshot(o.page, 'mirror-casting')
    await testid(o.page, 'fit-cover').click()
    await expect.poll(async () => (await mockLogs(o.page)).some((l) => l.msg.startsWith('[MirrorScreen] User switched fit mode: next=cover, streaming=true, variant=webview_webrtc'))).toBe(true)
    await expect.poll(async () => (await mockStoreFile(o.page)).mirror_webview_webrtc_settings?.fitMode).toBe('cover')
  })
})

describe('device connect dialog', () => {
  const found = [
    { id: 'tv-b', name: 'Bedroom', ip: '192.168.31.10', port: 52359, model: 'Unknown', device_type: 'tv' },
    { id: 'tv-a', name: 'Living', ip: '192.168.31.9', port: 52358, model: 'Unknown', device_type: 'tv' },
  ]

  it('opens from the start without a device, lists the scan sorted and picks a device', async () => {
    const o = await open({ mock: { responses: { search_devices: { result: found, delayMs: 200 } } } })
    await testid(o.page, 'mirror-start').click()
    await o.page.getByText('请先连接设备').last().waitFor()
    const modal = testid(o.page, 'connect-modal')
    await modal.waitFor()
    await expect.poll(() => modal.locator('[data-testid="found-device"]').evaluateAll((els) => els.map((e) => e.getAttribute('data-ip')))).toEqual([
      '192.168.31.9:52358',
      '192.168.31.10:52359',
    ])
    await modal.getByText('青禾投屏_10').waitFor()
    await modal.getByText('TV · 192.168.31.10:52359').waitFor()
    await screenshot(o.page, 'connect-dialog')
    await testid(o.page, 'connect-filter').fill('_9')
    await expect.poll(() => modal.locator('[data-testid="found-device"]').count()).toBe(1)
    await modal.locator('[data-testid="found-device"]').first().click()
    await modal.getByText('连接中...').waitFor()
    await expect.poll(() => testid(o.page, 'connect-modal').count(), { timeout: 5000 }).toBe(0)
    expect(await testid(o.page, 'panel-device').innerText()).toBe('青禾投屏_9')
    expect((await mockStoreFile(o.page)).last_device).toMatchObject({ id: 'remote-192.168.31.9:52358', status: 'online', raw: found[1] })
    const logs = (await mockLogs(o.page)).map((l) => l.msg)
    expect(logs).toContain('[DeviceConnectModal] Discovered new device: 青禾投屏_9 (192.168.31.9:52358)')
    expect(logs).toContain('[DeviceConnectModal] Successfully selected device: 青禾投屏_9')
    // The scan kept going while open and stopped on close.
    const searches = (await mockCalls(o.page, 'search_devices')).length
    expect(searches).toBeGreaterThanOrEqual(1)
    await o.page.waitForTimeout(4000)
    expect((await mockCalls(o.page, 'search_devices')).length).toBe(searches)
  })

  it('manual entry: refuses bad addresses, checks the canonical one and remembers it', async () => {
    // A failing search ends the scan run: the dialog says it found nothing.
    const o = await open({ mock: { responses: { check_host_reachable: { result: true }, search_devices: { error: 'socket error' } } } })
    await testid(o.page, 'device-chip').click()
    const modal = testid(o.page, 'connect-modal')
    await modal.getByText('未发现可用设备').waitFor({ timeout: 10_000 })
    expect((await mockLogs(o.page)).some((l) => l.level === 'error' && l.msg === '[DeviceConnectModal] Search failed: socket error')).toBe(true)
    const field = testid(o.page, 'manual-ip')
    for (const bad of ['192.168.1.256', '192.168.1']) {
      await field.fill(bad)
      await testid(o.page, 'manual-connect').click()
      await expect.poll(() => testid(o.page, 'manual-error').innerText()).toBe('IP地址格式不正确')
    }
    await field.fill('192.168.031.007')
    expect(await testid(o.page, 'manual-error').count()).toBe(0)
    await testid(o.page, 'manual-connect').click()
    await expect.poll(() => testid(o.page, 'connect-modal').count()).toBe(0)
    expect(await mockCalls(o.page, 'check_host_reachable')).toEqual([{ ip: '192.168.31.7' }])
    expect(await testid(o.page, 'panel-device').innerText()).toBe('青禾投屏_7')
    expect(await o.page.evaluate(() => localStorage.getItem('last_manual_ip'))).toBe('192.168.31.7')
    expect((await mockStoreFile(o.page)).last_device).toEqual({
      id: 'remote-192.168.31.7:52358',
      name: '青禾投屏_7',
      ip: '192.168.31.7:52358',
      model: '局域网设备',
      status: 'connected',
      raw: { ip: '192.168.31.7', port: 52358, manual: true },
    })
    // Reopened: the last device card offers it again.
    await testid(o.page, 'device-chip').click()
    await testid(o.page, 'last-device').getByText('青禾投屏_7').waitFor()
  })

  it('manual entry of an unreachable TV says so and keeps the text', async () => {
    const o = await open({ mock: { responses: { check_host_reachable: { result: false } } } })
    await testid(o.page, 'device-chip').click()
    await testid(o.page, 'manual-ip').fill('10.9.9.9')
    await testid(o.page, 'manual-connect').click()
    await expect.poll(() => testid(o.page, 'manual-error').innerText()).toBe('设备 IP 不可达，请确认电视与电脑在同一网络')
    expect(await testid(o.page, 'manual-ip').inputValue()).toBe('10.9.9.9')
    expect(await o.page.evaluate(() => localStorage.getItem('last_manual_ip'))).toBeNull()
  })
})

describe('audio setup dialog', () => {
  it('holds the cast start until the user is done; the settings button only opens the sound settings', async () => {
    const o = await open({
      mock: {
        store: { last_device: TV, mirror_webview_webrtc_settings: { audioMac: true } },
        responses: { check_is_blackhole_default_output: { result: false }, start_signaling_server: { result: 18296, delayMs: 600_000 } },
      },
      before: async (page) => {
        await fakeDisplayCapture(page)
        await page.addInitScript(() => {
          const md = navigator.mediaDevices as MediaDevices
          md.enumerateDevices = async () => [{ kind: 'audioinput', label: 'BlackHole 2ch', deviceId: 'bh', groupId: 'g', toJSON: () => ({}) } as MediaDeviceInfo]
          md.getUserMedia = async () => {
            const ctx = new AudioContext()
            return (ctx.createMediaStreamDestination() as MediaStreamAudioDestinationNode).stream
          }
        })
      },
    })
    await expect.poll(() => testid(o.page, 'audio-switch').getAttribute('class')).toContain('is-checked')
    await testid(o.page, 'mirror-start').click()
    const dialog = testid(o.page, 'audio-setup')
    await dialog.waitFor({ timeout: 15_000 })
    await dialog.getByText('"BlackHole 2ch"').waitFor()
    await screenshot(o.page, 'audio-setup')
    await testid(o.page, 'audio-setup-open').click()
    await expect.poll(async () => mockCalls(o.page, 'open_file_externally')).toEqual([{ path: '/System/Library/PreferencePanes/Sound.prefPane' }])
    await o.page.waitForTimeout(300)
    expect(await dialog.count()).toBe(1)
    expect(await mockCalls(o.page, 'start_signaling_server')).toEqual([])
    await testid(o.page, 'audio-setup-done').click()
    expect(await dialog.count()).toBe(0)
    await expect.poll(async () => (await mockCalls(o.page, 'start_signaling_server')).length, { timeout: 10_000 }).toBe(1)
  })
})

describe('direct casting panel', () => {
  const png = readFileSync(join(DIST, 'logo.png')).toString('base64')
  const sources = [
    { id: 'window-7', name: '终端', type: 'window', thumbnail: png, app_icon: png, width: 1200, height: 800 },
    { id: 'display-1', name: '主显示器', type: 'display', thumbnail: png, width: 1920, height: 1080 },
    { id: 'display-2', name: '副显示器', type: 'display', thumbnail: png, width: 1280, height: 1024 },
  ]

  it('rates the network towards the TV, loads the saved record and picks a screen', async () => {
    const o = await open({
      ua: chromeUa(120),
      mock: {
        os: { osType: 'windows', version: '10.0.19045', arch: 'x86_64' },
        store: {
          last_device: TV,
          settings: { mirrorProtocol: 'direct' },
          mirror_rtsp_settings: { mode: 'movie', resolution: '1920x1080', fps: 25, bitrate: 5000, captureMode: 'auto', encoder: 'mfh264enc' },
        },
        responses: {
          get_video_sources: { result: sources },
          assess_cast_network: { result: { network_tier: 'medium', adapter_type: 'ethernet', wifi_band: null, tv_infra_freq: 2437 } },
        },
      },
    })
    await testid(o.page, 'direct-panel').waitFor()
    // First rated before the stored TV is restored, then towards it.
    await expect.poll(async () => (await mockCalls(o.page, 'assess_cast_network')).at(-1)).toEqual({ targetIp: '192.168.31.50' })
    await expect.poll(() => testid(o.page, 'mode-movie').getAttribute('class')).toContain('active')
    // The load itself writes nothing; a change saves the whole record with its profile.
    expect((await mockStoreFile(o.page)).mirror_rtsp_settings.profile).toBeUndefined()
    await testid(o.page, 'mode-office').click()
    await expect.poll(async () => (await mockStoreFile(o.page)).mirror_rtsp_settings).toEqual({
      resolution: '1280x720',
      fps: 20,
      bitrate: 2000,
      audio: true,
      mode: 'office',
      profile: 'motion',
      fitMode: 'contain',
      captureMode: 'auto',
      encoder: 'x264enc',
    })
    await testid(o.page, 'direct-start').click()
    const picker = testid(o.page, 'source-picker')
    await picker.waitFor()
    await expect.poll(() => picker.locator('[data-testid="source-item"]').evaluateAll((els) => els.map((e) => e.getAttribute('data-id')))).toEqual(['display-1', 'display-2'])
    await picker.getByText('整个屏幕').first().waitFor()
    await picker.locator('[data-id="display-2"]').click()
    await expect.poll(() => picker.locator('[data-id="display-2"]').getAttribute('class')).toContain('selected')
    await screenshot(o.page, 'direct-source-picker')
    await testid(o.page, 'picker-confirm').click()
    await expect.poll(async () => (await mockCalls(o.page, 'start_direct_streaming')).length, { timeout: 10_000 }).toBe(1)
    const [call] = await mockCalls(o.page, 'start_direct_streaming')
    expect(call.config).toMatchObject({ host: '192.168.31.50', video_width: 1280, video_height: 720, video_fps: 20, bitrate_kbps: 2000, capture_mode: 'auto', encoder: 'x264enc' })
    expect(call.sourceId).toBe('display-2')
  })
})

describe('WebDAV device list', () => {
  it('lists the scan with generated names, filters by type and adds a device by hand', async () => {
    // The file browser window shows the file manager's device page while not connected.
    const o = await open({
      route: '/file-browser',
      mock: {
        label: 'file-browser-window',
        responses: {
          search_devices: {
            result: [
              { id: 'pc-1', name: 'Office-PC', ip: '192.168.31.35', port: 49152, device_type: 'pc', model: 'Windows' },
              { id: 'known', name: 'Known Device', ip: '192.168.31.50', port: 5990, device_type: 'tv' },
              { id: 'mac-1', name: 'studio', ip: '192.168.31.8', port: 8296, model: 'Mac mini' },
            ],
          },
        },
      },
    })
    const list = testid(o.page, 'webdav-device-list')
    await list.waitFor()
    await expect.poll(() => list.locator('[data-testid="webdav-device"] .name').allInnerTexts()).toEqual(['MAC_8', 'PC_35', '青禾投屏_50'])
    expect((await mockCalls(o.page, 'search_devices'))[0]).toEqual({ mode: 'file_transfer' })
    expect(await testid(o.page, 'online-title').innerText()).toBe('在线设备 (3)')
    await screenshot(o.page, 'webdav-device-list')
    expect(((await mockStoreFile(o.page)).webdav_last_scan as unknown[]).length).toBe(3)

    await testid(o.page, 'manual-add').click()
    const dialog = testid(o.page, 'manual-add-dialog')
    await expect.poll(() => testid(o.page, 'form-ip').inputValue()).toBe('192.168.31.')
    await testid(o.page, 'form-ip').fill('192.168.31.77')
    await dialog.locator('input[type="password"]').fill('hunter2')
    await testid(o.page, 'form-add').click()
    await expect.poll(() => dialog.count()).toBe(0)
    const history = (await mockStoreFile(o.page)).webdav_history as Array<Record<string, unknown>>
    expect(history.map((h) => h.ip)).toEqual(['192.168.31.77'])
    expect(JSON.stringify(history)).not.toContain('hunter2')
    expect(await mockCalls(o.page, 'plugin:credential|set')).toEqual([{ service: 'tv.brellin.quorvane.webdav', account: 'webdav_history:192.168.31.77', password: 'hunter2' }])
  })
})

describe('file manager listing', () => {
  it('a refresh answered late keeps what was selected meanwhile, and an older listing never replaces a newer one', async () => {
    // A WebDAV server on loopback: each listing is what the folder holds when it is
    // asked for; the next `hold` answers wait until the test lets each go.
    let names = ['docs/', 'note.txt', 'a.bin']
    let hold = 0
    const held: Array<() => void> = []
    const cors = {
      'Access-Control-Allow-Origin': '*',
      'Access-Control-Allow-Methods': 'GET,PUT,DELETE,OPTIONS,PROPFIND,MKCOL',
      'Access-Control-Allow-Headers': 'authorization,content-type,depth,accept',
    }
    const listing = () =>
      '<?xml version="1.0" encoding="utf-8"?><D:multistatus xmlns:D="DAV:">' +
      ['', ...names]
        .map((n) => {
          const dir = n === '' || n.endsWith('/')
          const prop = dir ? '<D:resourcetype><D:collection/></D:resourcetype>' : '<D:resourcetype/><D:getcontentlength>4</D:getcontentlength>'
          return `<D:response><D:href>/${n}</D:href><D:propstat><D:prop>${prop}</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>`
        })
        .join('') +
      '</D:multistatus>'
    const answer = (res: ServerResponse, body: string) => {
      res.writeHead(207, { ...cors, 'Content-Type': 'application/xml; charset=utf-8' })
      res.end(body)
    }
    const server = createServer((req, res) => {
      if (req.method === 'PROPFIND') {
        const body = listing()
        if (hold > 0) {
          hold--
          held.push(() => answer(res, body))
        } else answer(res, body)
        return
      }
      if (req.method === 'DELETE') names = names.filter((n) => `/${n}` !== decodeURIComponent(req.url ?? ''))
      res.writeHead(req.method === 'OPTIONS' || req.method === 'DELETE' ? 204 : 405, cors)
      res.end()
    })
    await new Promise<void>((r) => server.listen(0, '127.0.0.1', () => r()))
    try {
      const port = (server.address() as AddressInfo).port
      const payload = Buffer.from(JSON.stringify({ name: 'stub', ip: '127.0.0.1', port, type: 'pc' })).toString('base64url')
      const o = await open({ route: `/file-browser?payload=${payload}`, mock: { label: 'file-browser-window' } })
      const rows = () => o.page.locator('[data-testid="fm-row"]').evaluateAll((els) => els.map((e) => (e as HTMLElement).dataset.name))
      const selected = () => o.page.locator('[data-testid="fm-row"].selected').evaluateAll((els) => els.map((e) => (e as HTMLElement).dataset.name))
      const menu = () => o.page.locator('[data-testid="fm-menu"] button').evaluateAll((els) => els.map((e) => (e as HTMLElement).dataset.testid))
      // Bounded by a hang, not by a busy machine's pace.
      const poll = <T>(probe: () => Promise<T> | T) => expect.poll(probe, { timeout: 30_000 })
      const row = (name: string) => o.page.locator(`[data-testid="fm-row"][data-name="${name}"]`)
      await poll(rows).toEqual(['docs', 'a.bin', 'note.txt'])

      // A refresh (after a file appeared) that the server answers late; meanwhile the user right-clicks note.txt.
      hold = 1
      names = [...names, 'new.txt']
      await testid(o.page, 'fm-refresh').click()
      await poll(() => held.length).toBe(1)
      await row('note.txt').click({ button: 'right' })
      await poll(menu).toEqual(['fm-menu-edit', 'fm-menu-download', 'fm-menu-reveal', 'fm-menu-delete'])
      held.shift()!()
      await poll(rows).toEqual(['docs', 'a.bin', 'new.txt', 'note.txt'])
      // The refresh is over (its button no longer spins): all it does is done.
      await poll(() => testid(o.page, 'fm-refresh').getAttribute('class')).not.toContain('is-loading')
      expect(await selected()).toEqual(['note.txt'])
      expect(await menu()).toEqual(['fm-menu-edit', 'fm-menu-download', 'fm-menu-reveal', 'fm-menu-delete'])
      await o.page.locator('body').click({ position: { x: 5, y: 5 } })
      await poll(menu).toEqual([])

      // A refresh answered late, after the user deleted a.bin meanwhile: its older
      // listing, which still holds a.bin, must not bring it back.
      hold = 1
      await testid(o.page, 'fm-refresh').click()
      await poll(() => held.length).toBe(1)
      await row('a.bin').locator('[data-testid="fm-row-delete"]').click()
      await o.page.locator('.el-message-box').getByRole('button', { name: '删除' }).click()
      await poll(rows).toEqual(['docs', 'new.txt', 'note.txt'])
      held.shift()!()
      await poll(() => testid(o.page, 'fm-refresh').getAttribute('class')).not.toContain('is-loading')
      expect(await rows()).toEqual(['docs', 'new.txt', 'note.txt'])
      expect(o.errors).toEqual([])
    } finally {
      for (const release of held.splice(0)) release()
      server.closeAllConnections()
      await new Promise((r) => server.close(r))
    }
  })
})
