// The phone's orientation from the video size samples, and the automatic
// fullscreen while the phone is landscape.

export const ORIENTATION_CONFIRMATIONS = 2

/** Switches only after the same new orientation was seen in a row. */
export class OrientationTracker {
  landscape = false
  private candidate: boolean | null = null
  private count = 0

  /** One sample; the new orientation when it switched, else null. */
  sample(width: number, height: number): boolean | null {
    if (!(width > 0) || !(height > 0)) return null
    const landscape = width > height
    if (landscape === this.landscape) {
      this.candidate = null
      this.count = 0
      return null
    }
    if (this.candidate === landscape) this.count++
    else {
      this.candidate = landscape
      this.count = 1
    }
    if (this.count < ORIENTATION_CONFIRMATIONS) return null
    this.landscape = landscape
    this.candidate = null
    this.count = 0
    return landscape
  }

  reset() {
    this.landscape = false
    this.candidate = null
    this.count = 0
  }
}

export type ReturnMode = 'vertical' | 'window' | null

/** What the automatic switch does to the window; each call ends when the window did it. */
export interface WindowModes {
  fullscreen(): boolean
  verticalFullscreen(): boolean
  /** apply_receiver_vertical_fullscreen {false, null}. */
  leaveVertical(): Promise<void>
  /** set_receiver_fullscreen, then the flags re-read. */
  setFullscreen(value: boolean): Promise<void>
  applyChrome(): Promise<void>
  /** Vertical fullscreen with this aspect, then the remembered x. */
  enterVertical(aspect: number | null): Promise<void>
  applyOrientation(landscape: boolean, aspect: number | null): Promise<void>
  /** Shape and surface. */
  layoutChanged(): void
}

export class AutoLandscape {
  returnMode: ReturnMode = null

  constructor(private readonly modes: WindowModes) {}

  /** A manual mode change: the window no longer goes back by itself. */
  clearReturnMode() {
    this.returnMode = null
  }

  async switched(landscape: boolean, contentWidth: number, contentHeight: number) {
    const m = this.modes
    if (landscape) {
      if (!m.fullscreen()) {
        if (m.verticalFullscreen()) {
          this.returnMode = 'vertical'
          await m.leaveVertical()
        } else {
          this.returnMode = 'window'
        }
        await m.setFullscreen(true)
      }
    } else {
      const mode = this.returnMode
      this.returnMode = null
      if (mode) {
        if (m.fullscreen()) await m.setFullscreen(false)
        await m.applyChrome()
        const aspect = contentHeight > 0 ? contentWidth / contentHeight : null
        if (mode === 'vertical') await m.enterVertical(aspect)
        else await m.applyOrientation(false, aspect)
      }
    }
    m.layoutChanged()
  }
}
