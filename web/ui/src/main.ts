import { createApp } from 'vue'
import { createPinia } from 'pinia'
import ElementPlus from 'element-plus'
import zhCn from 'element-plus/es/locale/lang/zh-cn'
import * as ElementPlusIcons from '@element-plus/icons-vue'
import 'element-plus/dist/index.css'
import './styles/theme.css'

import App from './App.vue'
import { router } from './router'
import { installErrorReporters, startDebugLogBridge } from './lib/boot'
import { toast } from './lib/toast'
import { onSaveFailure } from './shell/store'

const app = createApp(App)
app.use(createPinia())
app.use(router)
app.use(ElementPlus, { locale: zhCn })
for (const [name, component] of Object.entries(ElementPlusIcons)) {
  app.component(name, component)
}
installErrorReporters(app)
startDebugLogBridge()
// Every caller of a save may only log its failure; the user is told here.
onSaveFailure((_path, error) => toast.failure('设置未能保存', error))
app.mount('#app')
