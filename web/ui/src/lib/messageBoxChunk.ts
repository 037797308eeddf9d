// The message box with its styles, as one chunk that lib/messageBox.ts fetches.
import 'element-plus/es/components/message-box/style/css'

export { ElMessageBox } from 'element-plus/es/components/message-box/index.mjs'
