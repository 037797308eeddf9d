// The main window's first view rendered to markup, once, at build time (see
// tools/firstView.ts): the page carries it, so the window is drawn before any
// of its script has run, and the live view takes its place when mounted.
import { createSSRApp } from 'vue'
import { renderToString } from 'vue/server-renderer'
import { createPinia } from 'pinia'
import { ID_INJECTION_KEY, ZINDEX_INJECTION_KEY, provideGlobalConfig } from 'element-plus'
import zhCn from 'element-plus/es/locale/lang/zh-cn'
import HomeView from '../views/HomeView.vue'

/**
 * The view as a new user's first frame has it: nothing stored, nothing loaded
 * yet. A component that fails in setup would leave its part out of the markup
 * without failing the render: any error fails it here instead.
 */
export async function renderFirstView(): Promise<string> {
  const app = createSSRApp(HomeView)
  const errors: unknown[] = []
  app.config.errorHandler = (error) => void errors.push(error)
  app.use(createPinia())
  provideGlobalConfig({ locale: zhCn }, app, true)
  app.provide(ID_INJECTION_KEY, { prefix: 1024, current: 0 })
  app.provide(ZINDEX_INJECTION_KEY, { current: 0 })
  const markup = await renderToString(app)
  if (errors.length) throw errors[0]
  return markup
}
