import { onMounted } from 'vue'

/**
 * Runs `fn` once the component's first frame is on screen: the frame after the
 * mount is drawn before a task queued from its animation callback runs. What
 * the first view does not need waits for this, so it does not delay that view.
 */
export function afterFirstFrame(fn: () => void): void {
  onMounted(() => requestAnimationFrame(() => setTimeout(fn, 0)))
}
