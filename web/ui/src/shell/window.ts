import { internals, MISSING_INTERNALS } from './core'

export interface CorvelWindow {
  readonly label: string
}

/** The window this page runs in ("main", "tv-console", ...). */
export function getCurrentWindow(): CorvelWindow {
  const bridge = internals()
  if (!bridge) throw new Error(MISSING_INTERNALS)
  return { label: bridge.metadata.currentWindow.label }
}

export function currentWindowLabel(): string {
  return getCurrentWindow().label
}
