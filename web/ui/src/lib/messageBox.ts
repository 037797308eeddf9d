// Element Plus's message box, fetched with its styles (and the text field and
// overlay it brings) on its first use: the first view shows none, and the
// entry chunk need not carry it. Same calls and results as ElMessageBox's.
import type { App } from 'vue'
import type { ElMessageBox } from 'element-plus'

type Box = typeof ElMessageBox

let app: App | null = null
let loading: Promise<Box> | null = null

/** The application whose context (the locale) every box gets, as `app.use(ElMessageBox)` gave. */
export function provideMessageBoxContext(target: App): void {
  app = target
}

function load(): Promise<Box> {
  loading ??= Promise.all([
    import('element-plus/es/components/message-box/index.mjs'),
    import('element-plus/es/components/message-box/style/css'),
  ]).then(([{ ElMessageBox: box }]) => {
    if (app) app.use(box)
    return box
  })
  // A failed fetch is tried again at the next box rather than remembered.
  loading.catch(() => (loading = null))
  return loading
}

export const messageBox = {
  alert: (...args: Parameters<Box['alert']>): ReturnType<Box['alert']> => load().then((box) => box.alert(...args)),
  confirm: (...args: Parameters<Box['confirm']>): ReturnType<Box['confirm']> =>
    load().then((box) => box.confirm(...args)),
  prompt: (...args: Parameters<Box['prompt']>): ReturnType<Box['prompt']> =>
    load().then((box) => box.prompt(...args)),
}
