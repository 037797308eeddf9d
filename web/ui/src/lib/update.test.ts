import { createServer, type Server } from 'node:http'
import type { AddressInfo } from 'node:net'
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { checkForUpdate, compareVersions, explicitCheckText, platformKey } from './update'
import { installMockShell, type MockShell } from '../testing/mockShell'

describe('compareVersions', () => {
  it.each([
    ['1.4.523', 'v1.4.523', 0],
    ['1.4.523', '1.4.523.1', -1],
    ['1.5', '1.4.999', 1],
    ['1.x.2', '1.0.2', 0],
    ['2', '10', -1],
  ])('%s vs %s -> %i', (a, b, out) => {
    expect(compareVersions(a, b)).toBe(out)
  })

  it.each([
    ['macos', 'aarch64', 'mac_arm'],
    ['macos', 'x86_64', 'mac_intel'],
    ['windows', 'ARM64', 'windows_arm'],
    ['windows', 'x86_64', 'windows_x86'],
  ])('platform key of %s/%s is %s', (os, arch, key) => {
    expect(platformKey(os, arch)).toBe(key)
  })
})

// A fake of the maker's version service on loopback; each test sets its answer.
let server: Server
let host = ''
let answer: { status: number; body: string } = { status: 200, body: '{}' }
const seen: string[] = []
beforeAll(async () => {
  server = createServer((req, res) => {
    seen.push(req.url ?? '')
    res.writeHead(answer.status, { 'Content-Type': 'application/json' })
    res.end(answer.body)
  })
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r))
  host = `127.0.0.1:${(server.address() as AddressInfo).port}`
})
afterAll(() => new Promise<void>((r) => server.close(() => r())))

let shell: MockShell
beforeEach(() => {
  seen.length = 0
  shell = installMockShell({
    appVersion: '1.4.523',
    hostFetch: async (url, init) => {
      const res = await fetch(url, { method: init.method, headers: init.headers, body: init.body })
      return { status: res.status, body: await res.text() }
    },
    deployment: { version_service_host: host },
  })
})
afterEach(() => {
  delete globalThis.__CORVEL_INTERNALS__
})

const serve = (status: number, body: unknown) => {
  answer = { status, body: typeof body === 'string' ? body : JSON.stringify(body) }
}

describe('checkForUpdate against the version service', () => {
  it('finds a newer version and asks with the query in order', async () => {
    serve(200, { code: 200, data: { versionName: '1.5.0', remark: '修复若干问题', filePath: 'https://dl.test/q.dmg' } })
    expect(await checkForUpdate()).toEqual({
      hasUpdate: true,
      latestVersion: '1.5.0',
      currentVersion: '1.4.523',
      releaseNotes: '修复若干问题',
      downloadUrl: 'https://dl.test/q.dmg',
      forceUpdate: false,
    })
    expect(seen).toEqual([
      '/nevaroapi/api/plugin/v1/appVer/latest?packageName=tv.brellin.tessaly.cast.pc&os=mac_intel&channel=official',
    ])
    const logs = shell.logs.map((l) => l.msg)
    expect(logs[0]).toBe(`[JS-Update] Checking updates... URL: http://${host}${seen[0]}`)
    expect(logs).toContain('[JS-Update] Version Check: Local=1.4.523, Remote=1.5.0, HasUpdate=true')
  })

  it('takes "result" when "data" is absent and reports no update for the same version', async () => {
    serve(200, { code: 200, result: { versionName: 'v1.4.523' } })
    expect(await checkForUpdate()).toMatchObject({ hasUpdate: false, latestVersion: 'v1.4.523', downloadUrl: '' })
  })

  it.each([
    ['a server error', 500, 'x', '[JS-Update] API Error or No Update (Status: 500)', 'failed'],
    ['code 0 instead of 200', 200, { code: 0, data: { versionName: '9.9.9' } }, '[JS-Update] Invalid response format or no data', undefined],
    ['data without versionName', 200, { code: 200, data: {} }, '[JS-Update] Check failed with error: ', 'failed'],
    ['a body that is not JSON', 200, '<html>', '[JS-Update] Check failed with error: ', 'failed'],
  ])('answers %s with no update', async (_name, status, body, line, failure) => {
    serve(status, body)
    const result = await checkForUpdate()
    expect(result).toMatchObject({ hasUpdate: false, latestVersion: '', currentVersion: '1.4.523' })
    expect(result.failure).toBe(failure)
    // A failed check never tells the person they are up to date.
    expect(explicitCheckText(result)).toBe(failure ? '检查更新失败，请稍后重试' : '当前已是最新版本')
    expect(shell.logs.some((l) => l.msg.startsWith(line))).toBe(true)
  })

  it('sends nothing without a configured host, and says so', async () => {
    shell.setDeployment({})
    const result = await checkForUpdate()
    expect(result).toMatchObject({ hasUpdate: false, currentVersion: '1.4.523', failure: 'unconfigured' })
    expect(explicitCheckText(result)).toBe('未配置版本服务，无法检查更新')
    expect(seen).toEqual([])
    expect(shell.callsOf('plugin:http|fetch')).toEqual([])
  })

  it('reports 0.0.0 when even the version cannot be read', async () => {
    shell.respond('plugin:app|version', { error: 'no app' })
    expect((await checkForUpdate()).currentVersion).toBe('0.0.0')
  })
})
