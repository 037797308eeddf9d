// The device connect dialog against the real back end in the lab: the peer host
// runs a fake TV's UDP discovery responder; the dialog must list it, and a manual
// entry of the peer's address must pass the back end's reachability check.
import { readFileSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { AppRun, byTestId as q, type Client, endRun, evalIn, filesUnder as files, Helpers, Home, inLabOnly, isMainPage, onScreen, startHookLimit, until } from './support'

const APP = process.env.QV_APP ?? ''
const SOURCE = resolve(__dirname, '../../..')

const helpers = new Helpers()

let home: Home | undefined
let app: AppRun | undefined
let probes = ''
let client: Client | undefined
const evaluate = (expression: string) => evalIn(client!, expression)
const appLog = () => app!.log()
const peer = () => process.env.NETLAB_PEER_IP!

async function typeIp(text: string) {
  await evaluate(`(() => { const el = ${q('manual-ip')}; el.value = ${JSON.stringify(text)}; el.dispatchEvent(new Event('input', { bubbles: true })) })()`)
}

beforeAll(async () => {
  if (!APP) throw new Error('QV_APP must name the built quorvane-desktop')
  inLabOnly(true)
  home = new Home('qv-connect-home-')

  const fake = helpers.start('ip', ['netns', 'exec', process.env.NETLAB_PEER_NS!, '/usr/bin/python3', join(SOURCE, 'tests/fake_tv/discovery_responders.py'), peer()], process.env, ['pipe', 'pipe', 'pipe'])
  fake.stdout!.on('data', (d) => (probes += d))
  fake.stderr!.on('data', (d) => (probes += d))
  await until('the fake TV responder', 10_000, () => (probes.includes('READY') ? true : undefined))

  app = await AppRun.start(...onScreen(APP), home.env(), home.state)
  client = await app.attach('the main window page', isMainPage)
  await app.until('the ready panel', 30_000, async () => ((await evaluate(`!!${q('device-chip')}`)) ? true : undefined))
}, startHookLimit(10_000))

afterAll((suite) => endRun(suite, { clients: [client], app, helpers, home: home?.dir }))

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
    await app!.logged(`[DeviceConnectModal] Successfully selected device: 青禾投屏_${peer().split('.')[3]}`)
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
    await app!.logged(`[DeviceConnectModal] Manual connect reachable check passed for ${peer()}`)
    await app!.logged(`[DeviceConnectModal] Manual connect failed: Host unreachable ${silent}`)
    // The store writes its file a moment after the change: wait for the manual entry.
    const readStored = () => JSON.parse(readFileSync(files(home!.data, (n) => n === 'store.json')[0], 'utf8'))
    await until('the manual device in store.json', 5_000, async () => (readStored().last_device?.raw?.manual ? true : undefined)).catch(() => undefined)
    expect(readStored().last_device).toMatchObject({ ip: `${peer()}:52358`, status: 'connected', raw: { ip: peer(), port: 52358, manual: true } })
  })
})
