import { createApp } from 'vue'
import { createPinia } from 'pinia'
import { ElMessage, provideGlobalConfig } from 'element-plus'
import zhCn from 'element-plus/es/locale/lang/zh-cn'
// Element Plus's base before our own sheet, whose variables override it; each
// component brings its own styles with the template that uses it.
import 'element-plus/es/components/base/style/css'
import 'element-plus/es/components/message/style/css'
import './styles/theme.css'

import App from './App.vue'
import { router } from './router'
import { installErrorReporters, startDebugLogBridge } from './lib/boot'
import { toast } from './lib/toast'
import { provideMessageBoxContext } from './lib/messageBox'
import { onSaveFailure } from './shell/store'

const app = createApp(App)
app.use(createPinia())
app.use(router)
// The locale and the message boxes' context (which carries it) for the whole
// application; components are imported where their templates use them, the
// message box at its first use.
provideGlobalConfig({ locale: zhCn }, app, true)
app.use(ElMessage)
provideMessageBoxContext(app)
installErrorReporters(app)
startDebugLogBridge()
// Every caller of a save may only log its failure; the user is told here.
onSaveFailure((_path, error) => toast.failure('设置未能保存', error))
app.mount('#app')
