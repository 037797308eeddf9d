// Window control by label ("plugin:window") and the window notifications the
// shell sends to a window's own page: focus, move, resize (physical pixels)
// and files dragged onto the window (as paths).
import { invokePlugin } from './core'
import { listen, type UnlistenFn } from './event'
import { currentWindowLabel } from './window'

export interface PhysicalSize {
  width: number
  height: number
}
export interface PhysicalPosition {
  x: number
  y: number
}
export interface Monitor {
  name: string
  scaleFactor: number
  position: PhysicalPosition
  size: PhysicalSize
  workArea: { position: PhysicalPosition; size: PhysicalSize }
}

export type DragDropEvent =
  | { type: 'enter'; paths: string[]; position: PhysicalPosition }
  | { type: 'over'; position: PhysicalPosition }
  | { type: 'drop'; paths: string[]; position: PhysicalPosition }
  | { type: 'leave' }

export const getAllWindows = () => invokePlugin<string[]>('plugin:window|get_all_windows')
export const primaryMonitor = () => invokePlugin<Monitor | null>('plugin:window|primary_monitor')
export const availableMonitors = () => invokePlugin<Monitor[]>('plugin:window|available_monitors')

/** Control of one window; without a label, the window of this page. */
export class WindowHandle {
  constructor(readonly label: string = currentWindowLabel()) {}

  private call<T = void>(cmd: string, extra: Record<string, unknown> = {}): Promise<T> {
    return invokePlugin<T>(`plugin:window|${cmd}`, { label: this.label, ...extra })
  }

  show = () => this.call('show')
  hide = () => this.call('hide')
  close = () => this.call('close')
  setFocus = () => this.call('set_focus')
  minimize = () => this.call('minimize')
  maximize = () => this.call('maximize')
  unmaximize = () => this.call('unmaximize')
  toggleMaximize = () => this.call('internal_toggle_maximize')
  startDragging = () => this.call('start_dragging')
  setFullscreen = (value: boolean) => this.call('set_fullscreen', { value })
  /** Logical points. */
  setSize = (width: number, height: number) => this.call('set_size', { value: { width, height } })
  /** Physical pixels. */
  setPosition = (x: number, y: number) => this.call('set_position', { value: { x, y } })
  isMaximized = () => this.call<boolean>('is_maximized')
  isMinimized = () => this.call<boolean>('is_minimized')
  isVisible = () => this.call<boolean>('is_visible')
  isFocused = () => this.call<boolean>('is_focused')
  isFullscreen = () => this.call<boolean>('is_fullscreen')
  scaleFactor = () => this.call<number>('scale_factor')
  innerSize = () => this.call<PhysicalSize>('inner_size')
  outerSize = () => this.call<PhysicalSize>('outer_size')
  innerPosition = () => this.call<PhysicalPosition>('inner_position')
  outerPosition = () => this.call<PhysicalPosition>('outer_position')
  currentMonitor = () => this.call<Monitor | null>('current_monitor')
  title = () => this.call<string>('title')
  theme = () => this.call<'light' | 'dark'>('theme')
}

/** The window of this page, or null when no window has that label. */
export async function getByLabel(label: string): Promise<WindowHandle | null> {
  return (await getAllWindows()).includes(label) ? new WindowHandle(label) : null
}

// The shell sends the notifications only to the window they concern.
export const onFocusChanged = (handler: (focused: boolean) => void) =>
  listen('corvel://focus', (e) => handler(e.payload))
export const onMoved = (handler: (position: PhysicalPosition) => void) =>
  listen('corvel://move', (e) => handler(e.payload))
export const onResized = (handler: (size: PhysicalSize) => void) =>
  listen('corvel://resize', (e) => handler(e.payload))

/** Files dragged onto this window; resolves to the function that stops listening. */
export async function onDragDropEvent(handler: (event: DragDropEvent) => void): Promise<UnlistenFn> {
  const stops: UnlistenFn[] = []
  try {
    stops.push(await listen('corvel://drag-enter', (e) =>
      handler({ type: 'enter', ...e.payload })))
    stops.push(await listen('corvel://drag-over', (e) => handler({ type: 'over', ...e.payload })))
    stops.push(await listen('corvel://drag-drop', (e) =>
      handler({ type: 'drop', ...e.payload })))
    stops.push(await listen('corvel://drag-leave', () => handler({ type: 'leave' })))
  } catch (error) {
    stops.forEach((stop) => stop())
    throw error
  }
  return () => stops.forEach((stop) => stop())
}
