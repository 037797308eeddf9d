// File exchange in the built application (inside the lab): the file browser
// window against `rclone serve webdav` (anonymous and with a password, behind a
// CORS front, since rclone 1.60 answers no preflight) and against our own
// file-transfer server, and the file-transfer page's inbox fed by curl.
// The desktop's opener is a stand-in on PATH that only records what it was asked
// to open; the keychain is gnome-keyring in a private D-Bus session.
import { execFileSync, spawn, type ChildProcess } from 'node:child_process'
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { corsRelay, type Relay } from './corsRelay'
import { AppRun, bodyHas, byTestId as q, click, type Client, dropFiles, endRun, evalIn, filesUnder, freePort, Helpers, Home, inLabOnly, invokeIn, shot, sleep, startHookLimit, until } from './support'

const APP = process.env.QV_APP ?? ''
const PASSWORD = 'rc-Secret-7731'
const USER = 'rcuser'

let home = ''
let outer = ''
let app: AppRun | undefined
let main: Client | undefined
let browser: Client | undefined
const helpers = new Helpers()
const relays: Relay[] = []
let anonDir = ''
let authDir = ''
let relayAnon: Relay
let anonPort = 0
let relayAuth: Relay

const inMain = (e: string) => evalIn(main!, e)
const inBrowser = (e: string) => evalIn(browser!, e)
const setInput = (c: Client, testid: string, value: string) =>
  evalIn(
    c,
    `(() => { let e = ${q(testid)}; if (e.tagName !== 'INPUT' && e.tagName !== 'TEXTAREA') e = e.querySelector('input,textarea'); e.value = ${JSON.stringify(value)}; e.dispatchEvent(new Event('input', { bubbles: true })); return true })()`,
  )
const rows = () => inBrowser(`[...document.querySelectorAll('[data-testid="fm-row"]')].map(r => r.dataset.name)`) as Promise<string[]>
const row = (name: string) => `[...document.querySelectorAll('[data-testid="fm-row"]')].find(r => r.dataset.name === ${JSON.stringify(name)})`
const mouse = (name: string, type: string, init = '{}') =>
  inBrowser(`(() => { const r = ${row(name)}; if (!r) throw new Error('no row ' + ${JSON.stringify(name)}); r.dispatchEvent(new MouseEvent('${type}', { bubbles: true, ...${init} })); return true })()`)

async function rclone(dir: string, auth: boolean): Promise<number> {
  const p = await freePort()
  const args = ['serve', 'webdav', '--addr', `127.0.0.1:${p}`, dir]
  if (auth) args.push('--user', USER, '--pass', PASSWORD)
  helpers.start('rclone', args, process.env, 'ignore')
  await until('rclone', 20_000, async () => {
    const headers: Record<string, string> = { Depth: '0' }
    if (auth) headers.Authorization = `Basic ${Buffer.from(`${USER}:${PASSWORD}`).toString('base64')}`
    const r = await fetch(`http://127.0.0.1:${p}/`, { method: 'PROPFIND', headers })
    return r.status === 207 ? true : undefined
  })
  return p
}

const fill = (path: string, bytes: number, byte = 0x61) => writeFileSync(path, Buffer.alloc(bytes, byte))
const downloads = () => join(home, 'Downloads')
const opened = () => (existsSync(join(home, 'opened.log')) ? readFileSync(join(home, 'opened.log'), 'utf8') : '')

/** A picture made by ffmpeg from `lavfi` under home/up, dropped onto the window `label`. */
async function dropPicture(c: Client, label: string, name: string, lavfi: string, position: { x: number; y: number }) {
  const pic = join(home, 'up', name)
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', lavfi, '-frames:v', '1', '-y', pic])
  await dropFiles(c, label, [pic], position)
}

beforeAll(async () => {
  if (!APP) throw new Error('QV_APP must name the built quorvane-desktop')
  inLabOnly()
  // The home one folder down in a folder of its own: what lands beside the
  // home (an escape from it) is this test's, not another program's /tmp entry.
  outer = mkdtempSync(join(tmpdir(), 'qv-transfer-'))
  const made = new Home('home-', outer)
  home = made.dir
  mkdirSync(downloads(), { recursive: true })
  // The desktop opener: records the path, opens nothing.
  mkdirSync(join(home, 'bin'))
  writeFileSync(join(home, 'bin/xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${join(home, 'opened.log')}'\n`)
  chmodSync(join(home, 'bin/xdg-open'), 0o755)

  anonDir = join(home, 'rclone-anon')
  authDir = join(home, 'rclone-auth')
  mkdirSync(join(anonDir, 'docs'), { recursive: true })
  mkdirSync(authDir)
  fill(join(anonDir, 'docs/a-small.txt'), 10)
  fill(join(anonDir, 'docs/b-large.txt'), 5000)
  fill(join(anonDir, 'docs/c-mid.txt'), 300)
  writeFileSync(join(anonDir, 'note.txt'), 'old text\n')
  // A name that decodes to a path climbing out of the folder. (The exact name
  // "..%2F..%2Fx" is a dot file, which the listing never shows; the unit tests
  // cover it.)
  writeFileSync(join(anonDir, 'up%2F..%2F..%2Fx'), 'escaped?')
  writeFileSync(join(anonDir, 'dup.bin'), 'remote dup')
  fill(join(anonDir, 'big1.bin'), 6 * 1024 * 1024, 1)
  fill(join(anonDir, 'big2.bin'), 6 * 1024 * 1024, 2)
  writeFileSync(join(anonDir, '.hidden'), 'x')
  writeFileSync(join(authDir, 'secret-doc.txt'), 'for authorised eyes')
  writeFileSync(join(downloads(), 'dup.bin'), 'keep me')

  anonPort = await rclone(anonDir, false)
  relayAnon = await corsRelay(anonPort, 1 << 20)
  relayAuth = await corsRelay(await rclone(authDir, true))
  relays.push(relayAnon, relayAuth)

  const env = made.env({ PATH: `${join(home, 'bin')}:${process.env.PATH}`, QT_QPA_PLATFORM: 'offscreen' })
  const script = 'echo -n qv | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; exec "$0"'
  app = await AppRun.start('dbus-run-session', ['--', 'sh', '-c', script, APP], env, made.state)
  main = await app.mainWindow()
}, startHookLimit(40_000))

afterAll(async (suite) => {
  await endRun(suite, { clients: [browser, main], app, helpers, home })
  // After the application: a relay's close waits for the connections it still holds.
  for (const r of relays) await r.close().catch(() => undefined)
  if (outer) rmSync(outer, { recursive: true, force: true })
})

describe('the file browser window against rclone', () => {
  it('connects with credentials from the manual dialog and lists the protected folder', async () => {
    await invokeIn(main!, 'create_file_browser_window', {})
    browser = await app!.attach('the file browser window page', (u) => u.includes('#/file-browser'))
    await until('the device list', 20_000, async () => ((await inBrowser(`!!${q('manual-add')}`)) ? true : undefined))
    expect(await inBrowser('document.title')).toBe('青禾投屏 - 文件管理')
    await click(browser, 'manual-add')
    await until('the dialog', 5_000, async () => ((await inBrowser(`!!${q('form-ip')}`)) ? true : undefined))
    await setInput(browser, 'form-ip', '127.0.0.1')
    await setInput(browser, 'form-port', String(relayAuth.port))
    await setInput(browser, 'form-username', USER)
    await setInput(browser, 'form-password', PASSWORD)
    await click(browser, 'form-add')
    await until('the protected listing', 30_000, async () => ((await rows()).includes('secret-doc.txt') ? true : undefined))
    await shot(browser, 'real-file-manager-auth')
  })

  it('retargets to the anonymous server: listing without dot files, sort, selection, breadcrumbs', async () => {
    const payload = { name: 'rclone 匿名', ip: '127.0.0.1', port: relayAnon.port, type: 'pc' }
    await invokeIn(main!, 'create_file_browser_window', { payload: JSON.stringify(payload) })
    await until('the anonymous listing', 30_000, async () => ((await rows()).includes('note.txt') ? true : undefined))
    expect(await rows()).not.toContain('.hidden')
    expect(await inBrowser(`${q('fm-device-name')}.innerText`)).toContain('rclone 匿名')
    // Directories first, then names.
    expect((await rows())[0]).toBe('docs')
    await mouse('docs', 'dblclick')
    await until('the docs folder', 15_000, async () => ((await rows()).includes('b-large.txt') ? true : undefined))
    expect(await inBrowser(`[...document.querySelectorAll('[data-testid="fm-crumb"]')].map(c => c.innerText)`)).toEqual(['docs'])
    expect(await rows()).toEqual(['a-small.txt', 'b-large.txt', 'c-mid.txt'])
    await click(browser!, 'fm-sort-size')
    await click(browser!, 'fm-sort-size')
    await sleep(200)
    expect(await rows()).toEqual(['b-large.txt', 'c-mid.txt', 'a-small.txt'])
    await mouse('a-small.txt', 'click')
    await mouse('c-mid.txt', 'click', '{ ctrlKey: true }')
    await mouse('b-large.txt', 'click', '{ shiftKey: true }')
    const selected = await inBrowser(`[...document.querySelectorAll('[data-testid="fm-row"].selected')].map(r => r.dataset.name)`)
    expect([...selected].sort()).toEqual(['a-small.txt', 'b-large.txt', 'c-mid.txt'])
    await click(browser!, 'fm-back')
    await until('the root again', 15_000, async () => ((await rows()).includes('note.txt') ? true : undefined))
  })

  it('uploads a dropped queue of four with the counter, then cancels a slow one', async () => {
    const up = join(home, 'up')
    mkdirSync(up)
    const names = ['u1.dat', 'u2.dat', 'u3.dat', 'u4.dat']
    for (const n of names) fill(join(up, n), 2 * 1024 * 1024, 3)
    await inBrowser(`(() => { window.__counters = []; new MutationObserver(() => { const e = ${q('fm-upload-counter')}; if (e) window.__counters.push(e.innerText) }).observe(document.body, { subtree: true, childList: true, characterData: true }); return true })()`)
    const drop = (paths: string[]) => dropFiles(browser!, 'file-browser-window', paths, { x: 10, y: 10 })
    await drop(names.map((n) => join(up, n)))
    await until('four uploads', 60_000, () => (names.every((n) => existsSync(join(anonDir, n)) && statSync(join(anonDir, n)).size === 2 * 1024 * 1024) ? true : undefined))
    await until('the summary', 20_000, async () => ((await bodyHas(browser!, '已上传 4 个文件')) ? true : undefined))
    const counters = (await inBrowser('window.__counters')) as string[]
    expect(counters.some((c) => c.includes('第 2/4 个'))).toBe(true)
    expect(counters.some((c) => c.includes('共 4 个文件'))).toBe(true)

    fill(join(up, 'slow-big.dat'), 24 * 1024 * 1024, 4)
    await drop([join(up, 'slow-big.dat')])
    await until('the slow upload to run', 30_000, async () =>
      (await inBrowser(`(${q('fm-upload-message')}?.innerText ?? '') && !${q('fm-upload-cancel')}.disabled`)) ? true : undefined,
    )
    await sleep(1500)
    await click(browser!, 'fm-upload-cancel')
    await until('the cancel notice', 20_000, async () => ((await bodyHas(browser!, '已取消当前上传')) ? true : undefined))
    await until('the cancelled panel', 20_000, async () => ((await inBrowser(`${q('fm-upload-message')}?.innerText ?? ''`)).includes('取消') ? true : undefined))
    await sleep(1000)
    const remote = join(anonDir, 'slow-big.dat')
    expect(existsSync(remote) && statSync(remote).size === 24 * 1024 * 1024).toBe(false)
    await shot(browser!, 'real-file-manager-upload-cancelled')
  })

  it('downloads big files through the queue into the downloads folder and opens them', async () => {
    await click(browser!, 'fm-refresh')
    await sleep(500)
    await mouse('big1.bin', 'dblclick')
    await sleep(100)
    await mouse('big2.bin', 'dblclick')
    await until('both downloads', 60_000, () =>
      ['big1.bin', 'big2.bin'].every((n) => existsSync(join(downloads(), n)) && statSync(join(downloads(), n)).size === 6 * 1024 * 1024) ? true : undefined,
    )
    await until('both opened', 20_000, () => (opened().includes(join(downloads(), 'big2.bin')) ? true : undefined))
    expect(opened()).toContain(join(downloads(), 'big1.bin'))
    expect(readFileSync(join(downloads(), 'big2.bin'))[0]).toBe(2)
    // A second open finds the local copy instead of downloading again.
    const before = relayAnon.urls.filter((u) => u.startsWith('GET /big1.bin')).length
    await mouse('big1.bin', 'dblclick')
    await until('the second open', 10_000, () => (opened().split('\n').filter((l) => l === join(downloads(), 'big1.bin')).length >= 2 ? true : undefined))
    expect(relayAnon.urls.filter((u) => u.startsWith('GET /big1.bin')).length).toBe(before)
  })

  it('keeps a remote "up%2F..%2F..%2Fx" inside the downloads folder and never overwrites a local file', async () => {
    await mouse('up%2F..%2F..%2Fx', 'dblclick')
    await until('the escaped name saved', 20_000, () => (existsSync(join(downloads(), 'x')) ? true : undefined))
    expect(readFileSync(join(downloads(), 'x'), 'utf8')).toBe('escaped?')
    expect(existsSync(join(home, 'x'))).toBe(false)
    expect(existsSync(join(home, '..', 'x'))).toBe(false)
    await mouse('dup.bin', 'dblclick')
    await until('the numbered copy', 20_000, () => (existsSync(join(downloads(), 'dup (1).bin')) ? true : undefined))
    expect(readFileSync(join(downloads(), 'dup.bin'), 'utf8')).toBe('keep me')
    expect(readFileSync(join(downloads(), 'dup (1).bin'), 'utf8')).toBe('remote dup')
  })

  it('edits and saves a text file', async () => {
    await mouse('note.txt', 'dblclick')
    await until('the editor', 15_000, async () => ((await inBrowser(`${q('fm-editor-text')}?.value ?? ''`)) === 'old text\n' ? true : undefined))
    await setInput(browser!, 'fm-editor-text', '新的内容 saved\n')
    await click(browser!, 'fm-editor-save')
    await until('the saved file', 15_000, () => (readFileSync(join(anonDir, 'note.txt'), 'utf8') === '新的内容 saved\n' ? true : undefined))
    await shot(browser!, 'real-file-manager-editor')
    await click(browser!, 'fm-editor-cancel')
  })

  it('offers on a right click the actions that fit what is under it, and switches among remembered devices', async () => {
    const menu = () =>
      inBrowser(`[...document.querySelectorAll('[data-testid="fm-menu"] button')].map(b => b.dataset.testid + (b.disabled ? ':off' : ''))`) as Promise<string[]>
    const closeAll = async () => {
      await inBrowser('(document.body.click(), true)')
      await until('the menu closed', 10_000, async () => ((await menu()).length === 0 ? true : undefined))
    }
    // A text file not downloaded yet: editable, nothing local to show.
    await mouse('note.txt', 'contextmenu', '{ clientX: 240, clientY: 160 }')
    await until('the file menu', 10_000, async () => ((await menu()).length ? true : undefined))
    expect(await menu()).toEqual(['fm-menu-edit', 'fm-menu-download', 'fm-menu-reveal:off', 'fm-menu-delete'])
    expect(await inBrowser(`[...document.querySelectorAll('[data-testid="fm-row"].selected')].map(r => r.dataset.name)`)).toEqual(['note.txt'])
    await shot(browser!, 'real-file-manager-menu')
    await closeAll()
    await mouse('docs', 'contextmenu', '{ clientX: 240, clientY: 120 }')
    await until('the folder menu', 10_000, async () => ((await menu()).length ? true : undefined))
    expect(await menu()).toEqual(['fm-menu-download', 'fm-menu-delete'])
    await closeAll()
    await inBrowser(`(${q('fm-listing')}.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, clientX: 300, clientY: 400 })), true)`)
    await until('the blank-space menu', 10_000, async () => ((await menu()).length ? true : undefined))
    expect(await menu()).toEqual(['fm-menu-new-folder', 'fm-menu-new-file'])
    expect(await inBrowser(`document.querySelectorAll('[data-testid="fm-row"].selected').length`)).toBe(0)
    await closeAll()
    // The menu's edit opens the saved text.
    await mouse('note.txt', 'contextmenu', '{ clientX: 240, clientY: 160 }')
    await until('the file menu', 10_000, async () => ((await menu()).length ? true : undefined))
    await click(browser!, 'fm-menu-edit')
    await until('the editor', 15_000, async () => ((await inBrowser(`${q('fm-editor-text')}?.value ?? ''`)) === '新的内容 saved\n' ? true : undefined))
    expect(await menu()).toEqual([])
    await click(browser!, 'fm-editor-cancel')

    // One entry per address: the anonymous server replaced the protected one on 127.0.0.1.
    const switcherRows = () => inBrowser(`[...document.querySelectorAll('[data-testid="fm-switcher-row"]')].map(r => r.innerText.replace(/\\s+/g, ' ').trim())`) as Promise<string[]>
    await click(browser!, 'fm-switch')
    await until('the switcher', 10_000, async () => ((await switcherRows()).length ? true : undefined))
    expect(await switcherRows()).toEqual([expect.stringMatching(/^rclone 匿名 当前 127\.0\.0\.1 • /)])
    await shot(browser!, 'real-file-manager-switcher')
    await inBrowser(`(() => { const e = ${q('fm-switcher')}.querySelector('input'); e.value = 'no-such-device'; e.dispatchEvent(new Event('input', { bubbles: true })); return true })()`)
    await until('no match', 10_000, async () => ((await switcherRows()).length === 0 && (await inBrowser(`${q('fm-switcher')}.innerText`)).includes('未找到匹配设备') ? true : undefined))
    await inBrowser('(document.body.click(), true)')
    await until('the switcher closed', 10_000, async () => ((await inBrowser(`!${q('fm-switcher')}`)) ? true : undefined))
    expect(await rows()).toContain('note.txt')
  })

  it('a failed switch to another server says why and leaves no server to upload to', async () => {
    // rclone itself, without the front: up, but it answers no preflight.
    const refusing = { name: 'rclone 直连', ip: '127.0.0.1', port: anonPort, type: 'pc' }
    await invokeIn(main!, 'create_file_browser_window', { payload: JSON.stringify(refusing) })
    await until('the cross-origin notice', 40_000, async () => ((await bodyHas(browser!, '拒绝了本应用网页的跨域检查')) ? true : undefined))
    expect(await inBrowser(`!!${q('fm-row')}`)).toBe(false)
    await shot(browser!, 'real-file-manager-switch-refused')
    const puts = () => relayAnon.urls.filter((u) => u.startsWith('PUT ')).length
    const before = puts()
    const stray = join(home, 'up', 'after-switch.txt')
    writeFileSync(stray, 'must not reach the previous server')
    await dropFiles(browser!, 'file-browser-window', [stray], { x: 10, y: 10 })
    await until('the not-connected warning', 10_000, async () => ((await bodyHas(browser!, '未连接文件服务，文件未上传')) ? true : undefined))
    await sleep(1500)
    expect(puts()).toBe(before)
    expect(existsSync(join(anonDir, 'after-switch.txt'))).toBe(false)

    // Nothing listening there: the usual advice, not the cross-origin one.
    const closed = await freePort()
    await invokeIn(main!, 'create_file_browser_window', { payload: JSON.stringify({ ...refusing, port: closed }) })
    await until('the offline notice', 40_000, async () => ((await bodyHas(browser!, '请检查设备是否在线')) ? true : undefined))
    expect(await bodyHas(browser!, '跨域检查')).toBe(false)
  })
})

describe('our own file-transfer server', () => {
  let status: { path: string; port: number; ip: string }

  it('browses it from the file browser window with breadcrumbs under /nv_files and receives a dropped picture', async () => {
    status = (await invokeIn(main!, 'ensure_transfer_server_started', {})) as typeof status
    expect(status.port).toBeGreaterThan(0)
    const payload = { name: '本机传输', ip: '127.0.0.1', port: status.port, type: 'pc', serviceRole: 'file_transfer' }
    await invokeIn(main!, 'create_file_browser_window', { payload: JSON.stringify(payload) })
    await until('the transfer root', 30_000, async () =>
      (await inBrowser(`${q('fm-device-name')}?.innerText ?? ''`)).includes('本机传输') && (await rows()).includes('Quorvane_Files') ? true : undefined,
    )
    // The listing may still be redrawn once as the connection settles: open the folder until it is open.
    await until('the crumb', 20_000, async () => {
      if ((await rows()).includes('Quorvane_Files')) await mouse('Quorvane_Files', 'dblclick')
      await sleep(500)
      return (await inBrowser(`[...document.querySelectorAll('[data-testid="fm-crumb"]')].map(c => c.dataset.path).join()`)) === '/nv_files/Quorvane_Files' ? true : undefined
    })
    await click(browser!, 'fm-root')
    await until('/nv_files', 15_000, async () => ((await rows()).includes('Quorvane_Messages') ? true : undefined))
    await until('inside again', 20_000, async () => {
      if ((await rows()).includes('Quorvane_Files')) await mouse('Quorvane_Files', 'dblclick')
      await sleep(500)
      return (await inBrowser(`[...document.querySelectorAll('[data-testid="fm-crumb"]')].length`)) === 1 ? true : undefined
    })
    await dropPicture(browser!, 'file-browser-window', 'pic.png', 'color=c=red:s=32x32', { x: 5, y: 5 })
    await until('the picture on the server', 30_000, () => (existsSync(join(status.path, 'Quorvane_Files', 'pic.png')) ? true : undefined))
  })

  it('shows a curl PUT with the sender headers and the picture in the inbox conversation', async () => {
    const text = join(home, 'hello.txt')
    writeFileSync(text, '来自 curl 的问候')
    execFileSync('curl', [
      '-sf',
      '-T',
      text,
      '-H',
      'X-QRV-Device-Type: pc',
      '-H',
      'X-QRV-Device-Name: CurlDesk',
      '-H',
      'X-QRV-Sender-Ip: 127.0.0.1',
      `http://127.0.0.1:${status.port}/Quorvane_Messages/hello.txt`,
    ])
    expect(existsSync(join(status.path, 'Quorvane_Messages', 'hello.txt'))).toBe(true)
    await inMain(`(() => { const e = document.querySelector('[data-tab-id="transfer"]'); e.click(); return true })()`)
    await until('the transfer page', 20_000, async () => ((await inMain(`!!${q('file-transfer-page')}`)) ? true : undefined))
    await until('the inbox entry', 30_000, async () => ((await inMain(`!!document.querySelector('[data-testid="ft-entry"][data-id="__local_inbox__"]')`)) ? true : undefined))
    await inMain(`document.querySelector('[data-testid="ft-entry"][data-id="__local_inbox__"]').click(), true`)
    await until('the text message', 30_000, async () =>
      ((await inMain(`[...document.querySelectorAll('[data-testid="ft-message-text"]')].map(e => e.innerText).join('|')`)) as string).includes('来自 curl 的问候') ? true : undefined,
    )
    expect(await bodyHas(main!, '来自 CurlDesk')).toBe(true)
    await until('the picture card', 30_000, async () =>
      ((await inMain(`[...document.querySelectorAll('[data-testid="ft-message-title"]')].map(e => e.innerText).join('|')`)) as string).includes('pic.png') ? true : undefined,
    )
    await until('the picture preview', 20_000, async () => ((await inMain(`!!document.querySelector('[data-testid="ft-image"]')?.naturalWidth`)) ? true : undefined))
    await shot(main!, 'real-file-transfer-inbox')
  })
})

describe('the file-transfer page sending to a desktop on the lab\'s peer host', () => {
  // The peer host announces a file-transfer desktop (the fake responders) whose
  // WebDAV port forwards to our own transfer server on the desk host.
  const peers: ChildProcess[] = []
  afterAll(() => {
    for (const p of peers) p.stdin?.end()
  })

  it('finds it, sends two texts and a picture into their folders and shows them sent', async () => {
    const status = (await invokeIn(main!, 'ensure_transfer_server_started', {})) as { path: string; port: number }
    const ns = process.env.NETLAB_PEER_NS!
    const peerIp = process.env.NETLAB_PEER_IP!
    const selfIp = process.env.NETLAB_SELF_IP!
    const started = (cmd: string[]) =>
      new Promise<ChildProcess>((resolveReady, reject) => {
        const p = spawn('ip', ['netns', 'exec', ns, ...cmd], { stdio: ['pipe', 'pipe', 'inherit'] })
        peers.push(p)
        p.stdout!.on('data', (d) => String(d).includes('READY') && resolveReady(p))
        p.once('exit', (code) => reject(new Error(`${cmd.join(' ')} exited ${code}`)))
      })
    const source = resolve(__dirname, '../../..')
    await started(['/usr/bin/python3', join(source, 'tests/fake_tv/discovery_responders.py'), peerIp])
    await started([process.execPath, join(__dirname, 'httpForward.mjs'), '0.0.0.0', '49152', selfIp, String(status.port)])

    // The scan of the page's start may still run; a new one starts when it ends.
    await until('the first scan to end', 30_000, async () => ((await inMain(`${q('ft-scan')}.innerText`)).includes('扫描设备') ? true : undefined))
    await click(main!, 'ft-scan')
    const entry = `document.querySelector('[data-testid="ft-entry"][data-id="pc:${peerIp}"]')`
    await until('the peer desktop', 30_000, async () => ((await inMain(`!!${entry}`)) ? true : undefined))
    expect(await inMain(`${entry}.innerText`)).toContain('文件传输')
    await inMain(`${entry}.click(), true`)
    await until('the composer', 10_000, async () => ((await inMain(`${q('ft-composer')}?.innerText ?? ''`)).includes('发送到 Lab PC') ? true : undefined))

    const messages = join(status.path, 'Quorvane_Messages')
    const textsThere = () => (existsSync(messages) ? readdirSync(messages).filter((n) => n.endsWith('.txt') && n !== 'hello.txt') : [])
    for (const [i, t] of ['第一条 lab text', '第二条 lab text'].entries()) {
      await setInput(main!, 'ft-text', t)
      await click(main!, 'ft-send-text')
      await until(`text ${i + 1} on the server`, 30_000, () =>
        textsThere().some((n) => readFileSync(join(messages, n), 'utf8') === t) ? true : undefined,
      )
      await until('the composer to be free', 10_000, async () => ((await inMain(`${q('ft-text')}.querySelector?.('textarea')?.disabled ?? ${q('ft-text')}.disabled`)) ? undefined : true))
    }
    expect(textsThere()).toHaveLength(2)

    await dropPicture(main!, 'main', 'lab-pic.png', 'color=c=blue:s=16x16', { x: 400, y: 400 })
    await until('the picture on the server', 30_000, () => (existsSync(join(status.path, 'Quorvane_Files', 'lab-pic.png')) ? true : undefined))
    await until('three sent cards', 30_000, async () => {
      const states = (await inMain(`[...document.querySelectorAll('[data-testid="ft-message"]')].map(e => e.dataset.status)`)) as string[]
      return states.filter((s) => s === 'success').length >= 3 ? true : undefined
    })
    expect(await bodyHas(main!, '发送完成')).toBe(true)
    await shot(main!, 'real-file-transfer-sent')
  })
})

describe('secrets after the flows', () => {
  it('keeps the password out of store.json, local storage and every address', async () => {
    const stores = filesUnder(home).filter((p) => p.endsWith('store.json'))
    expect(stores.length).toBeGreaterThan(0)
    for (const p of stores) expect(readFileSync(p, 'utf8')).not.toContain(PASSWORD)
    expect(stores.map((p) => readFileSync(p, 'utf8')).join()).toContain('webdav_history')
    // The password went to the keychain under the history's account instead.
    expect(
      await invokeIn(browser!, 'plugin:credential|get', { service: 'tv.brellin.quorvane.webdav', account: 'webdav_history:127.0.0.1' }),
    ).toBe(PASSWORD)
    for (const c of [main!, browser!]) {
      expect(await evalIn(c, 'JSON.stringify(Object.assign({}, localStorage))')).not.toContain(PASSWORD)
      expect(await evalIn(c, 'location.href')).not.toContain(PASSWORD)
    }
    const targets = await app!.targets()
    for (const t of targets) expect(decodeURIComponent(t.url)).not.toContain(PASSWORD)
    for (const r of relays) for (const u of r.urls) expect(decodeURIComponent(u)).not.toContain(PASSWORD)
    // Nothing on disk outside the keyring holds it in clear either (logs included).
    for (const p of filesUnder(home)) {
      if (p.includes('keyrings') || p.startsWith(authDir)) continue
      if (statSync(p).size > 8 * 1024 * 1024) continue
      expect(readFileSync(p).includes(Buffer.from(PASSWORD)), p).toBe(false)
    }
  })
})
