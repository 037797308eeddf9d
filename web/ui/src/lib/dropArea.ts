// The list areas that take dropped files (the file manager's listing, the file
// transfer's conversation): the drag depth that shows their overlay, and the gate
// that lets one drop through once however many reports of it arrive (the page's
// drop and the window's).
import { ref } from 'vue'
import { DropGate } from './transferQueue'

export function useDropArea() {
  const depth = ref(0)
  const gate = new DropGate()
  return {
    depth,
    gate,
    /** A drag came in: only one that carries files counts. */
    enter(e: DragEvent) {
      if (!e.dataTransfer?.types.includes('Files')) return
      depth.value += 1
    },
    leave() {
      depth.value = Math.max(0, depth.value - 1)
    },
    /** A page drop ends the drag; its files. */
    take(e: DragEvent): File[] {
      depth.value = 0
      return Array.from(e.dataTransfer?.files ?? [])
    },
    /** A window drop ends the drag; its paths, empty entries left out. */
    takePaths(paths: unknown[]): string[] {
      depth.value = 0
      return paths.filter((p): p is string => typeof p === 'string' && !!p)
    },
  }
}
