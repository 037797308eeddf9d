import { invoke } from '../shell/core'

export type LogLevel = 'error' | 'warn' | 'info' | 'debug'

/** Writes one line into the application log; a failure of the call is swallowed. */
export async function logMessage(msg: string, level: LogLevel = 'info'): Promise<void> {
  try {
    await invoke('log_message', { msg, level })
  } catch {
    // the log is best-effort by design
  }
}

/** The text of an error value as commands and scripts deliver it. */
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error
  if (error instanceof Error) return error.message
  try {
    const json = JSON.stringify(error)
    return json === undefined ? String(error) : json
  } catch {
    return String(error)
  }
}
