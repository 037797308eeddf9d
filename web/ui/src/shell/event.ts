import { invokePlugin, transformCallback, unregisterCallback } from './core'
import type { Events } from './generated/contract'

/** The back end's and the shell's events, each with its payload's type. */
export type EventName = keyof Events
export type EventPayload<K extends EventName> = Events[K]

export interface Event<T> {
  event: string
  id: number
  payload: T
}

export type EventCallback<T> = (event: Event<T>) => void
export type UnlistenFn = () => void

/**
 * Subscribes to a back-end event from any source. Resolves to the function that
 * ends the subscription; calling it again does nothing.
 */
export async function listen<K extends EventName>(event: K, handler: EventCallback<Events[K]>): Promise<UnlistenFn> {
  const handlerId = transformCallback<Event<Events[K]>>(handler)
  let eventId: number
  try {
    eventId = await invokePlugin<number>('plugin:event|listen', { event, target: { kind: 'Any' }, handler: handlerId })
  } catch (error) {
    unregisterCallback(handlerId)
    throw error
  }
  let active = true
  return () => {
    if (!active) return
    active = false
    // Drop the callback first so nothing arrives after unlisten, even if the shell
    // call below fails (the page is usually unmounting and cannot act on it).
    unregisterCallback(handlerId)
    invokePlugin('plugin:event|unlisten', { event, eventId }).catch((error) => {
      console.warn(`unlisten ${event} failed:`, error)
    })
  }
}

/** Like `listen`, but the subscription ends after the first event. */
export async function once<K extends EventName>(event: K, handler: EventCallback<Events[K]>): Promise<UnlistenFn> {
  let fired = false
  let unlisten: UnlistenFn | undefined
  unlisten = await listen(event, (e) => {
    if (fired) return
    fired = true
    unlisten?.()
    handler(e)
  })
  // The event may have arrived before the subscription's id came back.
  if (fired) unlisten()
  return unlisten
}

/** Sends an event to every listener of the application. */
export async function emit(event: string, payload?: unknown): Promise<void> {
  await invokePlugin('plugin:event|emit', { event, payload })
}

/** Sends an event to the listeners of one window. */
export async function emitTo(label: string, event: string, payload?: unknown): Promise<void> {
  await invokePlugin('plugin:event|emit_to', { target: { kind: 'WebviewWindow', label }, event, payload })
}
