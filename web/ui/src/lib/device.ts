// The connected TV: its stored record and the port-5990 heartbeat.

export interface ConnectedDevice {
  id: string
  name: string
  ip: string
  model?: string
  status?: string
  raw?: unknown
  isOnline?: boolean
}

export const HEARTBEAT_INTERVAL_MS = 5000
export const HEARTBEAT_TIMEOUT_MS = 2000

export const hostOf = (ip: string) => String(ip ?? '').split(':')[0]

/** A device restored at start gets the generated name of its address. */
export function restoredDevice(stored: ConnectedDevice): ConnectedDevice {
  const parts = hostOf(stored.ip).split('.')
  return parts.length === 4 ? { ...stored, name: `青禾投屏_${parts[3]}` } : { ...stored }
}

/** True when an HTTP request to the TV's port 5990 completes in time, whatever its status. */
export async function probeDevice(ip: string, timeoutMs = HEARTBEAT_TIMEOUT_MS): Promise<boolean> {
  const controller = new AbortController()
  const timer = setTimeout(() => controller.abort(), timeoutMs)
  try {
    await fetch(`http://${hostOf(ip)}:5990`, { mode: 'no-cors', signal: controller.signal })
    return true
  } catch {
    return false
  } finally {
    clearTimeout(timer)
  }
}
