// The device connect dialog against the real back end in the lab: the peer host
// runs a fake TV's UDP discovery responder; the dialog must list it, and a manual
// entry of the peer's address must pass the back end's reachability check.
import { spawn, type ChildProcess } from 'node:child_process'
import { readFileSync, rmSync } from 'node:fs'
import { join, resolve } from 'node:path'
import CDP from 'chrome-remote-interface'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { appEnv, appLogText, files, freePort, isolatedHome, pageOn, running, stopGroup, until } from './support'

const APP = process.env.QV_APP ?? ''
const SOURCE = resolve(__dirname, '../../..')

const children: ChildProcess[] = []
function start(cmd: string, args: string[], env: NodeJS.ProcessEnv) {
  const child = spawn(cmd, args, { env, detached: true, stdio: ['pipe', 'pipe', 'pipe'] })
  children.push(child)
  return child
}
async function stopAll() {
  for (const child of children.reverse()) {
    child.stdin?.end()
    await stopGroup(child)
  }
}

let home = ''
let output = ''
let probes = ''
let client: Awaited<ReturnType<typeof CDP>> | undefined
const evaluate = async (expression: string) =>
  (await client!.Runtime.evaluate({ expression, returnByValue: true, awaitPromise: true })).result.value
const q = (id: string) => `document.querySelector('[data-testid="${id}"]')`
const appLog = () => appLogText(home)
const peer = () => process.env.NETLAB_PEER_IP!

async function typeIp(text: string) {
  await evaluate(`(() => { const el = ${q('manual-ip')}; el.value = ${JSON.stringify(text)}; el.dispatchEvent(new Event('input', { bubbles: true })) })()`)
}

beforeAll(async () => {
  if (!APP) throw new Error('QV_APP must name the built quorvane-desktop')
  if (!process.env.NETLAB_NAME || !process.env.NETLAB_PEER_NS) throw new Error('this test starts the whole application: run it inside the lab (scripts/lab run)')
  const made = isolatedHome('qv-connect-home-')
  home = made.home

  const fake = start('ip', ['netns', 'exec', process.env.NETLAB_PEER_NS!, '/usr/bin/python3', join(SOURCE, 'tests/fake_tv/discovery_responders.py'), peer()], process.env)
  fake.stdout!.on('data', (d) => (probes += d))
  fake.stderr!.on('data', (d) => (probes += d))
  await until('the fake TV responder', 10_000, () => (probes.includes('READY') ? true : undefined))

  const port = await freePort()
  const env = appEnv(made, port)
  const [cmd, args] = process.env.DISPLAY ? [APP, []] : ['xvfb-run', ['-a', '-s', '-screen 0 1920x1080x24', APP]]
  const app = start(cmd, args as string[], env)
  app.stdout!.on('data', (d) => (output += d))
  app.stderr!.on('data', (d) => (output += d))
  const target = await pageOn(port, 'the main window page', (u) => /^corvel:\/\/localhost\/index\.html/.test(u), running(() => app, () => output))
  client = await CDP({ target: target.webSocketDebuggerUrl!, local: true })
  await client.Runtime.enable()
  await until('the ready panel', 30_000, async () => ((await evaluate(`!!${q('device-chip')}`)) ? true : undefined))
}, 120_000)

afterAll(async () => {
  await client?.close().catch(() => undefined)
  await stopAll()
  if (home) rmSync(home, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 })
})

describe('device connect dialog in the lab', () => {
  it("lists the fake TV that answered the search's UDP probe", async () => {
    await evaluate(`${q('device-chip')}.click()`)
    const card = await until('the fake TV in the list', 20_000, async () => {
      const cards = (await evaluate(
        `[...document.querySelectorAll('[data-testid="found-device"]')].map((e) => ({ ip: e.getAttribute('data-ip'), text: e.innerText }))`,
      )) as Array<{ ip: string; text: string }>
      return cards.find((c) => c.ip === `${peer()}:52358`)
    }).catch((error) => {
      throw new Error(`${error}\nresponder: ${probes}\napp log:\n${appLog().split('\n').filter((l) => /DeviceConnectModal|search/i.test(l)).slice(-30).join('\n')}`)
    })
    expect(card.text).toContain(`青禾投屏_${peer().split('.')[3]}`)
    expect(probes).toMatch(/PROBE 52358/)
    // Choosing it makes it the connected device.
    await evaluate(`document.querySelector('[data-testid="found-device"][data-ip="${peer()}:52358"]').click()`)
    await until('the dialog to close', 5_000, async () => ((await evaluate(`!${q('connect-modal')}`)) ? true : undefined))
    expect(await evaluate(`${q('panel-device')}?.textContent`)).toBe(`青禾投屏_${peer().split('.')[3]}`)
    expect(appLog()).toContain(`[DeviceConnectModal] Successfully selected device: 青禾投屏_${peer().split('.')[3]}`)
  })

  it("accepts the peer's address by hand after the reachability check, and refuses a silent one", async () => {
    await evaluate(`${q('device-chip')}.click()`)
    await until('the dialog', 5_000, async () => ((await evaluate(`!!${q('manual-ip')}`)) ? true : undefined))
    const silent = `${peer().split('.').slice(0, 3).join('.')}.77`
    await typeIp(silent)
    await evaluate(`${q('manual-connect')}.click()`)
    expect(await until('the unreachable notice', 15_000, async () => (await evaluate(`${q('manual-error')}?.textContent`)) || undefined)).toBe(
      '设备 IP 不可达，请确认电视与电脑在同一网络',
    )

    // Leading zeros are read as decimal, not octal: "010" is 10, not 8.
    const padded = peer()
      .split('.')
      .map((o) => o.padStart(3, '0'))
      .join('.')
    await typeIp(padded)
    await evaluate(`${q('manual-connect')}.click()`)
    await until('the dialog to close', 15_000, async () => ((await evaluate(`!${q('connect-modal')}`)) ? true : undefined))
    expect(await evaluate(`localStorage.getItem('last_manual_ip')`)).toBe(peer())
    expect(appLog()).toContain(`[DeviceConnectModal] Manual connect reachable check passed for ${peer()}`)
    expect(appLog()).toContain(`[DeviceConnectModal] Manual connect failed: Host unreachable ${silent}`)
    // The store writes its file a moment after the change: wait for the manual entry.
    const readStored = () => JSON.parse(readFileSync(files(join(home, '.local/share'), (n) => n === 'store.json')[0], 'utf8'))
    await until('the manual device in store.json', 5_000, async () => (readStored().last_device?.raw?.manual ? true : undefined)).catch(() => undefined)
    expect(readStored().last_device).toMatchObject({ ip: `${peer()}:52358`, status: 'connected', raw: { ip: peer(), port: 52358, manual: true } })
  })
})
