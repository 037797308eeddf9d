// Lines of the page into the application's log ("plugin:log|log").
import { invokePlugin } from './core'

export enum LogLevel {
  Trace = 1,
  Debug = 2,
  Info = 3,
  Warn = 4,
  Error = 5,
}

export interface LogOptions {
  /** Shown as "webview:<location>" in the log line's target. */
  location?: string
}

function write(level: LogLevel, message: string, options: LogOptions = {}): Promise<void> {
  return invokePlugin<void>('plugin:log|log', { level, message, location: options.location ?? null })
}

export const trace = (message: string, options?: LogOptions) => write(LogLevel.Trace, message, options)
export const debug = (message: string, options?: LogOptions) => write(LogLevel.Debug, message, options)
export const info = (message: string, options?: LogOptions) => write(LogLevel.Info, message, options)
export const warn = (message: string, options?: LogOptions) => write(LogLevel.Warn, message, options)
export const error = (message: string, options?: LogOptions) => write(LogLevel.Error, message, options)
