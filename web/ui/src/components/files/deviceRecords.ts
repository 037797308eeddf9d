// The devices the file manager remembers (its history and the last scan) as the
// store keeps them.
import { loadStore } from '../../lib/plugins'

export interface DeviceRecord {
  name?: string
  ip: string
  port?: number
  username?: string
  password?: string
  type?: string
  deviceType?: string
  device_type?: string | null
  serviceRole?: string | null
  lastSeen?: string
  id?: string
}

/** The list under `key`, without entries that have no address; empty when it cannot be read. */
export async function readList(key: string): Promise<DeviceRecord[]> {
  try {
    const raw = await (await loadStore()).get<DeviceRecord[]>(key)
    return Array.isArray(raw) ? raw.filter((d) => d && typeof d.ip === 'string') : []
  } catch (error) {
    console.warn(`reading ${key} failed:`, error)
    return []
  }
}
