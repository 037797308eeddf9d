// Which capture sources the direct panel's picker offers, and keeping the
// selection among them.

import { isWindowSource } from './direct'

export { isWindowSource }

export interface PickerSource {
  id: string
  name?: unknown
  type?: string
  thumbnail?: string | null
  app_icon?: string | null
  [key: string]: unknown
}

/** Every source under "d3d11" capture; only the screens under "auto". */
export function visibleSources(sources: PickerSource[], captureMode: string): PickerSource[] {
  const list = Array.isArray(sources) ? sources : []
  return captureMode === 'd3d11' ? list : list.filter((s) => !isWindowSource(s))
}

/** The selection to keep: the current one when visible, else the first visible source, else none. */
export function ensureSelection(visible: PickerSource[], selected: string): string {
  if (visible.some((s) => s.id === selected)) return selected
  return visible[0]?.id ?? ''
}
