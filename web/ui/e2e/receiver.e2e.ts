// The phone receiver window against the bridge mock: why the service is down,
// the retry, the live status and the video-surface reports (the built
// application runs the window with a fake phone in real/receiver.real.ts).
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import { mockCalls, mockEmit, openPage, screenshot, startRig, type OpenedPage, type OpenOptions, type Rig } from './harness'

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

const NO_WIFI = '未检测到可用的 Wi-Fi 网卡，直投接收服务未启动'
const FAILED = { phase: 'failed', label: '启动失败（无 Wi-Fi）', bindIp: null, signalingPort: null, ssid: null, connected: false, error: NO_WIFI }

describe('phone receiver window', () => {
  it('says why the service is down, retries, and follows the status events', async () => {
    const { page, errors } = await open({
      route: '/phone-receiver',
      mock: {
        label: 'phone-receiver-window',
        responses: {
          get_receiver_status: { result: FAILED },
          start_receiver: { error: '信令端口 27181/27180 均被占用，手机将无法连接，请关闭占用端口的程序后重试（Address already in use）' },
          stop_receiver: { result: null },
          get_receiver_window_state: { result: { fullscreen: false, verticalFullscreen: false } },
          get_receiver_video_size: { result: null },
          get_receiver_pointer_state: { result: null },
        },
      },
    })
    await expect.poll(() => page.getByTestId('rx-heading').innerText()).toBe('接收服务启动失败')
    expect(await page.getByTestId('rx-line').innerText()).toBe(NO_WIFI)
    await screenshot(page, 'phone-receiver-failed')

    await page.getByTestId('rx-retry').click()
    await expect.poll(() => page.getByTestId('rx-line').innerText()).toContain('信令端口 27181/27180 均被占用')
    expect((await mockCalls(page, 'stop_receiver')).length).toBe(1)

    await mockEmit(page, 'tidelink-receiver-status', {
      phase: 'listening', label: '等待手机连接 · 10.0.0.23:27181', bindIp: '10.0.0.23', signalingPort: 27181, ssid: 'Home', connected: false, error: null,
    })
    await expect.poll(() => page.getByTestId('rx-heading').innerText()).toBe('等待手机连接')
    expect(await page.getByTestId('rx-line').innerText()).toBe('请使用青禾手机版搜索 青禾投屏_23')
    expect(await page.getByTestId('rx-status').innerText()).toContain('本机无线地址 10.0.0.23')
    expect(await page.getByTestId('rx-restart-discovery').isVisible()).toBe(true)
    expect(await page.getByTestId('rx-retry').count()).toBe(0)

    // The stage is reported in physical pixels, hidden while no phone is connected.
    const surface = (await mockCalls(page, 'update_receiver_video_surface')).at(-1)
    expect(surface).toMatchObject({ visible: false, cutouts: [], radius: 14 })
    expect(surface.width).toBeGreaterThan(100)
    expect((await mockCalls(page, 'apply_receiver_window_shape'))[0]).toEqual({ radius: 22 })
    expect((await mockCalls(page, 'apply_receiver_window_chrome'))[0]).toEqual({ showKeys: false })
    expect(errors.filter((e) => !e.includes('not available'))).toEqual([])
  })

  it('keeps every toolbar label on one line in a phone-shaped window', async () => {
    const { page } = await open({
      route: '/phone-receiver',
      mock: {
        label: 'phone-receiver-window',
        responses: {
          get_receiver_status: {
            result: { phase: 'connected', label: '手机已连接 · 10.0.0.23', bindIp: '10.0.0.23', signalingPort: 27181, ssid: 'Home', connected: true, error: null },
          },
          get_receiver_window_state: { result: { fullscreen: false, verticalFullscreen: false } },
          get_receiver_video_size: { result: null },
          get_receiver_pointer_state: { result: null },
        },
      },
    })
    await expect.poll(() => page.getByTestId('rx-disconnect').count()).toBe(1)
    // The default window at a 1920 x 1080 screen, and the narrowest one (its minimum width) at 1280 x 720.
    for (const [width, height, name] of [[436, 980, 'default'], [300, 630, '1280x720']] as const) {
      await page.setViewportSize({ width, height })
      const broken = await page.evaluate(() =>
        [...document.querySelectorAll('button')]
          .filter((b) => b.getClientRects().length > 0)
          .filter((b) => {
            const r = document.createRange()
            r.selectNodeContents(b)
            const lines = new Set([...r.getClientRects()].map((x) => Math.round(x.top)))
            const box = b.getBoundingClientRect()
            return lines.size > 1 || box.left < 0 || box.right > window.innerWidth
          })
          .map((b) => b.textContent),
      )
      expect(broken, name).toEqual([])
      await screenshot(page, `phone-receiver-toolbar-${name}`)
    }
  })
})
