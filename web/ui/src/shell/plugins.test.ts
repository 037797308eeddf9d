// The plug-in clients against a stand-in bridge that answers with the shell's
// wire format: argument shapes, absent versus null store values, bytes through
// base64, dialog answers, HTTP bodies and cancellation, file addresses.
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import type { CorvelInternals } from './core'
import { onSaveFailure, Store } from './store'
import * as fs from './fs'
import * as path from './path'
import * as dialog from './dialog'
import * as http from './http'
import * as credential from './credential'
import * as log from './log'
import { openUrl } from './opener'
import { convertFileSrc } from './asset'
import { base64ToBytes, bytesToBase64 } from './bytes'

type Command = (args: any) => unknown

function fakeShell(commands: Record<string, Command>) {
  const calls: Array<{ cmd: string; args: any }> = []
  const bridge: CorvelInternals = {
    async invoke(cmd, args) {
      calls.push({ cmd, args })
      const c = commands[cmd]
      if (!c) throw `Command ${cmd} not allowed by ACL`
      return c(args)
    },
    transformCallback: () => 0,
    unregisterCallback: () => {},
    metadata: { currentWindow: { label: 'main' } },
  }
  globalThis.__CORVEL_INTERNALS__ = bridge
  return calls
}

afterEach(() => {
  delete globalThis.__CORVEL_INTERNALS__
})

describe('store', () => {
  let memory: Record<string, unknown>
  let file: Record<string, unknown>
  beforeEach(() => {
    memory = {}
    file = {}
    fakeShell({
      'plugin:store|load': ({ path }) => (path === 'store.json' ? 7 : 8),
      'plugin:store|get_store': ({ path }) => (path === 'store.json' ? 7 : null),
      'plugin:store|get': ({ rid, key }) => (rid === 7 && key in memory ? [memory[key], true] : [null, false]),
      'plugin:store|set': ({ key, value }) => void (memory[key] = value),
      'plugin:store|delete': ({ key }) => (key in memory ? delete memory[key] : false),
      'plugin:store|keys': () => Object.keys(memory).sort(),
      'plugin:store|save': () => void (file = structuredClone(memory)),
    })
  })

  it('tells an absent key from a stored null and writes only on save', async () => {
    const store = await Store.load('store.json')
    await expect(store.get('last_device')).resolves.toBeUndefined()
    await store.set('last_device', null)
    await expect(store.get('last_device')).resolves.toBeNull()
    await store.set('settings', { themeMode: 'dark' })
    expect(file).toEqual({})
    await store.save()
    expect(file).toEqual({ last_device: null, settings: { themeMode: 'dark' } })
    await expect(store.delete('settings')).resolves.toBe(true)
    await expect(store.delete('settings')).resolves.toBe(false)
    await expect(store.keys()).resolves.toEqual(['last_device'])
    await expect(Store.get('other.json')).resolves.toBeNull()
    await expect((await Store.get('store.json'))?.get('last_device')).resolves.toBeNull()
  })

  it('tells every save failure to the listeners and still rejects the caller', async () => {
    const reason = 'failed to save store /home/u/.local/share/app/store.json: No space left on device (os error 28)'
    fakeShell({
      'plugin:store|load': () => 7,
      'plugin:store|save': () => {
        throw reason
      },
    })
    const heard: Array<[string, unknown]> = []
    const stop = onSaveFailure((path, error) => void heard.push([path, error]))
    const store = await Store.load('store.json')
    await expect(store.save()).rejects.toBe(reason)
    expect(heard).toEqual([['store.json', reason]])
    stop()
    await expect(store.save()).rejects.toBe(reason)
    expect(heard).toHaveLength(1)
  })
})

describe('fs and path', () => {
  it('sends bytes as base64 and gets the same bytes back', async () => {
    const files = new Map<string, string>()
    const calls = fakeShell({
      'plugin:fs|write_file': ({ path, data }) => void files.set(path, data),
      'plugin:fs|read_file': ({ path }) => {
        if (!files.has(path)) throw `forbidden path: ${path}`
        return files.get(path)
      },
      'plugin:fs|mkdir': () => null,
      'plugin:path|join': ({ paths }) => paths.join('/'),
      'plugin:path|resolve_directory': ({ directory }) => `/home/u/${directory}`,
    })
    const bytes = new Uint8Array(70000).map((_, i) => (i * 37) % 256)
    await fs.writeFile('transfers/a.bin', bytes, { baseDir: fs.BaseDirectory.AppLocalData })
    await expect(fs.readFile('transfers/a.bin')).resolves.toEqual(bytes)
    await expect(fs.readFile('/etc/passwd')).rejects.toBe('forbidden path: /etc/passwd')
    await fs.mkdir('transfers', { baseDir: fs.BaseDirectory.AppLocalData, recursive: true })
    expect(calls.map((c) => [c.cmd, c.args.options])).toEqual([
      ['plugin:fs|write_file', { baseDir: 'AppLocalData' }],
      ['plugin:fs|read_file', {}],
      ['plugin:fs|read_file', {}],
      ['plugin:fs|mkdir', { baseDir: 'AppLocalData', recursive: true }],
    ])
    await expect(path.join('/a', 'b.mp4')).resolves.toBe('/a/b.mp4')
    await expect(path.downloadDir()).resolves.toBe('/home/u/Download')
  })

  it('round-trips every byte value through base64', () => {
    const all = new Uint8Array(256).map((_, i) => i)
    expect(base64ToBytes(bytesToBase64(all))).toEqual(all)
    expect(bytesToBase64(new Uint8Array())).toBe('')
  })
})

describe('dialog', () => {
  it('passes options and answers through', async () => {
    const calls = fakeShell({
      'plugin:dialog|open': ({ options }) => (options.multiple ? ['/a', '/b'] : options.directory ? null : '/a.apk'),
      'plugin:dialog|save': () => '/home/u/logs.zip',
      'plugin:dialog|message': () => true,
    })
    await expect(dialog.open({ multiple: true })).resolves.toEqual(['/a', '/b'])
    await expect(dialog.open({ directory: true, title: '选择下载目录' })).resolves.toBeNull()
    await expect(dialog.open({ filters: [{ name: 'APK Files', extensions: ['apk'] }] })).resolves.toBe('/a.apk')
    await expect(dialog.save({ defaultPath: 'logs.zip' })).resolves.toBe('/home/u/logs.zip')
    await expect(dialog.message('确定？', { kind: 'warning', cancelLabel: '取消' })).resolves.toBe(true)
    expect(calls[1].args).toEqual({ options: { directory: true, title: '选择下载目录' } })
    expect(calls[4].args).toEqual({ message: '确定？', kind: 'warning', cancelLabel: '取消' })
  })
})

describe('http', () => {
  it('sends the request as one client config and decodes the body', async () => {
    const calls = fakeShell({
      'plugin:http|fetch': () => 3,
      'plugin:http|fetch_send': ({ rid }) => ({
        status: 200,
        statusText: 'OK',
        url: 'http://v.test/x',
        headers: [['Content-Type', 'application/json']],
        rid,
      }),
      'plugin:http|fetch_read_body': () => bytesToBase64(new TextEncoder().encode('{"code":0,"data":"版本"}')),
    })
    const res = await http.fetch('http://v.test/x', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"a":"中"}' })
    expect(res.ok).toBe(true)
    expect(res.header('content-type')).toBe('application/json')
    expect(res.json()).toEqual({ code: 0, data: '版本' })
    const config = calls[0].args.clientConfig
    expect(config).toEqual({
      method: 'POST',
      url: 'http://v.test/x',
      headers: [['Content-Type', 'application/json']],
      data: bytesToBase64(new TextEncoder().encode('{"a":"中"}')),
      connectTimeout: null,
    })
  })

  it('cancels a request in flight when its signal aborts', async () => {
    let rejectSend: (e: unknown) => void = () => {}
    const calls = fakeShell({
      'plugin:http|fetch': () => 4,
      'plugin:http|fetch_send': () => new Promise((_, reject) => (rejectSend = reject)),
      'plugin:http|fetch_cancel': () => {
        rejectSend(http.ABORTED)
        return null
      },
    })
    const controller = new AbortController()
    const pending = http.fetch('http://v.test/slow', { signal: controller.signal })
    await new Promise((r) => setTimeout(r, 0))
    controller.abort()
    await expect(pending).rejects.toBe('Request canceled')
    expect(calls.map((c) => c.cmd)).toEqual(['plugin:http|fetch', 'plugin:http|fetch_send', 'plugin:http|fetch_cancel'])
    expect(calls[2].args).toEqual({ rid: 4 })
  })

  it('passes the refusal of the allow-list through', async () => {
    fakeShell({
      'plugin:http|fetch': ({ clientConfig }) => {
        throw `url not allowed on the configured scope: ${clientConfig.url}`
      },
    })
    await expect(http.fetch('https://example.com/')).rejects.toBe('url not allowed on the configured scope: https://example.com/')
  })
})

describe('small clients', () => {
  it('shape their arguments as the shell reads them', async () => {
    const calls = fakeShell({
      'plugin:credential|get': () => null,
      'plugin:credential|set': () => null,
      'plugin:shell|open': () => null,
      'plugin:log|log': () => null,
    })
    const key = { service: 'tv.brellin.tessaly.cast.pc.webdav', account: 'webdav_history:1' }
    await expect(credential.getPassword(key)).resolves.toBeNull()
    await credential.setPassword(key, 'pw')
    await openUrl('https://example.com/download')
    await log.warn('[Mirror] 断开', { location: 'main' })
    expect(calls.map((c) => c.args)).toEqual([
      key,
      { ...key, password: 'pw' },
      { path: 'https://example.com/download' },
      { level: 4, message: '[Mirror] 断开', location: 'main' },
    ])
  })

  it('makes asset addresses with the whole path encoded', () => {
    expect(convertFileSrc('/Users/me/My Movies/a#1.mp4')).toBe('asset://localhost/%2FUsers%2Fme%2FMy%20Movies%2Fa%231.mp4')
  })
})

describe('window control', () => {
  it('addresses a window by label and turns drag notifications into one stream', async () => {
    const { WindowHandle, getByLabel, onDragDropEvent } = await import('./windowControl')
    const callbacks = new Map<number, (e: unknown) => void>()
    const listeners = new Map<number, { event: string; handler: number }>()
    let next = 1
    const calls = fakeShell({
      'plugin:window|get_all_windows': () => ['main', 'tv-console'],
      'plugin:window|set_size': () => null,
      'plugin:window|is_maximized': () => false,
      'plugin:event|listen': ({ event, handler }) => {
        const id = next++
        listeners.set(id, { event, handler })
        return id
      },
      'plugin:event|unlisten': ({ eventId }) => void listeners.delete(eventId),
    })
    globalThis.__CORVEL_INTERNALS__!.transformCallback = (fn) => {
      const id = next++
      callbacks.set(id, fn)
      return id
    }
    globalThis.__CORVEL_INTERNALS__!.unregisterCallback = (id) => void callbacks.delete(id)
    const fire = (event: string, payload: unknown) => {
      for (const [id, l] of listeners) if (l.event === event) callbacks.get(l.handler)?.({ event, id, payload })
    }

    await new WindowHandle().setSize(500, 360)
    await expect((await getByLabel('tv-console'))?.isMaximized()).resolves.toBe(false)
    await expect(getByLabel('phone-receiver-window')).resolves.toBeNull()
    expect(calls[0].args).toEqual({ label: 'main', value: { width: 500, height: 360 } })
    expect(calls[2].args).toEqual({ label: 'tv-console' })

    const seen: unknown[] = []
    const stop = await onDragDropEvent((e) => seen.push(e))
    fire('corvel://drag-enter', { paths: ['/a.mp4'], position: { x: 1, y: 2 } })
    fire('corvel://drag-drop', { paths: ['/a.mp4'], position: { x: 3, y: 4 } })
    fire('corvel://drag-leave', null)
    stop()
    fire('corvel://drag-drop', { paths: ['/late'], position: { x: 0, y: 0 } })
    expect(seen).toEqual([
      { type: 'enter', paths: ['/a.mp4'], position: { x: 1, y: 2 } },
      { type: 'drop', paths: ['/a.mp4'], position: { x: 3, y: 4 } },
      { type: 'leave' },
    ])
  })
})
