// The receiver window's aspect-keeping resize from one of its eight handles.

export type ResizeHandle = 'n' | 's' | 'w' | 'e' | 'nw' | 'ne' | 'sw' | 'se'

export interface ResizeStart {
  /** Inner size and position, logical pixels. */
  width: number
  height: number
  x: number
  y: number
  /** Work area of the current monitor, logical pixels. */
  workWidth: number
  workHeight: number
}

export interface ResizeLimits {
  aspect: number
  minWidth: number
  maxWidth: number
}

export const MIN_WIDTH = 300
export const MIN_HEIGHT = 420

export function resizeLimits(s: ResizeStart): ResizeLimits {
  const aspect = s.width / s.height
  return {
    aspect,
    minWidth: Math.max(MIN_WIDTH, MIN_HEIGHT * aspect),
    maxWidth: Math.min(s.workWidth, s.workHeight * aspect),
  }
}

const clamp = (v: number, lo: number, hi: number) => Math.max(lo, Math.min(hi, v))

/** New inner geometry (logical) for a pointer travel of (dx, dy) since the press. */
export function resizeTo(s: ResizeStart, handle: ResizeHandle, dx: number, dy: number) {
  const { aspect, minWidth, maxWidth } = resizeLimits(s)
  const corner = handle.length === 2
  const byWidth = corner ? Math.abs(dx) >= Math.abs(dy) : handle === 'w' || handle === 'e'
  let width: number
  let height: number
  let x = s.x
  let y = s.y
  if (byWidth) {
    width = clamp(handle.includes('w') ? s.width - dx : s.width + dx, minWidth, Math.max(minWidth, maxWidth))
    height = width / aspect
    if (handle.includes('w')) x = s.x + (s.width - width)
  } else {
    height = clamp(handle.includes('n') ? s.height - dy : s.height + dy, minWidth / aspect, Math.max(minWidth, maxWidth) / aspect)
    width = height * aspect
    if (handle.includes('n')) y = s.y + (s.height - height)
  }
  return { width, height, x, y }
}
