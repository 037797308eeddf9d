// The page's boot in every window: error reporters, the log bridge.
import type { App } from 'vue'
import { invoke } from '../shell/core'
import { errorText } from './log'
import { initDebugLogBridge } from '../stores/debugLog'

function report(msg: string) {
  invoke('log_message', { msg, level: 'error' }).catch((error) => console.error('log_message failed:', error, msg))
}

export function installErrorReporters(app: App) {
  app.config.errorHandler = (err, _instance, info) => {
    report(`[View Error] ${errorText(err)} \nInfo: ${info}`)
  }
  window.addEventListener('unhandledrejection', (e) => {
    report(`[Unhandled Promise Rejection] ${errorText(e.reason)}`)
  })
  window.addEventListener('error', (e) => {
    report(`[Global Error] ${e.message} at ${e.filename}:${e.lineno}:${e.colno}`)
  })
}

export function startDebugLogBridge() {
  void initDebugLogBridge()
}
