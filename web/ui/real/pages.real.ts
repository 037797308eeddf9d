// The TV console, media library and transcode pages in the built application
// (inside the lab): the console against the fake adb of console/tests (the ADB
// variable), the media share against litmus and zbarimg, transcoding with
// Debian's ffmpeg.
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { AppRun, bodyHas, click, type Client, dropFiles, endRun, evalIn, Home, inLabOnly, run, shot, sleep, scaled, startHookLimit, until } from './support'

const APP = process.env.QV_APP ?? ''
const SOURCE = resolve(__dirname, '../../..')
const FAKE_ADB = join(SOURCE, 'console/tests/fake_adb.py')
const FIXTURES = join(SOURCE, 'console/tests/data')
const TV = '10.9.8.7:5555'
const SHELL = ['-s', TV, 'shell']

let home = ''
let app: AppRun | undefined
let main: Client | undefined
let tv: Client | undefined
const scenarioPath = () => join(home, 'adb-scenario.json')
const adbLog = () => join(home, 'adb-calls.log')
const saveDir = () => join(home, 'tv-shots')

const inMain = (e: string) => evalIn(main!, e)
const inTv = (e: string) => evalIn(tv!, e)

function adbCalls(): string[][] {
  if (!existsSync(adbLog())) return []
  return readFileSync(adbLog(), 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l))
}
const called = (argv: string[]) => adbCalls().some((c) => JSON.stringify(c) === JSON.stringify(argv))

function scenario(rules: unknown[], fallback: unknown = { stderr: 'error: device offline\n', exit: 1 }) {
  writeFileSync(scenarioPath(), JSON.stringify({ rules, default: fallback }))
  rmSync(`${scenarioPath()}.uses`, { force: true })
}

beforeAll(async () => {
  if (!APP) throw new Error('QV_APP must name the built quorvane-desktop')
  inLabOnly()
  const made = new Home('qv-pages-home-')
  home = made.dir
  scenario([])
  const env = made.env({ ADB: FAKE_ADB, FAKE_ADB_SCENARIO: scenarioPath(), FAKE_ADB_LOG: adbLog(), QT_QPA_PLATFORM: 'offscreen' })
  app = await AppRun.start(APP, [], env, made.state)
  main = await app.mainWindow()
}, startHookLimit())

afterAll((suite) => endRun(suite, { clients: [tv, main], app, home }))

describe('TV console against the fake adb', () => {
  const connected = () => [
    { prefix: ['disconnect'], stdout: '' },
    { argv: ['connect', TV], stdout: `connected to ${TV}\n` },
    { argv: [...SHELL, 'echo', 'ok'], stdout: 'ok\n' },
  ]
  const details = () =>
    (JSON.parse(readFileSync(join(FIXTURES, 'details_wifi_tv.json'), 'utf8')).answers as Array<{ q: string[]; out?: string }>).map((a) => ({
      argv: [...SHELL, ...a.q],
      stdout: a.out ?? '',
    }))
  const ps = [
    'USER PID PPID VSZ RSS WCHAN ADDR S NAME',
    'root 1 0 10 2 0 0 S init',
    'u0_a1 100 1 10 2 0 0 S com.bilibili.tv',
    'system 200 1 10 2 0 0 S com.android.systemui',
    'u0_a9 300 1 10 2 0 0 S com.example.player:remote',
  ].join('\n')
  const apps = () => [
    { argv: [...SHELL, 'ps', '-A'], stdout: `${ps}\n` },
    // A name that is an option or a shell word must never come back as an argument.
    { argv: [...SHELL, 'pm', 'list', 'packages', '-3'], stdout: 'package:com.example.player\npackage:com.bilibili.tv\npackage:--user\npackage:com.x;reboot\n' },
    { argv: [...SHELL, 'pm', 'list', 'packages', '-s'], stdout: 'package:com.android.systemui\npackage:com.android.settings\n' },
  ]

  beforeAll(async () => {
    mkdirSync(saveDir(), { recursive: true })
    await inMain(`localStorage.setItem('tv_last_device', JSON.stringify({ ip: '10.9.8.7', port: 5555 })); localStorage.setItem('screen_record_path', ${JSON.stringify(saveDir())}); true`)
    scenario([...connected().slice(0, 2), { argv: [...SHELL, 'echo', 'ok'], stderr: 'error: device unauthorized.\n', exit: 1 }])
    await inMain("window.__CORVEL_INTERNALS__.invoke('create_tv_window').then(() => true)")
    tv = await app!.attach('the TV console window page', (u) => u.endsWith('#/tv'))
  }, 90_000)

  it('auto-connects to the last device and shows the unauthorized text', async () => {
    await until('the unauthorized toast', 20_000, async () => ((await bodyHas(tv!, '连接失败: 连接成功，但设备未授权。')) ? true : undefined))
    expect(await inTv('document.title')).toBe('青禾投屏')
    expect(await bodyHas(tv!, '欢迎使用电视控制台')).toBe(true)
    expect(called(['disconnect', TV])).toBe(true)
  })

  it('gives up waiting after 15 s with "连接超时 (15s)"', async () => {
    scenario([{ prefix: ['disconnect'] }, { argv: ['connect', TV], sleep: 17, times: 1, stdout: '' }], { stderr: 'failed to connect\n', exit: 1 })
    const before = adbCalls().length
    await tv!.Page.reload({ ignoreCache: false })
    const started = Date.now()
    await until('the time-out toast', 30_000, async () => ((await bodyHas(tv!, '连接失败: 连接超时 (15s)')) ? true : undefined))
    const waited = Date.now() - started
    expect(waited).toBeGreaterThan(14_000)
    expect(waited).toBeLessThan(28_000) // page load included, on a busy machine
    // The back end goes on (restart of the adb server, a second try); let it end.
    await until('the back end to give up', 30_000, () =>
      adbCalls().slice(before).filter((c) => c[0] === 'connect').length >= 2 ? true : undefined,
    )
    await sleep(1500)
  })

  it('connects: details panels, storage bar, the card and the app list', async () => {
    scenario([...connected(), ...details(), ...apps()])
    await tv!.Page.reload({ ignoreCache: false })
    await until('the connected toast', 30_000, async () => ((await bodyHas(tv!, '已连接到 10.9.8.7')) ? true : undefined))
    expect(await inTv("document.querySelector('[data-testid=card-model]').textContent")).toBe('MiTV-AXFR0')
    await click(tv!, 'section-info')
    await sleep(300)
    const panels = await inTv("Object.fromEntries([...document.querySelectorAll('[data-testid^=panel-]')].map(p => [p.dataset.testid, p.innerText]))")
    expect(panels['panel-overview']).toContain('11 (SDK 30)')
    expect(panels['panel-overview']).toContain('2 days, 3 hours, 4 minutes')
    expect(panels['panel-network']).toContain('HomeNet')
    expect(panels['panel-network']).toContain('aa:bb:cc:00:11:22')
    expect(panels['panel-hardware']).toContain('4 Cores')
    expect(panels['panel-bluetooth']).toContain('开启')
    expect(panels['panel-display']).toContain('1920x1080')
    // 3.2G of 25G
    expect(await inTv("document.querySelector('[data-testid=storage-bar]').dataset.fill")).toBe('12.8%')
    await shot(tv!, 'real-tv-console-info')

    await click(tv!, 'section-apps')
    await sleep(300)
    await click(tv!, 'filter-all')
    await sleep(200)
    const rows = await inTv("[...document.querySelectorAll('[data-testid=app-row]')].map(r => [r.dataset.package, r.querySelector('[data-testid=app-name]').textContent, r.innerText.includes('运行中')])")
    expect(rows).toEqual([
      ['com.bilibili.tv', '哔哩哔哩TV版', true],
      ['com.android.systemui', '系统界面', true],
      ['com.example.player', 'Player', false],
      ['com.android.settings', '设置', false],
    ])
  })

  it('launches, stops and uninstalls with exactly the console argument lists', async () => {
    scenario([{ prefix: ['-s', TV], stdout: 'Success\n' }])
    const row = (pkg: string) => `document.querySelector('[data-testid=app-row][data-package="${pkg}"]')`
    await inTv(`${row('com.example.player')}.querySelector('[data-testid=app-launch]').click(), true`)
    await until('the launch', 10_000, () =>
      called([...SHELL, 'monkey', '-p', 'com.example.player', '-c', 'android.intent.category.LAUNCHER', '1']) ? true : undefined,
    )
    await until('the launch toast', 5_000, async () => ((await bodyHas(tv!, '已启动 Player')) ? true : undefined))
    await inTv(`${row('com.bilibili.tv')}.querySelector('[data-testid=app-stop]').click(), true`)
    await until('the stop', 10_000, () => (called([...SHELL, 'am', 'force-stop', 'com.bilibili.tv']) ? true : undefined))
    await inTv(`${row('com.example.player')}.querySelector('[data-testid=app-uninstall]').click(), true`)
    await until('the confirmation', 5_000, async () => ((await bodyHas(tv!, '确定要卸载 Player 吗？')) ? true : undefined))
    await inTv("document.querySelector('.el-message-box__btns .el-button--primary').click(), true")
    await until('the uninstall', 10_000, () => (called(['-s', TV, 'uninstall', 'com.example.player']) ? true : undefined))
    await until('the row to go', 5_000, async () => ((await inTv(`!${row('com.example.player')}`)) ? true : undefined))
    expect(adbCalls().some((c) => c.includes('--user') || c.some((a) => a.includes(';reboot')))).toBe(false)
  })

  it('installs an APK dropped on the window and refuses anything else', async () => {
    scenario([...apps(), { prefix: ['-s', TV, 'install'], stdout: 'Performing Streamed Install\nSuccess\n' }])
    const drop = (path: string) => dropFiles(tv!, 'tv-console', [path])
    await click(tv!, 'section-apps')
    await drop('/srv/apks/Good App.APK')
    await until('the install', 10_000, () => (called(['-s', TV, 'install', '-r', '/srv/apks/Good App.APK']) ? true : undefined))
    await until('the install toast', 10_000, async () => ((await bodyHas(tv!, 'Good App.APK 安装成功')) ? true : undefined))
    expect(await inTv("!!document.querySelector('[data-testid=install-section]')")).toBe(true)
    await drop('/srv/apks/notes.txt')
    await until('the refusal', 5_000, async () => ((await bodyHas(tv!, '请拖入有效的 APK 文件')) ? true : undefined))
    expect(adbCalls().filter((c) => c[2] === 'install')).toHaveLength(1)
  })

  it('previews, saves a screenshot, and a 10 s recording stops itself into the save folder', async () => {
    scenario([
      { prefix: [...SHELL, 'screenrecord'], sleep: 40 },
      { prefix: ['-s', TV, 'pull', '/data/local/tmp/screen_record.mp4'], pull_from: join(FIXTURES, 'fixture.mp4'), stdout: '1 file pulled.\n' },
      { prefix: ['-s', TV, 'pull'], pull_from: join(FIXTURES, 'fixture.png'), stdout: '1 file pulled.\n' },
      { prefix: ['-s', TV], stdout: '' },
    ])
    await click(tv!, 'section-screen')
    await until('the preview image', 15_000, async () =>
      (await inTv("document.querySelector('[data-testid=preview-image]')?.src.startsWith('data:image/png;base64,')")) ? true : undefined,
    )
    await click(tv!, 'screenshot')
    await until('the screenshot file', 15_000, () => readdirSync(saveDir()).find((n) => /^Screenshot_\d{8}_\d{6}\.png$/.test(n)))
    await until('the screenshot toast', 5_000, async () => ((await bodyHas(tv!, '截图已保存')) ? true : undefined))

    await click(tv!, 'limit-10')
    // Timed from before the click, so a busy machine can only lengthen it.
    const started = Date.now()
    await click(tv!, 'record-start')
    await until('the recording clock', 5_000, async () => ((await bodyHas(tv!, '正在录制 00:0')) ? true : undefined))
    // Started without waiting for it: the recorder logs its argument list a moment later.
    await until('the recorder', 5_000, () =>
      called([...SHELL, 'screenrecord', '--verbose', '--bit-rate', '6000000', '--time-limit', '10', '/data/local/tmp/screen_record.mp4']) ? true : undefined,
    )
    await shot(tv!, 'real-tv-console-recording')
    await until('the limit warning', 25_000, async () => ((await bodyHas(tv!, '已达到录制时长限制 (10秒)，自动停止并保存')) ? true : undefined))
    expect(Date.now() - started).toBeGreaterThan(9_500)
    const saved = await until('the recording file', 15_000, () => readdirSync(saveDir()).find((n) => /^Record_\d{8}_\d{6}\.mp4$/.test(n)))
    expect(readFileSync(join(saveDir(), saved)).equals(readFileSync(join(FIXTURES, 'fixture.mp4')))).toBe(true)
    expect(called([...SHELL, 'pkill', '-2', 'screenrecord'])).toBe(true)
    await until('the recording toast', 10_000, async () => ((await bodyHas(tv!, '录制完成')) ? true : undefined))
  })
})

describe('media library page', () => {
  it('shares a folder that litmus accepts and shows its address as a QR code', async () => {
    const media = join(home, 'media')
    mkdirSync(media, { recursive: true })
    writeFileSync(join(media, 'clip.mp4'), 'not really a video')
    await inMain("document.querySelector('[data-tab-id=\"media\"]').click(), true")
    const setInput = (testid: string, value: string) =>
      inMain(`(() => { let e = document.querySelector('[data-testid="${testid}"]'); if (e.tagName !== 'INPUT') e = e.querySelector('input'); e.value = ${JSON.stringify(value)}; e.dispatchEvent(new Event('input', { bubbles: true })); return true })()`)
    await setInput('media-folder', media)
    await inMain("document.querySelector('[data-testid=\"media-auth\"]').click(), true")
    await sleep(300)
    // The preset password is the deployment's default.
    const password = await inMain("(() => { let e = document.querySelector('[data-testid=\"media-password\"]'); if (e.tagName !== 'INPUT') e = e.querySelector('input'); return e.value })()")
    expect(password).toBe('482093')
    await click(main!, 'media-toggle')
    await until('the running state', 15_000, async () =>
      (await inMain("document.querySelector('[data-testid=\"media-status\"]').textContent")) === '服务运行中' ? true : undefined,
    )
    const address = (await inMain("document.querySelector('[data-testid=\"media-address\"]').value")) as string
    expect(address).toMatch(/^http:\/\/\d+\.\d+\.\d+\.\d+:8296$/)
    expect(address).not.toBe('http://127.0.0.1:8296')

    const work = mkdtempSync(join(home, 'litmus-'))
    let out = ''
    try {
      out = (
        await run('litmus', ['-k', `${address}/`, 'qe', password], {
          cwd: work,
          env: { ...process.env, TESTS: 'basic copymove' },
          timeout: 180_000,
        })
      ).stdout
    } catch (error) {
      throw new Error(`litmus failed: ${(error as { stdout?: string }).stdout ?? error}`)
    }
    const summaries = out.split('\n').filter((l) => l.startsWith('<- summary'))
    expect(summaries, out).toHaveLength(2)
    for (const s of summaries) expect(s, out).toMatch(/ 0 failed/)

    // The QR code, as drawn on the screen, reads back as the address.
    await inMain("document.querySelector('[data-testid=\"media-qr\"]').scrollIntoView({ block: 'center' }), true")
    await sleep(500)
    const box = await inMain("(() => { const r = document.querySelector('[data-testid=\"media-qr-svg\"]').getBoundingClientRect(); return { x: r.x, y: r.y, width: r.width, height: r.height } })()")
    expect(box.width).toBe(140)
    const png = join(home, 'qr.png')
    const pad = 20
    const clip = { x: box.x - pad, y: box.y - pad, width: box.width + 2 * pad, height: box.height + 2 * pad, scale: 3 }
    writeFileSync(png, Buffer.from((await main!.Page.captureScreenshot({ format: 'png', clip })).data, 'base64'))
    await shot(main!, 'real-media-library')
    const decoded = (await run('zbarimg', ['-q', '--raw', png])).stdout.trim()
    expect(decoded).toBe(address)

    await click(main!, 'media-toggle')
    await until('the stopped state', 15_000, async () =>
      (await inMain("document.querySelector('[data-testid=\"media-status\"]').textContent")) === '服务已停止' ? true : undefined,
    )
  })
})

describe('video transcode page', () => {
  const task = (id: string, input: string, outDir: string, status = 'processing') => ({
    id,
    name: input.split('/').pop(),
    size: 0,
    progress: 37,
    status,
    startTime: Date.now() - 5000,
    outputPath: join(outDir, `${input.split('/').pop()!.replace(/\.[^.]*$/, '')}_transcoded.mp4`),
    inputPath: input,
    options: { input_path: input, output_dir: outDir, format: 'mp4', resolution: '720p', quality: 'medium', hdr_to_sdr: false },
  })
  const state = () =>
    inMain("Object.fromEntries([...document.querySelectorAll('[data-testid=transcode-task]')].map(t => [t.dataset.id, { status: t.dataset.status, progress: Number(t.dataset.progress) }]))")

  it('restores running tasks as paused; a resumed 2 s clip becomes an mp4, a paused one ends cancelled with no file', async () => {
    const input = join(home, 'videos')
    const out = join(home, 'converted')
    mkdirSync(input, { recursive: true })
    mkdirSync(out, { recursive: true })
    const short = join(input, 'short.mkv')
    const long = join(input, 'long.mkv')
    await run('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc2=duration=2:size=320x240:rate=25', '-f', 'lavfi', '-i', 'sine=duration=2', '-c:v', 'libx264', '-c:a', 'aac', short])
    // Ten minutes for the transcode to be paused in (18000 frames to encode), made
    // without encoding: the short clip's packets copied over and over.
    await run('ffmpeg', ['-v', 'error', '-stream_loop', '299', '-i', short, '-c', 'copy', long])

    // What a page that went away mid-run left behind.
    const stored = [task('t-short', short, out), task('t-long', long, out, 'processing')]
    await inMain(`localStorage.setItem('transcode_tasks', ${JSON.stringify(JSON.stringify(stored))}); true`)
    await main!.Page.reload({ ignoreCache: false })
    await until('the main layout', 30_000, async () => ((await inMain("!!document.querySelector('#app .main-layout')")) ? true : undefined))
    await until('the restored tasks', 10_000, async () => (Object.keys(await state()).length === 2 ? true : undefined))
    expect(await state()).toEqual({ 't-short': { status: 'paused', progress: 37 }, 't-long': { status: 'paused', progress: 37 } })
    // Nothing was restarted by itself.
    await sleep(1500)
    expect(readdirSync(out)).toEqual([])
    const kept = JSON.parse((await inMain("localStorage.getItem('transcode_tasks')")) as string)
    expect(kept.map((t: { status: string }) => t.status)).toEqual(['paused', 'paused'])

    await inMain("document.querySelector('[data-id=\"t-short\"] [data-testid=transcode-resume]').click(), true")
    await until('the completed task', 60_000, async () => ((await state())['t-short']?.status === 'completed' ? true : undefined))
    const mp4 = join(out, 'short_transcoded.mp4')
    const probe = JSON.parse((await run('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_type,codec_name,height:format=duration', '-of', 'json', mp4])).stdout)
    expect(probe.streams.map((s: { codec_type: string }) => s.codec_type).sort()).toEqual(['audio', 'video'])
    expect(Number(probe.format.duration)).toBeGreaterThan(1.5)
    expect((await state())['t-short'].progress).toBe(100)

    await inMain("document.querySelector('[data-id=\"t-long\"] [data-testid=transcode-resume]').click(), true")
    await until('the long task running', 30_000, async () => ((await state())['t-long']?.status === 'processing' && readdirSync(out).length > 1 ? true : undefined))
    await inMain("document.querySelector('[data-id=\"t-long\"] [data-testid=transcode-pause]').click(), true")
    await until('the cancelled task', 30_000, async () => ((await state())['t-long']?.status === 'cancelled' ? true : undefined))
    await sleep(500)
    expect(readdirSync(out)).toEqual(['short_transcoded.mp4'])
    await shot(main!, 'real-transcode')
  }, scaled(200_000)) // above its waits together (162 s): a slow step fails in its own wait
})
