// Element Plus's message box, fetched with its styles (and the text field and
// overlay it brings) on its first use: the first view shows none, and the
// entry chunk need not carry it. Same calls and results as ElMessageBox's.
import type { App } from 'vue'
import type { ElMessageBox } from 'element-plus'

export type Box = typeof ElMessageBox

let app: App | null = null

/** The application whose context (the locale) every box gets, as `app.use(ElMessageBox)` gave. */
export function provideMessageBoxContext(target: App): void {
  app = target
}

/** The box's calls over a loader run at the first call (and again after a failed one). */
export function lazyMessageBox(fetch: () => Promise<Box>) {
  let loading: Promise<Box> | null = null
  const load = () => {
    if (!loading) {
      loading = fetch().then((box) => {
        if (app) app.use(box)
        return box
      })
      // A failed fetch is tried again at the next box rather than remembered.
      loading.catch(() => (loading = null))
    }
    return loading
  }
  return {
    alert: (...args: Parameters<Box['alert']>): ReturnType<Box['alert']> => load().then((box) => box.alert(...args)),
    confirm: (...args: Parameters<Box['confirm']>): ReturnType<Box['confirm']> =>
      load().then((box) => box.confirm(...args)),
    prompt: (...args: Parameters<Box['prompt']>): ReturnType<Box['prompt']> =>
      load().then((box) => box.prompt(...args)),
  }
}

export const messageBox = lazyMessageBox(() => import('./messageBoxChunk').then((m) => m.ElMessageBox))
