import { onMounted } from 'vue'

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
