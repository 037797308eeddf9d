import { onMounted, ref, watch, type Ref } from 'vue'

/**
 * Resolves once the next frame is on screen: the frame is drawn before a task
 * queued from its animation callback runs. A page without frames (no
 * animation callbacks) goes on after a task.
 */
export function afterNextFrame(): Promise<void> {
  return new Promise((resolve) => {
    const later = () => void setTimeout(resolve, 0)
    if (typeof requestAnimationFrame === 'function') requestAnimationFrame(later)
    else later()
  })
}

/**
 * Runs `fn` once the component's first frame is on screen. What the first
 * view does not need waits for this, so it does not delay that view.
 */
export function afterFirstFrame(fn: () => void): void {
  onMounted(() => void afterNextFrame().then(fn))
}

/**
 * False until `open()` first returns true, then true for good: a dialog kept
 * behind it is built at its first opening and stays mounted (with its state)
 * after it closes, so the start builds none that the user never opens.
 */
export function openedOnce(open: () => boolean): Readonly<Ref<boolean>> {
  const opened = ref(open())
  const stop = watch(open, (now) => {
    if (!now) return
    opened.value = true
    stop()
  })
  return opened
}

/** The element of the page's picture of the first view (tools/firstView.ts). */
export const FIRST_VIEW_ID = 'qv-first-view'

/**
 * Removes the page's picture of the first view. Called in the task that mounts
 * what takes its place, so no frame falls between.
 */
export function dropFirstView(): void {
  document.getElementById(FIRST_VIEW_ID)?.remove()
}
