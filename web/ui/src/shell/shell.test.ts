import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { invoke, MISSING_INTERNALS, type CorvelInternals } from './core'
import { emit, emitTo, listen, once, type Event } from './event'
import { getCurrentWindow } from './window'

// The bridge passes any name through; these tests call it with names of their own.
const invokeAny = invoke as unknown as (cmd: string, args?: object) => Promise<unknown>
const listenAny = listen as unknown as <T>(event: string, handler: (e: Event<T>) => void) => Promise<() => void>

// An in-memory stand-in for what the Qt shell installs: callbacks by id and an
// event bus that answers the plugin:event commands the way the shell does.
function fakeShell(label = 'main') {
  const callbacks = new Map<number, (payload: unknown) => void>()
  const listeners = new Map<number, { event: string; handler: number }>()
  const calls: Array<{ cmd: string; args: unknown }> = []
  const commands = new Map<string, (args: any) => unknown>()
  let nextId = 1

  const deliver = (event: string, payload: unknown, toLabel?: string) => {
    if (toLabel !== undefined && toLabel !== label) return
    for (const [id, l] of listeners) {
      if (l.event === event) callbacks.get(l.handler)?.({ event, id, payload })
    }
  }
  commands.set('plugin:event|listen', ({ event, target, handler }) => {
    expect(target).toEqual({ kind: 'Any' })
    const id = nextId++
    listeners.set(id, { event, handler })
    return id
  })
  commands.set('plugin:event|unlisten', ({ eventId }) => void listeners.delete(eventId))
  commands.set('plugin:event|emit', ({ event, payload }) => deliver(event, payload))
  commands.set('plugin:event|emit_to', ({ target, event, payload }) => {
    expect(target.kind).toBe('WebviewWindow')
    deliver(event, payload, target.label)
  })

  const bridge: CorvelInternals = {
    async invoke(cmd, args) {
      calls.push({ cmd, args })
      const command = commands.get(cmd)
      if (!command) throw `command ${cmd} not found`
      return command(args)
    },
    transformCallback(fn) {
      const id = nextId++
      callbacks.set(id, fn)
      return id
    },
    unregisterCallback(id) {
      callbacks.delete(id)
    },
    metadata: { currentWindow: { label } },
  }
  return { bridge, calls, commands, callbacks, listeners, deliver }
}

let shell: ReturnType<typeof fakeShell>
beforeEach(() => {
  shell = fakeShell()
  globalThis.__CORVEL_INTERNALS__ = shell.bridge
})
afterEach(() => {
  delete globalThis.__CORVEL_INTERNALS__
})

describe('invoke', () => {
  it('passes name and arguments through and resolves to the result', async () => {
    shell.commands.set('get_thing', (args) => ({ echoed: args }))
    await expect(invokeAny('get_thing', { deviceId: 'a', nested: { snake_key: 1 } })).resolves.toEqual({
      echoed: { deviceId: 'a', nested: { snake_key: 1 } },
    })
    await expect(invokeAny('get_thing')).resolves.toEqual({ echoed: {} })
    shell.commands.set('nothing', () => null)
    await expect(invokeAny('nothing')).resolves.toBeNull()
  })

  it.each([
    ['a rejected command', () => Promise.reject('设备未找到')],
    ['a command that throws inside the bridge', () => { throw '设备未找到' }],
  ])('rejects with the error text unchanged for %s', async (_, command) => {
    shell.commands.set('fails', command)
    const error = await invokeAny('fails').catch((e: unknown) => e)
    expect(error).toBe('设备未找到')
  })
})

describe('events', () => {
  it('delivers events to a listener until it unlistens', async () => {
    const seen: Array<Event<{ n: number }>> = []
    const unlisten = await listenAny<{ n: number }>('frame-tick', (e) => seen.push(e))
    const [[eventId]] = [...shell.listeners]

    await emit('frame-tick', { n: 1 })
    await emit('other-event', { n: 2 })
    await emitTo('main', 'frame-tick', { n: 3 })
    await emitTo('tv-console', 'frame-tick', { n: 4 })
    expect(seen).toEqual([
      { event: 'frame-tick', id: eventId, payload: { n: 1 } },
      { event: 'frame-tick', id: eventId, payload: { n: 3 } },
    ])

    unlisten()
    unlisten()
    await emit('frame-tick', { n: 5 })
    expect(seen).toHaveLength(2)
    expect(shell.listeners.size).toBe(0)
    expect(shell.callbacks.size).toBe(0)
    expect(shell.calls.filter((c) => c.cmd === 'plugin:event|unlisten')).toEqual([
      { cmd: 'plugin:event|unlisten', args: { event: 'frame-tick', eventId } },
    ])
  })

  it('sends emit and emit_to with the shell-side argument shape', async () => {
    await emit('navigate-to', 'media-library')
    await emitTo('phone-receiver-window', 'receiver-window-shown')
    expect(shell.calls).toEqual([
      { cmd: 'plugin:event|emit', args: { event: 'navigate-to', payload: 'media-library' } },
      {
        cmd: 'plugin:event|emit_to',
        args: { target: { kind: 'WebviewWindow', label: 'phone-receiver-window' }, event: 'receiver-window-shown', payload: undefined },
      },
    ])
  })

  it('once fires a single time, even for an event that arrives before the id does', async () => {
    const handler = vi.fn()
    await once('open-settings', handler)
    await emit('open-settings', 1)
    await emit('open-settings', 2)
    expect(handler).toHaveBeenCalledTimes(1)
    expect(handler.mock.calls[0][0].payload).toBe(1)
    expect(shell.listeners.size).toBe(0)

    // The shell may deliver an event between registering and answering the listen call.
    const early = vi.fn()
    const listenCommand = shell.commands.get('plugin:event|listen')!
    shell.commands.set('plugin:event|listen', (args) => {
      const id = listenCommand(args)
      shell.deliver('navigate-to', 'early')
      shell.deliver('navigate-to', 'late')
      return id
    })
    await once('navigate-to', early)
    expect(early).toHaveBeenCalledTimes(1)
    expect(early.mock.calls[0][0].payload).toBe('early')
    await vi.waitFor(() => expect(shell.listeners.size).toBe(0))
  })

  it('a failed subscription rejects with the error and leaves no callback behind', async () => {
    shell.commands.set('plugin:event|listen', () => {
      throw 'event name is not valid'
    })
    await expect(listenAny('bad name', () => {})).rejects.toBe('event name is not valid')
    expect(shell.callbacks.size).toBe(0)
  })
})

describe('outside the application', () => {
  it('rejects every call with a clear text instead of throwing', async () => {
    delete globalThis.__CORVEL_INTERNALS__
    const pending = [invokeAny('get_thing'), listenAny('x', () => {}), emit('x'), emitTo('main', 'x')]
    for (const p of pending) await expect(p).rejects.toBe(MISSING_INTERNALS)
    expect(() => getCurrentWindow()).toThrow(MISSING_INTERNALS)
  })

  it('reads the window label from the bridge', () => {
    globalThis.__CORVEL_INTERNALS__ = fakeShell('debug-log-window').bridge
    expect(getCurrentWindow().label).toBe('debug-log-window')
  })
})
